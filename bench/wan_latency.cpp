// Report-to-serial latency through the WebSocket link, by hand, not in CI:
// virtual controller -> sender -> loopback WebSocket -> receiver -> pseudo-
// terminal. Each changed report is timed from the moment it is handed to the
// controller to the moment its frame's 16 bytes are read from the pty.
//   wan_latency [changed_reports=1000]
// Target: p99 under 2 ms on loopback.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/virtual_controller.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vqtest::VirtualController;

// The frame number sits in bytes 4 and 5, low byte first, so 0x34 0x12 reads as 0x1234. The casts
// to unsigned char keep a byte of 0x80 or more from being sign-extended into the high half. The
// frame must hold at least six bytes; the caller checks for 16 first.
std::uint16_t seq_of(const std::string& frame) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(frame[4]) |
                                    (static_cast<unsigned char>(frame[5]) << 8));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  vqtest::TempDir dir;
  VirtualController controller;
  vqtest::PtyPort pty;
  const std::string port = std::to_string(vqtest::free_tcp_port());

  vqtest::ProcessOptions receiver_options;
  receiver_options.argv = {vqtest::probe_binary(), "--wan-recv", "127.0.0.1:" + port,
                           "--serial-port", pty.slave_path()};
  receiver_options.cwd = dir.path();
  auto receiver = vqtest::Process::start(receiver_options);
  // The sender starts only once the receiver listens, so its first connection attempt finds the
  // port open.
  if (!receiver->wait_for_stdout("Listener bound", 10s)) {
    std::fprintf(stderr, "the receiver did not start:\n%s\n", receiver->stderr_text().c_str());
    return 1;
  }
  vqtest::ProcessOptions sender_options;
  sender_options.argv = {vqtest::probe_binary(), "--wan-send", "ws://127.0.0.1:" + port + "/",
                         "--max-reports", "0"};
  sender_options.env_extra = controller.env();
  sender_options.cwd = dir.path();
  auto sender = vqtest::Process::start(sender_options);
  if (!controller.wait_opened(10s) ||
      !receiver->wait_for_stdout("WebSocket session established", 10s)) {
    std::fprintf(stderr, "the link did not come up:\n%s\n", sender->stdout_text().c_str());
    return 1;
  }

  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    // Even rounds step through 0x40 to 0x7F and odd rounds send 0xC0 (0x40, 0xC0, 0x41, 0xC0 and
    // so on), so neighbouring reports always differ and each one asks for a new frame.
    const auto aileron = static_cast<std::uint8_t>(i % 2 == 0 ? 0x40 + (i / 2) % 64 : 0xc0);
    const auto sent = Clock::now();
    controller.send_report(VirtualController::report(aileron));
    while (true) {
      const std::string frame = pty.read_bytes(16, 2s);
      if (frame.size() != 16) {
        std::fprintf(stderr, "frame %d did not arrive\n", i);
        return 1;
      }
      // Frames with another number, such as a repeat of the previous one, are read and dropped.
      // The match relies on the first report's frame being number 0, and the cast lets i wrap at
      // 65536 as the 16-bit field does.
      if (seq_of(frame) == static_cast<std::uint16_t>(i)) {
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        break;
      }
    }
  }
  std::sort(latencies.begin(), latencies.end());
  // Picks the nearest rank from the sorted samples: with 1000 of them, p99 is index 0.99 * 999 +
  // 0.5 = 989.51, cut to 989.
  auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1) + 0.5)];
  };
  std::printf(
      "report-to-serial latency through sender and receiver over %d changed reports: p50 %.3f "
      "ms, p99 %.3f ms, max %.3f ms\n",
      count, at(0.5), at(0.99), latencies.back());
  return 0;
}
