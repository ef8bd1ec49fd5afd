// The receiver's datagram answers turned on a victim, tried from the
// attacker's side (root only): the real sender and receiver across the
// emulated Internet path of tests/support, and on that path an attacker who
// forges source addresses. It takes the sender's signed datagrams and sends
// copies with a victim's address as their source (a port of the sender's
// host that nobody listens on), and the test counts every byte the receiver
// sends to the victim against the bytes the attacker sent. The receiver
// answers an address freely only once it has shown it receives the answers,
// and anyone else at most three times what came from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/moving_stick.h"
#include "support/path_emulator.h"
#include "support/process.h"
#include "support/serial_capture.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 15s;
constexpr std::uint16_t kReceiverPort = 47331;
constexpr std::uint16_t kVictimPort = 47999;

enum class Forgery {
  // Once a second a copy of the sender's datagram arrives first, from the
  // victim (the original follows and is a replay then).
  CopyFirst,
  // Once a second a copy is taken and sent from the victim 700 ms later:
  // older than the frames accepted since, and past the age bound.
  CopyLate,
  // Once: the sender's datagrams are kept off the path for 700 ms, and the
  // first of them then arrives from the victim: its counter still rises, its
  // token is past the age bound.
  HeldPastTheBound,
};

struct ReflectionCase {
  const char* name;
  Forgery forgery;
  // The receiver's datagram answers never reach the sender, which then
  // sends its frames on the stream and probes with one datagram a second.
  bool stream_sender;
};

// What the attacker on the path did and what reached the victim; filled on
// the path's forwarder thread.
struct Ledger {
  struct Entry {
    Clock::time_point at;
    std::size_t bytes;
  };
  std::mutex mutex;
  std::vector<Entry> forged;
  std::vector<Entry> to_victim;

  std::size_t total(const std::vector<Entry>& entries) const {
    std::size_t sum = 0;
    for (const Entry& entry : entries) sum += entry.bytes;
    return sum;
  }
};

class DatagramReflectionE2e : public ::testing::TestWithParam<ReflectionCase> {
 protected:
  void SetUp() override {
    std::string why_not;
    path_ = PathEmulator::create(&why_not, 31);
    if (!path_) GTEST_SKIP() << "no emulated Internet path here: " << why_not;
    ProcessOptions gen;
    gen.argv = {probe_binary(), "--gen-link-key", dir_.file("link.key")};
    ASSERT_EQ(run_to_end(gen).status, 0);
    DirectionSettings path;
    path.delay = 10ms;
    path_->set_both(path);
  }
  void TearDown() override {
    stick_.reset();
    if (path_) path_->set_tamper(nullptr);
    if (sender_) sender_->kill_now();
    if (receiver_) receiver_->kill_now();
  }

  std::string address() const { return path_->far_address() + ":" + std::to_string(kReceiverPort); }

