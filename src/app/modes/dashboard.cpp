#include "app/modes/dashboard.h"

#include <fmt/format.h>

#include <thread>

#include "base/console.h"
#include "bridge/bridge_loop.h"
#include "controller/hid.h"
#include "app/modes/dashboard.h"
#include "tui/dashboard_state.h"
#include "tui/held_console.h"
#include "tui/render.h"

namespace vq {
namespace {

constexpr char kNoPrimaryCollection[] =
    "could not find the primary Velquarin flight-control HID collection";

class SnapshotPublisher : public StatePublisher {
 public:
  explicit SnapshotPublisher(Sender<BridgeState>& sender) : sender_(sender) {}
  bool publish(const BridgeState& state) override { return sender_.send(state); }

 private:
  Sender<BridgeState>& sender_;
};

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
  auto devices = enumerate_hid_devices();
  if (!devices) return fail(devices.error());
  auto primary = find_primary_collection(*devices);
  if (!primary) return fail(primary.error());
  if (*primary == nullptr) return fail(kNoPrimaryCollection);
  auto controller = open_controller(**primary);
  if (!controller) return fail(controller.error());
  return std::unique_ptr<ReportSource>(std::move(*controller));
}

void note_retry(BridgeState& state, StatePublisher& publisher, const char* status,
                const Error& error) {
  state.reconnect_attempts += 1;
  state.status = status;
  state.last_error = error.text();
  state.last_update = MonoClock::now();
  // Nobody may be watching any more; the stop flag decides when to end.
  (void)publisher.publish(state);
}

}  // namespace

