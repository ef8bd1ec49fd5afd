// The dashboard's screen side: the UI loop and its handle on the worker.
//
// run_dashboard_ui runs on the thread that owns the terminal. It draws the
// newest BridgeState snapshot, turns key presses into DashboardCommand values,
// and on quit sets stop_requested and waits for the worker, at most
// kWorkerStopWaitMs: a worker still busy then is left to end with the process. It opens nothing
// but the terminal; the caller starts the worker and makes the channels.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "bridge/bridge_state.h"
#include "tui/terminal.h"

namespace vq {

inline constexpr char kWorkerPanicked[] = "bridge worker thread panicked";
inline constexpr int kDashboardEventWaitMs = 25;
// How long a quit waits for the worker to stop before the terminal is
// restored regardless: a worker inside a connect attempt or a blocked write
// must not hold the operator's quit.
inline constexpr int kWorkerStopWaitMs = 150;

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
  // Waits up to bound for the body to return; true when it has.
  bool wait_finished(std::chrono::milliseconds bound) const;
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

// The UI loop over an inbox the caller keeps alive.
Status run_dashboard_ui_on(Inbox<BridgeState>& snapshots, Sender<DashboardCommand> commands,
                           std::shared_ptr<std::atomic<bool>> stop_requested, WorkerHandle worker,
                           const TerminalOpener& open, Clock& clock);

// Runs on the calling thread; the terminal is restored before it returns. The
// snapshot receiver (a mailbox or a channel) is closed on return, which a
// worker still running sees at its next publish.
template <typename SnapshotReceiver>
Status run_dashboard_ui(SnapshotReceiver snapshots, Sender<DashboardCommand> commands,
                        std::shared_ptr<std::atomic<bool>> stop_requested, WorkerHandle worker,
                        const TerminalOpener& open = open_terminal, Clock& clock = steady_clock()) {
  return run_dashboard_ui_on(snapshots, std::move(commands), std::move(stop_requested),
                             std::move(worker), open, clock);
}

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
