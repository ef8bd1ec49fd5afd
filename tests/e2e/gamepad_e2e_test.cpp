// A game controller as the input, end to end: the real program with an SDL
// virtual pad attached inside it (tests/fake_sdl_pad), so everything from
// SDL's game controller layer up is the real code. The frames at the ESP32's
// port follow the default map; arming takes the 1 s hold and disarming is at
// once; an unplugged pad stops the frames and comes back disarmed; a
// recorded pad session replays to the same frames; a pad without a mapping
// is named by its GUID and a mappings file gives it one; the dashboard shows
// the pad's name and its live axes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "e2e/dashboard_tmux.h"
#include "protocol/frame.h"
#include "support/process.h"
#include "support/serial_capture.h"
#include "support/virtual_pad.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An upper limit, not a pause: the waits built on it return as soon as their condition holds, so a
// generous value slows down failing runs alone.
constexpr auto kWait = 10s;
constexpr char kPadName[] = "Velquarin Test Pad";
// The low end of SDL's signed 16-bit axis range, which is a trigger fully let go. 0 would be a
// trigger pulled half way.
constexpr int kTriggerRest = -32768;

// The decoder returns a variant; whatever it holds other than a command frame becomes nullopt, so
// a caller that dereferences the result at once presupposes a valid frame.
std::optional<vq::CommandFrame> decoded(const TimedFrame& frame) {
  auto result = vq::decode_frame(reinterpret_cast<const std::uint8_t*>(frame.bytes.data()),
                                 frame.bytes.size());
  if (!std::holds_alternative<vq::CommandFrame>(result)) return std::nullopt;
  return std::get<vq::CommandFrame>(result);
}

// Waits for a frame after the first `after` that satisfies pred; its index.
template <typename Pred>
std::optional<std::size_t> wait_frame(const FrameTimeline& port, std::size_t after, Pred pred,
                                      std::chrono::milliseconds timeout = kWait) {
  // Set from inside the polling lambda. It stays empty on a timeout, so the result of eventually()
  // itself isn't needed.
  std::optional<std::size_t> found;
  eventually(
      [&] {
        // A fresh snapshot for each poll. The index returned refers to the port's whole list, so
        // the caller can use it with a later port.frames().
        const std::vector<TimedFrame> frames = port.frames();
        // The search begins at `after` itself: a port.size() taken before an action is the index
        // of the first frame that can follow it. With 7 frames seen, frame 7 is the first one
        // tested.
        for (std::size_t i = after; i < frames.size(); ++i) {
          const std::optional<vq::CommandFrame> frame = decoded(frames[i]);
          // A frame that doesn't decode is passed over and doesn't end the wait, so the index
          // returned is that of a decodable frame.
          if (frame && pred(*frame)) {
            found = i;
            return true;
          }
        }
        return false;
      },
      timeout, 5ms);
  return found;
}

// The distinct frames in order (keepalives folded away).
std::vector<std::string> distinct_frames(const std::vector<TimedFrame>& frames) {
  std::vector<std::string> bytes;
  for (const TimedFrame& frame : frames) bytes.push_back(frame.bytes);
  // std::unique removes adjacent equals only: A A B A becomes A B A, so a return to earlier bytes
  // still counts as a change.
  bytes.erase(std::unique(bytes.begin(), bytes.end()), bytes.end());
  return bytes;
}

class GamepadE2e : public ::testing::Test {
 protected:
  // Done in the constructor, before a test starts the program, because the values at the opening
  // of the pad become SDL's starting values.
  GamepadE2e() {
    // A pad whose triggers rest at -1 and whose sticks are centred.
    pad_.set_axis(PadAxisId::LeftTrigger, kTriggerRest);
    pad_.set_axis(PadAxisId::RightTrigger, kTriggerRest);
  }

