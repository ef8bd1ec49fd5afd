// A UDP flood against a keyed receiver, from the attacker's side: anyone,
// without the key and off the path, sends random 56-byte datagrams to the
// receiver's port as fast as one loopback process can (tests/support's
// UdpFlood) while the key holder drives through the real sender, with its
// frames on the stream (--no-datagram) or as datagrams. The receiver reads
// in batches and turns the junk away before any MAC, so the key holder's
// frames keep reaching the port. The figures (flood rate, frames forwarded
// against the same time without the flood, gaps, receiver CPU) are printed;
// bench/udp_flood.cpp measures them at length.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/moving_stick.h"
#include "support/process.h"
#include "support/receiver_process.h"
#include "support/serial_capture.h"
#include "support/udp_flood.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 15s;
constexpr auto kPhase = 4s;

double cpu_seconds(pid_t pid) {
  const std::string text = read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct FloodCase {
  const char* name;
  bool datagrams;
};

class UdpFloodE2e : public ::testing::TestWithParam<FloodCase> {
 protected:
  void SetUp() override {
    ProcessOptions gen;
    gen.argv = {probe_binary(), "--gen-link-key", dir_.file("link.key")};
    ASSERT_EQ(run_to_end(gen).status, 0);
  }
  void TearDown() override {
    flood_.reset();
    stick_.reset();
    if (sender_) sender_->kill_now();
  }

  struct Phase {
    std::size_t frames = 0;
    Clock::duration longest_gap{};
    std::size_t trips = 0;  // gaps the ESP32's 250 ms failsafe would trip on
  };
  Phase phase(Clock::time_point from, Clock::time_point until) const {
    Phase result;
    std::optional<Clock::time_point> previous;
    for (const TimedFrame& frame : port_.frames()) {
      if (frame.at >= until) break;
      if (frame.at >= from) {
        ++result.frames;
        if (previous) {
          const Clock::duration gap = frame.at - std::max(*previous, from);
          result.longest_gap = std::max(result.longest_gap, gap);
          if (gap > 250ms) ++result.trips;
        }
      }
      previous = frame.at;
    }
    return result;
  }
  std::string said() const {
    return "receiver:\n" + (receiver_ ? receiver_->out() : "") + "\nsender:\n" +
           (sender_ ? sender_->stdout_text() : "");
  }

  TempDir dir_;
  FrameTimeline port_;
  VirtualController controller_;
  Positions positions_;
  std::unique_ptr<ReceiverProcess> receiver_;
  std::unique_ptr<Process> sender_;
  std::unique_ptr<Stick> stick_;
  std::unique_ptr<UdpFlood> flood_;
};

TEST_P(UdpFloodE2e, TheKeyHoldersFramesKeepFlowing) {
  const FloodCase& test = GetParam();
  // The flood shares this machine: the port's arrival times must not carry
  // the delays of a busy CPU in this process.
  port_.read_in_real_time();
  receiver_ = std::make_unique<ReceiverProcess>(
      port_.port(), std::vector<std::string>{"--link-key", dir_.file("link.key"), "--quiet"});
  ASSERT_TRUE(receiver_->ready(kWait)) << receiver_->out();
  controller_.send_report(positions_.report(0));
  ProcessOptions sender;
  sender.argv = {probe_binary(), "--wan-send",         receiver_->url(), "--max-reports", "0",
                 "--link-key",   dir_.file("link.key")};
  if (!test.datagrams) sender.argv.push_back("--no-datagram");
  sender.env_extra = controller_.env();
  sender.cwd = dir_.path();
  sender.merge_stderr = true;
  sender_ = Process::start(sender);
  stick_ = std::make_unique<Stick>(positions_,
                                   [this](std::size_t, const std::vector<std::uint8_t>& report) {
                                     controller_.send_report(report);
                                   });
  stick_->start(Clock::now(), 40ms);
  if (test.datagrams) {
    ASSERT_TRUE(sender_->wait_for_stdout("frames as datagrams", kWait)) << said();
  } else {
    ASSERT_TRUE(port_.wait_frame([](const TimedFrame&) { return true; }, 0, kWait)) << said();
  }
  std::this_thread::sleep_for(500ms);

  const Clock::time_point quiet_from = Clock::now();
  std::this_thread::sleep_for(kPhase);
  const Clock::time_point flood_from = Clock::now();
  const pid_t receiver_pid = receiver_->process().pid();
  const double cpu_before = cpu_seconds(receiver_pid);
  flood_ = std::make_unique<UdpFlood>("127.0.0.1", static_cast<std::uint16_t>(receiver_->port()));
  std::this_thread::sleep_for(kPhase);
  const double cpu = cpu_seconds(receiver_pid) - cpu_before;
  flood_->stop();
  const Clock::time_point flood_until = Clock::now();
  const double seconds = std::chrono::duration<double>(flood_until - flood_from).count();
  const double rate = static_cast<double>(flood_->sent()) / seconds;

  const Phase quiet = phase(quiet_from, flood_from);
  const Phase flooded = phase(flood_from, flood_until);
  const double share = static_cast<double>(flooded.frames) /
                       static_cast<double>(std::max<std::size_t>(1, quiet.frames));
  std::printf(
      "[figures] UDP flood, frames %s: %.0f datagrams/s for %.1f s; frames at the port %zu "
      "(%zu in as long without the flood: %.0f%%), longest gap %.0f ms, %zu failsafe trips; "
      "receiver CPU %.0f%% of a core\n",
      test.datagrams ? "as datagrams" : "on the stream", rate, seconds, flooded.frames,
      quiet.frames, 100.0 * share,
      std::chrono::duration<double, std::milli>(flooded.longest_gap).count(), flooded.trips,
      100.0 * cpu / seconds);

  EXPECT_GT(rate, 10000.0) << "the flood did not flood";
  EXPECT_GT(share, 0.8) << said();
  EXPECT_EQ(flooded.trips, 0U) << said();
  sender_->send_signal(SIGINT);
  if (!sender_->wait_exit(5s)) sender_->kill_now();
  ASSERT_TRUE(
      receiver_->process().wait_for_stdout_count("Waiting for TCP connections...", 2, kWait))
      << said();
  const std::string out = receiver_->out();
  EXPECT_EQ(count_of(out, "WebSocket session established"), 1U) << said();
  EXPECT_EQ(out.find("ending session"), std::string::npos) << out;
  // The junk was seen and counted, and not one line each.
  static const std::regex drops("datagram drops \\(wrong size [0-9]+, forged ([0-9]+)");
  std::uint64_t forged = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), drops), end; it != end; ++it) {
    forged += std::stoull((*it)[1]);
  }
  EXPECT_GT(forged, 1000U) << out;
  EXPECT_LT(std::count(out.begin(), out.end(), '\n'), 200) << "a flood must not flood the log";
  if (test.datagrams) {
    EXPECT_EQ(sender_->stdout_text().find("frames on the stream"), std::string::npos) << said();
  }
}

INSTANTIATE_TEST_SUITE_P(, UdpFloodE2e,
                         testing::Values(FloodCase{"Stream", false}, FloodCase{"Datagrams", true}),
                         [](const testing::TestParamInfo<FloodCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace vqtest
