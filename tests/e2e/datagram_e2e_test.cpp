// The keyed link's datagram path, end to end: the real sender and receiver,
// with tests/peers/datagram_relay.py on the path as the attacker (replaying,
// reordering and forging datagrams, or moving them to a new source port as a
// NAT would), and, as root, across the emulated Internet path of
// tests/support (UDP blocked and unblocked, a 100 ms round trip).
#include <gtest/gtest.h>
#include <signal.h>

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
#include "support/moving_stick.h"
#include "support/path_emulator.h"
#include "support/process.h"
#include "support/receiver_process.h"
#include "support/serial_capture.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 15s;

bool has_text(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

std::string peer(const std::string& name) {
  return source_dir() + "/tests/peers/" + name;
}

struct DatagramDrops {
  std::uint64_t wrong_size = 0;
  std::uint64_t forged = 0;
  std::uint64_t replayed_or_late = 0;
};

// The sum over every summary line a quiet receiver printed.
DatagramDrops datagram_drops(const std::string& out) {
  static const std::regex summary(
      "datagram drops \\(wrong size ([0-9]+), forged ([0-9]+), replayed or late ([0-9]+)\\)");
  DatagramDrops drops;
  for (std::sregex_iterator it(out.begin(), out.end(), summary), end; it != end; ++it) {
    drops.wrong_size += std::stoull((*it)[1]);
    drops.forged += std::stoull((*it)[2]);
    drops.replayed_or_late += std::stoull((*it)[3]);
  }
  return drops;
}

// Positions at the port never go back: no frame older than one already
// delivered reached the ESP32. Returns how many frames were checked.
std::size_t expect_positions_only_forward(const Positions& positions,
                                          const std::vector<TimedFrame>& frames) {
  std::size_t newest = 0;
  std::size_t checked = 0;
  for (const TimedFrame& frame : frames) {
    const std::optional<std::size_t> index = positions.index_of(frame.bytes);
    EXPECT_TRUE(index.has_value()) << "a frame at the port is not one the sender made";
    if (!index) continue;
    EXPECT_GE(*index, newest) << "an older position reached the port after a newer one";
    newest = std::max(newest, *index);
    ++checked;
  }
  return checked;
}

class DatagramRelayE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessOptions gen;
    gen.argv = {probe_binary(), "--gen-link-key", key_file()};
    ASSERT_EQ(run_to_end(gen).status, 0);
  }
  void TearDown() override {
    stick_.reset();
    if (sender_) sender_->kill_now();
  }

  std::string key_file() const { return dir_.file("link.key"); }

  void start(const std::string& mode, const std::vector<std::string>& receiver_extra = {},
             const std::vector<std::string>& sender_extra = {}) {
    std::vector<std::string> extra = {"--link-key", key_file(), "--quiet"};
    extra.insert(extra.end(), receiver_extra.begin(), receiver_extra.end());
    receiver_ = std::make_unique<ReceiverProcess>(port_.port(), extra);
    ASSERT_TRUE(receiver_->ready(kWait)) << receiver_->out();
    relay_port_ = free_tcp_port();
    ProcessOptions relay;
    relay.argv = {system_python(), peer("datagram_relay.py"), std::to_string(relay_port_),
                  std::to_string(receiver_->port()), mode};
    relay.merge_stderr = true;
    relay_ = Process::start(relay);
    ASSERT_TRUE(relay_->wait_for_stdout("listening", kWait)) << relay_->stdout_text();

    controller_.send_report(positions_.report(0));
    ProcessOptions sender;
    sender.argv = {
        probe_binary(),  "--wan-send", "ws://127.0.0.1:" + std::to_string(relay_port_) + "/",
        "--max-reports", "0",          "--link-key",
        key_file()};
    sender.argv.insert(sender.argv.end(), sender_extra.begin(), sender_extra.end());
    sender.env_extra = controller_.env();
    sender.cwd = dir_.path();
    sender.merge_stderr = true;
    sender_ = Process::start(sender);
    stick_ = std::make_unique<Stick>(positions_,
                                     [this](std::size_t, const std::vector<std::uint8_t>& report) {
                                       controller_.send_report(report);
                                     });
    stick_->start(Clock::now(), 40ms);
  }
  // Ends the sender, so that the quiet receiver prints its last summary.
  void end_sender() {
    stick_.reset();
    sender_->send_signal(SIGINT);
    if (!sender_->wait_exit(5s)) sender_->kill_now();
    // The line comes once at the start and again when the session is over.
    EXPECT_TRUE(
        receiver_->process().wait_for_stdout_count("Waiting for TCP connections...", 2, kWait))
        << said();
  }
  std::string said() const {
    return "receiver:\n" + (receiver_ ? receiver_->out() : "") + "\nsender:\n" +
           (sender_ ? sender_->stdout_text() : "") + "\nrelay:\n" +
           (relay_ ? relay_->stdout_text() : "");
  }

  TempDir dir_;
  FrameTimeline port_;
  VirtualController controller_;
  Positions positions_;
  std::unique_ptr<ReceiverProcess> receiver_;
  std::unique_ptr<Process> relay_;
  std::unique_ptr<Process> sender_;
  std::unique_ptr<Stick> stick_;
  int relay_port_ = 0;
};

