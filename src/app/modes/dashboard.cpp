#include "app/modes/dashboard.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "app/modes/controller_input.h"
#include "app/modes/controller_wait.h"
#include "app/modes/dashboard_machine.h"
#include "app/modes/reconnect.h"
#include "app/modes/report_limit.h"
#include "app/modes/session_telemetry.h"
#include "app/settings.h"
#include "base/console.h"
#include "base/mailbox.h"
#include "bridge/bridge_loop.h"
#include "controller/hid.h"
#include "tui/dashboard_state.h"
#include "tui/held_console.h"

namespace vq {
namespace {

// The end of the publishing chain: every state goes to the screen's mailbox.
class OutboxPublisher : public StatePublisher {
 public:
  explicit OutboxPublisher(Outbox<BridgeState>& sender) : sender_(sender) {}
  bool publish(const BridgeState& state) override { return sender_.send(state); }

 private:
  Outbox<BridgeState>& sender_;
};

// Every state goes on with what is known of the machine, once a serial port
// gives one.
class SnapshotPublisher : public StatePublisher {
 public:
  explicit SnapshotPublisher(StatePublisher& sender) : sender_(sender) {}

  void watch(const DashboardMachine* machine) { machine_ = machine; }

  bool publish(const BridgeState& state) override {
    if (machine_ == nullptr) return sender_.publish(state);
    last_ = state;
    last_->machine = machine_->report(MonoClock::now());
    return sender_.publish(*last_);
  }

  // The last state again with the machine as of now: while nothing is sent
  // (the controller away) the machine's trip must still reach the screen.
  void republish() {
    if (machine_ == nullptr || !last_) return;
    last_->machine = machine_->report(MonoClock::now());
    (void)sender_.publish(*last_);
  }

 private:
  StatePublisher& sender_;
  const DashboardMachine* machine_ = nullptr;
  std::optional<BridgeState> last_;
};

// The waits of a dashboard with --telemetry in which no frame goes out: the
// port is read every kTelemetryPollPeriod and the screen told each time.
std::function<void(std::chrono::milliseconds)> machine_reading_sleep(DashboardMachine& machine,
                                                                     SnapshotPublisher& publisher) {
  return [&machine, &publisher](std::chrono::milliseconds duration) {
    const MonoTime end = MonoClock::now() + duration;
    for (MonoTime now = MonoClock::now(); now < end; now = MonoClock::now()) {
      machine.poll(now);
      publisher.republish();
      std::this_thread::sleep_until(std::min(end, now + kTelemetryPollPeriod));
    }
  };
}

class ChannelCommandSource : public CommandSource {
 public:
  explicit ChannelCommandSource(Receiver<DashboardCommand>& receiver) : receiver_(receiver) {}
  std::optional<DashboardCommand> try_receive() override {
    Received<DashboardCommand> received = receiver_.try_receive();
    if (received.status != ReceiveStatus::Value) return std::nullopt;
    return received.value;
  }

