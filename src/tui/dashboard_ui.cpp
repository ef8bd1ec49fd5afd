#include "tui/dashboard_ui.h"

#include <chrono>
#include <optional>
#include <thread>

#include "tui/dashboard_state.h"
#include "tui/render.h"

namespace vq {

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

bool WorkerHandle::wait_finished(std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!finished()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Status WorkerHandle::join() {
  if (thread_.joinable()) thread_.join();
  if (shared_ == nullptr || shared_->panicked) return fail(kWorkerPanicked);
  return shared_->result;
}

void WorkerHandle::detach() {
  if (thread_.joinable()) thread_.detach();
}

Status run_dashboard_ui_on(Inbox<BridgeState>& snapshots, Sender<DashboardCommand> commands,
                           std::shared_ptr<std::atomic<bool>> stop_requested, WorkerHandle worker,
                           const TerminalOpener& open, Clock& clock) {
  auto opened = open();
  if (!opened) {
    // No screen, no dashboard: the worker, which may already be reading the
    // controller, is stopped as at a quit, so that it does not run on into
    // the process's exit.
    stop_requested->store(true, std::memory_order_release);
    if (worker.wait_finished(std::chrono::milliseconds(kWorkerStopWaitMs))) {
      (void)worker.join();
    } else {
      worker.detach();
    }
    return fail(opened.error());
  }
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
    render_dashboard(frame, state.latest, state.menu, disarmed, state.max_update_age, now,
                     terminal->unicode() ? Glyphs::Unicode : Glyphs::Ascii);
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
  if (!worker.wait_finished(std::chrono::milliseconds(kWorkerStopWaitMs))) {
    // Still inside a connect attempt, a wait between attempts or a write:
    // the operator asked to stop, so the terminal goes back now and the
    // worker ends with the process.
    terminal.reset();
    worker.detach();
    return ok();
  }
  Status result = worker.join();
  terminal.reset();
  return result;
}

}  // namespace vq
