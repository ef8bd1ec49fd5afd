// The dashboard's two threads: the UI cycle over a scripted terminal, the
// worker's reconnect policy over fake links, and the console the worker's
// progress lines are held in while the dashboard owns the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/modes/dashboard.h"
#include "base/console.h"
#include "support/process.h"
#include "tui/held_console.h"

namespace vqtest {
namespace {

using std::chrono::milliseconds;
using vq::BridgeConfig;
using vq::BridgeState;
using vq::CellBuffer;
using vq::DashboardCommand;
using vq::Key;
using vq::ReceiveStatus;
using vq::Status;
using vq::TerminalEvent;
using vq::WorkerHandle;

// An upper limit for polling waits on another thread, not a fixed delay. A passing run gets the
// condition long before it, so the value can be generous enough for a slow machine.
constexpr auto kBound = std::chrono::seconds(10);

// ---------------------------------------------------------------------------
// A terminal driven by a script: each wait_event asks the script for the next
// event, given the frames drawn so far.

struct ScreenLog {
  // Holds only the frames that were drawn successfully, so its size is also the index of the next
  // draw. Scripts call back() on it without a check, which relies on the UI drawing a frame before
  // its first wait.
  std::vector<CellBuffer> frames;
  // Set by the terminal's destructor. It lives in the log, not in the terminal, because the UI
  // owns and destroys the terminal before the test can look.
  bool closed = false;
  int wait_calls = 0;
};

using Script = std::function<std::optional<TerminalEvent>(const ScreenLog&)>;

// Keeps a reference to the log and writes to it even while being destroyed, so the log must
// outlive the terminal. In these tests the log is a local of the test body and the terminal lives
// within the UI call.
class ScriptedTerminal : public vq::TerminalSession {
 public:
  ScriptedTerminal(ScreenLog& log, Script script, vq::TerminalSize size, int fail_draw_at)
      : log_(log), script_(std::move(script)), size_(size), fail_draw_at_(fail_draw_at) {}
  ~ScriptedTerminal() override { log_.closed = true; }

  vq::TerminalSize size() override { return size_; }
  Status draw(const CellBuffer& frame) override {
    // The index counts successful draws. With 2, frames 0 and 1 are stored and the third draw
    // fails; as nothing is stored then, any further draw would fail too. The default of -1 never
    // equals a size, so drawing never fails.
    if (static_cast<int>(log_.frames.size()) == fail_draw_at_) return vq::fail("draw broke");
    log_.frames.push_back(frame);
    return {};
  }
  vq::Result<std::optional<TerminalEvent>> wait_event(int timeout_ms) override {
    // Pins the length of the UI's wait per cycle. It is an EXPECT, so a different value marks the
    // test as failed but still lets the script run on and end the UI.
    EXPECT_EQ(timeout_ms, 25);
    ++log_.wait_calls;
    std::optional<TerminalEvent> event = script_(log_);
    // Stands in for the wait of a quiet terminal. One millisecond instead of the full timeout
    // keeps the cycles quick, yet gives the worker thread time to run instead of spinning.
    if (!event) std::this_thread::sleep_for(milliseconds(1));
    // The new size takes effect only when the Resize event is delivered, so frames drawn earlier
    // keep the old one. A script that sends Resize must have been given resize_to, otherwise the
    // size becomes the default-constructed one.
    if (event && event->kind == TerminalEvent::Kind::Resize) size_ = resize_to;
    return event;
  }

  vq::TerminalSize resize_to{};

