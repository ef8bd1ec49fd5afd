// A controller that is unplugged and plugged back in, or plugged in only
// after the start, with --wait-for-controller, in every sender mode (console
// and dashboard, serial and WAN): the frame timeline at the ESP32's port shows
// nothing while the controller is away and the new position right after it
// is back; the port and the WebSocket session stay open throughout.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "e2e/dashboard_tmux.h"
#include "protocol/frame.h"
#include "support/process.h"
#include "support/serial_capture.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kWait = 10s;
// As long as the quiet time after which the receiver may give a slot away. With no other sender
// asking, the session must survive it.
constexpr auto kUnpluggedFor = 2s;
// A frame already on its way when the cable is pulled may still arrive.
constexpr auto kInFlight = 100ms;
// Compared with the program's output word for word, as are the other messages here, so a change of
// wording there needs one here.
constexpr char kLost[] = "controller lost; waiting for it to return";
constexpr char kAwaited[] = "waiting for controller 1781:0e56 to be plugged in";
// The terminal's escape sequence for red text. It is looked for with capture(true), not in the
// plain text of the screen.
constexpr char kRed[] = "\x1b[31m";

// Armed (switches clear, default arm invert), at two stick positions.
const Bytes kBefore = VirtualController::report(0x20, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00);
// 0xd0 lies on the other side of the centre 0x80 from 0x20 in kBefore, so the servo value is sure
// to differ between the two.
const Bytes kAfter = VirtualController::report(0xd0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00);
// Differs from kAfter, so it is a change of position when it follows that report.
const Bytes kLater = VirtualController::report(0xe0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00);

// A controller not plugged in yet.
const std::vector<FakeHidDevice> kNoDevices;

// QuickConnect is the program started without a mode argument: it asks for the target and then
// opens the dashboard.
enum class Mode { Bridge, WanSend, BridgeTui, WanSendTui, QuickConnect };

struct Case {
  const char* name;
  Mode mode;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}
// Becomes the suffix of the test's name, so the names must be unique within a suite and are kept
// to letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

bool uses_receiver(Mode mode) {
  return mode == Mode::WanSend || mode == Mode::WanSendTui || mode == Mode::QuickConnect;
}
// Overlaps with uses_receiver: WanSendTui and QuickConnect are in both groups, Bridge is in
// neither.
bool uses_dashboard(Mode mode) {
  return mode == Mode::BridgeTui || mode == Mode::WanSendTui || mode == Mode::QuickConnect;
}

bool has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Gives nullopt for anything that isn't a command frame; callers check this before they read a
// field.
std::optional<vq::CommandFrame> decoded(const TimedFrame& frame) {
  auto result = vq::decode_frame(reinterpret_cast<const std::uint8_t*>(frame.bytes.data()),
                                 frame.bytes.size());
  if (!std::holds_alternative<vq::CommandFrame>(result)) return std::nullopt;
  return std::get<vq::CommandFrame>(result);
}

// Negative when `to` is the earlier one: from a frame that arrived 30 ms after the unplug to the
// unplug is -30.
long ms_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The program in one of the sender modes, console or under tmux, with the
// virtual controller and the ESP32's port (behind the receiver for WAN).
class SenderRig {
 public:
  // Starts nothing yet and keeps references, so the controller, directory and port must outlive
  // the rig; the tests declare them first.
  SenderRig(Mode mode, VirtualController& controller, const TempDir& dir, FrameTimeline& esp32)
      : mode_(mode), controller_(controller), dir_(dir), esp32_(esp32) {}