struct AttackCase {
  const char* name;
  const char* mode;
  const char* act;  // the relay's line per attack
  // Dropped datagrams each attack must add, at the least.
  std::uint64_t forged_per_act;
  std::uint64_t late_per_act;
};

class DatagramAttackE2e : public DatagramRelayE2e,
                          public ::testing::WithParamInterface<AttackCase> {};

// Whatever the attacker does to the datagrams, the frames that reach the
// port are the sender's own, in order; every bad datagram is dropped and
// counted, and the session goes on (only a sender could end it).
TEST_P(DatagramAttackE2e, BadDatagramsAreDroppedAndCountedAndTheSessionGoesOn) {
  const AttackCase& test = GetParam();
  start(test.mode);
  ASSERT_TRUE(sender_->wait_for_stdout("frames as datagrams", kWait)) << said();
  ASSERT_TRUE(receiver_->process().wait_for_stdout("frames arrive as datagrams", kWait)) << said();
  ASSERT_TRUE(relay_->wait_for_stdout_count(test.act, 5, kWait)) << said();
  std::this_thread::sleep_for(300ms);
  const std::size_t acts = count_of(relay_->stdout_text(), test.act);
  const std::size_t frames_before_end = port_.size();
  end_sender();

  const std::string out = receiver_->out();
  const DatagramDrops drops = datagram_drops(out);
  EXPECT_GE(drops.forged, test.forged_per_act * acts) << out;
  EXPECT_GE(drops.replayed_or_late, test.late_per_act * acts) << out;
  EXPECT_EQ(drops.wrong_size, 0U) << out;
  if (test.forged_per_act == 0) {
    EXPECT_EQ(drops.forged, 0U) << out;
  }
  EXPECT_EQ(count_of(out, "WebSocket session established"), 1U) << said();
  EXPECT_EQ(out.find("ending session"), std::string::npos) << out;
  EXPECT_EQ(sender_->stdout_text().find("frames on the stream"), std::string::npos) << said();
  EXPECT_GT(frames_before_end, 50U);
  EXPECT_GT(expect_positions_only_forward(positions_, port_.frames()), 50U);
}

