// The serial bridge mode: the controller drives the serial port, or nothing
// (preview) when no port is configured.

#include <memory>
#include <optional>
#include <string>

#include "app/cli.h"
#include "app/modes/controller_wait.h"
#include "app/modes/dashboard.h"
#include "app/modes/dashboard_machine.h"
#include "app/modes/modes.h"
#include "app/modes/report_limit.h"
#include "app/modes/session_telemetry.h"
#include "base/console.h"
#include "bridge/bridge_loop.h"
#include "bridge/bridge_state.h"
#include "controller/hid.h"
#include "transport/serial.h"
#include "transport/telemetry_port_reader.h"

namespace vq {
namespace {

// Puts what the port says of the machine into every state published, so the
// recording (--record) gets the telemetry the bridge read.
class SerialMachinePublisher : public StatePublisher {
 public:
  SerialMachinePublisher(StatePublisher& inner, const DashboardMachine& machine)
      : inner_(inner), machine_(machine) {}
  bool publish(const BridgeState& state) override {
    BridgeState with_machine = state;
    with_machine.machine = machine_.report(MonoClock::now());
    return inner_.publish(with_machine);
  }

 private:
  StatePublisher& inner_;
  const DashboardMachine& machine_;
};

}  // namespace

Status run_serial_bridge(const BridgeConfig& config, const SenderSettings& settings,
                         std::shared_ptr<ControllerInput> input) {
  if (settings.dashboard) return run_dashboard(settings, false, std::move(input));

  Status found = find_controller_for_console(*input);
  if (!found) return found;

  out_line("== command bridge ==");
  input->describe();
  print_bridge_config(config);

  // Declared before the controller so that the controller is closed first.
  std::unique_ptr<SerialLink> link;
  std::unique_ptr<OutputSink> output;
  std::string target;
  OutputKind kind = OutputKind::Serial;
  const SerialSettings& serial = settings.serial;
  if (serial.port.has_value()) {
    Result<std::unique_ptr<SerialLink>> opened =
        open_serial_port(*serial.port, serial.baud_rate, serial.timeout_ms);
    if (!opened) return fail(opened.error());
    link = std::move(*opened);
    announce_serial_output(*serial.port, serial.baud_rate);
    output = std::make_unique<SerialSink>(*link);
    target = *serial.port;
  } else {
    output = std::make_unique<PreviewSink>();
    target = kPreviewOnlyTarget;
    kind = OutputKind::Preview;
  }

  BridgeState state = new_bridge_state(std::move(target));
  state.output = kind;
  Result<std::unique_ptr<ReportSource>> controller = input->open();
  if (!controller) return fail(controller.error());

  ConsolePublisher console_publisher;
  // Records the telemetry the run receives and shows a replay's.
  SessionTelemetryPublisher session(console_publisher, input->session_telemetry(true));
  ControllerHotplug hotplug = console_hotplug(*input);
  // A port without --telemetry is not read (feed NotRead); preview has no
  // machine at all.
  std::optional<DashboardMachine> machine;
  std::unique_ptr<OutputSink> reading;
  if (settings.telemetry && link) {
    out_line("Reading the machine's telemetry on {}", link->name());
    machine.emplace(*link, MonoClock::now());
    reading = std::make_unique<DashboardMachineSink>(*output, *machine);
    hotplug.wait.sleep = telemetry_reading_sleep(*link, *machine->reader());
  } else if (link) {
    machine.emplace();
  }
  std::optional<SerialMachinePublisher> with_machine;
  if (machine) with_machine.emplace(session, *machine);
  StatePublisher& publisher = with_machine ? static_cast<StatePublisher&>(*with_machine) : session;
  const BridgeRun run{.loop = settings.loop,
                      .controller = **controller,
                      .state = state,
                      .publisher = publisher,
                      .hotplug = input->waits_for_controller() ? &hotplug : nullptr};
  Status ran = run_bridge_loop_with_hotplug(run, reading ? *reading : *output);
  if (!ran) return ran;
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