 private:
  ScreenLog& log_;
  Script script_;
  vq::TerminalSize size_;
  int fail_draw_at_;
};

TerminalEvent key_event(Key key) {
  return {TerminalEvent::Kind::Key, key};
}
TerminalEvent char_key(char c) {
  // Meant for plain ASCII: where char is signed, a negative value would widen to a huge code
  // point.
  return key_event(Key::character(static_cast<char32_t>(c)));
}

// Searches row by row, so text that wraps across two rows is not found. An empty needle matches
// the first row of any frame that has one.
bool screen_has(const CellBuffer& frame, const std::string& needle) {
  for (int y = 0; y < frame.height(); ++y) {
    if (frame.row_text(y).find(needle) != std::string::npos) return true;
  }
  return false;
}

// The channels, flag and worker thread of one dashboard run.
struct Rig {
  // The four channel ends are moved out by the tests, each into the thread that uses it, so a Rig
  // serves one run. An end that nobody takes stays open for as long as the Rig lives.
  vq::Sender<BridgeState> snapshot_tx;
  vq::Receiver<BridgeState> snapshot_rx;
  vq::Sender<DashboardCommand> command_tx;
  vq::Receiver<DashboardCommand> command_rx;
  // Shared ownership, because a worker can still be running after the UI has returned and the Rig
  // is gone; the copy in its callable keeps the flag valid.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  Rig() {
    auto s = vq::make_channel<BridgeState>();
    snapshot_tx = std::move(s.first);
    snapshot_rx = std::move(s.second);
    auto c = vq::make_channel<DashboardCommand>();
    command_tx = std::move(c.first);
    command_rx = std::move(c.second);
  }
};

// Runs the UI on the calling thread until it ends. It moves the snapshot receiver and command
// sender out of the rig, so it can be called once per Rig, and the worker's lambda must already
// have taken the ends it needs.
Status run_ui(Rig& rig, WorkerHandle worker, ScreenLog& log, Script script,
              vq::TerminalSize size = {120, 45}, int fail_draw_at = -1,
              vq::TerminalSize resize_to = {}) {
  vq::TerminalOpener opener = [&]() -> vq::Result<std::unique_ptr<vq::TerminalSession>> {
    // The script is copied, not moved, so the opener stays callable. Captures by reference are
    // enough here because the opener is a local that lives through the whole UI call.
    auto terminal = std::make_unique<ScriptedTerminal>(log, script, size, fail_draw_at);
    terminal->resize_to = resize_to;
    return std::unique_ptr<vq::TerminalSession>(std::move(terminal));
  };
  return vq::run_dashboard_ui(std::move(rig.snapshot_rx), std::move(rig.command_tx), rig.stop,
                              std::move(worker), opener);
}

// The two threads take turns: the first script call sets drawn, the worker then publishes reports
// = 5, a later frame shows it, and the script answers with 'q'. The worker returns only after
// seeing the stop flag, so a UI that waited without setting it would hang.
TEST(DashboardUi, QuitStopsTheWorkerWaitsForItAndRestoresTheTerminal) {
  Rig rig;
  // The worker publishes only after the first frame is drawn, so that frame
  // is the dashboard's own.
  auto drawn = std::make_shared<std::atomic<bool>>(false);
  auto worker =
      WorkerHandle::spawn([tx = std::move(rig.snapshot_tx), stop = rig.stop, drawn]() mutable {
        while (!drawn->load()) std::this_thread::sleep_for(milliseconds(1));
        BridgeState s = vq::new_bridge_state("ws://127.0.0.1:9/");
        s.reports = 5;
        tx.send(s);
        while (!stop->load()) std::this_thread::sleep_for(milliseconds(1));
        return Status{};
      });
  ASSERT_TRUE(worker);
  ScreenLog log;
  Status result = run_ui(rig, std::move(*worker), log, [drawn](const ScreenLog& l) {
    // Repeated on each cycle, which is harmless. Setting it here and not before run_ui guarantees
    // that a frame already exists, since the script runs only from wait_event.
    drawn->store(true);
    // Quit once the worker's snapshot is on screen.
    if (screen_has(l.frames.back(), "reports: 5")) return std::optional(char_key('q'));
    return std::optional<TerminalEvent>{};
  });
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_TRUE(rig.stop->load());
  EXPECT_TRUE(log.closed);
  ASSERT_FALSE(log.frames.empty());
  EXPECT_TRUE(screen_has(log.frames.front(), "target: starting...")) << "first frame is our own";
  EXPECT_TRUE(screen_has(log.frames.back(), "target: ws://127.0.0.1:9/"));
}

// The worker ignores the stop flag and waits for release, which is set only after run_ui returns.
// If quitting waited for the worker without a limit, this test would never get past that call.
TEST(DashboardUi, QuitDoesNotWaitForAWorkerThatCannotStopYet) {
  Rig rig;
  // Stands for a worker inside a connect attempt: it sees the stop flag only
  // once the test lets it go.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto worker = WorkerHandle::spawn([tx = std::move(rig.snapshot_tx), release, done]() mutable {
    while (!release->load()) std::this_thread::sleep_for(milliseconds(1));
    done->store(true);
    return Status{};
  });
  ASSERT_TRUE(worker);
  ScreenLog log;
  Status result = run_ui(rig, std::move(*worker), log,
                         [](const ScreenLog&) { return std::optional(char_key('q')); });
  // Must be read before release is set; afterwards the worker could finish at once and the check
  // below would no longer tell whether the UI had waited.
  const bool worker_was_done = done->load();
  release->store(true);
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_TRUE(rig.stop->load());
  EXPECT_TRUE(log.closed) << "the terminal is restored without the worker";
  EXPECT_FALSE(worker_was_done);
  EXPECT_TRUE(eventually([&] { return done->load(); }, kBound));
}

