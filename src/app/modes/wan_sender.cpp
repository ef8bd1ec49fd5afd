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
#include "app/settings.h"
#include "base/console.h"
#include "bridge/bridge_loop.h"
#include "controller/hid.h"
#include "transport/wan.h"

namespace vq {

Status run_wan_sender(const BridgeConfig& config, std::shared_ptr<ControllerInput> input) {
  if (config.tui) return run_dashboard(config, true, std::move(input));
  Result<std::optional<LinkKey>> key = configured_link_key(config);
  if (!key) return fail(key.error());

  Status found = find_controller_for_console(*input);
  if (!found) return found;
  if (!config.wan_send_url) return fail("--wan-send requires a target URL");
  const std::string& url = *config.wan_send_url;

  out_line("== WAN command bridge ==");
  input->describe();
  print_bridge_config(config);
  out_line("  wan target: {}", url);

  BridgeState state = new_bridge_state(url);
  state.output = OutputKind::Network;
  Result<std::unique_ptr<ReportSource>> controller = input->open();
  if (!controller) return fail(controller.error());

  ConsolePublisher publisher;
  const WanClientSettings link = wan_client_settings(config, *key);
  ReconnectPolicy policy;
  policy.connect = [&link] { return connect_wan(link); };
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
  if (input->waits_for_controller()) policy.hotplug = &hotplug;
  const LoopSettings settings = loop_settings(config);
  Status ran = run_with_reconnect(settings, **controller, nullptr, state, publisher, {}, policy);
  if (!ran) return ran;
  if (state.reports == 0) {
    out_line("No bridge frames were generated. Try moving the controller and run again.");
  }
  return ok();
}

}  // namespace vq