INSTANTIATE_TEST_SUITE_P(, DatagramAttackE2e,
                         testing::Values(AttackCase{"Replayed", "replay", "replayed ", 0, 2},
                                         AttackCase{"Reordered", "reorder", "reordered ", 0, 1},
                                         AttackCase{"Forged", "forge", "forged ", 2, 0}),
                         [](const testing::TestParamInfo<AttackCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// The sender's datagrams come from a new source port halfway (a NAT that
// lost its mapping): the receiver answers the new address within its budget
// at once, with a token sent there alone; the sender's next frame carries
// it, which proves the new address, and the answers go there from then on.
// The sender stays on datagrams.
TEST_F(DatagramRelayE2e, AnswersFollowTheSenderToItsNewAddress) {
  start("nat");
  ASSERT_TRUE(sender_->wait_for_stdout("frames as datagrams", kWait)) << said();
  ASSERT_TRUE(relay_->wait_for_stdout("moved to port", kWait)) << said();
  const auto moved_seen = Clock::now();
  std::smatch moved;
  const std::string relay_out = relay_->stdout_text();
  ASSERT_TRUE(std::regex_search(relay_out, moved, std::regex("moved to port ([0-9]+)")));
  ASSERT_TRUE(receiver_->process().wait_for_stdout(
      "datagram answers go to 127.0.0.1:" + moved[1].str() + " (was 127.0.0.1:", kWait))
      << said();
  std::printf("[figures] NAT moved the sender's datagrams: the new address proved within %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - moved_seen).count());
  static const std::regex answers("answers old=([0-9]+) new=([0-9]+)");
  const auto new_answers = [&] {
    const std::string text = relay_->stdout_text();
    std::uint64_t newest = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), answers), end; it != end; ++it) {
      newest = std::stoull((*it)[2]);
    }
    return newest;
  };
  ASSERT_TRUE(eventually([&] { return new_answers() >= 20; }, kWait)) << said();
  const std::size_t frames_then = port_.size();
  std::this_thread::sleep_for(1500ms);
  // Within a bound, not a time: a relay held back by a loaded machine delays
  // the frames past the age bound, which drops them for as long.
  EXPECT_TRUE(eventually([&] { return port_.size() > frames_then + 20; }, kWait)) << said();
  EXPECT_EQ(sender_->stdout_text().find("frames on the stream"), std::string::npos) << said();
  EXPECT_EQ(count_of(receiver_->out(), "WebSocket session established"), 1U) << said();
  expect_positions_only_forward(positions_, port_.frames());
}

// --no-datagram at either end: the frames stay on the stream and still
// arrive; without a UDP port at the receiver, the sender says why.
TEST_F(DatagramRelayE2e, NoDatagramAtTheSenderKeepsFramesOnTheStream) {
  start("pass", {}, {"--no-datagram"});
  ASSERT_TRUE(port_.wait_frame([](const TimedFrame&) { return true; }, 0, kWait)) << said();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(eventually([&] { return port_.size() > 20U; }, kWait)) << said();
  EXPECT_TRUE(std::regex_search(relay_->stdout_text(), std::regex("answers old=0 new=0")))
      << said();
  EXPECT_EQ(relay_->stdout_text().find("answers old=1"), std::string::npos) << said();
  EXPECT_EQ(sender_->stdout_text().find("frames as datagrams"), std::string::npos) << said();
  EXPECT_EQ(receiver_->out().find("frames arrive as datagrams"), std::string::npos) << said();
  EXPECT_NE(receiver_->out().find("frames on the stream: no datagram from the sender"),
            std::string::npos)
      << said();
}

TEST_F(DatagramRelayE2e, NoDatagramAtTheReceiverKeepsFramesOnTheStream) {
  start("pass", {"--no-datagram"});
  ASSERT_TRUE(port_.wait_frame([](const TimedFrame&) { return true; }, 0, kWait)) << said();
  ASSERT_TRUE(sender_->wait_for_stdout(
      "frames on the stream: no datagram acknowledged for 1 s (UDP blocked?)", kWait))
      << said();
  const std::size_t frames_then = port_.size();
  EXPECT_TRUE(eventually([&] { return port_.size() > frames_then + 10; }, kWait)) << said();
  EXPECT_EQ(receiver_->out().find("Datagrams on UDP"), std::string::npos) << said();
  EXPECT_EQ(sender_->stdout_text().find("frames as datagrams"), std::string::npos) << said();
}

// --- Across the emulated Internet path (root only) -------------------------

