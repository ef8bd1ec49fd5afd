// The receiver under hostile traffic, under a connection flood that exhausts
// its file descriptors, and against a peer that vanishes without closing: the real binary, a
// pseudo-terminal standing in for the ESP32, and peers written with python3-websockets and raw
// sockets. Each test prints its figures ("[figures] ..."); the facts asserted are that nothing but
// the valid frames reaches the serial port, byte for byte and in order, and that the receiver keeps
// serving senders afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/serial_capture.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcessOptions in_dir(std::vector<std::string> argv, const TempDir& dir,
                      std::vector<std::string> env = {}) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.env_extra = std::move(env);
  options.cwd = dir.path();
  options.merge_stderr = true;
  return options;
}

// The real sender with the virtual controller after the attack: five
// distinct reports a controller's period apart once its link is up, so each
// becomes a frame (queued all at once, newest-wins may rightly pass over one
// that a newer one replaced before the socket took it).
RunResult send_five_reports(int port, const TempDir& dir, std::chrono::milliseconds timeout) {
  VirtualController controller;
  auto sender =
      Process::start(in_dir({probe_binary(), "--wan-send",
                             "ws://127.0.0.1:" + std::to_string(port) + "/", "--max-reports", "5"},
                            dir, controller.env()));
  RunResult result;
  if (controller.wait_opened(timeout) &&
      sender->wait_for_stdout("WebSocket client handshake completed.", timeout)) {
    controller.send_reports_paced({VirtualController::report(0x10), VirtualController::report(0x30),
                                   VirtualController::report(0x50), VirtualController::report(0x70),
                                   VirtualController::report(0x90)});
    result.status = sender->wait_exit(timeout).value_or(-1);
  }
  result.out = sender->stdout_text();
  result.err = sender->stderr_text();
  return result;
}

