// The dashboard wiring: a worker thread runs the bridge, the calling thread
// owns the terminal (tui/dashboard_ui.h).
//
// run_dashboard makes the snapshot mailbox, the command channel and the stop
// flag, starts run_dashboard_worker on a worker thread and runs the UI on the
// calling thread. The worker owns the controller, the output and its
// BridgeState; the UI thread owns the terminal and the dashboard state. They
// share only the mailbox, the channel and stop_requested (written once, by
// the UI). run_dashboard returns the worker's result (or the dashboard's own
// error) after the terminal has been restored.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/modes/session_telemetry.h"
#include "app/settings.h"
#include "base/channel.h"
#include "base/error.h"
#include "bridge/bridge_state.h"
#include "bridge/calibration_capture.h"
#include "controller/report_source.h"
#include "transport/serial.h"
#include "transport/wan.h"
#include "tui/dashboard_ui.h"

namespace vq {

inline constexpr char kWanConnectFailedStatus[] = "wan connect failed; retrying";
inline constexpr char kWanDisconnectedStatus[] = "wan disconnected; reconnecting";

// wan = false: serial form (port or preview); true: WebSocket form.
class ControllerInput;
Status run_dashboard(const SenderSettings& settings, bool wan,
                     std::shared_ptr<ControllerInput> input);

// What the worker reaches outside the process; tests substitute fakes.
struct DashboardWorkerIo {
  // Enumerates, finds the primary collection and opens it; may be called
  // again after it failed with ErrorKind::ControllerMissing.
  std::function<Result<std::unique_ptr<ReportSource>>()> open_controller;
  // With --wait-for-controller: opens the controller again in place of the
  // unplugged one inside the source open_controller gave.
  std::function<Status()> reopen_controller;
  std::function<Result<std::unique_ptr<WanConnection>>(const WanClientSettings&)> connect_wan;
  // Called only with a port.
  std::function<Result<std::unique_ptr<SerialLink>>(const SerialSettings&)> open_serial_port;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::string calibration_path = kCalibrationFileName;
  // Told, on the worker thread, how many reports the bridge loop counted when
  // it ended without error, so the mode can say after the dashboard has closed
  // that --max-reports ended the run. May be empty.
  std::function<void(std::uint64_t reports)> on_loop_end;
  // What the wait for a missing input shows; empty: controller_awaited_text().
  std::string awaited_text;
  // "gamepad: NAME" for a pad, once open_controller succeeded; may be unset.
  std::function<std::optional<std::string>()> input_name;
  // What records and replays the session's telemetry, asked once
  // open_controller succeeded; may be empty (none).
  std::function<SessionTelemetrySettings()> session_telemetry;
};

DashboardWorkerIo system_dashboard_worker_io();

// The worker's body over a snapshot outbox the caller keeps alive.
Status run_dashboard_worker_on(const SenderSettings& settings, bool wan,
                               std::unique_ptr<WanConnection> initial_connection,
                               Outbox<BridgeState>& snapshots, Receiver<DashboardCommand> commands,
                               std::shared_ptr<const std::atomic<bool>> stop_requested,
                               const DashboardWorkerIo& io);

// Runs on the worker thread. Dropping its snapshot sender (a mailbox or a
// channel) on return closes it, which is how the UI learns that the worker is
// done.
template <typename SnapshotSender>
Status run_dashboard_worker(const SenderSettings& settings, bool wan,
                            std::unique_ptr<WanConnection> initial_connection,
                            SnapshotSender snapshots, Receiver<DashboardCommand> commands,
                            std::shared_ptr<const std::atomic<bool>> stop_requested,
                            const DashboardWorkerIo& io = system_dashboard_worker_io()) {
  return run_dashboard_worker_on(settings, wan, std::move(initial_connection), snapshots,
                                 std::move(commands), std::move(stop_requested), io);
}

}  // namespace vq