TEST(DashboardUi, WorkerErrorEndsTheDashboardWithinOneCycle) {
  Rig rig;
  // The worker ends once the first frame is drawn. Its captures go with the
  // thread's callable, after the handle has stored the result, so the script
  // can wait for that without racing the scheduler.
  auto go = std::make_shared<std::atomic<bool>>(false);
  auto alive = std::make_shared<int>(0);
  // The shared pointer is moved into the callable, which becomes its only owner, so the weak
  // pointer expires exactly when that callable is destroyed. A copy left in the test would keep it
  // alive and the wait would run into its limit.
  std::weak_ptr<int> worker_alive = alive;
  auto worker = WorkerHandle::spawn(
      [tx = std::move(rig.snapshot_tx), go, alive = std::move(alive)]() mutable -> Status {
        while (!go->load()) std::this_thread::sleep_for(milliseconds(1));
        return vq::fail("could not find the primary Velquarin flight-control HID collection");
      });
  ASSERT_TRUE(worker);
  ScreenLog log;
  bool worker_gone = false;
  Status result = run_ui(rig, std::move(*worker), log, [&](const ScreenLog&) {
    go->store(true);
    // Blocks inside the first wait_event until the worker is gone, so the UI's next look at the
    // handle must find the result. That makes the counts below exact: one frame and one wait,
    // whatever the thread timing.
    worker_gone = eventually([&] { return worker_alive.expired(); }, kBound);
    return std::optional<TerminalEvent>{};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "could not find the primary Velquarin flight-control HID collection");
  EXPECT_TRUE(log.closed);
  EXPECT_TRUE(rig.stop->load()) << "the normal exit sets the flag before waiting";
  ASSERT_TRUE(worker_gone);
  // The cycle in which the worker ended is the last: no frame follows it.
  EXPECT_EQ(log.frames.size(), 1u);
  EXPECT_EQ(log.wait_calls, 1);
}

// Drives the menu through a table of keys and checks two things: the frame drawn after each key,
// and the commands that came out at the worker's end. The worker fills received by reference, so
// the comparison at the end depends on the UI having waited for it on a normal quit.
TEST(DashboardUi, KeysChangeTheMenuAndReachTheWorkerInOrder) {
  Rig rig;
  std::vector<DashboardCommand> received;
  auto worker = WorkerHandle::spawn([rx = std::move(rig.command_rx), stop = rig.stop,
                                     tx = std::move(rig.snapshot_tx), &received]() mutable {
    while (!stop->load()) {
      auto r = rx.try_receive();
      if (r.status == ReceiveStatus::Value) received.push_back(*r.value);
      std::this_thread::sleep_for(milliseconds(1));
    }
    // Drains what is still queued once stop is seen. A command sent just before the quit may
    // arrive after the last poll of the loop above and would otherwise be missing from the list.
    while (true) {
      auto r = rx.try_receive();
      if (r.status != ReceiveStatus::Value) break;
      received.push_back(*r.value);
    }
    return Status{};
  });
  ASSERT_TRUE(worker);

  // Each key, and what the frame right after it must show.
  struct Step {
    TerminalEvent event;
    std::string shows;
  };
  // The order matters, as each key acts on the menu left by the one before. For example '2' is
  // pressed twice: in the config menu it returns to live, while in the calibration menu it stays
  // there.
  const std::vector<Step> steps = {
      {char_key('1'), "MENU: live"},  // nothing in the live menu
      {char_key('c'), "MENU: config - press 1..5"},
      {char_key('C'), "MENU: config - press 1..5"},
      {char_key('2'), "MENU: live"},
      {char_key('c'), "5                toggle bucket power invert"},
      {char_key('k'), "MENU: calibration"},
      {char_key('1'), "move active axis  sweep"},
      {char_key('2'), "MENU: calibration"},
      {char_key('r'), "MENU: calibration"},
      {key_event(Key::enter()), "esp32 failsafe"},
      {char_key('c'), "MENU: config"},
      {char_key('k'), "MENU: calibration"},
      {key_event(Key::esc()), "MENU: live"},
      {{TerminalEvent::Kind::Other, {}}, "MENU: live"},
      {char_key('c'), "MENU: config"},
      {char_key('q'), "MENU: live"},  // q closes the config menu, no quit
      {key_event(Key::esc()), ""},    // Esc in live quits
  };
  std::size_t next = 0;
  std::vector<std::string> mismatches;
  ScreenLog log;
  Status result = run_ui(rig, std::move(*worker), log, [&](const ScreenLog& l) {
    // The frame for a key is drawn before the next wait, so each call checks the previous step and
    // then hands out the next one. The first call has nothing to check, and the last step quits
    // before another frame, which is why its expected text is empty.
    if (next > 0 && !screen_has(l.frames.back(), steps[next - 1].shows)) {
      mismatches.push_back("after step " + std::to_string(next - 1) + " no '" +
                           steps[next - 1].shows + "'");
    }
    // Keeps the index within the table and ends the run if the UI asks for an event after the last
    // step.
    if (next >= steps.size()) return std::optional(char_key('q'));
    return std::optional(steps[next++].event);
  });
  EXPECT_TRUE(result);
  EXPECT_EQ(next, steps.size());
  // front() on an empty vector would be undefined, but the message is built only when the
  // expectation fails, that is when there is at least one mismatch.
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  using C = DashboardCommand;
  // Of the 17 steps only six send something. Read against the table they are '2' in the config
  // menu, then '1', '2', 'r', Enter and finally Esc in the calibration menu; opening or closing
  // the config menu sends nothing.
  EXPECT_EQ(received,
            (std::vector<C>{C::ToggleMotorInvert, C::StartServoCapture, C::StartMotorCapture,
                            C::ResetCalibration, C::ApplyCalibration, C::CancelCalibration}));
}

// Two frames are drawn and the third draw fails, while the worker is stuck until release. The
// error must come back with the terminal closed and the worker still running, unlike a worker
// error, which does set the stop flag.
TEST(DashboardUi, DrawingFailureRestoresAndDoesNotWaitForTheWorker) {
  Rig rig;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto worker = WorkerHandle::spawn([release, done, tx = std::move(rig.snapshot_tx)]() mutable {
    // Stands for a connection attempt without a time limit.
    while (!release->load()) std::this_thread::sleep_for(milliseconds(1));
    done->store(true);
    return Status{};
  });
  ASSERT_TRUE(worker);
  ScreenLog log;
  Status result = run_ui(
      rig, std::move(*worker), log, [](const ScreenLog&) { return std::optional<TerminalEvent>{}; },
      {120, 45}, /*fail_draw_at=*/2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "draw broke");
  EXPECT_TRUE(log.closed);
  EXPECT_FALSE(rig.stop->load()) << "the error exit does not set the stop flag";
  EXPECT_FALSE(done->load()) << "and does not wait for the worker";
  // Nothing else ends this worker, as it does not look at the stop flag. Waiting for done
  // afterwards keeps it from running on into the next tests.
  release->store(true);
  EXPECT_TRUE(eventually([&] { return done->load(); }, kBound));
}

// An exception that leaves the worker's callable must not end the process. The UI reports a fixed
// text, so the exception's own message "boom" does not appear in the result.
TEST(DashboardUi, PanickingWorkerIsReported) {
  Rig rig;
  auto worker = WorkerHandle::spawn(
      [tx = std::move(rig.snapshot_tx)]() mutable -> Status { throw std::runtime_error("boom"); });
  ASSERT_TRUE(worker);
  ScreenLog log;
  Status result = run_ui(rig, std::move(*worker), log,
                         [](const ScreenLog&) { return std::optional<TerminalEvent>{}; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "bridge worker thread panicked");
  EXPECT_TRUE(log.closed);
}

TEST(DashboardUi, ResizeLaysOutTheNextFrameForTheNewSize) {
  Rig rig;
  auto worker = WorkerHandle::spawn([stop = rig.stop, tx = std::move(rig.snapshot_tx)]() mutable {
    while (!stop->load()) std::this_thread::sleep_for(milliseconds(1));
    return Status{};
  });
  ASSERT_TRUE(worker);
  ScreenLog log;
  int calls = 0;
  Status result = run_ui(rig, std::move(*worker), log,
                         [&](const ScreenLog&) -> std::optional<TerminalEvent> {
                           ++calls;
                           // Call 1 follows the 120x45 frame and switches the terminal to 90x32;
                           // call 2 follows the frame laid out for that size and quits. Hence
                           // exactly two frames.
                           if (calls == 1) return TerminalEvent{TerminalEvent::Kind::Resize, {}};
                           if (calls == 2) return char_key('q');
                           return std::nullopt;
                         },
                         {120, 45}, -1, {90, 32});
  EXPECT_TRUE(result);
  ASSERT_EQ(log.frames.size(), 2u);
  EXPECT_EQ(log.frames[0].width(), 120);
  EXPECT_EQ(log.frames[1].width(), 90);
  EXPECT_EQ(log.frames[1].height(), 32);
  // Row 31 is the last of 32 rows and must be the box's bottom border: two corners plus 88 dashes
  // make 90 columns. The dash takes several bytes in UTF-8, so the string is built by appending
  // and not with a repeat count of one char.
  EXPECT_EQ(
      log.frames[1].row_text(31), "└" + [] {
        std::string s;
        for (int i = 0; i < 88; ++i) s += "─";
        return s;
      }() + "┘");
}

TEST(DashboardUi, TerminalThatCannotOpenIsAnError) {
  Rig rig;
  auto worker = WorkerHandle::spawn([stop = rig.stop]() {
    while (!stop->load()) std::this_thread::sleep_for(milliseconds(1));
    return Status{};
  });
  ASSERT_TRUE(worker);
  // Calls the UI directly because the opener in run_ui always succeeds. The error must come back
  // unchanged, without any frame or event.
  Status result = vq::run_dashboard_ui(
      std::move(rig.snapshot_rx), std::move(rig.command_tx), rig.stop, std::move(*worker),
      []() -> vq::Result<std::unique_ptr<vq::TerminalSession>> {
        return vq::fail("could not enable raw mode: Inappropriate ioctl for device");
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "could not enable raw mode: Inappropriate ioctl for device");
  rig.stop->store(true);  // lets the detached stand-in end
}

// ---------------------------------------------------------------------------
// The worker over fake links.

class IdleController : public vq::ReportSource {
 public:
  // Hands out the given reports one per read, in order, and after that behaves like a controller
  // nobody touches.
  explicit IdleController(std::vector<std::vector<std::uint8_t>> reports = {})
      : reports_(reports.begin(), reports.end()) {}
  vq::Result<std::size_t> read(std::uint8_t* buffer, int timeout_ms) override {
    if (!reports_.empty()) {
      auto report = reports_.front();
      reports_.pop_front();
      // Copies without knowing the buffer's size, so the caller's buffer must be at least as long
      // as the longest report; the ones used here have 8 bytes.
      std::copy(report.begin(), report.end(), buffer);
      return report.size();
    }
    // A size of zero means that no report arrived in time. The sleep is capped at 2 ms so the
    // worker's loop comes round quickly and notices the stop flag soon.
    std::this_thread::sleep_for(milliseconds(std::min(timeout_ms, 2)));
    return std::size_t{0};
  }

 private:
  std::deque<std::vector<std::uint8_t>> reports_;
};

// Written by the worker thread through the fakes and read by the test, so access goes through the
// mutex. It must outlive every connection that refers to it.
struct LinkLog {
  std::mutex mutex;
  int connects = 0;
  int closes = 0;
  int sends = 0;
  std::vector<milliseconds> sleeps;
};

class FakeConnection : public vq::WanConnection {
 public:
  // An empty send_error makes every send succeed; otherwise every send fails with that text. The
  // tests rely on the worker telling errors apart: "Connection reset by peer" leads to a
  // reconnect, "message too big" ends it. The health stays fixed for the connection's life.
  FakeConnection(LinkLog& log, std::string send_error, vq::LinkHealth health = {})
      : log_(log), error_(std::move(send_error)), health_(health) {}
  vq::LinkHealth health() const override { return health_; }
  Status send_frame(const vq::EncodedFrame&) override {
    std::lock_guard lock(log_.mutex);
    ++log_.sends;
    if (!error_.empty()) return vq::fail(error_);
    return {};
  }
  void close() override {
    std::lock_guard lock(log_.mutex);
    ++log_.closes;
  }

 private:
  LinkLog& log_;
  std::string error_;
  vq::LinkHealth health_;
};

std::vector<std::uint8_t> centred_report() {
  return {5, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0};
}

// Runs the real worker on its own thread against fakes. Set up io and link_key before start(),
// because the thread reads io from this object while it runs. seen is touched only by the test
// thread and needs no lock; result is written by the worker and may be read only after a join.
struct WorkerRun {
  TempDir dir;
  LinkLog links;
  vq::DashboardWorkerIo io;
  // The key the mode read at its entry.
  std::optional<vq::LinkKey> link_key;
  Rig rig;
  std::vector<BridgeState> seen;
  std::thread thread;
  Status result;

  WorkerRun() {
    // Each run gets its own directory, so a calibration file from the working directory or from
    // another test cannot influence it.
    io.calibration_path = dir.file(".velquarin_calibration.txt");
    io.open_controller = [] {
      return vq::Result<std::unique_ptr<vq::ReportSource>>(
          std::unique_ptr<vq::ReportSource>(std::make_unique<IdleController>()));
    };
    // Records the requested delay and returns at once, so a one-second retry costs no test time.
    // It takes the links mutex, so it must not be called by code that already holds it.
    io.sleep = [this](milliseconds d) {
      std::lock_guard lock(links.mutex);
      links.sleeps.push_back(d);
    };
  }

  void start(const BridgeConfig& config, bool wan,
             std::unique_ptr<vq::WanConnection> initial = nullptr) {
    // The init captures are evaluated on the calling thread, so the settings and the key are fixed
    // before the worker starts. The lambda also holds this, so the object must stay in place until
    // the thread has been joined.
    thread = std::thread([this, settings = vq::sender_settings(config, link_key), wan,
                          initial = std::move(initial)]() mutable {
      result =
          vq::run_dashboard_worker(settings, wan, std::move(initial), std::move(rig.snapshot_tx),
                                   std::move(rig.command_rx), rig.stop, io);
    });
  }

  // Collects snapshots until pred holds for one of them.
  bool wait_for(const std::function<bool(const BridgeState&)>& pred) {
    return eventually(
        [&] {
          while (true) {
            auto r = rig.snapshot_rx.try_receive();
            if (r.status != ReceiveStatus::Value) break;
            seen.push_back(*r.value);
            // Stops at the first match, so seen.back() is the snapshot that matched and later ones
            // stay queued. A following wait_for therefore continues from there and does not look
            // again at snapshots already collected.
            if (pred(seen.back())) return true;
          }
          return false;
        },
        kBound, milliseconds(1));
  }

  // Waits until the worker has dropped its sender, keeping the snapshots still in the queue. After
  // it succeeds, seen.back() is the last state the worker published.
  bool closed() {
    return eventually(
        [&] {
          auto r = rig.snapshot_rx.try_receive();
          if (r.status == ReceiveStatus::Value) seen.push_back(*r.value);
          return r.status == ReceiveStatus::Closed;
        },
        kBound, milliseconds(1));
  }

  // Also covers a test that leaves early through a failed ASSERT: destroying a joinable
  // std::thread would terminate the process. The flag has to be set before the join, or a healthy
  // worker would never return.
  ~WorkerRun() {
    rig.stop->store(true);
    if (thread.joinable()) thread.join();
  }
};

BridgeConfig wan_config() {
  BridgeConfig config;
  // Nothing listens or dials here: the tests that use this config replace connect_wan, and the
  // address only shows up as the target text.
  config.wan_send_url = "ws://127.0.0.1:8443/";
  config.tui = true;
  config.max_reports = 0;
  return config;
}

TEST(DashboardWorker, FailedConnectsAreCountedAndRetriedEverySecond) {
  WorkerRun run;
  run.io.connect_wan =
      [&run](const vq::WanClientSettings&) -> vq::Result<std::unique_ptr<vq::WanConnection>> {
    std::lock_guard lock(run.links.mutex);
    // Attempts 1 and 2 are refused and attempt 3 connects, so the reconnect counter must stop at
    // 2.
    if (++run.links.connects <= 2) return vq::fail("Connection refused");
    return std::unique_ptr<vq::WanConnection>(std::make_unique<FakeConnection>(run.links, ""));
  };
  run.start(wan_config(), true);
  ASSERT_TRUE(run.wait_for(
      [](const BridgeState& s) { return s.status == "wan reconnected; waiting for HID reports"; }));
  // A reference into the vector, valid only until more snapshots are collected; closed() further
  // down may reallocate it.
  const BridgeState& back = run.seen.back();
  EXPECT_EQ(back.reconnect_attempts, 2u);
  EXPECT_FALSE(back.last_error.has_value()) << "the loop clears it on reconnection";
  EXPECT_EQ(back.target, "ws://127.0.0.1:8443/");

  ASSERT_GE(run.seen.size(), 3u);
  for (std::uint64_t attempt = 1; attempt <= 2; ++attempt) {
    // No snapshot comes before the first failure, so index 0 belongs to attempt 1 and index 1 to
    // attempt 2. The size check above protects the indexing.
    const BridgeState& s = run.seen[attempt - 1];
    EXPECT_EQ(s.status, "wan connect failed; retrying");
    EXPECT_EQ(s.reconnect_attempts, attempt);
    EXPECT_EQ(s.last_error, std::optional<std::string>("Connection refused"));
  }
  run.rig.stop->store(true);
  ASSERT_TRUE(run.closed());
  run.thread.join();
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.seen.back().status, "bridge loop stopped");
  std::lock_guard lock(run.links.mutex);
  // One sleep per refused attempt and none after the successful one. The single close belongs to
  // the connection made by attempt 3, closed when the loop stopped.
  EXPECT_EQ(run.links.sleeps, (std::vector<milliseconds>{milliseconds(1000), milliseconds(1000)}));
  EXPECT_EQ(run.links.closes, 1);
}

// The first connection fails on its first send, which needs a report to be read; that is why the
// controller gets one. The drop itself counts as attempt 1, and a reconnect that succeeds at once
// adds nothing, so the counter stays at 1.
TEST(DashboardWorker, LostLinkReconnectsWithTheSameState) {
  WorkerRun run;
  run.io.open_controller = [] {
    return vq::Result<std::unique_ptr<vq::ReportSource>>(
        std::unique_ptr<vq::ReportSource>(std::make_unique<IdleController>(
            std::vector<std::vector<std::uint8_t>>{centred_report()})));
  };
  run.io.connect_wan =
      [&run](const vq::WanClientSettings&) -> vq::Result<std::unique_ptr<vq::WanConnection>> {
    std::lock_guard lock(run.links.mutex);
    ++run.links.connects;
    return std::unique_ptr<vq::WanConnection>(std::make_unique<FakeConnection>(run.links, ""));
  };
  run.start(wan_config(), true,
            std::make_unique<FakeConnection>(run.links, "Connection reset by peer"));
  ASSERT_TRUE(run.wait_for(
      [](const BridgeState& s) { return s.status == "wan reconnected; waiting for HID reports"; }));
  auto dropped = std::find_if(run.seen.begin(), run.seen.end(), [](const BridgeState& s) {
    return s.status == "wan disconnected; reconnecting";
  });
  ASSERT_NE(dropped, run.seen.end());
  EXPECT_EQ(dropped->reconnect_attempts, 1u);
  EXPECT_EQ(dropped->last_error, std::optional<std::string>("Connection reset by peer"));
  EXPECT_EQ(run.seen.back().reconnect_attempts, 1u);
  run.rig.stop->store(true);
  run.thread.join();
  EXPECT_TRUE(run.result);
  std::lock_guard lock(run.links.mutex);
  EXPECT_EQ(run.links.connects, 1) << "the first connection came from the caller";
}

// The key is read once, before the worker starts: a key file that is gone
// by the time the link drops changes nothing, every reconnect signs with the
// same key and the panel keeps showing it.
TEST(DashboardWorker, KeyedLinkReconnectsWithTheKeyReadAtTheStart) {
  WorkerRun run;
  vq::crypto::HmacKey bytes{};
  // Gives the key bytes that differ from one another (1, 8, 15 and so on, cut to 8 bits), so a
  // default or partly copied key would not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(7 * i + 1);
  const vq::LinkKey key(bytes);
  run.link_key = key;
  std::vector<bool> signed_with_key;
  run.io.connect_wan =
      [&run, &signed_with_key, &key](
          const vq::WanClientSettings& settings) -> vq::Result<std::unique_ptr<vq::WanConnection>> {
    std::lock_guard lock(run.links.mutex);
    // Tests for presence first, so a reconnect without a key records false instead of
    // dereferencing an empty optional.
    signed_with_key.push_back(settings.link_key && vq::crypto::constant_time_equal(
                                                       settings.link_key->bytes(), key.bytes()));
    // Refusing the first reconnect forces a second one, so the key is checked on two separate
    // attempts.
    if (++run.links.connects == 1) return vq::fail("Connection refused");
    return std::unique_ptr<vq::WanConnection>(std::make_unique<FakeConnection>(run.links, ""));
  };
  BridgeConfig config = wan_config();
  config.link_key_file = run.dir.file("deleted.key");  // never there
  run.io.open_controller = [] {
    return vq::Result<std::unique_ptr<vq::ReportSource>>(
        std::unique_ptr<vq::ReportSource>(std::make_unique<IdleController>(
            std::vector<std::vector<std::uint8_t>>{centred_report()})));
  };
  run.start(config, true, std::make_unique<FakeConnection>(run.links, "Connection reset by peer"));
  ASSERT_TRUE(run.wait_for(
      [](const BridgeState& s) { return s.status == "wan reconnected; waiting for HID reports"; }));
  const std::string shown = "link: authenticated (key " + vq::key_id(key) + ")";
  for (const BridgeState& s : run.seen) EXPECT_EQ(s.link_mode, std::optional(shown));
  // One for the dropped link and one for the refused reconnect.
  EXPECT_EQ(run.seen.back().reconnect_attempts, 2u);
  run.rig.stop->store(true);
  run.thread.join();
  EXPECT_TRUE(run.result) << run.result.error().text();
  std::lock_guard lock(run.links.mutex);
  EXPECT_EQ(signed_with_key, (std::vector<bool>{true, true}));
}

// The first connection reports measured round trips and its replacement a default LinkHealth. The
// three checks follow the value over time: shown with the first link, absent while there is none,
// and then the new link's own figures, not the old ones.
TEST(DashboardWorker, LinkHealthOfTheCurrentConnectionIsShownAndDroppedWithIt) {
  WorkerRun run;
  run.io.open_controller = [] {
    return vq::Result<std::unique_ptr<vq::ReportSource>>(
        std::unique_ptr<vq::ReportSource>(std::make_unique<IdleController>(
            std::vector<std::vector<std::uint8_t>>{centred_report()})));
  };
  run.io.connect_wan =
      [&run](const vq::WanClientSettings&) -> vq::Result<std::unique_ptr<vq::WanConnection>> {
    return std::unique_ptr<vq::WanConnection>(std::make_unique<FakeConnection>(run.links, ""));
  };
  vq::LinkHealth measured;
  measured.last_rtt = std::chrono::microseconds(12300);
  measured.worst_rtt = std::chrono::microseconds(40100);
  run.start(wan_config(), true,
            std::make_unique<FakeConnection>(run.links, "Connection reset by peer", measured));
  ASSERT_TRUE(run.wait_for(
      [](const BridgeState& s) { return s.status == "wan reconnected; waiting for HID reports"; }));
  ASSERT_FALSE(run.seen.empty());
  EXPECT_EQ(run.seen.front().link_health, vq::format_link_health(measured));
  auto dropped = std::find_if(run.seen.begin(), run.seen.end(), [](const BridgeState& s) {
    return s.status == "wan disconnected; reconnecting";
  });
  ASSERT_NE(dropped, run.seen.end());
  EXPECT_FALSE(dropped->link_health.has_value()) << "no link, no round trips";
  EXPECT_EQ(run.seen.back().link_health, vq::format_link_health(vq::LinkHealth{}));
}

// The header's LINK DOWN: set while the worker retries, cleared by a new
// connection, and set again once the receiver leaves a ping unanswered for
// more than a second (the round trips show no pong for 10 s).
TEST(DashboardWorker, LinkIsDownWhileRetryingAndWhileTheReceiverIsSilent) {
  WorkerRun run;
  // The second report is read over the new connection: its frame and the
  // keepalives after it publish the link's state.
  run.io.open_controller = [] {
    std::vector<std::uint8_t> moved = centred_report();
    // The first report is used up by the send that fails on the old link, so a second one,
    // different in one byte, is needed to get a frame over the new link.
    moved[1] = 0x90;
    return vq::Result<std::unique_ptr<vq::ReportSource>>(
        std::unique_ptr<vq::ReportSource>(std::make_unique<IdleController>(
            std::vector<std::vector<std::uint8_t>>{centred_report(), moved})));
  };
  vq::LinkHealth silent;
  silent.last_rtt = std::chrono::microseconds(800);
  // Well beyond the one-second limit from the start, so only the allowance for a fresh connection
  // can keep link_down unset at first.
  silent.since_last_pong = std::chrono::seconds(10);
  run.io.connect_wan =
      [&run,
       silent](const vq::WanClientSettings&) -> vq::Result<std::unique_ptr<vq::WanConnection>> {
    return std::unique_ptr<vq::WanConnection>(
        std::make_unique<FakeConnection>(run.links, "", silent));
  };
  vq::LinkHealth answering;
  answering.last_rtt = std::chrono::microseconds(800);
  // Just under the one-second limit, so the first link must count as live until its send fails.
  answering.since_last_pong = std::chrono::milliseconds(900);
  run.start(wan_config(), true,
            std::make_unique<FakeConnection>(run.links, "Connection reset by peer", answering));
  ASSERT_TRUE(run.wait_for(
      [](const BridgeState& s) { return s.status == "wan disconnected; reconnecting"; }));
  EXPECT_TRUE(run.seen.back().link_down) << "retrying";
  for (const BridgeState& s : run.seen) {
    if (s.status != "wan disconnected; reconnecting") {
      EXPECT_FALSE(s.link_down) << "a pong 0.9 s ago is a live link";
    }
  }
  ASSERT_TRUE(run.wait_for(
      [](const BridgeState& s) { return s.status == "wan reconnected; waiting for HID reports"; }));
  EXPECT_FALSE(run.seen.back().link_down) << "the new connection answered its handshake";
  // Taken after the reconnect snapshot has been received, so the measured span is slightly shorter
  // than the worker's own; the bound of 1500 ms has to leave room for that. This span is real
  // time, which the recorded sleeps do not shorten.
  const auto reconnected = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.wait_for([](const BridgeState& s) { return s.link_down; }));
  EXPECT_GE(std::chrono::steady_clock::now() - reconnected, std::chrono::milliseconds(1500))
      << "a new connection has time for its first pong";
}

TEST(DashboardWorker, OtherSendErrorsEndTheWorker) {
  WorkerRun run;
  run.io.open_controller = [] {
    return vq::Result<std::unique_ptr<vq::ReportSource>>(
        std::unique_ptr<vq::ReportSource>(std::make_unique<IdleController>(
            std::vector<std::vector<std::uint8_t>>{centred_report()})));
  };
  run.io.connect_wan =
      [](const vq::WanClientSettings&) -> vq::Result<std::unique_ptr<vq::WanConnection>> {
    // Reports the failure without leaving the function, so a result still has to be returned. It
    // runs on the worker's thread.
    ADD_FAILURE() << "no reconnection for this error";
    return vq::fail("unexpected");
  };
  run.start(wan_config(), true, std::make_unique<FakeConnection>(run.links, "message too big"));
  ASSERT_TRUE(run.closed());
  run.thread.join();
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().text(), "message too big");
  EXPECT_EQ(run.seen.back().status, "send failed");
}

