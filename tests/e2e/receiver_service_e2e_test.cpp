// The receiver as an unattended service, end to end with the real binary:
// a busy receiver answers a second sender at once and a quiet session gives
// up its slot; a serial port that stalls or re-enumerates under the same name
// is reopened within the session; the sender shows why the receiver ended a
// session; --quiet and --version.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "support/process.h"
#include "support/receiver_process.h"
#include "support/serial_capture.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;

long ms_since(Clock::time_point from) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
}

std::string hex(const std::string& bytes) {
  std::string text;
  for (unsigned char byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

std::string as_text(const vq::EncodedFrame& frame) {
  return std::string(reinterpret_cast<const char*>(frame.data()), frame.size());
}

vq::EncodedFrame frame_for(std::uint16_t seq) {
  return vq::encode_frame(vq::make_command_frame(seq, true, false, seq % 2 == 0, seq, -seq));
}

ReceiverProcess start_receiver(const std::string& serial_port, int port,
                               std::vector<std::string> extra = {}) {
  ReceiverProcess receiver(
      ReceiverLaunch{.serial_port = serial_port, .extra = std::move(extra), .port = port});
  EXPECT_TRUE(receiver.ready(kWait)) << receiver->stdout_text() << receiver->stderr_text();
  return receiver;
}

std::unique_ptr<Process> start_sender(const VirtualController& controller, int port,
                                      const std::string& max_reports = "0") {
  ProcessOptions options;
  options.argv = {probe_binary(), "--wan-send", fmt::format("ws://127.0.0.1:{}/", port),
                  "--max-reports", max_reports};
  options.env_extra = controller.env();
  return Process::start(options);
}

// tests/peers/ws_client.py: one command per line, one numbered reply each.
class PyClient {
 public:
  explicit PyClient(int port) {
    ProcessOptions options;
    options.argv = {system_python(), source_dir() + "/tests/peers/ws_client.py",
                    fmt::format("ws://127.0.0.1:{}/", port)};
    options.pipe_stdin = true;
    options.merge_stderr = true;
    process_ = Process::start(options);
  }
  bool wait(std::string_view needle, std::chrono::milliseconds timeout = kWait) {
    return process_->wait_for_stdout(needle, timeout);
  }
  std::string run(const std::string& command) {
    ++commands_;
    process_->write_stdin(command + "\n");
    const std::string tag = fmt::format("#{} ", commands_);
    std::string reply = "<none>";
    eventually(
        [&] {
          const std::string out = process_->stdout_text();
          const std::size_t at = out.find(tag);
          const std::size_t end = at == std::string::npos ? at : out.find('\n', at);
          if (end == std::string::npos) return false;
          reply = out.substr(at + tag.size(), end - at - tag.size());
          return true;
        },
        20s);
    return reply;
  }
  std::string send(const vq::EncodedFrame& frame) { return run("binary " + hex(as_text(frame))); }
  std::string out() const { return process_->stdout_text(); }

 private:
  std::unique_ptr<Process> process_;
  int commands_ = 0;
};

// A second sender is answered 503 at once while the first one sends; once
// the first has been quiet for 2 s, the next sender that asks takes the slot
// and the quiet one is closed (1013). The real sender shows "receiver busy"
// on its retry line.
TEST(ReceiverServiceE2e, BusyReceiverAnswers503AndAQuietSessionYieldsItsSlot) {
  SerialCapture serial;
  const int port = free_tcp_port();
  auto receiver = start_receiver(serial.port(), port);
  PyClient first(port);
  ASSERT_TRUE(first.wait("open")) << first.out();
  ASSERT_EQ(first.send(frame_for(1)), "sent");
  ASSERT_TRUE(receiver->wait_for_stdout("forwarded frame seq=1 ", kWait));

  // Answered at once, while the first session goes on.
  const auto asked = Clock::now();
  PyClient second(port);
  ASSERT_TRUE(second.wait("rejected 503")) << second.out() << receiver->stdout_text();
  const long answered_ms = ms_since(asked);
  EXPECT_TRUE(receiver->wait_for_stdout(
      "refused: busy: another sender is connected (503 Service Unavailable)\n", kWait));

  // The real sender, while the first keeps sending (every 300 ms): busy, and
  // it says so on its retry line.
  VirtualController controller;
  controller.send_report(VirtualController::report(0x20));
  auto sender = start_sender(controller, port);
  std::uint16_t seq = 2;
  const bool told_busy = eventually(
      [&] {
        EXPECT_EQ(first.send(frame_for(seq++)), "sent");
        return sender->stdout_text().find(
                   "WAN connect failed: receiver busy: another sender is "
                   "connected; retrying in 1000 ms (attempt #1)\n") != std::string::npos;
      },
      15s, 300ms);
  ASSERT_TRUE(told_busy) << sender->stdout_text() << receiver->stdout_text();
  ASSERT_TRUE(receiver->wait_for_stdout(fmt::format("forwarded frame seq={} ", seq - 1), kWait));
  EXPECT_EQ(receiver->stdout_text().find("no message for 2 s"), std::string::npos);

  // The first goes quiet: the sender's next attempt after 2 s takes over.
  const auto quiet = Clock::now();
  ASSERT_TRUE(receiver->wait_for_stdout(
      "no message for 2 s; the slot goes to a new sender\nWebSocket server handshake completed.\n"
      "WebSocket session established from 127.0.0.1:",
      kWait))
      << receiver->stdout_text();
  const long yielded_ms = ms_since(quiet);
  EXPECT_EQ(first.run("wait_closed"), "closed 1013");
  ASSERT_TRUE(receiver->wait_for_stdout("forwarded frame seq=0 ", kWait)) << sender->stdout_text();
  EXPECT_TRUE(sender->running());

  const std::string sender_out = sender->stdout_text();
  std::printf(
      "[figures] busy: 503_answered_after_ms=%ld sender_busy_retries=%zu "
      "quiet_to_new_session_ms=%ld (idle bound 2000, retry delay 1000)\n",
      answered_ms, count_of(sender_out, "WAN connect failed: receiver busy"), yielded_ms);
  EXPECT_GE(yielded_ms, 1500) << "the slot went before the session had been quiet for 2 s";
}

// A sender whose receiver loses the ESP32's port hears why: the receiver
// closes with 1011 and "serial port lost: ...", and the sender's retry line
// shows that reason instead of a bare broken pipe.
TEST(ReceiverServiceE2e, SenderShowsTheReceiversReasonWhenTheSerialPortIsLost) {
  TempDir dir;
  const std::string link = dir.file("esp32");
  auto serial = std::make_unique<SerialCapture>();
  std::filesystem::create_symlink(serial->port(), link);
  const int port = free_tcp_port();
  auto receiver = start_receiver(link, port);

  VirtualController controller;
  controller.send_report(VirtualController::report(0x20));
  auto sender = start_sender(controller, port);
  ASSERT_TRUE(receiver->wait_for_stdout_count("forwarded frame seq=0 ", 3, 15s))
      << receiver->stdout_text() << sender->stdout_text();

  // The name goes first: a receiver reopening it must never reach the number
  // of the closed pseudo-terminal, which another test may get next.
  std::filesystem::remove(link);
  serial.reset();
  const auto lost = Clock::now();
  const std::string expected =
      "WAN session dropped: connection closed by the receiver: serial port lost: " + link +
      ": No such file or directory (close code 1011); reconnecting in 1000 ms (attempt #1)\n";
  ASSERT_TRUE(sender->wait_for_stdout(expected, 15s))
      << sender->stdout_text() << receiver->stdout_text();
  const long told_ms = ms_since(lost);
  EXPECT_NE(
      receiver->stdout_text().find("; ending session: " + link + ": No such file or directory\n"),
      std::string::npos);
  EXPECT_EQ(sender->stdout_text().find("Broken pipe"), std::string::npos);
  std::printf("[figures] close-reason: port_gone_to_sender_line_ms=%ld (reopen window 1000)\n",
              told_ms);
}

// The ESP32's side stops reading until a write times out, then reads again:
// the receiver lets go of the port, opens the same name again and the frame
// that failed goes through, in the same session. Then the port vanishes and
// comes back under its name 300 ms later, within the reopen window.
TEST(ReceiverServiceE2e, StalledOrReenumeratedPortIsReopenedUnderTheSameNameInTheSession) {
  TempDir dir;
  const std::string link = dir.file("esp32");
  auto pty = std::make_unique<PtyPort>();
  std::filesystem::create_symlink(pty->slave_path(), link);

  // The ESP32's reader, which can be paused.
  std::atomic<bool> reading{true};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::string got;
  PtyPort* reader_pty = pty.get();
  std::thread reader([&] {
    while (!stop) {
      if (!reading) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      std::string chunk = reader_pty->read_available(20ms);
      std::lock_guard lock(mutex);
      got += chunk;
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      thread.join();
    }
  } joiner{stop, reader};
  auto received = [&] {
    std::lock_guard lock(mutex);
    return got;
  };

  const int port = free_tcp_port();
  auto receiver = start_receiver(link, port, {"--timeout-ms", "300"});
  PyClient client(port);
  ASSERT_TRUE(client.wait("open"));
  std::uint16_t seq = 0;
  for (; seq < 5; ++seq) ASSERT_EQ(client.send(frame_for(seq)), "sent");
  ASSERT_TRUE(receiver->wait_for_stdout("forwarded frame seq=4 ", kWait));

  // Stalled: frames pile up in the port until a write times out.
  reading = false;
  const auto paused = Clock::now();
  bool lost = false;
  while (!lost && ms_since(paused) < 60000) {
    for (int i = 0; i < 50; ++i) ASSERT_EQ(client.send(frame_for(seq++)), "sent");
    lost = receiver->wait_for_stdout("serial link lost; reopening serial port...", 10ms);
  }
  ASSERT_TRUE(lost) << "the port never filled up";
  const long stall_ms = ms_since(paused);
  reading = true;
  const std::uint16_t last_queued = static_cast<std::uint16_t>(seq - 1);
  ASSERT_TRUE(receiver->wait_for_stdout(fmt::format("forwarded frame seq={} ", last_queued), 20s))
      << receiver->stdout_text().substr(receiver->stdout_text().size() - 2000);
  std::string out = receiver->stdout_text();
  const std::size_t lost_at = out.find("serial link lost; reopening serial port...\n");
  const std::string after_lost = out.substr(lost_at);
  EXPECT_EQ(
      after_lost.find("serial link lost; reopening serial port...\nSerial output enabled on " +
                      link + " @ 115200\nforwarded frame seq="),
      0u)
      << after_lost.substr(0, 500);
  // The frame that failed was written again, and each later one after it.
  const std::size_t failed_seq =
      std::stoul(after_lost.substr(after_lost.find("forwarded frame seq=") + 20));
  std::string expected_tail;
  for (std::size_t s = failed_seq; s <= last_queued; ++s) {
    expected_tail += as_text(frame_for(static_cast<std::uint16_t>(s)));
  }
  EXPECT_TRUE(eventually([&] { return received().size() >= expected_tail.size(); }, 5s));
  std::this_thread::sleep_for(100ms);
  std::string bytes = received();
  ASSERT_GE(bytes.size(), expected_tail.size());
  EXPECT_EQ(hex(bytes.substr(bytes.size() - expected_tail.size())), hex(expected_tail));
  EXPECT_EQ(out.find("; ending session: "), std::string::npos);

  // Re-enumerated: the node goes, and comes back under the same name 300 ms
  // later; the frame sent meanwhile reaches the new port.
  reading = false;
  std::this_thread::sleep_for(50ms);
  auto replacement = std::make_unique<PtyPort>();
  {
    std::lock_guard lock(mutex);
    got.clear();
  }
  std::filesystem::remove(link);
  pty->close_master();
  std::thread replug([&] {
    std::this_thread::sleep_for(300ms);
    std::filesystem::create_symlink(replacement->slave_path(), link);
  });
  const std::uint16_t replug_seq = ++seq;
  const auto sent_at = Clock::now();
  EXPECT_EQ(client.send(frame_for(replug_seq)), "sent");
  const bool forwarded =
      receiver->wait_for_stdout(fmt::format("forwarded frame seq={} ", replug_seq), kWait);
  const long replug_ms = ms_since(sent_at);
  replug.join();
  EXPECT_TRUE(forwarded) << receiver->stdout_text().substr(lost_at);
  EXPECT_EQ(hex(replacement->read_bytes(16, 2s)), hex(as_text(frame_for(replug_seq))));
  EXPECT_EQ(client.send(frame_for(++seq)), "sent");
  EXPECT_TRUE(receiver->wait_for_stdout(fmt::format("forwarded frame seq={} ", seq), kWait));
  EXPECT_EQ(hex(replacement->read_bytes(16, 2s)), hex(as_text(frame_for(seq))));
  out = receiver->stdout_text();
  EXPECT_EQ(out.find("; ending session: "), std::string::npos) << out.substr(lost_at);
  EXPECT_EQ(count_of(out, "WebSocket session established from"), 1u);
  std::printf(
      "[figures] serial-stall: frames_queued_until_write_timeout=%u pause_to_timeout_ms=%ld "
      "reopen_same_name=yes replug_after_ms=300 replugged_frame_forwarded_after_ms=%ld "
      "(window 1000)\n",
      static_cast<unsigned>(last_queued - 4), stall_ms, replug_ms);
}

// The sender pings the receiver about once a second while it sends (to
// measure the link's round trip), each ping carrying its own number, and the
// console shows nothing per ping.
TEST(ReceiverServiceE2e, SenderPingsAboutOnceASecondWithoutAConsoleLinePerPing) {
  const int port = free_tcp_port();
  ProcessOptions server_options;
  server_options.argv = {system_python(), source_dir() + "/tests/peers/ws_server.py", "--port",
                         std::to_string(port), "--show-pings"};
  auto server = Process::start(server_options);
  ASSERT_TRUE(server->wait_for_stdout("listening", kWait)) << server->stderr_text();

  VirtualController controller;
  controller.send_report(VirtualController::report(0x20));
  auto sender = start_sender(controller, port);
  ASSERT_TRUE(server->wait_for_stdout("binary 16 ", 15s)) << sender->stdout_text();
  const auto first_frame = Clock::now();
  std::this_thread::sleep_for(3500ms);
  const std::string seen = server->stdout_text();
  const long watched_ms = ms_since(first_frame);
  sender->kill_now();

  std::vector<std::uint64_t> numbers;
  for (const auto& line : lines_of(seen)) {
    if (line.rfind("ping 8 ", 0) != 0) continue;
    const std::string payload = line.substr(7);
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      number |= std::stoull(payload.substr(2 * i, 2), nullptr, 16) << (8 * i);
    }
    numbers.push_back(number);
  }
  std::printf("[figures] pings: pings=%zu in_ms=%ld (one per 1000 ms) frames=%zu\n", numbers.size(),
              watched_ms, count_of(seen, "binary 16 "));
  EXPECT_GE(numbers.size(), 3u) << seen;
  EXPECT_LE(numbers.size(), 5u) << seen;
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i + 1);
  EXPECT_EQ(count_of(seen, "ping "), numbers.size()) << "every ping carries 8 bytes";
  const std::string console = sender->stdout_text();
  EXPECT_EQ(console.find("ping"), std::string::npos);
  EXPECT_EQ(console.find("pong"), std::string::npos);
  EXPECT_EQ(console.find("rtt"), std::string::npos);
}

TEST(ReceiverServiceE2e, QuietReceiverPrintsASummaryEveryTenSecondsAndTheSessionLines) {
  SerialCapture serial;
  const int port = free_tcp_port();
  auto receiver = start_receiver(serial.port(), port, {"--quiet"});
  PyClient client(port);
  ASSERT_TRUE(client.wait("open"));
  for (std::uint16_t seq = 0; seq < 5; ++seq) ASSERT_EQ(client.send(frame_for(seq)), "sent");
  EXPECT_EQ(client.run("text hello"), "sent");
  EXPECT_EQ(client.run("binary 0102"), "sent");
  vq::EncodedFrame bad = frame_for(9);
  bad[14] ^= 0xff;
  EXPECT_EQ(client.send(bad), "sent");
  ASSERT_TRUE(serial.wait_size(5 * vq::kFrameSize, kWait));
  ASSERT_TRUE(receiver->wait_for_stdout(
      "last 10 s: forwarded 5 frames, dropped 3 (text 1, size 1, InvalidMagic 0, "
      "UnsupportedVersion 0, CrcMismatch 1, OutOfRange 0), serial reopens 0\n",
      15s))
      << receiver->stdout_text();
  EXPECT_EQ(client.send(frame_for(5)), "sent");
  EXPECT_EQ(client.run("close 1000 done"), "closed 1000");
  ASSERT_TRUE(
      receiver->wait_for_stdout("WebSocket session closed: code=1000 reason=\"done\"\n", kWait));
  const std::string out = receiver->stdout_text();
  EXPECT_NE(out.find("WebSocket session established from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(out.find(": forwarded 1 frames, dropped 0 "), std::string::npos) << out;
  EXPECT_EQ(out.find("forwarded frame seq="), std::string::npos) << out;
  EXPECT_EQ(out.find("dropping "), std::string::npos) << out;
  // The last frame's write may still be on its way to the capture.
  serial.wait_size(6 * vq::kFrameSize, kWait);
  EXPECT_EQ(serial.bytes().size(), 6 * vq::kFrameSize);

  ProcessOptions version_options;
  version_options.argv = {probe_binary(), "--version"};
  RunResult version = run_to_end(version_options);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("velquarin_probe ", 0), 0u) << version.out;
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
}

}  // namespace
}  // namespace vqtest