 private:
  Receiver<DashboardCommand>& receiver_;
};

Result<std::unique_ptr<ReportSource>> open_system_controller() {
  auto controller = open_primary_controller();
  if (!controller) return fail(controller.error());
  return std::unique_ptr<ReportSource>(std::move(*controller));
}

// A state that shows the configured inverts from its first publish: before
// the first report the flags on screen are those the run will use, not all
// off.
BridgeState configured_state(std::string target, const SenderSettings& settings) {
  BridgeState state = new_bridge_state(std::move(target));
  const InvertFlags& inverts = settings.loop.mapping.inverts;
  state.invert_servo = inverts.servo;
  state.invert_motor = inverts.motor;
  state.invert_actuator = inverts.actuator;
  state.invert_arm = inverts.arm;
  state.invert_bucket_power = inverts.bucket_power;
  return state;
}

void note_retry(BridgeState& state, StatePublisher& publisher, const char* status,
                const Error& error) {
  state.status = status;
  state.last_error = error.text();
  state.last_update = MonoClock::now();
  // Nobody may be watching any more; the stop flag decides when to end.
  (void)publisher.publish(state);
}

}  // namespace

DashboardWorkerIo system_dashboard_worker_io() {
  DashboardWorkerIo io;
  io.open_controller = open_system_controller;
  io.connect_wan = [](const WanClientSettings& settings) { return connect_wan(settings); };
  io.open_serial_port = [](const SerialSettings& serial) {
    return open_serial_port(serial.port.value_or(""), serial.baud_rate, serial.timeout_ms);
  };
  io.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  return io;
}

Status run_dashboard_worker_on(const SenderSettings& settings, bool wan,
                               std::unique_ptr<WanConnection> initial_connection,
                               Outbox<BridgeState>& snapshots, Receiver<DashboardCommand> commands,
                               std::shared_ptr<const std::atomic<bool>> stop_requested,
                               const DashboardWorkerIo& io) {
  std::string target;
  OutputKind output = OutputKind::Network;
  const SerialSettings& serial = settings.serial;
  if (wan) {
    target = settings.link.url.value_or("");
  } else {
    target = serial.port.value_or(kPreviewOnlyTarget);
    output = serial.port ? OutputKind::Serial : OutputKind::Preview;
  }
  // The machine a serial port tells of, then the recording's telemetry (kept
  // by --record, shown by --replay while the run has none of its own).
  OutboxPublisher screen(snapshots);
  SessionTelemetryPublisher session(screen);
  SnapshotPublisher publisher(session);
  BridgeState state = configured_state(target, settings);
  state.output = output;
  auto controller = io.open_controller();
  if (!controller && settings.wait_for_controller &&
      controller.error().kind() == ErrorKind::ControllerMissing) {
    state.status = io.awaited_text.empty() ? controller_awaited_text() : io.awaited_text;
    (void)publisher.publish(state);
    ControllerWait wait;
    wait.attempt = [&]() -> Status {
      controller = io.open_controller();
      if (!controller) return fail(controller.error());
      return ok();
    };
    wait.sleep = io.sleep;
    wait.stop_requested = stop_requested.get();
    Result<bool> present = wait_for_controller(wait);
    if (!present) return fail(present.error());
    if (!*present) {
      if (initial_connection) initial_connection->close();
      return ok();
    }
  }
  if (!controller) return fail(controller.error());
  // The tap and the replay exist once the input is open.
  if (io.session_telemetry) session.use(io.session_telemetry());
  if (io.input_name) state.input_name = io.input_name();
  if (wan && settings.link.link_key) {
    state.link_mode = "link: authenticated (key " + key_id(*settings.link.link_key) + ")";
  }

  // While the controller is away the dashboard shows it in the transport
  // status and turns red: nothing is sent.
  ControllerHotplug hotplug;
  hotplug.wait.attempt = io.reopen_controller;
  hotplug.wait.sleep = io.sleep;
  hotplug.wait.stop_requested = stop_requested.get();
  hotplug.wait.on_trouble = [&](const Error& error) {
    state.last_error = error.text();
    state.last_update = MonoClock::now();
    (void)publisher.publish(state);
  };
  hotplug.on_lost = [&publisher](const BridgeState& lost) { (void)publisher.publish(lost); };
  hotplug.on_back = [&publisher](const BridgeState& back) { (void)publisher.publish(back); };
  const ControllerHotplug* replug =
      settings.wait_for_controller && io.reopen_controller ? &hotplug : nullptr;

  ChannelCommandSource command_source(commands);
  DashboardLinks links{stop_requested.get(), &command_source};
  BridgeRun run{.loop = settings.loop,
                .controller = **controller,
                .state = state,
                .publisher = publisher,
                .hotplug = replug};
  run.options.dashboard = &links;
  run.options.calibration_path = io.calibration_path;
  auto ended = [&](Status outcome) {
    if (outcome && io.on_loop_end) io.on_loop_end(state.reports);
    return outcome;
  };

  if (!wan) {
    std::unique_ptr<SerialLink> link;
    if (serial.port) {
      auto opened = io.open_serial_port(serial);
      if (!opened) return fail(opened.error());
      link = std::move(*opened);
      announce_serial_output(*serial.port, serial.baud_rate);
    }
    if (link) {
      SerialSink sink(*link);
      if (!settings.telemetry) {
        DashboardMachine unread;
        publisher.watch(&unread);
        return ended(run_bridge_loop_with_hotplug(run, sink));
      }
      out_line("Reading the machine's telemetry on {}", link->name());
      DashboardMachine machine(*link, MonoClock::now());
      publisher.watch(&machine);
      hotplug.wait.sleep = machine_reading_sleep(machine, publisher);
      DashboardMachineSink reading(sink, machine);
      return ended(run_bridge_loop_with_hotplug(run, reading));
    }
    PreviewSink preview;
    return ended(run_bridge_loop_with_hotplug(run, preview));
  }

  ReconnectPolicy policy;
  policy.connect = [&] { return io.connect_wan(settings.link); };
  policy.sleep = io.sleep;
  policy.stop_requested = stop_requested.get();
  policy.on_retry = [&publisher](RetryReason reason, const Error& error, BridgeState& retried) {
    note_retry(
        retried, publisher,
        reason == RetryReason::ConnectFailed ? kWanConnectFailedStatus : kWanDisconnectedStatus,
        error);
  };
  return ended(run_with_reconnect(run, std::move(initial_connection), policy));
}

Status run_dashboard(const SenderSettings& settings, bool wan,
                     std::shared_ptr<ControllerInput> input) {
  // Made here, before the terminal is touched, so its progress lines reach the
  // console as in the console mode, and a failure ends the run at once.
  std::unique_ptr<WanConnection> initial_connection;
  if (wan) {
    auto connected = connect_wan(settings.link);
    if (!connected) return fail(connected.error());
    initial_connection = std::move(*connected);
  }

  auto snapshot_mailbox = make_mailbox<BridgeState>();
  // The dashboard's first frames show the configured inverts even while the
  // worker still opens the controller.
  (void)snapshot_mailbox.first.send(configured_state(kStartingTarget, settings));
  auto command_channel = make_channel<DashboardCommand>();
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<HeldConsole>(console());
  auto counted = std::make_shared<std::atomic<std::uint64_t>>(0);
  prepare_terminal_locale();

  Result<WorkerHandle> worker = fail("worker not started");
  {
    ScopedSignalShield shield;
    worker = WorkerHandle::spawn([settings, wan, input, connection = std::move(initial_connection),
                                  snapshots = std::move(snapshot_mailbox.first),
                                  commands = std::move(command_channel.second),
                                  stop = std::shared_ptr<const std::atomic<bool>>(stop_requested),
                                  held, counted]() mutable {
      ScopedThreadConsole quiet(held.get());
      DashboardWorkerIo io = system_dashboard_worker_io();
      io.open_controller = [input]() { return input->open(); };
      io.reopen_controller = [input]() { return input->reopen(); };
      io.on_loop_end = [counted](std::uint64_t reports) { counted->store(reports); };
      io.awaited_text = input->awaited_text();
      io.input_name = [input]() { return input->input_name(); };
      // The dashboard holds the console: the replayed machine shows on it.
      io.session_telemetry = [input]() { return input->session_telemetry(false); };
      return run_dashboard_worker(settings, wan, std::move(connection), std::move(snapshots),
                                  std::move(commands), std::move(stop), io);
    });
  }
  if (!worker) return fail(worker.error());

  Status result =
      run_dashboard_ui(std::move(snapshot_mailbox.second), std::move(command_channel.first),
                       stop_requested, std::move(*worker));
  held->release();
  // Said on the restored screen, where it stays.
  if (auto line =
          report_limit_line(settings.loop.max_reports, counted->load(), settings.loop.changed_only);
      line && result) {
    out_line("{}", *line);
  }
  return result;
}

}  // namespace vq