  // Starts the receiver (WAN modes) and the sender with extra arguments.
  ::testing::AssertionResult start(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {probe_binary()};
    if (uses_receiver(mode_)) {
      // One port number for both ends: the receiver listens on it and url_ carries it to the
      // sender.
      const int port = free_tcp_port();
      url_ = fmt::format("ws://127.0.0.1:{}/", port);
      ProcessOptions options;
      // In the WAN modes the receiver opens the ESP32's port, and the sender is given the URL
      // alone.
      options.argv = {probe_binary(), "--wan-recv", fmt::format("127.0.0.1:{}", port),
                      "--serial-port", esp32_.port()};
      options.cwd = dir_.path();
      receiver_ = Process::start(options);
      // The sender must not start before the receiver listens, or its first connection could be
      // refused.
      if (!receiver_->wait_for_stdout("Waiting for TCP connections...", kWait)) {
        return ::testing::AssertionFailure() << "receiver: " << receiver_->stdout_text();
      }
    }
    switch (mode_) {
      case Mode::Bridge:
      case Mode::BridgeTui:
        argv.insert(argv.end(), {"--bridge", "--serial-port", esp32_.port()});
        break;
      case Mode::WanSend:
      case Mode::WanSendTui:
        argv.insert(argv.end(), {"--wan-send", url_});
        break;
      case Mode::QuickConnect:
        // No arguments in this mode. The program finds the URL in its working directory and offers
        // it as the default at its prompt.
        std::ofstream(dir_.file(".velquarin_last_wan_target.txt")) << url_ << "\n";
        break;
    }
    // QuickConnect gets no --tui, since it reaches the dashboard through its prompt.
    if (mode_ == Mode::BridgeTui || mode_ == Mode::WanSendTui) argv.push_back("--tui");
    argv.insert(argv.end(), extra.begin(), extra.end());
    // For the console, success means no more than that the process was started; the tests wait for
    // its output themselves. The dashboard modes return after the title is on screen.
    if (!uses_dashboard(mode_)) {
      ProcessOptions options;
      options.argv = argv;
      options.env_extra = controller_.env();
      options.cwd = dir_.path();
      program_ = Process::start(options);
      return ::testing::AssertionSuccess();
    }
    pane_ = std::make_unique<TmuxPane>(argv, controller_.env(), dir_.path());
    if (!pane_->ok()) return ::testing::AssertionFailure() << pane_->start_error();
    if (mode_ == Mode::QuickConnect) {
      // The URL in the brackets shows that the saved target was read; Enter alone then accepts it.
      if (!pane_->wait_for("Remote host/IP or ws:// URL [" + url_ + "]:", kWait)) {
        return ::testing::AssertionFailure() << pane_->capture();
      }
      pane_->press("Enter");
    }
    if (!pane_->wait_for("velquarin bridge tui", kWait)) {
      return ::testing::AssertionFailure() << pane_->capture();
    }
    return ::testing::AssertionSuccess();
  }

  // Console: standard output; dashboard: the screen.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = kWait) {
    // start() sets either pane_ or program_, and pane_ decides which one is asked. Before start()
    // both are null, so this must not be called earlier.
    if (pane_) return pane_->wait_for(text, timeout);
    return program_->wait_for_stdout(text, timeout);
  }
  // The dashboard gives just the present screen, the console everything printed so far, so
  // counting a message makes sense for the console only.
  std::string shown() { return pane_ ? pane_->capture() : program_->stdout_text(); }
  bool running() {
    // The dashboard runs on the terminal's alternate screen, for which tmux reports alternate_on
    // as 1. No EXIT= and still on that screen means it hasn't ended.
    if (pane_) return !has(pane_->capture(), "EXIT=") && pane_->format("#{alternate_on}") == "1";
    return program_->running();
  }
  // Null in the dashboard modes, as pane() is in the console modes and receiver() in the modes
  // without WAN. Callers choose by mode or test the pointer.
  Process* program() { return program_.get(); }
  TmuxPane* pane() { return pane_.get(); }
  Process* receiver() { return receiver_.get(); }
  const std::string& url() const { return url_; }

 private:
  Mode mode_;
  VirtualController& controller_;
  const TempDir& dir_;
  FrameTimeline& esp32_;
  std::string url_;
  // Members are destroyed in reverse order, so the sender, in program_ or pane_, goes before the
  // receiver it is connected to.
  std::unique_ptr<Process> receiver_;
  std::unique_ptr<Process> program_;
  std::unique_ptr<TmuxPane> pane_;
};

