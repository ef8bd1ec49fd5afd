// The WAN send mode: the controller drives a WebSocket connection, which is
// made again after every failure, for ever, with a fixed delay.

#include <chrono>
#include <memory>
#include <thread>

#include "base/console.h"
#include "bridge/bridge_loop.h"
#include "controller/hid.h"
#include "app/cli.h"
#include "transport/wan.h"
#include "app/modes/dashboard.h"

namespace vq {

Status run_wan_sender(const BridgeConfig& config) {
  if (config.tui) return run_dashboard(config, true);

  Result<std::vector<HidDeviceInfo>> devices = enumerate_hid_devices();
  if (!devices) return fail(devices.error());
  Result<const HidDeviceInfo*> primary = find_primary_collection(*devices);
  if (!primary) return fail(primary.error());
  if (!config.wan_send_url) return fail("--wan-send requires a target URL");
  const std::string& url = *config.wan_send_url;

  out_line("== WAN command bridge ==");
  out_line("Opening primary collection:");
  describe_hid_device(**primary);
  print_bridge_config(config);
  out_line("  wan target: {}", url);

  BridgeState state = new_bridge_state(url);
  Result<std::unique_ptr<HidController>> controller = open_controller(**primary);
  if (!controller) return fail(controller.error());

  ConsolePublisher publisher;
  const auto delay = std::chrono::milliseconds(kReconnectDelayMs);
  while (true) {
    Result<std::unique_ptr<WanConnection>> connection = connect_wan(config);
    if (!connection) {
      ++state.reconnect_attempts;
      out_line("WAN connect failed: {}; retrying in {} ms (attempt #{})", connection.error().text(),
               kReconnectDelayMs, state.reconnect_attempts);
      std::this_thread::sleep_for(delay);
      continue;
    }

    WanSink sink(**connection);
    Status outcome = run_bridge_loop(config, **controller, sink, state, publisher);
    if (outcome) {
      (*connection)->close();
      if (state.reports == 0) {
        out_line("No bridge frames were generated. Try moving the controller and run again.");
      }
      return ok();
    }
    if (!is_connection_error(outcome.error())) return outcome;

    ++state.reconnect_attempts;
    out_line("WAN session dropped: {}; reconnecting in {} ms (attempt #{})", outcome.error().text(),
             kReconnectDelayMs, state.reconnect_attempts);
    std::this_thread::sleep_for(delay);
    // The dead connection is dropped here, before the next connect.
  }
}

}  // namespace vq
