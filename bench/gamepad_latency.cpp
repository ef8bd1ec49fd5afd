// Input-to-serial latency with the virtual gamepad (tests/fake_sdl_pad), on
// the real binary, beside the controller's in serial_bridge_latency: a stick
// move is set on the SDL virtual joystick inside the program, and the frame
// that carries it is read from a pseudo-terminal standing in for the ESP32's
// port. Moves are 8 ms apart, a pad's usual report period; the figure holds
// the test's socket to the preloaded library, SDL's event pump (at most 1 ms
// apart) and the bridge loop. Run by hand, not in CI:
//   gamepad_latency [moves=1000]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/virtual_pad.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameSize = 16;

std::uint16_t seq_of(const std::string& frame) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(frame[4]) |
                                    (static_cast<unsigned char>(frame[5]) << 8));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  vqtest::TempDir dir;
  vqtest::VirtualPad pad;
  pad.set_axis(vqtest::PadAxisId::LeftTrigger, -32768);
  pad.set_axis(vqtest::PadAxisId::RightTrigger, -32768);
  vqtest::PtyPort pty;
  vqtest::ProcessOptions options;
  options.argv = {vqtest::probe_binary(), "--gamepad",     "--bridge", "--serial-port",
                  pty.slave_path(),       "--max-reports", "0"};
  options.env_extra = pad.env();
  options.cwd = dir.path();
  auto process = vqtest::Process::start(options);
  if (!process->wait_for_stdout("Serial output enabled", 10s)) {
    std::fprintf(stderr, "the bridge did not start:\n%s\n%s\n", process->stdout_text().c_str(),
                 process->stderr_text().c_str());
    return 1;
  }
  // The pad's first report (its first change: SDL keeps the values it has
  // when opened to itself) is frame 0.
  pad.set_axis(vqtest::PadAxisId::LeftX, 1000);
  std::uint16_t expected = 0;
  if (pty.read_bytes(kFrameSize, 5s).size() != kFrameSize) {
    std::fprintf(stderr, "the pad's first frame did not arrive\n");
    return 1;
  }
  std::vector<double> latencies;
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    next += 8ms;
    std::this_thread::sleep_until(next);
    ++expected;
    // Each move differs from the one before, outside the deadzone.
    const int value = i % 2 == 0 ? 8000 + (i / 2) % 64 * 300 : -20000;
    const auto sent = Clock::now();
    pad.set_axis(vqtest::PadAxisId::RightX, value);
    while (true) {
      const std::string frame = pty.read_bytes(kFrameSize, 2s);
      const auto arrived = Clock::now();
      if (frame.size() != kFrameSize) {
        std::fprintf(stderr, "frame %d did not arrive\n", i);
        return 1;
      }
      if (seq_of(frame) == expected) {
        latencies.push_back(std::chrono::duration<double, std::milli>(arrived - sent).count());
        break;
      }
    }
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1) + 0.5)];
  };
  std::printf(
      "input-to-serial latency, virtual gamepad over %d stick moves: p50 %.3f ms, p99 %.3f ms, "
      "max %.3f ms\n",
      count, at(0.50), at(0.99), latencies.back());
  process->kill_now();
  return 0;
}
