// The two halves of the dashboard, separable for tests.
//
// run_dashboard (dashboard.h) creates the channels and the stop flag, starts
// run_dashboard_worker on a worker thread and runs run_dashboard_ui on the
// calling thread. The worker owns the controller, the output and its
// BridgeState; the UI thread owns the terminal and the dashboard state. They
// share only the two channels and stop_requested (written once, by the UI).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "bridge/bridge_state.h"
#include "bridge/calibration.h"
#include "controller/report_source.h"
#include "app/bridge_config.h"
#include "transport/serial.h"
#include "transport/wan.h"
#include "base/channel.h"
#include "tui/terminal.h"

namespace vq {

inline constexpr char kWorkerPanicked[] = "bridge worker thread panicked";
inline constexpr char kWanConnectFailedStatus[] = "wan connect failed; retrying";
inline constexpr char kWanDisconnectedStatus[] = "wan disconnected; reconnecting";
inline constexpr int kDashboardEventWaitMs = 25;

// A started worker thread and its result. Owned by the UI thread. Destroying
// a handle whose thread still runs lets the thread go on by itself (the error
// exit does not wait for the worker).
class WorkerHandle {
 public:
  template <typename Body>
  static Result<WorkerHandle> spawn(Body body);

  WorkerHandle() = default;
  WorkerHandle(WorkerHandle&&) noexcept = default;
  WorkerHandle& operator=(WorkerHandle&&) noexcept;
  ~WorkerHandle();

  // Without waiting: has the body returned (or thrown)?
  bool finished() const;
  // Waits for the thread; a body that threw gives kWorkerPanicked.
  Status join();
  void detach();

 private:
  struct Shared {
    std::atomic<bool> done{false};
    bool panicked = false;
    Status result;
  };
  std::thread thread_;
  std::shared_ptr<Shared> shared_;
};

// What the worker reaches outside the process; tests substitute fakes.
struct DashboardWorkerIo {
  // Enumerates, finds the primary collection and opens it.
  std::function<Result<std::unique_ptr<ReportSource>>()> open_controller;
  std::function<Result<std::unique_ptr<WanConnection>>(const BridgeConfig&)> connect_wan;
  std::function<Result<std::unique_ptr<SerialLink>>(const BridgeConfig&)> open_serial_port;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::string calibration_path = kCalibrationFileName;
};

DashboardWorkerIo system_dashboard_worker_io();

// Runs on the worker thread. Dropping its channel ends on return closes the
// snapshot channel, which is how the UI learns that the worker is done.
Status run_dashboard_worker(const BridgeConfig& config, bool wan,
                            std::unique_ptr<WanConnection> initial_connection,
                            Sender<BridgeState> snapshots, Receiver<DashboardCommand> commands,
                            std::shared_ptr<const std::atomic<bool>> stop_requested,
                            const DashboardWorkerIo& io = system_dashboard_worker_io());

// Runs on the calling thread; the terminal is restored before it returns.
Status run_dashboard_ui(Receiver<BridgeState> snapshots, Sender<DashboardCommand> commands,
                        std::shared_ptr<std::atomic<bool>> stop_requested, WorkerHandle worker,
                        const TerminalOpener& open = open_terminal, Clock& clock = steady_clock());

template <typename Body>
Result<WorkerHandle> WorkerHandle::spawn(Body body) {
  WorkerHandle handle;
  handle.shared_ = std::make_shared<Shared>();
  try {
    handle.thread_ = std::thread([shared = handle.shared_, body = std::move(body)]() mutable {
      try {
        shared->result = body();
      } catch (...) {
        shared->panicked = true;
      }
      shared->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& error) {
    return fail(std::string("failed to spawn thread: ") + error.what());
  }
  return handle;
}

}  // namespace vq