class DatagramPathE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    path_ = PathEmulator::create(&why_not, 23);
    if (!path_) GTEST_SKIP() << "no emulated Internet path here: " << why_not;
    ProcessOptions gen;
    gen.argv = {probe_binary(), "--gen-link-key", dir_.file("link.key")};
    ASSERT_EQ(run_to_end(gen).status, 0);
  }
  void TearDown() override {
    stick_.reset();
    if (sender_) sender_->kill_now();
    if (receiver_) receiver_->kill_now();
  }

  std::string address() const { return path_->far_address() + ":47323"; }

  bool start(bool console_sender = true) {
    ProcessOptions receiver;
    receiver.argv = path_->exec_prefix(PathSide::kFar);
    for (const std::string& arg :
         {probe_binary(), std::string("--wan-recv"), address(), std::string("--serial-port"),
          port_.port(), std::string("--link-key"), dir_.file("link.key"), std::string("--quiet")}) {
      receiver.argv.push_back(arg);
    }
    receiver.cwd = dir_.path();
    receiver.merge_stderr = true;
    receiver_ = Process::start(receiver);
    if (!receiver_->wait_for_stdout("Listener bound on", kWait)) {
      ADD_FAILURE() << receiver_->stdout_text();
      return false;
    }
    controller_.send_report(positions_.report(0));
    if (!console_sender) return true;
    ProcessOptions sender;
    sender.argv = sender_argv();
    sender.env_extra = controller_.env();
    sender.cwd = dir_.path();
    sender.merge_stderr = true;
    sender_ = Process::start(sender);
    stick_ = std::make_unique<Stick>(positions_,
                                     [this](std::size_t, const std::vector<std::uint8_t>& report) {
                                       controller_.send_report(report);
                                     });
    stick_->start(Clock::now(), 40ms);
    return true;
  }
  std::vector<std::string> sender_argv() const {
    std::vector<std::string> argv = path_->exec_prefix(PathSide::kNear);
    for (const std::string& arg :
         {probe_binary(), std::string("--wan-send"), "ws://" + address() + "/",
          std::string("--max-reports"), std::string("0"), std::string("--link-key"),
          dir_.file("link.key")}) {
      argv.push_back(arg);
    }
    return argv;
  }
  // The longest time without a frame at the port from the last frame before
  // `from` on.
  Clock::duration longest_gap_after(Clock::time_point from) const {
    Clock::duration longest{0};
    std::optional<Clock::time_point> previous;
    for (const TimedFrame& frame : port_.frames()) {
      if (previous && frame.at >= from) longest = std::max(longest, frame.at - *previous);
      previous = frame.at;
    }
    return longest;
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

// UDP blocked from the start: the frames go on the stream and both ends say
// so; once UDP passes, datagrams take over; blocked again mid-session, the
// frames are back on the stream within a second, and both ends say so.
TEST_F(DatagramPathE2e, BlockedUdpFallsBackToTheStreamAndDatagramsReturn) {
  DirectionSettings blocked;
  blocked.delay = 10ms;
  blocked.drop_udp = true;
  path_->set_both(blocked);
  if (!start()) return;
  ASSERT_TRUE(port_.wait_frame([](const TimedFrame&) { return true; }, 0, kWait)) << said();
  const auto first_frame = port_.frames().front().at;
  ASSERT_TRUE(sender_->wait_for_stdout(
      "frames on the stream: no datagram acknowledged for 1 s (UDP blocked?)", kWait))
      << said();
  ASSERT_TRUE(
      receiver_->wait_for_stdout("frames on the stream: no datagram from the sender for 1 s", 5s))
      << said();
  EXPECT_LT(longest_gap_after(first_frame), 200ms) << "frames kept flowing on the stream";
  EXPECT_GT(path_->counts(PathDirection::kNearToFar).dropped_udp, 0U) << "the sender probed";

  DirectionSettings open;
  open.delay = 10ms;
  path_->set_both(open);
  ASSERT_TRUE(sender_->wait_for_stdout("frames as datagrams again", 3s)) << said();
  ASSERT_TRUE(receiver_->wait_for_stdout("frames arrive as datagrams", 3s)) << said();
  EXPECT_GT(path_->counts(PathDirection::kNearToFar).forwarded_udp, 0U);

  // Blocked while datagrams carry the frames: within a few lost datagrams the
  // frames go on both paths, and after the 1 s bound on the stream alone.
  std::this_thread::sleep_for(500ms);
  const auto blocked_at = Clock::now();
  path_->set_both(blocked);
  ASSERT_TRUE(sender_->wait_for_stdout("path: both (", 3s)) << said();
  ASSERT_TRUE(
      sender_->wait_for_stdout_count("frames on the stream: no datagram acknowledged", 2, 3s))
      << said();
  ASSERT_TRUE(receiver_->wait_for_stdout("frames back on the stream", 3s)) << said();
  std::this_thread::sleep_for(500ms);
  const auto gap = longest_gap_after(blocked_at);
  // Two datagrams lost and a stream answer after them, then the next frame on
  // both paths: well within the ESP32's 250 ms failsafe.
  EXPECT_LT(gap, 250ms) << "frames went on the stream too once datagrams were lost" << said();
  std::printf("[figures] UDP blocked mid-session: longest gap at the port %.0f ms\n",
              std::chrono::duration<double, std::milli>(gap).count());
}

struct LinkDrops {
  std::uint64_t wrong_size = 0;
  std::uint64_t bad_tag = 0;
  std::uint64_t counter_not_rising = 0;
};

// The sum over every summary line a quiet receiver printed.
LinkDrops link_drops(const std::string& out) {
  static const std::regex summary(
      "link drops \\(wrong size ([0-9]+), bad tag ([0-9]+), counter not rising ([0-9]+),");
  LinkDrops drops;
  for (std::sregex_iterator it(out.begin(), out.end(), summary), end; it != end; ++it) {
    drops.wrong_size += std::stoull((*it)[1]);
    drops.bad_tag += std::stoull((*it)[2]);
    drops.counter_not_rising += std::stoull((*it)[3]);
  }
  return drops;
}

// Most datagrams lost, but not TCP (a flood at the receiver's port, as the
// sender sees it): within a few lost datagrams each frame goes on both paths,
// and as the loss stays high, on the stream alone; the frames keep coming
// throughout, without a gap the ESP32's failsafe would see. The receiver
// forwards the first copy of each frame and drops the other as not rising;
// nothing counts as forged, and the session goes on.
TEST_F(DatagramPathE2e, HeavyUdpLossSendsFramesOnBothPathsThenOnTheStream) {
  DirectionSettings clean;
  clean.delay = 10ms;
  path_->set_both(clean);
  if (!start()) return;
  ASSERT_TRUE(sender_->wait_for_stdout("frames as datagrams", kWait)) << said();
  std::this_thread::sleep_for(500ms);

  DirectionSettings lossy = clean;
  lossy.udp_loss = 0.6;
  const auto onset = Clock::now();
  const std::size_t before = port_.size();
  path_->set_both(lossy);
  ASSERT_TRUE(sender_->wait_for_stdout("path: both (", 3s)) << said();
  ASSERT_TRUE(sender_->wait_for_stdout("path: stream (datagram loss", 4s)) << said();
  std::this_thread::sleep_for(1s);
  const auto gap = longest_gap_after(onset);
  const std::size_t frames = port_.size() - before;
  const double seconds = std::chrono::duration<double>(Clock::now() - onset).count();
  const std::string out = sender_->stdout_text();
  EXPECT_LT(out.find("path: both ("), out.find("path: stream (datagram loss")) << out;
  EXPECT_EQ(out.find("session dropped"), std::string::npos) << "the session went on" << out;

  sender_->kill_now();
  ASSERT_TRUE(receiver_->wait_for_stdout("link drops", kWait)) << said();
  const LinkDrops stream = link_drops(receiver_->stdout_text());
  const DatagramDrops datagrams = datagram_drops(receiver_->stdout_text());
  std::printf(
      "[figures] 60 %% UDP loss each way, 20 ms round trip: longest gap at the port %.0f ms, "
      "%.1f frames/s; second copies dropped by the receiver: %llu on the stream, %llu as "
      "datagrams\n",
      std::chrono::duration<double, std::milli>(gap).count(), static_cast<double>(frames) / seconds,
      static_cast<unsigned long long>(stream.counter_not_rising),
      static_cast<unsigned long long>(datagrams.replayed_or_late));
  EXPECT_LT(gap, 250ms) << said();
  EXPECT_EQ(stream.bad_tag, 0U) << said();
  EXPECT_EQ(stream.wrong_size, 0U) << said();
  EXPECT_EQ(datagrams.forged, 0U) << said();
  EXPECT_EQ(datagrams.wrong_size, 0U) << said();
  EXPECT_GT(stream.counter_not_rising + datagrams.replayed_or_late, 0U)
      << "each frame went on both paths for a while" << said();
  EXPECT_EQ(receiver_->stdout_text().find("bad tag; ending session"), std::string::npos) << said();
}

// A 2 s outage of a 60 ms path, the stick at rest (keepalives only): the
// receiver keeps pushing answers to the sender's address meanwhile, most of
// them into the dark, so that the first one across the returned path brings
// the sender a fresh token, and the sender sends its newest frame with it at
// once; frames resume within about a round trip of the path's return.
TEST_F(DatagramPathE2e, AfterAnOutageTheReceiverPushesFreshTokensAndFramesResume) {
  DirectionSettings path;
  path.delay = 30ms;
  path_->set_both(path);
  if (!start()) return;
  ASSERT_TRUE(sender_->wait_for_stdout("frames as datagrams", kWait)) << said();
  std::this_thread::sleep_for(300ms);
  stick_.reset();
  std::this_thread::sleep_for(200ms);

  const std::uint64_t lost_before = path_->counts(PathDirection::kFarToNear).lost_outage;
  path_->set_outage(true);
  std::this_thread::sleep_for(2s);
  const std::uint64_t lost = path_->counts(PathDirection::kFarToNear).lost_outage - lost_before;
  const std::size_t before_return = port_.size();
  const auto back = Clock::now();
  path_->set_outage(false);
  ASSERT_TRUE(port_.wait_frame([](const TimedFrame&) { return true; }, before_return, 5s))
      << said();
  const auto resume = port_.frames()[before_return].at - back;
  std::printf(
      "[figures] 2 s outage, 60 ms path: %llu packets from the receiver lost in it, frames "
      "resumed %.0f ms after the path\n",
      static_cast<unsigned long long>(lost),
      std::chrono::duration<double, std::milli>(resume).count());
  // Its answers on the stream (20 a second) and on the datagram path (20 a
  // second for the first second) alone would be about 60; the pushes add
  // about 100 a second.
  EXPECT_GT(lost, 150U) << said();
  EXPECT_LT(resume, 400ms) << "neither TCP's back-off nor a second trip for a token" << said();
  // The stream's first retransmission after the outage may come before the
  // first acknowledgement of a datagram; the frames stay on datagrams.
  EXPECT_EQ(sender_->stdout_text().find("frames on the stream"), std::string::npos) << said();
}

// On a 100 ms round trip the sender's round trip from datagram
// acknowledgements, measured at their arrival, is the path's.
TEST_F(DatagramPathE2e, RoundTripFromDatagramAcknowledgementsIsThePaths) {
  DirectionSettings half;
  half.delay = 50ms;
  path_->set_both(half);
  if (!start()) return;
  ASSERT_TRUE(sender_->wait_for_stdout("frames as datagrams", kWait)) << said();
  static const std::regex switched("round trip ([0-9.]+) ms");
  std::smatch match;
  const std::string out = sender_->stdout_text();
  ASSERT_TRUE(std::regex_search(out, match, switched)) << out;
  const double rtt = std::stod(match[1]);
  std::printf("[figures] first datagram round trip on a 100 ms path: %.1f ms\n", rtt);
  // One sample, taken while the sender and receiver start up on a busy machine.
  EXPECT_NEAR(rtt, 100.0, 10.0) << said();
}

// The dashboard shows the datagram path and its round trip: within 2 ms of
// the emulated 100 ms (the median of what it shows over a few seconds).
TEST_F(DatagramPathE2e, DashboardShowsTheDatagramPathAndItsRoundTrip) {
  DirectionSettings half;
  half.delay = 50ms;
  path_->set_both(half);
  if (!start(false)) return;
  std::vector<std::string> argv = sender_argv();
  argv.push_back("--tui");
  TmuxPane pane(argv, controller_.env(), dir_.path());
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  ASSERT_TRUE(pane.wait_for("path: datagram  age bound 500 ms", kWait)) << pane.capture();
  static const std::regex shown("round trip ([0-9.]+) ms \\(worst");
  std::vector<double> samples;
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(200ms);
    const std::string screen = pane.capture();
    std::smatch match;
    if (std::regex_search(screen, match, shown)) samples.push_back(std::stod(match[1]));
  }
  ASSERT_GE(samples.size(), 10U) << pane.capture();
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  std::printf(
      "[figures] dashboard round trip on a 100 ms datagram path: median %.1f ms (%.1f to "
      "%.1f)\n",
      median, samples.front(), samples.back());
  EXPECT_NEAR(median, 100.0, 2.0) << pane.capture();
  EXPECT_TRUE(has_text(pane.capture(), "loss 0.0%")) << pane.capture();
}

}  // namespace
}  // namespace vqtest