TEST(DashboardWorker, StopBeforeAConnectionAttemptEndsWithoutConnecting) {
  WorkerRun run;
  run.io.connect_wan =
      [&run](const vq::WanClientSettings&) -> vq::Result<std::unique_ptr<vq::WanConnection>> {
    // Sets the flag from within the attempt, which fixes the moment exactly: the attempt still
    // fails, the retry sleep is still requested, and only then does the loop see the flag. That
    // gives one connect, one sleep and a successful result.
    run.rig.stop->store(true);  // the operator quits during this attempt
    std::lock_guard lock(run.links.mutex);
    ++run.links.connects;
    return vq::fail("Connection refused");
  };
  run.start(wan_config(), true);
  ASSERT_TRUE(run.closed());
  run.thread.join();
  EXPECT_TRUE(run.result);
  std::lock_guard lock(run.links.mutex);
  EXPECT_EQ(run.links.connects, 1);
  EXPECT_EQ(run.links.sleeps.size(), 1u) << "the retry sleep ends before the flag is seen";
}

// The controller is opened before anything is published, so the channel closes without a single
// snapshot and the error travels only in the result.
TEST(DashboardWorker, MissingControllerEndsWithItsErrorAndPublishesNothing) {
  WorkerRun run;
  run.io.open_controller = []() -> vq::Result<std::unique_ptr<vq::ReportSource>> {
    return vq::fail("could not find the primary Velquarin flight-control HID collection");
  };
  run.start(BridgeConfig{}, false);
  ASSERT_TRUE(run.closed());
  run.thread.join();
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().text(),
            "could not find the primary Velquarin flight-control HID collection");
  EXPECT_TRUE(run.seen.empty());
}

