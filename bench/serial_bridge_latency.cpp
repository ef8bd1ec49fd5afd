// Serial bridge timing, measured on the real binary: the virtual controller
// feeds reports, a pseudo-terminal stands in for the ESP32's port.
//
// Prints the report-to-serial latency of changed reports and the gaps between
// keepalives for three input patterns (no reports after the first; the same
// report every 8 ms; the same report every 49 ms). Run by hand, not in CI:
//   serial_bridge_latency [changed_reports=1000] [seconds_per_pattern=10]
// Targets: latency p99 < 1 ms; keepalive gap p99 < 55 ms, never >= 100 ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/virtual_controller.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vqtest::PtyPort;
using vqtest::VirtualController;

constexpr std::size_t kFrameSize = 16;

struct Summary {
  double p50_ms;
  double p99_ms;
  double max_ms;
};

Summary summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[index];
  };
  return {at(0.50), at(0.99), samples.back()};
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::uint16_t seq_of(const std::string& frame) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(frame[4]) |
                                    (static_cast<unsigned char>(frame[5]) << 8));
}

// The program under test, bridging the controller to the pty without limit.
struct Bridge {
  vqtest::TempDir dir;
  VirtualController controller;
  PtyPort pty;
  std::unique_ptr<vqtest::Process> process;

  bool start() {
    vqtest::ProcessOptions options;
    options.argv = {vqtest::probe_binary(), "--bridge", "--serial-port", pty.slave_path(),
                    "--max-reports",        "0",        "--timeout-ms",  "1000"};
    options.env_extra = controller.env();
    options.cwd = dir.path();
    process = vqtest::Process::start(options);
    if (!controller.wait_opened(10s) || !process->wait_for_stdout("Serial output enabled", 10s)) {
      std::fprintf(stderr, "the bridge did not start:\n%s\n%s\n", process->stdout_text().c_str(),
                   process->stderr_text().c_str());
      return false;
    }
    return true;
  }

  ~Bridge() {
    if (process) process->kill_now();
  }
};

bool measure_latency(int count) {
  Bridge bridge;
  if (!bridge.start()) return false;
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Each report differs from the one before, so each makes a new frame.
    const auto aileron = static_cast<std::uint8_t>(i % 2 == 0 ? 0x40 + (i / 2) % 64 : 0xc0);
    const auto sent = Clock::now();
    bridge.controller.send_report(VirtualController::report(aileron));
    while (true) {
      const std::string frame = bridge.pty.read_bytes(kFrameSize, 2s);
      const auto arrived = Clock::now();
      if (frame.size() != kFrameSize) {
        std::fprintf(stderr, "frame %d did not arrive\n", i);
        return false;
      }
      if (seq_of(frame) == static_cast<std::uint16_t>(i)) {
        latencies.push_back(ms_between(sent, arrived));
        break;
      }
      // A keepalive of the previous frame: keep waiting for the new one.
    }
  }
  const Summary s = summarise(latencies);
  std::printf(
      "report-to-serial latency over %d changed reports: p50 %.3f ms, p99 %.3f ms, "
      "max %.3f ms\n",
      count, s.p50_ms, s.p99_ms, s.max_ms);
  return true;
}

// period 0: one report, then nothing.
bool measure_keepalives(const char* name, std::chrono::milliseconds period,
                        std::chrono::seconds duration) {
  Bridge bridge;
  if (!bridge.start()) return false;
  const std::vector<std::uint8_t> still = VirtualController::report(0x60);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    auto next = Clock::now();
    bridge.controller.send_report(still);
    if (period.count() == 0) return;
    while (!done.load()) {
      next += period;
      std::this_thread::sleep_until(next);
      bridge.controller.send_report(still);
    }
  });

  std::vector<Clock::time_point> arrivals;
  const auto end = Clock::now() + duration;
  std::string first;
  bool ok = true;
  while (Clock::now() < end) {
    const std::string frame = bridge.pty.read_bytes(kFrameSize, 1s);
    const auto arrived = Clock::now();
    if (frame.size() != kFrameSize) {
      std::fprintf(stderr, "%s: no frame for 1 s\n", name);
      ok = false;
      break;
    }
    if (first.empty()) first = frame;
    if (frame != first) {
      std::fprintf(stderr, "%s: a keepalive differs from the frame\n", name);
      ok = false;
      break;
    }
    arrivals.push_back(arrived);
  }
  done = true;
  feeder.join();
  if (!ok || arrivals.size() < 3) return false;

  std::vector<double> gaps;
  for (std::size_t i = 2; i < arrivals.size(); ++i) {  // from the first keepalive on
    gaps.push_back(ms_between(arrivals[i - 1], arrivals[i]));
  }
  const Summary s = summarise(gaps);
  const auto over_100 = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g >= 100; });
  std::printf(
      "keepalive gap, %-22s over %3zu gaps: p50 %.3f ms, p99 %.3f ms, max %.3f ms, "
      ">= 100 ms: %td\n",
      name, gaps.size(), s.p50_ms, s.p99_ms, s.max_ms, over_100);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int changed = argc > 1 ? std::atoi(argv[1]) : 1000;
  const auto seconds = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 10);
  if (changed < 500) std::fprintf(stderr, "note: fewer than 500 changed reports\n");
  bool ok = measure_latency(changed);
  ok = measure_keepalives("no reports after first", 0ms, seconds) && ok;
  ok = measure_keepalives("same report every 8 ms", 8ms, seconds) && ok;
  ok = measure_keepalives("same report every 49 ms", 49ms, seconds) && ok;
  return ok ? 0 : 1;
}
