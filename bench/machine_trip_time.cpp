// Failsafe trip time on the host board, measured from outside: frames go to
// velquarin_machine through a pseudo-terminal every 20 ms, then stop; the
// time from the last frame's write to the arrival of the telemetry frame that
// reports the trip (sent at once on the change of state) is one sample.
// Prints min/median/max over the runs and the machine's own figure (its "ms
// since the last valid frame" in that telemetry frame). Run by hand:
//   machine_trip_time [runs=20]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "protocol/telemetry_frame.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads telemetry from the port until one satisfies want, or the timeout.
std::optional<std::pair<Clock::time_point, vq::TelemetryFrame>> wait_telemetry(
    int fd, vq::TelemetryStreamReader& reader, bool (*want)(const vq::TelemetryFrame&),
    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 5) <= 0) continue;
    std::uint8_t bytes[256];
    const ssize_t got = ::read(fd, bytes, sizeof bytes);
    const auto at = Clock::now();
    for (ssize_t i = 0; i < got; ++i) {
      if (auto frame = reader.feed(bytes[i]); frame && want(*frame)) return std::pair{at, *frame};
    }
  }
  return std::nullopt;
}

bool write_frame(int fd, std::uint16_t seq, bool armed) {
  const vq::EncodedFrame frame =
      vq::encode_frame(vq::make_command_frame(seq, armed, false, false, 0, 0));
  return ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  vqtest::PtyPort pty;
  vqtest::ProcessOptions options;
  options.argv = {vqtest::machine_binary(), "--serial-port", pty.slave_path()};
  auto machine = vqtest::Process::start(options);
  if (!machine->wait_for_stdout("outputs safe until the first valid frame", 10s)) {
    std::fprintf(stderr, "velquarin_machine did not start:\n%s\n", machine->stderr_text().c_str());
    return 1;
  }
  const int fd = pty.master_fd();
  vq::TelemetryStreamReader reader;
  std::vector<double> host_ms;
  std::vector<int> machine_ms;
  std::uint16_t seq = 0;
  for (int run = 0; run < runs; ++run) {
    // Frames every 20 ms (disarmed first: recovery and latch) until the
    // telemetry reports the outputs live, so no earlier trip's report is
    // still on its way; then silence.
    Clock::time_point last_write;
    bool live = false;
    for (int i = 0; i < 200 && !live; ++i) {
      if (!write_frame(fd, seq++, i > 2)) return 1;
      last_write = Clock::now();
      live =
          i > 2 && wait_telemetry(
                       fd, reader,
                       [](const vq::TelemetryFrame& t) { return t.has(vq::kMachineArmed); }, 20ms)
                       .has_value();
    }
    if (!live) {
      std::fprintf(stderr, "run %d: the outputs never went live\n", run);
      return 1;
    }
    const auto trip = wait_telemetry(
        fd, reader, [](const vq::TelemetryFrame& t) { return t.has(vq::kMachineFailsafe); }, 2s);
    if (!trip) {
      std::fprintf(stderr, "run %d: no trip reported\n", run);
      return 1;
    }
    host_ms.push_back(std::chrono::duration<double, std::milli>(trip->first - last_write).count());
    machine_ms.push_back(trip->second.ms_since_frame);
  }
  std::sort(host_ms.begin(), host_ms.end());
  std::sort(machine_ms.begin(), machine_ms.end());
  std::printf(
      "failsafe trip time on the host board (%d runs): min %.1f ms, median %.1f ms, max %.1f ms "
      "(host clock, last frame written to trip reported); the machine's own figure %d..%d ms\n",
      runs, host_ms.front(), host_ms[host_ms.size() / 2], host_ms.back(), machine_ms.front(),
      machine_ms.back());
  return 0;
}