class RecordingLink : public vq::SerialLink {
 public:
  Status write_all(const std::uint8_t*, std::size_t length) override {
    // Counts the bytes and discards them. The counter is atomic because the worker's thread writes
    // it.
    bytes += length;
    return {};
  }
  const std::string& name() const override { return name_; }
  std::atomic<std::size_t> bytes{0};

 private:
  std::string name_ = "/dev/ttyFAKE0";
};

TEST(DashboardWorker, SerialFormTargetsAndTheEnabledLine) {
  struct Case {
    std::optional<std::string> port;
    std::string target;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "preview-only (no serial port configured)", ""},
      {"/dev/ttyFAKE0", "/dev/ttyFAKE0", "Serial output enabled on /dev/ttyFAKE0 @ 57600\n"},
  };
  for (const Case& c : cases) {
    WorkerRun run;
    vq::CapturingConsole captured;
    // Called only in the case with a port, so the baud rate check does not run for the
    // preview-only case.
    run.io.open_serial_port = [](const vq::SerialSettings& serial) {
      EXPECT_EQ(serial.baud_rate, 57600u);
      return vq::Result<std::unique_ptr<vq::SerialLink>>(
          std::unique_ptr<vq::SerialLink>(std::make_unique<RecordingLink>()));
    };
    BridgeConfig config;
    config.serial_port = c.port;
    config.baud_rate = 57600;
    config.max_reports = 0;
    // Does not use start(), because the console replacement applies per thread and has to be
    // installed inside the worker's thread, before the worker prints anything.
    run.thread = std::thread([&run, &captured, config] {
      vq::ScopedThreadConsole scoped(&captured);
      run.result = vq::run_dashboard_worker(vq::sender_settings(config), false, nullptr,
                                            std::move(run.rig.snapshot_tx),
                                            std::move(run.rig.command_rx), run.rig.stop, run.io);
    });
    ASSERT_TRUE(run.wait_for([](const BridgeState&) { return true; }));
    EXPECT_EQ(run.seen.front().target, c.target);
    run.rig.stop->store(true);
    run.thread.join();
    EXPECT_TRUE(run.result);
    // Read after the join, so the worker's output is complete. The exact comparison also shows
    // that nothing else is printed, and nothing at all without a port.
    EXPECT_EQ(captured.out(), c.printed);
  }
}