WorkerHandle& WorkerHandle::operator=(WorkerHandle&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

WorkerHandle::~WorkerHandle() {
  if (thread_.joinable()) thread_.detach();
}

bool WorkerHandle::finished() const {
  return shared_ == nullptr || shared_->done.load(std::memory_order_acquire);
}

Status WorkerHandle::join() {
  if (thread_.joinable()) thread_.join();
  if (shared_ == nullptr || shared_->panicked) return fail(kWorkerPanicked);
  return shared_->result;
}

void WorkerHandle::detach() {
  if (thread_.joinable()) thread_.detach();
}

DashboardWorkerIo system_dashboard_worker_io() {
  DashboardWorkerIo io;
  io.open_controller = open_system_controller;
  io.connect_wan = [](const BridgeConfig& config) { return connect_wan(config); };
  io.open_serial_port = [](const BridgeConfig& config) {
    return open_serial_port(config.serial_port.value_or(""), config.baud_rate, config.timeout_ms);
  };
  io.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  return io;
}

Status run_dashboard_worker(const BridgeConfig& config, bool wan,
                            std::unique_ptr<WanConnection> initial_connection,
                            Sender<BridgeState> snapshots, Receiver<DashboardCommand> commands,
                            std::shared_ptr<const std::atomic<bool>> stop_requested,
                            const DashboardWorkerIo& io) {
  std::string target;
  if (wan) {
    target = config.wan_send_url.value_or("");
  } else {
    target = config.serial_port.value_or(kPreviewOnlyTarget);
  }
  auto controller = io.open_controller();
  if (!controller) return fail(controller.error());
  BridgeState state = new_bridge_state(target);

  SnapshotPublisher publisher(snapshots);
  ChannelCommandSource command_source(commands);
  DashboardLinks links{stop_requested.get(), &command_source};
  BridgeLoopOptions options;
  options.dashboard = &links;
  options.calibration_path = io.calibration_path;

  if (!wan) {
    std::unique_ptr<SerialLink> link;
    if (config.serial_port) {
      auto opened = io.open_serial_port(config);
      if (!opened) return fail(opened.error());
      link = std::move(*opened);
      out_line("Serial output enabled on {} @ {}", *config.serial_port, config.baud_rate);
    }
    if (link) {
      SerialSink sink(*link);
      return run_bridge_loop(config, **controller, sink, state, publisher, options);
    }
    PreviewSink preview;
    return run_bridge_loop(config, **controller, preview, state, publisher, options);
  }

  std::unique_ptr<WanConnection> connection = std::move(initial_connection);
  while (true) {
    if (stop_requested->load(std::memory_order_acquire)) {
      if (connection) connection->close();
      return {};
    }
    if (connection == nullptr) {
      auto connected = io.connect_wan(config);
      if (!connected) {
        note_retry(state, publisher, kWanConnectFailedStatus, connected.error());
        io.sleep(std::chrono::milliseconds(kReconnectDelayMs));
        continue;
      }
      connection = std::move(*connected);
    }
    WanSink sink(*connection);
    Status ended = run_bridge_loop(config, **controller, sink, state, publisher, options);
    if (ended) {
      connection->close();
      return {};
    }
    if (!is_connection_error(ended.error())) return ended;
    note_retry(state, publisher, kWanDisconnectedStatus, ended.error());
    io.sleep(std::chrono::milliseconds(kReconnectDelayMs));
    connection.reset();
  }
}

Status run_dashboard_ui(Receiver<BridgeState> snapshots, Sender<DashboardCommand> commands,
                        std::shared_ptr<std::atomic<bool>> stop_requested, WorkerHandle worker,
                        const TerminalOpener& open, Clock& clock) {
  auto opened = open();
  if (!opened) return fail(opened.error());
  std::unique_ptr<TerminalSession> terminal = std::move(*opened);

  DashboardState state = new_dashboard_state(clock.now());
  std::optional<Error> failure;
  while (true) {
    take_snapshots(state, snapshots);
    const MonoTime now = clock.now();
    update_ages(state, now);
    const bool disarmed = is_disarmed(state.latest);
    const TerminalSize size = terminal->size();
    CellBuffer frame(size.width, size.height);
    render_dashboard(frame, state.latest, state.menu, disarmed, state.max_update_age, now);
    if (Status drawn = terminal->draw(frame); !drawn) {
      failure = drawn.error();
      break;
    }
    auto event = terminal->wait_event(kDashboardEventWaitMs);
    if (!event) {
      failure = event.error();
      break;
    }
    if (event->has_value() && (*event)->kind == TerminalEvent::Kind::Key) {
      KeyOutcome outcome = handle_dashboard_key(state.menu, (*event)->key);
      state.menu = outcome.menu;
      // A worker that is gone no longer takes commands; it ends on its own.
      if (outcome.command) (void)commands.send(*outcome.command);
      if (outcome.quit) break;
    }
    if (state.channel_closed || worker.finished()) break;
  }

  if (failure) {
    // The worker may be stuck in a connection attempt without a time limit:
    // leave it, it ends at its next publish into the closed channel.
    terminal.reset();
    worker.detach();
    return fail(std::move(*failure));
  }
  stop_requested->store(true, std::memory_order_release);
  Status result = worker.join();
  terminal.reset();
  return result;
}

Status run_dashboard(const BridgeConfig& config, bool wan) {
  // Made here, before the terminal is touched, so its progress lines reach the
  // console as in the console mode, and a failure ends the run at once.
  std::unique_ptr<WanConnection> initial_connection;
  if (wan) {
    auto connected = connect_wan(config);
    if (!connected) return fail(connected.error());
    initial_connection = std::move(*connected);
  }

  auto snapshot_channel = make_channel<BridgeState>();
  auto command_channel = make_channel<DashboardCommand>();
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<HeldConsole>(console());
  prepare_terminal_locale();

  Result<WorkerHandle> worker = fail("worker not started");
  {
    ScopedSignalShield shield;
    worker = WorkerHandle::spawn([config, wan, connection = std::move(initial_connection),
                                  snapshots = std::move(snapshot_channel.first),
                                  commands = std::move(command_channel.second),
                                  stop = std::shared_ptr<const std::atomic<bool>>(stop_requested),
                                  held]() mutable {
      ScopedThreadConsole quiet(held.get());
      return run_dashboard_worker(config, wan, std::move(connection), std::move(snapshots),
                                  std::move(commands), std::move(stop));
    });
  }
  if (!worker) return fail(worker.error());

  Status result =
      run_dashboard_ui(std::move(snapshot_channel.second), std::move(command_channel.first),
                       stop_requested, std::move(*worker));
  held->release();
  return result;
}

}  // namespace vq