  // The pad is a parameter because one test runs the program with a pad of its own instead of
  // pad_.
  ProcessOptions probe(std::vector<std::string> args, const VirtualPad& pad) const {
    ProcessOptions options;
    options.argv = {probe_binary()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // The environment is what brings the virtual pad into the child process.
    options.env_extra = pad.env();
    // Relative file names in the arguments, such as pads.txt and bad.map, resolve in the test's
    // temporary directory.
    options.cwd = dir_.path();
    return options;
  }

  // SDL keeps the values a pad has when it is opened to itself: the pad's
  // first report is its first change. A move inside the deadzone changes no
  // command.
  static void wake(VirtualPad& pad) { pad.set_axis(PadAxisId::LeftX, 1000); }

  // Presses and lets go.
  void tap(PadButtonId button) {
    pad_.set_button(button, true);
    // Long enough for the program to see the button down, and far below the 1 s hold, so tapping
    // START must not arm.
    std::this_thread::sleep_for(50ms);
    pad_.set_button(button, false);
  }

  TempDir dir_;
  VirtualPad pad_;
};

TEST_F(GamepadE2e, BridgeSendsTheMappedFramesAndArmsOnlyAfterTheHold) {
  FrameTimeline port;
  auto program = Process::start(
      probe({"--gamepad", "--bridge", "--serial-port", port.port(), "--max-reports", "0"}, pad_));
  ASSERT_TRUE(program->wait_for_stdout(std::string("Opening gamepad 0: ") + kPadName, kWait))
      << program->stdout_text() << program->stderr_text();
  // Read once, after the opening line has appeared: the line about the chosen pad must be printed
  // by then.
  const std::string out = program->stdout_text();
  EXPECT_NE(out.find(std::string("chosen for --gamepad; mapping: ") + kPadName), std::string::npos)
      << out;

  // Nothing before the pad reports; then centred, the triggers at rest,
  // nothing armed.
  std::this_thread::sleep_for(300ms);
  // Absence can't be waited for, so the pause above gives a frame sent too early the time to show
  // up.
  EXPECT_EQ(port.size(), 0u);
  wake(pad_);
  const auto first = wait_frame(port, 0, [](const vq::CommandFrame&) { return true; });
  ASSERT_TRUE(first) << program->stdout_text();
  // Dereferenced without a check because wait_frame returns the index of a frame that decoded.
  const vq::CommandFrame rest = *decoded(port.frames()[*first]);
  EXPECT_EQ(rest.servo, 0);
  EXPECT_EQ(rest.motor, 0);
  EXPECT_FALSE(rest.armed);
  EXPECT_FALSE(rest.bucket_power);
  EXPECT_FALSE(rest.actuator_extend);

  // servo and motor are the complete pair expected after the step, not just the value that the
  // step changes.
  struct Move {
    const char* what;
    PadAxisId axis;
    int value;
    int servo;
    int motor;
  };
  // The axes keep their positions from row to row, so the order matters: row 2 expects servo 1000
  // because row 1 left the right stick fully right. In the last row 2000 of 32767 is about 6 % of
  // the travel and still gives servo 0.
  const std::vector<Move> moves = {
      {"right stick right: servo positive", PadAxisId::RightX, 32767, 1000, 0},
      {"left stick up: motor positive", PadAxisId::LeftY, -32768, 1000, 1000},
      {"right stick left", PadAxisId::RightX, -32768, -1000, 1000},
      {"left stick back to its spring centre: motor 0", PadAxisId::LeftY, 0, -1000, 0},
      {"right stick inside the deadzone", PadAxisId::RightX, 2000, 0, 0},
  };
  for (const Move& move : moves) {
    SCOPED_TRACE(move.what);
    // Taken before the stick moves, so that a frame from an earlier row can't satisfy this one.
    const std::size_t seen = port.size();
    pad_.set_axis(move.axis, move.value);
    EXPECT_TRUE(wait_frame(port, seen, [&](const vq::CommandFrame& frame) {
      return frame.servo == move.servo && frame.motor == move.motor;
    }));
  }

  // Also taken before the tap: the frame may go out while the button is still down. The frame at
  // rest had both switches off, so a true value here comes from the taps.
  std::size_t seen = port.size();
  tap(PadButtonId::A);
  EXPECT_TRUE(wait_frame(port, seen, [](const auto& frame) { return frame.bucket_power; }));
  seen = port.size();
  tap(PadButtonId::Y);
  EXPECT_TRUE(wait_frame(port, seen, [](const auto& frame) { return frame.actuator_extend; }));

  // A short press of START does not arm.
  tap(PadButtonId::Start);
  // Longer than the 1 s hold, so a hold timer that kept running after the release would have armed
  // by now.
  std::this_thread::sleep_for(1500ms);
  const std::vector<TimedFrame> after_tap = port.frames();
  // Looks at the frames since the start of the program, not just at those after the tap.
  EXPECT_TRUE(std::none_of(after_tap.begin(), after_tap.end(),
                           [](const TimedFrame& frame) { return decoded(frame)->armed; }));

  // A hold of one second does.
  seen = port.size();
  // Stamped before the press, so the measured span includes the full hold as the program sees it.
  // The check below allows 50 ms less than the second.
  const Clock::time_point pressed = Clock::now();
  pad_.set_button(PadButtonId::Start, true);
  const auto armed = wait_frame(port, seen, [](const auto& frame) { return frame.armed; });
  ASSERT_TRUE(armed);
  EXPECT_GE(port.frames()[*armed].at - pressed, 950ms);
  pad_.set_button(PadButtonId::Start, false);

  // BACK disarms at its press.
  std::this_thread::sleep_for(200ms);
  seen = port.size();
  // BACK stays down from here on, so the disarming can't be the effect of a release.
  pad_.set_button(PadButtonId::Back, true);
  const Clock::time_point back = Clock::now();
  const auto disarmed = wait_frame(port, seen, [](const auto& frame) { return !frame.armed; });
  ASSERT_TRUE(disarmed);
  EXPECT_LT(port.frames()[*disarmed].at - back, 250ms);
}

// Arms the pad first, so that the frames after its return show whether the armed state was dropped
// with it.
TEST_F(GamepadE2e, UnpluggedPadStopsTheFramesAndComesBackDisarmed) {
  FrameTimeline port;
  auto program = Process::start(probe({"--gamepad", "--bridge", "--serial-port", port.port(),
                                       "--max-reports", "0", "--wait-for-controller"},
                                      pad_));
  ASSERT_TRUE(program->wait_for_stdout("Serial output enabled", kWait)) << program->stderr_text();
  wake(pad_);
  ASSERT_TRUE(wait_frame(port, 0, [](const auto&) { return true; }))
      << program->stdout_text() << program->stderr_text();
  std::size_t seen = port.size();
  pad_.set_button(PadButtonId::Start, true);
  // START is held until an armed frame is seen, which makes this wait last about as long as the
  // hold.
  ASSERT_TRUE(wait_frame(port, seen, [](const auto& frame) { return frame.armed; }));
  pad_.set_button(PadButtonId::Start, false);
  // Keepalives of the armed state flow.
  std::this_thread::sleep_for(200ms);

  // Taken before the unplug; the frames are judged by their arrival times against it.
  const Clock::time_point unplugged = Clock::now();
  pad_.unplug();
  ASSERT_TRUE(program->wait_for_stdout("controller lost; waiting for it to return", kWait))
      << program->stdout_text();
  // Well beyond the 250 ms allowed below: if keepalives went on, the last frame would be too late
  // by a wide margin.
  std::this_thread::sleep_for(1s);
  const std::vector<TimedFrame> while_away = port.frames();
  // back() on an empty vector would be undefined, hence the fatal check first.
  ASSERT_FALSE(while_away.empty());
  EXPECT_LT(while_away.back().at - unplugged, 250ms) << "a frame went out after the unplug";

  // Back, still with START let go: disarmed, and only a new hold arms.
  seen = port.size();
  pad_.plug();
  ASSERT_TRUE(program->wait_for_stdout(std::string("controller back: gamepad ") + kPadName, kWait))
      << program->stdout_text();
  // Not the 1000 that wake() left on this axis, so it is a change of value, and still inside the
  // deadzone.
  pad_.set_axis(PadAxisId::LeftX, 1500);  // its first report after the return
  const auto first_back = wait_frame(port, seen, [](const auto&) { return true; });
  ASSERT_TRUE(first_back);
  EXPECT_FALSE(decoded(port.frames()[*first_back])->armed);
  std::this_thread::sleep_for(300ms);
  const std::vector<TimedFrame> back = port.frames();
  // Starts at the first frame after the return; the armed frames from before the unplug are in the
  // same list.
  EXPECT_TRUE(std::none_of(back.begin() + static_cast<std::ptrdiff_t>(seen), back.end(),
                           [](const TimedFrame& frame) { return decoded(frame)->armed; }));
  EXPECT_TRUE(program->running());
}

// Records four reports, one per step, then plays the file into a new port and compares the frames
// byte for byte.
TEST_F(GamepadE2e, RecordedPadSessionReplaysToTheSameFrames) {
  const std::string file = dir_.file("pad.vqr");
  std::vector<std::string> recorded;
  {
    FrameTimeline port;
    auto program = Process::start(probe({"--gamepad", "--bridge", "--serial-port", port.port(),
                                         "--max-reports", "4", "--record", file},
                                        pad_));
    ASSERT_TRUE(program->wait_for_stdout("Serial output enabled", kWait)) << program->stderr_text();
    wake(pad_);
    ASSERT_TRUE(wait_frame(port, 0, [](const auto&) { return true; }))
        << program->stdout_text() << program->stderr_text();
    pad_.set_axis(PadAxisId::RightX, 16000);
    // Waiting for the sequence number keeps the moves apart. Two moves made together could end up
    // in one report, and the limit of four would then fall on a different step.
    ASSERT_TRUE(wait_frame(port, 0, [](const auto& frame) { return frame.seq == 1; }));
    pad_.set_axis(PadAxisId::LeftY, -20000);
    ASSERT_TRUE(wait_frame(port, 0, [](const auto& frame) { return frame.seq == 2; }));
    // The wake-up gave seq 0 and the two stick moves 1 and 2, so this press is the fourth report
    // and ends the program through --max-reports.
    tap(PadButtonId::A);
    ASSERT_EQ(program->wait_exit(kWait), 0) << program->stderr_text();
    // The last bytes may reach the capture a little after the program has exited.
    std::this_thread::sleep_for(200ms);
    recorded = distinct_frames(port.frames());
  }
  ASSERT_EQ(recorded.size(), 4u);

  // A new port, so that it holds nothing but the frames of the replay.
  FrameTimeline port;
  RunResult replayed = run_to_end(
      probe({"--replay", file, "--bridge", "--serial-port", port.port(), "--max-reports", "4"},
            pad_),
      20s);
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  std::this_thread::sleep_for(200ms);
  // The number of keepalives depends on timing and may differ between the runs; with repeats
  // folded away the frames must agree, sequence numbers included.
  EXPECT_EQ(distinct_frames(port.frames()), recorded);
}

// The first run fails and supplies the GUID, from which the mappings file for the second run is
// written.
TEST_F(GamepadE2e, PadWithoutMappingIsNamedByItsGuidAndAMappingsFileGivesOne) {
  VirtualPad plain({.name = "Plain Stick", .mapped = false});
  RunResult refused = run_to_end(probe({"--gamepad", "--listen"}, plain));
  EXPECT_EQ(refused.status, 1);
  // The matches point into refused.err, so that string must stay alive and unchanged as long as
  // guid is used.
  std::smatch guid;
  ASSERT_TRUE(std::regex_search(
      refused.err, guid,
      std::regex("bridge failed: gamepad 0 'Plain Stick' has no SDL game controller mapping "
                 "\\(GUID ([0-9a-f]{32})\\): give one with --gamepad-db FILE or "
                 "SDL_GAMECONTROLLERCONFIG\n")))
      << refused.err;
  // The list on standard output must give the same GUID as the error message.
  EXPECT_NE(refused.out.find("chosen for --gamepad, but SDL has no mapping for it (GUID " +
                             guid[1].str() + ")"),
            std::string::npos)
      << refused.out;

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts. The name in it differs from the pad's own, which lets the output show that
  // this line was used.
  std::ofstream(dir_.file("pads.txt"))
      << "# SDL game controller mappings\n"
      << guid[1].str()
      << ",Mapped Stick,a:b0,b:b1,x:b2,y:b3,back:b4,guide:b5,start:b6,leftx:a0,lefty:a1,"
         "rightx:a2,righty:a3,lefttrigger:a4,righttrigger:a5,platform:Linux,\n";
  // The fixture set the triggers of pad_ only, so this pad needs its own, again before the program
  // opens it.
  plain.set_axis(PadAxisId::LeftTrigger, kTriggerRest);
  plain.set_axis(PadAxisId::RightTrigger, kTriggerRest);
  // "Plain" is just a part of the pad's name, "Plain Stick".
  auto listening = Process::start(probe(
      {"--gamepad", "Plain", "--gamepad-db", "pads.txt", "--listen", "--max-reports", "1"}, plain));
  // The stick may move only after this prompt; a position taken at the opening would not count as
  // a report.
  ASSERT_TRUE(listening->wait_for_stdout("Move sticks and switches", kWait))
      << listening->stdout_text() << listening->stderr_text();
  plain.set_axis(PadAxisId::RightX, 32767);
  RunResult listened;
  // A timeout becomes -1 and fails the status check below.
  listened.status = listening->wait_exit(kWait).value_or(-1);
  listened.out = listening->stdout_text();
  listened.err = listening->stderr_text();
  ASSERT_EQ(listened.status, 0) << listened.err;
  EXPECT_NE(listened.out.find("  mapping: Mapped Stick\n"), std::string::npos) << listened.out;
  EXPECT_NE(listened.out.find("report #1: 50 "), std::string::npos) << listened.out;
  // Full right on the stick reads as aileron -1.000; the first test shows the same position as
  // servo +1000. The axes that were not moved stay at zero.
  EXPECT_NE(listened.out.find("decoded: aileron=-1.000, elevator=+0.000, throttle=+0.000, "
                              "knob=+0.000, rudder=+0.000, trim=0x80, switches=0x03"),
            std::string::npos)
      << listened.out;

  std::ofstream(dir_.file("bad.map")) << "# mine\naileron = rightx\nthrottle_expo = 2\n";
  // Uses the fixture's pad, which has a mapping, so that the map file is what stops the program.
  RunResult bad_map =
      run_to_end(probe({"--gamepad", "--gamepad-map", "bad.map", "--listen"}, pad_));
  EXPECT_EQ(bad_map.status, 1);
  EXPECT_EQ(bad_map.err,
            "bridge failed: bad.map:3: throttle_expo must be a number from 0 to 1, not '2'\n");
}

TEST_F(GamepadE2e, DashboardShowsThePadsNameAndItsLiveAxes) {
  FrameTimeline port;
  TmuxPane pane({probe_binary(), "--gamepad", "--bridge", "--tui", "--serial-port", port.port(),
                 "--max-reports", "0"},
                pad_.env(), dir_.path());
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  ASSERT_TRUE(pane.wait_for("velquarin bridge tui", kWait)) << pane.capture();
  wake(pad_);
  ASSERT_TRUE(pane.wait_for(std::string("gamepad: ") + kPadName, kWait)) << pane.capture();
  // The zero has to be on screen before the sticks move, so that the values below are seen to
  // change.
  ASSERT_TRUE(pane.wait_for("aileron: +0.000", kWait)) << pane.capture();
  pad_.set_axis(PadAxisId::RightX, 32767);
  pad_.set_axis(PadAxisId::LeftY, -32768);
  EXPECT_TRUE(pane.wait_for("aileron: -1.000", kWait)) << pane.capture();
  // Stick fully up is throttle -1.000 here and motor +1000 in the frames of the first test.
  EXPECT_TRUE(pane.wait_for("throttle: -1.000", kWait)) << pane.capture();
  EXPECT_TRUE(pane.wait_for("servo: 1000", kWait)) << pane.capture();
  pane.press("q");
  // The exit status appears in the pane once the dashboard has ended.
  EXPECT_TRUE(pane.wait_for("EXIT=0", kWait)) << pane.capture();
}

}  // namespace
}  // namespace vqtest