// "key=value" pairs of the first line that starts with tag.
std::map<std::string, std::string> tagged_values(const std::string& text, std::string_view tag) {
  std::map<std::string, std::string> values;
  for (const auto& line : lines_of(text)) {
    if (line.rfind(tag, 0) != 0) continue;
    std::istringstream words(line.substr(tag.size()));
    for (std::string word; words >> word;) {
      auto eq = word.find('=');
      if (eq != std::string::npos) values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    break;
  }
  return values;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Peak resident memory of a running process in KiB, 0 when unknown.
long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::unique_ptr<Process> start_receiver(const TempDir& dir, const std::string& bind,
                                        const std::string& serial_port) {
  ProcessOptions options;
  options.argv = {probe_binary(), "--wan-recv", bind, "--serial-port", serial_port};
  options.cwd = dir.path();
  auto receiver = Process::start(options);
  EXPECT_TRUE(receiver->wait_for_stdout("Listener bound on", 10s))
      << receiver->stdout_text() << receiver->stderr_text();
  return receiver;
}

std::string peer_script(std::string_view name) {
  return source_dir() + "/tests/peers/" + std::string(name);
}

// Splits serial bytes into 16-byte records.
std::vector<std::string> records_of(const std::string& bytes) {
  std::vector<std::string> records;
  for (std::size_t at = 0; at + vq::kFrameSize <= bytes.size(); at += vq::kFrameSize) {
    records.push_back(bytes.substr(at, vq::kFrameSize));
  }
  return records;
}

std::optional<vq::CommandFrame> decode(const std::string& record) {
  auto decoded =
      vq::decode_frame(reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
  if (const auto* frame = std::get_if<vq::CommandFrame>(&decoded)) return *frame;
  return std::nullopt;
}

TEST(RobustnessReceiverE2eTest, HostileTrafficReachesTheSerialPortOnlyAsValidFramesByteExact) {
  TempDir dir;
  SerialCapture serial;
  const int port = free_tcp_port();
  auto receiver = start_receiver(dir, "127.0.0.1:" + std::to_string(port), serial.port());
  ASSERT_TRUE(receiver->running());

  const auto started = Clock::now();
  const std::string expect_path = dir.file("expected-serial.bin");
  const unsigned seed = static_cast<unsigned>(getpid());
  RunResult hostile = run_to_end(
      in_dir({system_python(), peer_script("hostile_client.py"), "127.0.0.1", std::to_string(port),
              "--seed", std::to_string(seed), "--expect", expect_path},
             dir),
      50s);
  const double hostile_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_EQ(hostile.status, 0) << hostile.out << hostile.err;
  std::printf("%s", hostile.out.c_str());

  auto expect = tagged_values(hostile.out, "[hostile-expect]");
  ASSERT_TRUE(expect.count("valid")) << hostile.out;
  const std::size_t valid = std::stoul(expect["valid"]);
  const std::string expected_bytes = read_file(expect_path);
  ASSERT_EQ(expected_bytes.size(), valid * vq::kFrameSize);
  ASSERT_GT(valid, 0U);

  // Every valid frame has been forwarded before the next sender gets a turn.
  EXPECT_TRUE(receiver->wait_for_stdout_count("forwarded frame seq=", valid, 10s));
  const long peak_kib = peak_rss_kib(receiver->pid());

  // A legitimate sender afterwards: five distinct reports, five frames.
  RunResult sender = send_five_reports(port, dir, 20s);
  EXPECT_EQ(sender.status, 0) << sender.out << sender.err;
  EXPECT_TRUE(receiver->wait_for_stdout_count("forwarded frame seq=", valid + 5, 10s))
      << receiver->stdout_text();
  EXPECT_TRUE(serial.wait_size(expected_bytes.size() + 5 * vq::kFrameSize, 5s));
  std::this_thread::sleep_for(200ms);  // anything late or extra shows up now

  const std::string out = receiver->stdout_text();
  const std::string got = serial.bytes();
  const auto got_records = records_of(got);
  const auto expected_records = records_of(expected_bytes);

  // Walk the port's records against the hostile client's valid frames in
  // order; after them come the legitimate sender's. Anything else is a frame
  // that should never have reached the port.
  std::size_t invalid_forwarded = 0;
  std::size_t valid_in_order = 0;
  std::vector<vq::CommandFrame> legit;
  for (const auto& record : got_records) {
    if (valid_in_order < expected_records.size() && record == expected_records[valid_in_order]) {
      ++valid_in_order;
      continue;
    }
    auto frame = decode(record);
    if (frame && valid_in_order == expected_records.size()) {
      legit.push_back(*frame);
    } else {
      ++invalid_forwarded;
    }
  }
  invalid_forwarded += got.size() % vq::kFrameSize != 0 ? 1 : 0;
  std::size_t legit_new = 0;
  for (std::size_t i = 0; i < legit.size(); ++i) {
    if (i == 0 || legit[i].seq != legit[i - 1].seq) ++legit_new;
  }

  std::printf(
      "[figures] hostile: seed=%u messages=%s connections_seen=%zu setup_failed=%zu "
      "sessions=%zu session_errors=%zu invalid_forwarded=%zu valid_forwarded=%zu/%zu "
      "byte_exact=%s drops(magic=%zu version=%zu crc=%zu size=%zu text=%zu) "
      "receiver_peak_rss_kib=%ld hostile_seconds=%.2f legit_sender_frames=%zu/5\n",
      seed, tagged_values(hostile.out, "[hostile-client]")["messages"].c_str(),
      count_of(out, "Incoming TCP connection from"),
      count_of(out, "WebSocket session setup failed"),
      count_of(out, "WebSocket session established from"),
      count_of(out, "WebSocket session error from"), invalid_forwarded, valid_in_order, valid,
      got.substr(0, expected_bytes.size()) == expected_bytes ? "yes" : "no",
      count_of(out, "dropping invalid frame: InvalidMagic"),
      count_of(out, "dropping invalid frame: UnsupportedVersion"),
      count_of(out, "dropping invalid frame: CrcMismatch"),
      count_of(out, "dropping payload with unexpected size:"),
      count_of(out, "dropping unexpected text message"), peak_kib, hostile_seconds, legit_new);

  EXPECT_EQ(invalid_forwarded, 0U);
  EXPECT_EQ(valid_in_order, valid);
  EXPECT_EQ(got.substr(0, expected_bytes.size()), expected_bytes);
  // The legitimate sender: seq 0..4 in order (a keepalive may repeat one).
  ASSERT_FALSE(legit.empty());
  EXPECT_EQ(legit.front().seq, 0);
  EXPECT_EQ(legit.back().seq, 4);
  for (std::size_t i = 1; i < legit.size(); ++i) {
    EXPECT_TRUE(legit[i].seq == legit[i - 1].seq || legit[i].seq == legit[i - 1].seq + 1)
        << "frame " << i << " seq " << legit[i].seq << " after " << legit[i - 1].seq;
  }
  EXPECT_EQ(legit_new, 5U);

  // Every readable message got its own verdict.
  EXPECT_EQ(count_of(out, "forwarded frame seq="), got_records.size());
  EXPECT_EQ(std::to_string(count_of(out, "dropping invalid frame: InvalidMagic")),
            expect["InvalidMagic"]);
  EXPECT_EQ(std::to_string(count_of(out, "dropping invalid frame: UnsupportedVersion")),
            expect["UnsupportedVersion"]);
  EXPECT_EQ(std::to_string(count_of(out, "dropping invalid frame: CrcMismatch")),
            expect["CrcMismatch"]);
  EXPECT_EQ(std::to_string(count_of(out, "dropping invalid frame: OutOfRange")),
            expect["OutOfRange"]);
  EXPECT_EQ(std::to_string(count_of(out, "dropping payload with unexpected size:")),
            expect["size"]);
  EXPECT_EQ(std::to_string(count_of(out, "dropping unexpected text message")), expect["text"]);
  // A peer's close reason is shown escaped: no terminal control byte passes.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_NE(out.find("WebSocket session closed: code=4000 reason=\"bye\\x1b"), std::string::npos);
  EXPECT_TRUE(receiver->running()) << receiver->stderr_text();
}

// Connections opened without waiting and held until destroyed.
class ConnectionFlood {
 public:
  ConnectionFlood(int port, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fds_.push_back(fd);
    }
  }
  ~ConnectionFlood() {
    for (int fd : fds_) ::close(fd);
  }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// Out of file descriptors under a flood of connections, the receiver counts
// the failed accepts in its once-a-second count line, backs off and goes on;
// afterwards a real sender is served and its frames reach the serial port
// byte for byte.
TEST(RobustnessReceiverE2eTest, ConnectionFloodUnderALowDescriptorLimitLeavesTheReceiverServing) {
  TempDir dir;
  SerialCapture serial;
  const int port = free_tcp_port();
  constexpr int kDescriptorLimit = 20;
  ProcessOptions options;
  options.argv = {"prlimit",
                  "--nofile=" + std::to_string(kDescriptorLimit),
                  "--",
                  probe_binary(),
                  "--wan-recv",
                  "127.0.0.1:" + std::to_string(port),
                  "--serial-port",
                  serial.port()};
  options.cwd = dir.path();
  auto receiver = Process::start(options);
  ASSERT_TRUE(receiver->wait_for_stdout("Waiting for TCP connections...", 10s))
      << receiver->stdout_text() << receiver->stderr_text();

  std::size_t flooded = 0;
  std::size_t bursts = 0;
  for (int round = 0; round < 2; ++round) {
    std::optional<ConnectionFlood> flood;
    flood.emplace(port, 100);
    flooded += flood->size();
    EXPECT_TRUE(
        receiver->wait_for_stdout_count(" accepts failed (Too many open files)", round + 1, 10s))
        << receiver->stdout_text() << receiver->stderr_text();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(receiver->running()) << receiver->stderr_text();
    // The flood ends; the receiver takes what is left in its backlog.
    flood.reset();
    ++bursts;
  }

  RunResult sender = send_five_reports(port, dir, 30s);
  EXPECT_EQ(sender.status, 0) << sender.out << sender.err;
  std::string expected;
  for (const auto& line : lines_of(sender.out)) {
    if (line.rfind("  frame: ", 0) != 0) continue;
    std::istringstream hex(line.substr(9));
    for (std::string byte; hex >> byte;) {
      expected.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
    }
  }
  const std::size_t forwarded_lines = count_of(receiver->stdout_text(), "forwarded frame seq=");
  EXPECT_TRUE(serial.wait_size(forwarded_lines * vq::kFrameSize, 5s));
  std::this_thread::sleep_for(200ms);
  const std::string got = serial.bytes();
  // A keepalive repeats the frame before it; the distinct frames in order
  // must be the ones the sender reported.
  std::string distinct;
  for (const auto& record : records_of(got)) {
    if (distinct.size() < vq::kFrameSize ||
        distinct.compare(distinct.size() - vq::kFrameSize, vq::kFrameSize, record) != 0) {
      distinct += record;
    }
  }
  const bool byte_exact = distinct == expected && got.size() % vq::kFrameSize == 0;
  const std::string out = receiver->stdout_text();
  std::printf(
      "[figures] fd-flood: descriptor_limit=%d flood_connections=%zu accept_failure_lines=%zu "
      "count_lines_with_failed_accepts=%zu bursts=%zu incoming_connections=%zu receiver_up=%s "
      "legit_sender_status=%d frames_on_serial=%zu byte_exact=%s\n",
      kDescriptorLimit, flooded, count_of(out, "accept failed"), count_of(out, " accepts failed ("),
      bursts, count_of(out, "Incoming TCP connection from"), receiver->running() ? "yes" : "no",
      sender.status, got.size() / vq::kFrameSize, byte_exact ? "yes" : "no");

  // Failed accepts only in the count lines (at most one a second), never a
  // line per failed accept.
  EXPECT_EQ(count_of(out, "accept failed"), 0u);
  EXPECT_GE(count_of(out, " accepts failed ("), bursts);
  EXPECT_LT(count_of(out, " accepts failed ("), flooded / 4);
  EXPECT_FALSE(expected.empty()) << sender.out;
  EXPECT_TRUE(byte_exact) << "the frames on the port are not the ones the sender sent";
  EXPECT_TRUE(receiver->running()) << receiver->stderr_text();
}

// A sender whose packets stop arriving (its link went down) while it holds the
// session: the receiver's keep-alive ends that session by itself and the next
// sender, waiting in the backlog meanwhile, is served.
TEST(RobustnessReceiverE2eTest, HalfOpenPeerFreesTheSessionSlotForTheNextSender) {
  std::string why_not;
  auto ns = VethNamespace::create(&why_not);
  if (!ns) GTEST_SKIP() << why_not;

  TempDir dir;
  SerialCapture serial;
  const int port = free_tcp_port();
  const std::string address = ns->host_address() + ":" + std::to_string(port);
  auto receiver = start_receiver(dir, address, serial.port());
  ASSERT_TRUE(receiver->running());
  const std::string url = "ws://" + address + "/";

  std::vector<std::string> silent_argv = ns->exec_prefix();
  for (std::string arg :
       {system_python(), peer_script("robust_ws_client.py"), url, std::string("--first-seq"),
        std::string("100"), std::string("--count"), std::string("3"), std::string("--hold")}) {
    silent_argv.push_back(arg);
  }
  auto silent = Process::start(in_dir(silent_argv, dir));
  if (!silent->wait_for_stdout("holding", 20s)) {
    const std::string said = silent->stdout_text();
    // Some containers allow creating a namespace but not entering it.
    if (!silent->running() && said.find("holding") == std::string::npos &&
        (said.find("netns") != std::string::npos || said.find("mount") != std::string::npos)) {
      GTEST_SKIP() << "cannot run a program inside the network namespace: " << said;
    }
    FAIL() << said;
  }
  ASSERT_TRUE(receiver->wait_for_stdout("forwarded frame seq=102 ", 10s))
      << receiver->stdout_text();
  const std::string silent_peer = ns->peer_address() + ":";
  ASSERT_NE(receiver->stdout_text().find("WebSocket session established from " + silent_peer),
            std::string::npos);

  std::string error;
  ASSERT_TRUE(ns->set_peer_link(false, &error)) << error;
  const auto cut = Clock::now();

  auto next = Process::start(in_dir({system_python(), peer_script("robust_ws_client.py"), url,
                                     "--first-seq", "200", "--count", "5", "--interval-ms", "50"},
                                    dir));
  // The receiver's bound is about ten seconds; wait well past it.
  const std::string end_line = "WebSocket session error from " + silent_peer;
  const bool ended = receiver->wait_for_stdout(end_line, 40s);
  const auto ended_at = Clock::now();
  const bool forwarded = receiver->wait_for_stdout("forwarded frame seq=200 ", 10s);
  const auto forwarded_at = Clock::now();
  EXPECT_TRUE(ended) << receiver->stdout_text();
  ASSERT_TRUE(forwarded) << receiver->stdout_text() << next->stdout_text();
  EXPECT_TRUE(receiver->wait_for_stdout("forwarded frame seq=204 ", 10s));
  EXPECT_EQ(next->wait_exit(10s), std::optional<int>(0)) << next->stdout_text();
  EXPECT_TRUE(serial.wait_size(8 * vq::kFrameSize, 5s));

  std::string end_text;
  for (const auto& line : lines_of(receiver->stdout_text())) {
    if (line.rfind(end_line, 0) == 0) end_text = line.substr(line.find(": ", end_line.size()) + 2);
  }
  const auto ms = [&](Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t - cut).count());
  };
  std::printf(
      "[figures] half-open: session_ended_after_ms=%ld next_sender_forwarded_after_ms=%ld "
      "end_error=\"%s\" (bound: keep-alive idle 5 s + 5 probes 1 s apart, user timeout 10 s)\n",
      ms(ended_at), ms(forwarded_at), end_text.c_str());

  // The silent sender's three frames, then the next sender's five, as sent.
  std::string expected;
  for (const auto& process : {silent.get(), next.get()}) {
    for (const auto& line : lines_of(process->stdout_text())) {
      if (line.rfind("sent ", 0) != 0) continue;
      const std::string hex = line.substr(line.rfind(' ') + 1);
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        expected.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
    }
  }
  EXPECT_EQ(expected.size(), 8 * vq::kFrameSize);
  EXPECT_EQ(serial.bytes(), expected);
  EXPECT_TRUE(receiver->running());
  silent->kill_now();
}

}  // namespace
}  // namespace vqtest
