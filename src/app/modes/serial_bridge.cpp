#include <memory>
#include <string>

#include "base/console.h"
#include "bridge/bridge_loop.h"
#include "bridge/bridge_state.h"
#include "controller/hid.h"
#include "app/cli.h"
#include "transport/serial.h"
#include "app/modes/dashboard.h"

namespace vq {

Status run_serial_bridge(const BridgeConfig& config) {
  if (config.tui) return run_dashboard(config, false);

  Result<std::vector<HidDeviceInfo>> devices = enumerate_hid_devices();
  if (!devices) return fail(devices.error());
  Result<const HidDeviceInfo*> primary = find_primary_collection(*devices);
  if (!primary) return fail(primary.error());

  out_line("== command bridge ==");
  out_line("Opening primary collection:");
  describe_hid_device(**primary);
  print_bridge_config(config);

  // Declared before the controller so that the controller is closed first.
  std::unique_ptr<SerialLink> link;
  std::unique_ptr<OutputSink> output;
  std::string target;
  if (config.serial_port.has_value()) {
    Result<std::unique_ptr<SerialLink>> opened =
        open_serial_port(*config.serial_port, config.baud_rate, config.timeout_ms);
    if (!opened) return fail(opened.error());
    link = std::move(*opened);
    out_line("Serial output enabled on {} @ {}", *config.serial_port, config.baud_rate);
    output = std::make_unique<SerialSink>(*link);
    target = *config.serial_port;
  } else {
    output = std::make_unique<PreviewSink>();
    target = kPreviewOnlyTarget;
  }

  BridgeState state = new_bridge_state(std::move(target));
  Result<std::unique_ptr<HidController>> controller = open_controller(**primary);
  if (!controller) return fail(controller.error());

  ConsolePublisher publisher;
  Status ran = run_bridge_loop(config, **controller, *output, state, publisher);
  if (!ran) return ran;
  if (state.reports == 0) {
    out_line("No bridge frames were generated. Try moving the controller and run again.");
  }
  return ok();
}

}  // namespace vq