// ---------------------------------------------------------------------------

TEST(DashboardHeldConsole, HoldsLinesUntilReleasedThenPassesThrough) {
  vq::CapturingConsole target;
  // Room for three lines and only two are written, so nothing is dropped and no notice about
  // missing lines appears.
  vq::HeldConsole held(target, 3);
  held.write_out("Connecting TCP to 127.0.0.1:9...\n");
  held.write_err("warning: one\n");
  EXPECT_EQ(target.out(), "");
  EXPECT_EQ(target.err(), "");
  held.release();
  // Lines return to the stream they were written to. After the release a write goes straight
  // through and is appended after the held ones.
  EXPECT_EQ(target.out(), "Connecting TCP to 127.0.0.1:9...\n");
  EXPECT_EQ(target.err(), "warning: one\n");
  held.write_out("after\n");
  EXPECT_EQ(target.out(), "Connecting TCP to 127.0.0.1:9...\nafter\n");
}

TEST(DashboardHeldConsole, KeepsTheNewestLinesAndSaysHowManyWentMissing) {
  vq::CapturingConsole target;
  vq::HeldConsole held(target, 2);
  for (int i = 1; i <= 5; ++i) held.write_out("line " + std::to_string(i) + "\n");
  held.release();
  EXPECT_EQ(target.out(), "(3 earlier progress lines not shown)\nline 4\nline 5\n");
}

}  // namespace
}  // namespace vqtest