  void start() {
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
    ASSERT_TRUE(receiver_->wait_for_stdout("Listener bound on", kWait)) << receiver_->stdout_text();
    controller_.send_report(positions_.report(0));
    ProcessOptions sender;
    sender.argv = path_->exec_prefix(PathSide::kNear);
    for (const std::string& arg :
         {probe_binary(), std::string("--wan-send"), "ws://" + address() + "/",
          std::string("--max-reports"), std::string("0"), std::string("--link-key"),
          dir_.file("link.key")}) {
      sender.argv.push_back(arg);
    }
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

  // The attacker: sees every packet entering the path, forges as the case
  // says, and counts what goes to the victim (which it keeps off the near
  // side: nobody listens there).
  void attack(Forgery forgery, bool stream_sender) {
    const std::uint32_t near = ipv4_number(path_->near_address());
    const std::string victim = path_->near_address();
    auto last_forgery = std::make_shared<std::optional<Clock::time_point>>();
    auto held = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
    auto late =
        std::make_shared<std::vector<std::pair<Clock::time_point, std::vector<std::uint8_t>>>>();
    auto ledger = ledger_;
    path_->set_tamper([=](PathDirection direction, const std::vector<std::uint8_t>& packet) {
      TamperAction action;
      const std::optional<UdpPacketView> udp = udp_view(packet);
      if (!udp) return action;
      const Clock::time_point now = Clock::now();
      std::lock_guard lock(ledger->mutex);
      if (direction == PathDirection::kFarToNear) {
        if (udp->destination_address == near && udp->destination_port == kVictimPort) {
          ledger->to_victim.push_back({now, packet.size()});
          action.keep = false;
        } else {
          action.keep = !stream_sender;
        }
        return action;
      }
      if (udp->destination_port != kReceiverPort) return action;
      const auto forge = [&](const std::vector<std::uint8_t>& original) {
        std::vector<std::uint8_t> forged = with_udp_source(original, victim, kVictimPort);
        ledger->forged.push_back({now, forged.size()});
        action.before.push_back(std::move(forged));
      };
      // Copies due to go out late go ahead of this datagram.
      while (!late->empty() && late->front().first <= now) {
        forge(late->front().second);
        late->erase(late->begin());
      }
      const bool due = !*last_forgery || now - **last_forgery >= 1s;
      switch (forgery) {
        case Forgery::CopyFirst:
          if (due) {
            *last_forgery = now;
            forge(packet);
          }
          break;
        case Forgery::CopyLate:
          if (due) {
            *last_forgery = now;
            late->push_back({now + 700ms, packet});
          }
          break;
        case Forgery::HeldPastTheBound:
          if (!*last_forgery) *last_forgery = now;
          if (now - **last_forgery < 700ms) {
            held->push_back(packet);
            action.keep = false;
          } else if (!held->empty()) {
            forge(held->front());
            held->clear();
          }
          break;
      }
      return action;
    });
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
  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
};

// Bytes to the victim per byte the attacker sent: in total, and in each
// second from one forgery to the next (a forgery's answers all come within
// it). The key holder drives throughout: frames reach the port in every
// second of the attack but the one the attacker holds the datagrams back.
TEST_P(DatagramReflectionE2e, TheVictimGetsAtMostThreeTimesTheAttackersBytes) {
  const ReflectionCase& test = GetParam();
  start();
  if (HasFatalFailure()) return;
  if (test.stream_sender) {
    attack(test.forgery, true);
    ASSERT_TRUE(sender_->wait_for_stdout("frames on the stream: no datagram acknowledged", kWait))
        << said();
  } else {
    ASSERT_TRUE(sender_->wait_for_stdout("frames as datagrams", kWait)) << said();
    std::this_thread::sleep_for(500ms);
    attack(test.forgery, false);
  }
  const Clock::time_point from = Clock::now();
  const std::size_t frames_from = port_.size();
  std::this_thread::sleep_for(6s);
  path_->set_tamper([ledger = ledger_, near = ipv4_number(path_->near_address())](
                        PathDirection direction, const std::vector<std::uint8_t>& packet) {
    // The attacker is gone; what still goes to the victim is counted.
    TamperAction action;
    const std::optional<UdpPacketView> udp = udp_view(packet);
    if (direction == PathDirection::kFarToNear && udp && udp->destination_address == near &&
        udp->destination_port == kVictimPort) {
      std::lock_guard lock(ledger->mutex);
      ledger->to_victim.push_back({Clock::now(), packet.size()});
      action.keep = false;
    }
    return action;
  });
  const Clock::time_point until = Clock::now();
  std::this_thread::sleep_for(1500ms);

  std::lock_guard lock(ledger_->mutex);
  const std::size_t forged = ledger_->total(ledger_->forged);
  const std::size_t reflected = ledger_->total(ledger_->to_victim);
  ASSERT_GT(ledger_->forged.size(), 0U) << said();
  // Per second: from each forgery to the next (the last one's lasts to the
  // end of the count).
  double worst_second = 0;
  for (std::size_t i = 0; i < ledger_->forged.size(); ++i) {
    const Clock::time_point begin = ledger_->forged[i].at;
    const Clock::time_point end =
        i + 1 < ledger_->forged.size() ? ledger_->forged[i + 1].at : Clock::time_point::max();
    std::size_t in = 0;
    for (std::size_t j = i; j < ledger_->forged.size() && ledger_->forged[j].at < end; ++j) {
      in += ledger_->forged[j].bytes;
    }
    std::size_t out = 0;
    for (const Ledger::Entry& entry : ledger_->to_victim) {
      if (entry.at >= begin && entry.at < end) out += entry.bytes;
    }
    worst_second = std::max(worst_second, static_cast<double>(out) / static_cast<double>(in));
  }
  std::size_t before_first = 0;
  for (const Ledger::Entry& entry : ledger_->to_victim) {
    if (entry.at < ledger_->forged.front().at) before_first += entry.bytes;
  }
  const double ratio = static_cast<double>(reflected) / static_cast<double>(forged);
  std::printf(
      "[figures] reflection, %s: attacker sent %zu datagrams (%zu bytes), the victim got %zu "
      "datagrams (%zu bytes): %.2fx in total, %.2fx at most in one second\n",
      test.name, ledger_->forged.size(), forged, ledger_->to_victim.size(), reflected, ratio,
      worst_second);
  EXPECT_EQ(before_first, 0U);
  EXPECT_LE(ratio, 3.0) << said();
  EXPECT_LE(worst_second, 3.0) << said();
  if (test.forgery != Forgery::CopyFirst) {
    EXPECT_EQ(reflected, 0U) << "a datagram that is late or past the bound is not answered";
  }

  // The key holder drove throughout.
  const std::vector<TimedFrame> frames = port_.frames();
  ASSERT_GT(frames.size(), frames_from) << said();
  for (Clock::time_point second = from; second + 1s <= until; second += 1s) {
    const auto in_second = std::count_if(frames.begin(), frames.end(), [&](const TimedFrame& f) {
      return f.at >= second && f.at < second + 1s;
    });
    if (test.forgery == Forgery::HeldPastTheBound && second < from + 2s) continue;
    EXPECT_GT(in_second, 5)
        << "frames stopped in second "
        << std::chrono::duration_cast<std::chrono::seconds>(second - from).count() << "\n"
        << said();
  }
  const std::string out = receiver_->stdout_text();
  const std::string victim = path_->near_address() + ":" + std::to_string(kVictimPort);
  EXPECT_EQ(out.find("datagram answers go to " + victim), std::string::npos) << out;
  if (test.forgery == Forgery::CopyFirst) {
    EXPECT_NE(out.find("datagrams from " + victim), std::string::npos)
        << "the log names the forged source\n"
        << out;
  }
  EXPECT_EQ(out.find("ending session"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    , DatagramReflectionE2e,
    testing::Values(ReflectionCase{"ForgedCopyFirstEverySecond", Forgery::CopyFirst, false},
                    ReflectionCase{"StreamSendersProbeForged", Forgery::CopyFirst, true},
                    ReflectionCase{"LateCopyEverySecond", Forgery::CopyLate, false},
                    ReflectionCase{"HeldPastTheBound", Forgery::HeldPastTheBound, false}),
    [](const testing::TestParamInfo<ReflectionCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace vqtest
