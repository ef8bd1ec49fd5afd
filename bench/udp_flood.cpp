// What a UDP flood costs the key holder, by hand, not in CI: a keyed receiver
// on loopback, the real sender with the virtual controller (the stick moving
// every 40 ms), and random 56-byte datagrams sent to the receiver's port as
// fast as one thread of this process can (tests/support's UdpFlood). For
// each way the frames travel (on the stream with --no-datagram, and as
// datagrams) the frames that reach the port during the flood are set against
// those of as long a time just before it without the flood: the forwarded
// share. Also the longest gap at the port, the gaps the ESP32's 250 ms
// failsafe would trip on, and the receiver's CPU during the flood.
//   udp_flood [seconds_per_phase=10]
#include "support/udp_flood.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/moving_stick.h"
#include "support/process.h"
#include "support/receiver_process.h"
#include "support/serial_capture.h"
#include "support/virtual_controller.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds(pid_t pid) {
  const std::string text = vqtest::read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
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

struct Phase {
  std::size_t frames = 0;
  double longest_gap_ms = 0;
  std::size_t trips = 0;
};

Phase phase(const vqtest::FrameTimeline& port, Clock::time_point from, Clock::time_point until) {
  Phase result;
  std::optional<Clock::time_point> previous;
  for (const vqtest::TimedFrame& frame : port.frames()) {
    if (frame.at >= until) break;
    if (frame.at >= from) {
      ++result.frames;
      if (previous) {
        const double gap =
            std::chrono::duration<double, std::milli>(frame.at - std::max(*previous, from)).count();
        result.longest_gap_ms = std::max(result.longest_gap_ms, gap);
        if (gap > 250) ++result.trips;
      }
    }
    previous = frame.at;
  }
  return result;
}

bool measure(bool datagrams, std::chrono::seconds length) {
  const char* path = datagrams ? "frames as datagrams" : "frames on the stream";
  vqtest::TempDir dir;
  vqtest::ProcessOptions gen;
  gen.argv = {vqtest::probe_binary(), "--gen-link-key", dir.file("link.key")};
  if (vqtest::run_to_end(gen).status != 0) return false;
  vqtest::FrameTimeline port;
  port.read_in_real_time();
  vqtest::ReceiverProcess receiver(port.port(), {"--link-key", dir.file("link.key"), "--quiet"});
  if (!receiver.ready(15s)) {
    std::fprintf(stderr, "the receiver did not start:\n%s\n", receiver.out().c_str());
    return false;
  }
  vqtest::VirtualController controller;
  vqtest::Positions positions;
  controller.send_report(positions.report(0));
  vqtest::ProcessOptions options;
  options.argv = {vqtest::probe_binary(), "--wan-send",        receiver.url(), "--max-reports", "0",
                  "--link-key",           dir.file("link.key")};
  if (!datagrams) options.argv.push_back("--no-datagram");
  options.env_extra = controller.env();
  options.cwd = dir.path();
  options.merge_stderr = true;
  std::unique_ptr<vqtest::Process> sender = vqtest::Process::start(options);
  vqtest::Stick stick(positions, [&](std::size_t, const std::vector<std::uint8_t>& report) {
    controller.send_report(report);
  });
  stick.start(Clock::now(), 40ms);
  const bool started =
      datagrams ? sender->wait_for_stdout("frames as datagrams", 15s)
                : port.wait_frame([](const vqtest::TimedFrame&) { return true; }, 0, 15s);
  if (!started) {
    std::fprintf(stderr, "the sender did not start:\n%s\n", sender->stdout_text().c_str());
    return false;
  }
  std::this_thread::sleep_for(1s);
  const Clock::time_point quiet_from = Clock::now();
  std::this_thread::sleep_for(length);
  const Clock::time_point flood_from = Clock::now();
  const double cpu_before = cpu_seconds(receiver.process().pid());
  vqtest::UdpFlood flood("127.0.0.1", static_cast<std::uint16_t>(receiver.port()));
  std::this_thread::sleep_for(length);
  const double cpu = cpu_seconds(receiver.process().pid()) - cpu_before;
  flood.stop();
  const Clock::time_point flood_until = Clock::now();
  const double seconds = std::chrono::duration<double>(flood_until - flood_from).count();
  const Phase quiet = phase(port, quiet_from, flood_from);
  const Phase flooded = phase(port, flood_from, flood_until);
  const bool fell_back =
      sender->stdout_text().find("frames on the stream: no datagram") != std::string::npos;
  sender->kill_now();
  std::printf(
      "frames forwarded during a UDP flood, %s: %.1f%% (%zu of %zu in as long without it), "
      "flood %.0f datagrams/s, longest gap %.0f ms, failsafe trips %zu, receiver CPU %.0f%%%s\n",
      path,
      100.0 * static_cast<double>(flooded.frames) /
          static_cast<double>(std::max<std::size_t>(1, quiet.frames)),
      flooded.frames, quiet.frames, static_cast<double>(flood.sent()) / seconds,
      flooded.longest_gap_ms, flooded.trips, 100.0 * cpu / seconds,
      datagrams && fell_back ? " (the sender fell back to the stream)" : "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 10);
  bool ok = measure(false, length);
  ok = measure(true, length) && ok;
  return ok ? 0 : 1;
}
