// The keyed link over an emulated Internet path: the real sender and receiver
// in two network namespaces joined by the test support's PathEmulator, the
// virtual controller moving the stick every 40 ms and a pseudo-terminal as
// the ESP32's port, whose frames are aged (arrival minus the moment the stick
// moved to the position a frame carries). Needs root; skipped elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/dashboard_tmux.h"
#include "protocol/link_auth.h"
#include "support/moving_stick.h"
#include "support/path_emulator.h"
#include "support/process.h"
#include "support/serial_capture.h"
#include "support/virtual_controller.h"
#include "transport/link_health.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 20s;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One frame at the port, with the age of the position it carries.
struct AgedFrame {
  Clock::time_point at;
  std::optional<double> age_ms;  // none: position 0 or not one of the stick's
};

class InternetPathE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    path_ = PathEmulator::create(&why_not, 21);
    if (!path_) GTEST_SKIP() << "no emulated Internet path here: " << why_not;
    ProcessOptions gen;
    gen.argv = {probe_binary(), "--gen-link-key", key_file()};
    ASSERT_EQ(run_to_end(gen).status, 0);
  }
  void TearDown() override {
    stick_.reset();
    if (sender_) sender_->kill_now();
    if (receiver_) receiver_->kill_now();
  }

  std::string key_file() const { return dir_.file("link.key"); }
  std::string address() const { return path_->far_address() + ":47321"; }

  // The receiver in the far namespace, keyed; false (and the test skipped)
  // when nothing runs inside a namespace here.
  bool start_receiver(const std::vector<std::string>& extra = {}) {
    ProcessOptions options;
    options.argv = path_->exec_prefix(PathSide::kFar);
    for (const std::string& arg :
         {probe_binary(), std::string("--wan-recv"), address(), std::string("--serial-port"),
          port_.port(), std::string("--link-key"), key_file()}) {
      options.argv.push_back(arg);
    }
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.cwd = dir_.path();
    options.merge_stderr = true;
    receiver_ = Process::start(options);
    if (!receiver_->wait_for_stdout("Listener bound on", kWait)) {
      ADD_FAILURE() << receiver_->stdout_text();
      return false;
    }
    return true;
  }
  std::vector<std::string> sender_argv(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = path_->exec_prefix(PathSide::kNear);
    for (const std::string& arg :
         {probe_binary(), std::string("--wan-send"), "ws://" + address() + "/",
          std::string("--max-reports"), std::string("0"), std::string("--link-key"), key_file()}) {
      argv.push_back(arg);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  void start_sender(const std::vector<std::string>& extra = {}) {
    controller_.send_report(positions_.report(0));
    ProcessOptions options;
    options.argv = sender_argv(extra);
    options.env_extra = controller_.env();
    options.cwd = dir_.path();
    options.merge_stderr = true;
    sender_ = Process::start(options);
  }
  // The stick moves every 40 ms from now on.
  void move_stick() {
    stick_ = std::make_unique<Stick>(positions_,
                                     [this](std::size_t, const std::vector<std::uint8_t>& report) {
                                       controller_.send_report(report);
                                     });
    stick_->start(Clock::now(), 40ms);
  }
  std::vector<AgedFrame> aged_frames() const {
    const auto moved = stick_ ? stick_->moved() : std::vector<Clock::time_point>{};
    std::vector<AgedFrame> aged;
    for (const auto& frame : port_.frames()) {
      const auto index = positions_.index_of(frame.bytes);
      AgedFrame one{frame.at, std::nullopt};
      if (index && *index > 0 && *index < moved.size()) one.age_ms = ms(frame.at - moved[*index]);
      aged.push_back(one);
    }
    return aged;
  }
  std::string said() const {
    return "receiver:\n" + (receiver_ ? receiver_->stdout_text() : "") + "\nsender:\n" +
           (sender_ ? sender_->stdout_text() : "");
  }

  std::unique_ptr<PathEmulator> path_;
  TempDir dir_;
  FrameTimeline port_;
  VirtualController controller_;
  Positions positions_;
  std::unique_ptr<Process> receiver_;
  std::unique_ptr<Process> sender_;
  std::unique_ptr<Stick> stick_;
};

// Everything after the handshake, from the session's first frame on, is held
// back for 3 s and then released at once: not one of the held frames may reach
// the ESP32, and the receiver says why.
TEST_F(InternetPathE2e, FramesHeldFromTheFirstForThreeSecondsAreNotForwarded) {
  DirectionSettings settings;
  settings.delay = 10ms;
  path_->set_both(settings);
  // The first signed frame from the sender's side: a datagram, or a
  // WebSocket message of a signed frame's size (a client's frame header with
  // its mask is 6 bytes). The handshake messages all differ in size.
  path_->hold_from(
      [](const PacketView& packet) {
        return packet.direction == PathDirection::kNearToFar &&
               (packet.protocol == 17 ||
                (packet.protocol == 6 && packet.payload_size == vq::kSignedFrameSize + 6));
      },
      3000ms);
  if (!start_receiver()) return;
  move_stick();
  start_sender();
  ASSERT_TRUE(eventually([&] { return path_->hold_started().has_value(); }, kWait)) << said();
  const auto held_from = *path_->hold_started();
  const auto released = held_from + 3000ms;
  // Fresh frames follow the release within a round trip or two.
  ASSERT_TRUE(
      port_.wait_frame([&](const TimedFrame& frame) { return frame.at > released; }, 0, kWait))
      << said();
  std::this_thread::sleep_for(500ms);

  std::size_t before_release = 0;
  std::size_t stale = 0;
  for (const auto& frame : aged_frames()) {
    if (frame.at < released) ++before_release;
    if (frame.age_ms && *frame.age_ms > 500 + 40) ++stale;
  }
  EXPECT_EQ(before_release, 0U) << "a frame passed the hold";
  EXPECT_EQ(stale, 0U) << "held frames were played after the release\n" << said();
  // Newest-wins keeps what the stream holds in flight to a few frames, so
  // only a few packets wait out the hold.
  EXPECT_GT(path_->counts(PathDirection::kNearToFar).held, 0U);
  const std::string out = receiver_->stdout_text();
  EXPECT_TRUE(std::regex_search(
      out, std::regex("dropping old frame: token issued [0-9]+ ms ago, beyond the 500 ms bound")))
      << out;
}

// Between a stick move and its frame at the port, beyond the path: the
// sender reading the report and building the frame, the receiver writing it,
// this test reading the port. An instrumented build on a busy machine has
// been seen to take several times the 50 ms allowed otherwise.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kReactionMs = 300;
#else
constexpr int kReactionMs = 50;
#endif

// The one-way delay grows by 35 ms every second: once the round trip passes
// the bound, nothing more is forwarded, and both ends say why.
TEST_F(InternetPathE2e, AGrowingDelayStopsForwardingOnceTheBoundIsPassed) {
  DirectionSettings there;
  there.delay = 20ms;
  there.delay_growth_ms_per_s = 35;
  DirectionSettings back;
  back.delay = 20ms;
  if (!start_receiver({"--max-round-trip", "200"})) return;
  move_stick();
  start_sender();
  ASSERT_TRUE(port_.wait_frame([](const TimedFrame&) { return true; }, 0, kWait)) << said();
  path_->set(PathDirection::kNearToFar, there);
  path_->set(PathDirection::kFarToNear, back);
  const auto growing = Clock::now();
  // Round trip 40 ms + 35 ms/s: 200 ms after about 4.6 s; watch until 8 s.
  const auto passed = growing + std::chrono::milliseconds((200 - 40) * 1000 / 35);
  std::this_thread::sleep_until(growing + 8s);

  std::size_t late = 0;
  std::size_t over_bound = 0;
  std::size_t while_fine = 0;
  double oldest_ms = 0;
  for (const auto& frame : aged_frames()) {
    if (frame.at < growing) continue;
    if (frame.at < passed - 500ms) ++while_fine;
    // The last frames signed under the bound may still be on their way.
    if (frame.at > passed + 500ms) ++late;
    // The bound is on the token's age; a frame carries the newest move the
    // sender had read when it signed, at most a stick period (40 ms) before,
    // plus the time the programs and this test take to react.
    if (frame.age_ms) {
      oldest_ms = std::max(oldest_ms, *frame.age_ms);
      if (*frame.age_ms > 200 + 40 + kReactionMs) ++over_bound;
    }
  }
  EXPECT_GT(while_fine, 50U) << "frames flowed while the round trip was under the bound";
  EXPECT_EQ(late, 0U) << "frames reached the port after the round trip passed the bound\n"
                      << said();
  EXPECT_EQ(over_bound, 0U) << "oldest frame at the port: " << oldest_ms << " ms";
  const std::regex warning("round trip [0-9]+ ms exceeds the 200 ms bound");
  EXPECT_TRUE(std::regex_search(receiver_->stdout_text(), warning)) << said();
  EXPECT_TRUE(eventually([&] { return std::regex_search(sender_->stdout_text(), warning); }, 5s))
      << said();
}

// What the near side's kernel says of the sender's connection: its segments
// resent, and of those the ones the receiver reported receiving twice.
struct KernelResends {
  unsigned long resent = 0;
  unsigned long duplicates = 0;
};
std::optional<KernelResends> kernel_resends(const PathEmulator& path) {
  ProcessOptions ss;
  ss.argv = path.exec_prefix(PathSide::kNear);
  for (const char* arg : {"ss", "-tin", "state", "established"}) ss.argv.push_back(arg);
  const RunResult listed = run_to_end(ss, 5s);
  std::smatch resent;
  if (listed.status != 0 ||
      !std::regex_search(listed.out, resent, std::regex("retrans:[0-9]+/([0-9]+)"))) {
    return std::nullopt;
  }
  KernelResends figures;
  figures.resent = std::stoul(resent[1]);
  std::smatch duplicates;
  if (std::regex_search(listed.out, duplicates, std::regex("dsack_dups:([0-9]+)"))) {
    figures.duplicates = std::stoul(duplicates[1]);
  }
  return figures;
}

// The loss the sender's dashboard shows, if it shows one.
std::optional<double> shown_loss(const std::string& screen) {
  static const std::regex loss("  loss ([0-9.]+)%");
  std::smatch match;
  if (!std::regex_search(screen, match, loss)) return std::nullopt;
  return std::stod(match[1]);
}

// A 1 s stall of a stream link: the sender's kernel resends what waits (its
// loss probe and retransmission timer fire), the originals arrive after all
// and the receiver reports the resends as duplicates. Nothing was lost, and
// the dashboard says so; segments really lost on the path afterwards are
// shown.
TEST_F(InternetPathE2e, ResendsOfSegmentsThatWereOnlyLateAreNotShownAsLoss) {
  DirectionSettings settings;
  settings.delay = 10ms;
  path_->set_both(settings);
  if (!start_receiver({"--no-datagram"})) return;
  controller_.send_report(positions_.report(0));
  move_stick();
  TmuxPane pane(sender_argv({"--no-datagram", "--tui"}), controller_.env(), dir_.path());
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  ASSERT_TRUE(pane.wait_for("path: stream", kWait)) << pane.capture();
  ASSERT_TRUE(pane.wait_until(
      [](const std::string& screen) { return shown_loss(screen).has_value(); }, kWait))
      << pane.capture();
  // Every send of the first second judged, and a redraw.
  std::this_thread::sleep_for(vq::kLossJudgedAfter + 300ms);
  EXPECT_EQ(shown_loss(pane.capture()), 0.0) << pane.capture();

  path_->hold(1000ms);
  std::this_thread::sleep_for(1000ms);
  // Released: the originals arrive, then the resends, which the receiver
  // reports as duplicates within a round trip.
  std::optional<KernelResends> kernel;
  ASSERT_TRUE(eventually(
      [&] {
        kernel = kernel_resends(*path_);
        return kernel && kernel->resent > 0 && kernel->duplicates >= kernel->resent;
      },
      3s))
      << "the kernel resent " << (kernel ? kernel->resent : 0) << ", reported twice "
      << (kernel ? kernel->duplicates : 0);
  // Watched until every resend of the stall has been judged, and a redraw.
  const auto watched_until = std::chrono::steady_clock::now() + vq::kLossJudgedAfter + 500ms;
  while (std::chrono::steady_clock::now() < watched_until) {
    const std::string screen = pane.capture();
    ASSERT_EQ(shown_loss(screen), 0.0) << screen;
    std::this_thread::sleep_for(100ms);
  }
  std::printf("[figures] 1 s stall of a stream link: %lu segments resent, %lu reported twice\n",
              kernel->resent, kernel->duplicates);

  // A third of what the sender sends is lost from now on: that is shown.
  DirectionSettings lossy = settings;
  lossy.loss = 0.3;
  path_->set(PathDirection::kNearToFar, lossy);
  EXPECT_TRUE(pane.wait_until(
      [](const std::string& screen) { return shown_loss(screen).value_or(0.0) > 0.0; }, 8s))
      << pane.capture();
}

}  // namespace
}  // namespace vqtest
