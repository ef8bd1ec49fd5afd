// The WAN send mode: the controller drives a WebSocket connection, which is
// made again after every failure (app/modes/reconnect.h).

#include <chrono>
#include <memory>
#include <thread>

#include "app/cli.h"
#include "app/modes/controller_wait.h"
#include "app/modes/dashboard.h"
#include "app/modes/modes.h"
#include "app/modes/reconnect.h"
#include "app/modes/report_limit.h"
#include "app/modes/session_telemetry.h"
#include "base/console.h"
#include "bridge/bridge_loop.h"
#include "controller/hid.h"
#include "transport/wan.h"

namespace vq {

// Sends the controller's reports over a WebSocket connection on the console, or hands the input to
// the dashboard at once when that is set. It finds the controller, checks the URL and opens the
// input, then gives run_with_reconnect() the run and a policy of callbacks that connect, sleep and
// announce retries. The state made here is shared with that run, and its report count decides the
// closing lines.
Status run_wan_sender(const BridgeConfig& config, const SenderSettings& settings,
                      std::shared_ptr<ControllerInput> input) {
  if (settings.dashboard) return run_dashboard(settings, true, std::move(input));

  Status found = find_controller_for_console(*input);
  if (!found) return found;
  // Guards the dereference below: run_selected_mode() calls this only with a URL set, but the
  // settings alone don't promise one.
  if (!settings.link.url) return fail("--wan-send requires a target URL");
  const std::string& url = *settings.link.url;

  out_line("== WAN command bridge ==");
  input->describe();
  print_bridge_config(config);
  out_line("  wan target: {}", url);

  BridgeState state = new_bridge_state(url);
  state.output = OutputKind::Network;
  // Must come before session_telemetry() below, since the recording tap and the replay exist only
  // once the input is open.
  Result<std::unique_ptr<ReportSource>> controller = input->open();
  if (!controller) return fail(controller.error());

  ConsolePublisher console_publisher;
  // Records the telemetry the run receives and shows a replay's.
  SessionTelemetryPublisher publisher(console_publisher, input->session_telemetry(true));
  ReconnectPolicy policy;
  // Holds a reference, so every attempt uses the same URL and key; settings outlives the policy,
  // which is local to this call.
  policy.connect = [&link = settings.link] { return connect_wan(link); };
  policy.sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
  policy.on_retry = [](RetryReason reason, const Error& error, BridgeState& retried) {
    if (reason == RetryReason::ConnectFailed) {
      out_line("WAN connect failed: {}; retrying in {} ms (attempt #{})", error.text(),
               kReconnectDelayMs, retried.reconnect_attempts);
    } else {
      out_line("WAN session dropped: {}; reconnecting in {} ms (attempt #{})", error.text(),
               kReconnectDelayMs, retried.reconnect_attempts);
    }
  };
  const ControllerHotplug hotplug = console_hotplug(*input);
  const BridgeRun run{.loop = settings.loop,
                      .controller = **controller,
                      .state = state,
                      .publisher = publisher,
                      .hotplug = input->waits_for_controller() ? &hotplug : nullptr};
  Status ran = run_with_reconnect(run, nullptr, policy);
  if (!ran) return ran;
  // Reached only when the run ended without an error; a failed run has returned its status above.
  if (state.reports == 0) {
    out_line("No bridge frames were generated. Try moving the controller and run again.");
  }
  if (auto line =
          report_limit_line(settings.loop.max_reports, state.reports, settings.loop.changed_only)) {
    out_line("{}", *line);
  }
  return ok();
}

}  // namespace vq