class ControllerUnplugged : public ::testing::TestWithParam<Case> {
 protected:
  TempDir dir_;
  VirtualController controller_;
  FrameTimeline esp32_;
};

// One pass through unplug and return: an armed position, two seconds away, then another position.
// The arrival times of the frames at the port are judged afterwards.
TEST_P(ControllerUnplugged, NothingIsSentUntilItIsBackAndThenItsNewPosition) {
  const Mode mode = GetParam().mode;
  const bool dashboard = uses_dashboard(mode);
  SenderRig rig(mode, controller_, dir_, esp32_);
  controller_.send_report(kBefore);
  // The console run ends by itself after the third frame.
  ASSERT_TRUE(rig.start({"--wait-for-controller", "--max-reports", dashboard ? "0" : "3"}));
  // Both texts say that the first report was handled: the dashboard counts reports, the console
  // numbers its lines.
  ASSERT_TRUE(rig.wait_for(dashboard ? "reports: 1" : "bridge #1:")) << rig.shown();
  // There has been a single report so far, so further frames are repeats of it.
  ASSERT_TRUE(esp32_.wait_frame([](const TimedFrame&) { return true; }, 3, kWait))
      << "keepalives reach the port";
  std::this_thread::sleep_for(200ms);
  // The wait above makes sure that there is a last frame.
  const std::optional<vq::CommandFrame> before = decoded(esp32_.frames().back());
  ASSERT_TRUE(before.has_value());
  if (dashboard) {
    EXPECT_TRUE(has(rig.shown(), "|  ARMED |")) << rig.shown();
  }

  const Clock::time_point unplugged = Clock::now();
  controller_.unplug();
  ASSERT_TRUE(rig.wait_for(dashboard ? std::string("status: ") + kLost : std::string(kLost)))
      << rig.shown();
  // For the printed figures; it includes the delay of the polling.
  const long told_ms = ms_between(unplugged, Clock::now());
  if (dashboard) {
    // The last report was an armed one, so the change to DISARMED comes from the loss of the
    // controller.
    EXPECT_TRUE(has(rig.shown(), "|  DISARMED |")) << "nothing is sent: red\n" << rig.shown();
    EXPECT_TRUE(has(rig.shown(), "last error: hidapi error: device disconnected")) << rig.shown();
    EXPECT_TRUE(has(rig.pane()->capture(true), kRed));
  }
  // Counted from the unplug, so the time spent waiting for the message is part of the two seconds.
  std::this_thread::sleep_until(unplugged + kUnpluggedFor);
  EXPECT_TRUE(rig.running()) << "the mode waits\n" << rig.shown();
  // Serves as the start index of the search after the return, so that older frames can't match.
  const std::size_t sent_while_away = esp32_.size();

  const Clock::time_point replugged = Clock::now();
  controller_.plug_in();
  // The first open was at the start; the second shows that the program has the returned
  // controller, and the new position is sent after that.
  ASSERT_TRUE(eventually([&] { return controller_.opens() >= 2; }, kWait)) << rig.shown();
  controller_.send_report(kAfter);
  ASSERT_TRUE(esp32_.wait_frame(
      [&](const TimedFrame& f) { return decoded(f) && decoded(f)->servo != before->servo; },
      sent_while_away, kWait))
      << rig.shown();
  if (dashboard) {
    ASSERT_TRUE(rig.wait_for("reports: 2")) << rig.shown();
    // Both conditions are tested on the same screen: armed again and the message gone.
    EXPECT_TRUE(rig.pane()->wait_until(
        [](const std::string& s) { return has(s, "|  ARMED |") && !has(s, kLost); }, kWait))
        << rig.pane()->capture();
  } else {
    ASSERT_TRUE(rig.wait_for("controller back: /dev/hidraw-fake0\n")) << rig.shown();
  }

  // The timeline: keepalives right up to the unplug, then nothing (apart
  // from a frame in flight) until the new position, which comes first.
  const std::vector<TimedFrame> frames = esp32_.frames();
  std::optional<Clock::time_point> last_before;
  std::optional<std::size_t> first_after;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const TimedFrame& frame = frames[i];
    // A frame 40 ms after the unplug still counts as sent before it. One at 500 ms falls through
    // to the check below and fails, as the replug comes after two seconds at the earliest.
    if (frame.at < unplugged + kInFlight) {
      last_before = frame.at;
      continue;
    }
    // Not fatal, so that one run reports each stray frame with its time.
    EXPECT_GE(frame.at, replugged)
        << "frame " << i << " at " << ms_between(unplugged, frame.at) << " ms after the unplug";
    if (!first_after) first_after = i;
  }
  ASSERT_TRUE(last_before.has_value());
  // A small or negative value passes, so a frame in flight is fine. If the last one came 150 ms or
  // more before the unplug, the keepalives had stopped too soon.
  EXPECT_LT(ms_between(*last_before, unplugged), 150) << "keepalives flowed until the unplug";
  ASSERT_TRUE(first_after.has_value());
  const std::optional<vq::CommandFrame> after = decoded(frames[*first_after]);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->servo, before->servo) << "built from the report after the return";
  // The sequence numbers start again at 0 after the return, unlike the report numbers on the
  // console, which go on.
  EXPECT_EQ(after->seq, 0) << "a new entry of the loop";
  EXPECT_TRUE(after->armed);
  // Figures for the log; nothing is checked here.
  std::printf(
      "[figures] hotplug: mode=%s told_after_ms=%ld last_frame_before_unplug_ms=%ld "
      "silence_ms=%ld first_frame_after_replug_ms=%ld\n",
      GetParam().name, told_ms, ms_between(*last_before, unplugged),
      ms_between(*last_before, frames[*first_after].at),
      ms_between(replugged, frames[*first_after].at));

  // Null in the modes without a receiver. A reconnect would have printed the line a second time.
  if (Process* receiver = rig.receiver()) {
    EXPECT_EQ(count_of(receiver->stdout_text(), "WebSocket session established"), 1u)
        << "the session stayed open\n"
        << receiver->stdout_text();
  }
  // The dashboard runs without a limit on reports and needs a key to end it; the console run still
  // lacks its third report.
  if (dashboard) {
    // Away again, and quit while waiting: prompt, clean and successful.
    controller_.unplug();
    ASSERT_TRUE(rig.wait_for(std::string("status: ") + kLost)) << rig.shown();
    const Clock::time_point quit = Clock::now();
    rig.pane()->type("q");
    ASSERT_TRUE(rig.pane()->wait_for("EXIT=0", kWait)) << rig.pane()->capture();
    std::printf("[figures] hotplug: mode=%s quit_while_lost_ms=%ld\n", GetParam().name,
                ms_between(quit, Clock::now()));
    // 0 means that the program has left the alternate screen and given the terminal back.
    EXPECT_EQ(rig.pane()->format("#{alternate_on}"), "0");
  } else {
    // The third report after kBefore and kAfter, which reaches --max-reports 3 and ends the run
    // with status 0.
    controller_.send_report(kLater);
    const std::optional<int> status = rig.program()->wait_exit(kWait);
    ASSERT_TRUE(status.has_value()) << rig.shown();
    EXPECT_EQ(*status, 0) << rig.program()->stderr_text();
    const std::string out = rig.program()->stdout_text();
    EXPECT_EQ(count_of(out, kLost), 1u) << out;
    // The three lines must follow each other directly, with #2 after the gap: the report count
    // goes on from before the unplug.
    EXPECT_TRUE(has(out, std::string(kLost) + "\ncontroller back: /dev/hidraw-fake0\nbridge #2:"))
        << out;
    EXPECT_TRUE(has(out, "bridge #3:")) << out;
    EXPECT_FALSE(has(out, "WAN session dropped")) << out;
    EXPECT_FALSE(has(out, "bridge failed")) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(EverySenderMode, ControllerUnplugged,
                         ::testing::Values(Case{"bridge", Mode::Bridge},
                                           Case{"wan_send", Mode::WanSend},
                                           Case{"bridge_tui", Mode::BridgeTui},
                                           Case{"wan_send_tui", Mode::WanSendTui}),
                         case_name);

// Starts with an empty device list, so the program finds no controller until plug_in().
class ControllerPluggedInLater : public ::testing::TestWithParam<Case> {
 protected:
  TempDir dir_;
  VirtualController controller_{kNoDevices};
  FrameTimeline esp32_;
};

// Checks that the mode waits without opening a device or sending a frame, and then starts by
// itself.
TEST_P(ControllerPluggedInLater, TheModeSaysItWaitsAndStartsWhenItAppears) {
  const Mode mode = GetParam().mode;
  const bool dashboard = uses_dashboard(mode);
  SenderRig rig(mode, controller_, dir_, esp32_);
  const Clock::time_point started = Clock::now();
  ASSERT_TRUE(rig.start({"--wait-for-controller", "--max-reports", dashboard ? "0" : "1"}));
  ASSERT_TRUE(rig.wait_for(dashboard ? std::string("status: ") + kAwaited : std::string(kAwaited)))
      << rig.shown();
  // Counted from before the start, so the time until the message appeared is included.
  std::this_thread::sleep_until(started + 1s);
  EXPECT_TRUE(rig.running()) << rig.shown();
  EXPECT_EQ(controller_.opens(), 0u);
  // With no report there is no position to send, so not even a keepalive may reach the port.
  EXPECT_EQ(esp32_.size(), 0u);

  const Clock::time_point plugged = Clock::now();
  controller_.plug_in();
  controller_.send_report(kBefore);
  ASSERT_TRUE(esp32_.wait_frame([](const TimedFrame&) { return true; }, 0, kWait)) << rig.shown();
  // The first frame in the list is the first one after plugging in, because the port was empty
  // until then.
  const long first_frame_ms = ms_between(plugged, esp32_.frames().front().at);
  std::printf("[figures] hotplug: mode=%s plugged_in_to_first_frame_ms=%ld\n", GetParam().name,
              first_frame_ms);
  const std::optional<vq::CommandFrame> first = decoded(esp32_.frames().front());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->seq, 0);

  if (dashboard) {
    ASSERT_TRUE(rig.wait_for("reports: 1")) << rig.shown();
    // The dashboard has no report limit and is ended by key; the console run ends after its single
    // report.
    rig.pane()->type("q");
    ASSERT_TRUE(rig.pane()->wait_for("EXIT=0", kWait)) << rig.pane()->capture();
  } else {
    const std::optional<int> status = rig.program()->wait_exit(kWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << rig.program()->stderr_text();
    const std::string out = rig.program()->stdout_text();
    // The wait lasted about a second, so a message repeated at every look for the device would
    // show up here.
    EXPECT_EQ(count_of(out, kAwaited), 1u) << "said once\n" << out;
    // The order matters: the wait is announced before the bridge's heading, and the device is
    // opened after it.
    EXPECT_TRUE(has(out, std::string(kAwaited) + "\n== command bridge ==\nOpening primary "
                                                 "collection:\n- 1781:0e56"))
        << out;
    EXPECT_TRUE(has(out, "  wait for controller: true\n")) << out;
    EXPECT_TRUE(has(out, "bridge #1:")) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(SenderModes, ControllerPluggedInLater,
                         ::testing::Values(Case{"bridge", Mode::Bridge},
                                           Case{"wan_send_tui", Mode::WanSendTui},
                                           Case{"quick_connect", Mode::QuickConnect}),
                         case_name);

// The WebSocket session is idle while the controller is away. A receiver
// gives a slot quiet for 2 s to another sender; the waiting sender learns it
// at its first send after the return and reconnects as after any lost link.
TEST(ControllerUnpluggedOnTheWanLink, ASenderThatTookTheQuietSlotMeansAReconnect) {
  TempDir dir;
  VirtualController controller;
  FrameTimeline esp32;
  // Three sessions at one receiver: this sender, another one that takes the slot while the
  // controller is away, then this sender again.
  SenderRig rig(Mode::WanSend, controller, dir, esp32);
  controller.send_report(kBefore);
  ASSERT_TRUE(rig.start({"--wait-for-controller", "--max-reports", "3"}));
  ASSERT_TRUE(rig.wait_for("bridge #1:")) << rig.shown();
  controller.unplug();
  ASSERT_TRUE(rig.wait_for(kLost)) << rig.shown();
  // Past the receiver's limit of 2 s without a message, so the slot can be taken.
  std::this_thread::sleep_for(2300ms);

  // Another sender plays one report and leaves.
  const std::string recording = dir.file("other.vqr");
  // A recording with a single report. The temporary stream closes the file before the other sender
  // reads it.
  std::ofstream(recording) << "velquarin-recording 1\n0 0550808080808000\n";
  const std::string url = rig.url();
  ProcessOptions other;
  // No limit on reports here: the run ends with the recording. It needs no virtual controller, as
  // its input is the file.
  other.argv = {probe_binary(), "--wan-send", url, "--replay", recording, "--max-reports", "0"};
  other.cwd = dir.path();
  RunResult other_run = run_to_end(other, kWait);
  ASSERT_EQ(other_run.status, 0) << other_run.out << other_run.err;
  Process& receiver = *rig.receiver();
  EXPECT_TRUE(has(receiver.stdout_text(), "no message for 2 s; the slot goes to a new sender"))
      << receiver.stdout_text();
  // Counted after the other sender has left, so this is the index at which the returned sender's
  // frames are looked for.
  const std::size_t others_frames = esp32.size();
  ASSERT_GT(others_frames, 0u);

  controller.plug_in();
  ASSERT_TRUE(rig.wait_for("controller back: /dev/hidraw-fake0\n")) << rig.shown();
  // The waiting sender hasn't noticed the closed session yet; this report makes it send and so
  // find out.
  controller.send_report(kAfter);
  ASSERT_TRUE(
      rig.wait_for("WAN session dropped: connection closed by the receiver: no message "
                   "for 2 s; another sender took the slot (close code 1013)"))
      << rig.shown();
  // The first connection, the other sender and the reconnect make three.
  ASSERT_TRUE(receiver.wait_for_stdout_count("WebSocket session established", 3, kWait))
      << receiver.stdout_text();
  // The report that met the closed session is not sent later; the next one is.
  controller.send_report(kLater);
  // Still #2, although it is the third report from the controller: the one that met the closed
  // session wasn't counted.
  ASSERT_TRUE(rig.wait_for("bridge #2:")) << rig.shown();
  ASSERT_TRUE(esp32.wait_frame([](const TimedFrame&) { return true; }, others_frames, kWait));
  const std::optional<vq::CommandFrame> first = decoded(esp32.frames()[others_frames]);
  ASSERT_TRUE(first.has_value());
  // The new session starts its sequence at 0.
  EXPECT_EQ(first->seq, 0);
  // Counted are kBefore, kLater and this one, which makes the three that end the run.
  controller.send_report(kAfter);
  const std::optional<int> status = rig.program()->wait_exit(kWait);
  ASSERT_TRUE(status.has_value()) << rig.shown();
  EXPECT_EQ(*status, 0) << rig.program()->stderr_text();
}

// Stop keys work while nothing is there to wait for.
TEST(ControllerAwaited, QuitAndSigintEndTheWaitPromptly) {
  TempDir dir;
  VirtualController controller(kNoDevices);
  FrameTimeline esp32;
  {
    // The inner block ends the dashboard run before the console run starts on the same port and
    // controller.
    SenderRig rig(Mode::BridgeTui, controller, dir, esp32);
    ASSERT_TRUE(rig.start({"--wait-for-controller", "--max-reports", "0"}));
    ASSERT_TRUE(rig.wait_for(std::string("status: ") + kAwaited)) << rig.shown();
    EXPECT_TRUE(has(rig.pane()->capture(true), kRed));
    const Clock::time_point quit = Clock::now();
    // Sent as a key to the dashboard, which ends with status 0 like a normal quit. The signal to
    // the console program below gives a different status.
    rig.pane()->press("C-c");
    ASSERT_TRUE(rig.pane()->wait_for("EXIT=0", kWait)) << rig.pane()->capture();
    const long quit_ms = ms_between(quit, Clock::now());
    std::printf("[figures] hotplug: ctrl_c_while_awaited_ms=%ld\n", quit_ms);
    EXPECT_EQ(rig.pane()->format("#{alternate_on}"), "0");
  }
  SenderRig rig(Mode::Bridge, controller, dir, esp32);
  ASSERT_TRUE(rig.start({"--wait-for-controller"}));
  ASSERT_TRUE(rig.wait_for(kAwaited)) << rig.shown();
  rig.program()->send_signal(SIGINT);
  // A shorter limit than kWait, because the point is that the wait is broken off promptly.
  const std::optional<int> status = rig.program()->wait_exit(2s);
  ASSERT_TRUE(status.has_value()) << "Ctrl+C ends the console wait";
  // The shell's convention for an end by signal: SIGINT is 2, so the status is 130.
  EXPECT_EQ(*status, 128 + SIGINT);
  // Covers both runs, since they share the controller.
  EXPECT_EQ(controller.opens(), 0u);
}

// Without the option an unplugged controller ends the mode as before, and a
// missing one is the usual error.
TEST(ControllerUnpluggedWithoutWaiting, EndsWithTheHidErrorAndStatus1) {
  TempDir dir;
  VirtualController controller;
  FrameTimeline esp32;
  SenderRig rig(Mode::Bridge, controller, dir, esp32);
  controller.send_report(kBefore);
  // With no limit on reports, the unplug is what ends this run.
  ASSERT_TRUE(rig.start({"--max-reports", "0"}));
  ASSERT_TRUE(rig.wait_for("bridge #1:")) << rig.shown();
  controller.unplug();
  const std::optional<int> status = rig.program()->wait_exit(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  // Compared as a whole, so a further line on standard error would fail the test.
  EXPECT_EQ(rig.program()->stderr_text(), "bridge failed: hidapi error: device disconnected\n");
  EXPECT_FALSE(has(rig.program()->stdout_text(), kLost));

  // A second virtual controller without a device, so the run below doesn't depend on the state of
  // the unplugged one.
  VirtualController absent(kNoDevices);
  ProcessOptions options;
  // No port is given: the missing controller is the error that must be reported.
  options.argv = {probe_binary(), "--bridge"};
  options.env_extra = absent.env();
  options.cwd = dir.path();
  RunResult missing = run_to_end(options, kWait);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "bridge failed: could not find the primary Velquarin flight-control HID collection\n"
            "hint: plug the controller in, add --wait-for-controller to wait for it, or give "
            "--replay FILE to play a recording; ./run.sh demo runs without hardware\n");
  // Without the option the program must not announce a wait.
  EXPECT_FALSE(has(missing.out, kAwaited));
}

}  // namespace
}  // namespace vqtest
