// Link and serial faults between sender, receiver and the ESP32's port: the
// receiver killed and restarted under a running sender, the receiver's host
// going dark under a running sender, and the serial port vanishing and coming
// back under the same name under a running receiver.
// Each test prints its figures ("[figures] ..."); the facts asserted are the
// order of the frames within a session, that only the frames sent while no
// port existed are lost, and that the next frame after a fault goes through.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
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

long ms_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::unique_ptr<Process> start_receiver(const TempDir& dir, int port,
                                        const std::string& serial_port) {
  ProcessOptions options;
  options.argv = {probe_binary(), "--wan-recv", "127.0.0.1:" + std::to_string(port),
                  "--serial-port", serial_port};
  options.cwd = dir.path();
  auto receiver = Process::start(options);
  EXPECT_TRUE(receiver->wait_for_stdout("Listener bound on", 10s))
      << receiver->stdout_text() << receiver->stderr_text();
  return receiver;
}

// The seq numbers of the forwarded-frame lines, one list per session.
std::vector<std::vector<unsigned>> forwarded_by_session(const std::string& out) {
  std::vector<std::vector<unsigned>> sessions;
  for (const auto& line : lines_of(out)) {
    if (line.rfind("WebSocket session established from", 0) == 0) sessions.emplace_back();
    static constexpr std::string_view kForwarded = "forwarded frame seq=";
    if (line.rfind(kForwarded, 0) == 0 && !sessions.empty()) {
      sessions.back().push_back(static_cast<unsigned>(std::stoul(line.substr(kForwarded.size()))));
    }
  }
  return sessions;
}

std::string hex_of(const std::string& bytes) {
  std::string text;
  for (unsigned char byte : bytes) {
    if (!text.empty()) text += ' ';
    text += fmt::format("{:02x}", byte);
  }
  return text;
}

// Fed by a thread: a report that differs from the one before every period, so
// the sender always has a new frame to send.
class ReportFeeder {
 public:
  ReportFeeder(VirtualController& controller, std::chrono::milliseconds period)
      : thread_([this, &controller, period] {
          std::uint8_t value = 0;
          while (!stop_) {
            controller.send_report(
                VirtualController::report(value, static_cast<std::uint8_t>(255 - value)));
            ++value;
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~ReportFeeder() {
    stop_ = true;
    thread_.join();
  }
  ReportFeeder(const ReportFeeder&) = delete;
  ReportFeeder& operator=(const ReportFeeder&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RobustnessLinkE2eTest, SenderResumesInOrderAfterTheReceiverIsKilledAndRestarted) {
  TempDir dir;
  SerialCapture serial;
  const int port = free_tcp_port();
  VirtualController controller;
  ReportFeeder feeder(controller, 20ms);

  std::vector<std::string> instances;  // each receiver run's output
  auto receiver = start_receiver(dir, port, serial.port());
  ProcessOptions sender_options;
  sender_options.argv = {probe_binary(), "--wan-send",
                         "ws://127.0.0.1:" + std::to_string(port) + "/", "--max-reports", "0"};
  sender_options.env_extra = controller.env();
  sender_options.cwd = dir.path();
  auto sender = Process::start(sender_options);
  ASSERT_TRUE(receiver->wait_for_stdout_count("forwarded frame seq=", 20, 15s))
      << receiver->stdout_text() << sender->stdout_text() << sender->stderr_text();

  // Down for no time at all, for less than the reconnect delay, and for
  // several delays (the sender then also sees refused connects).
  const std::vector<std::chrono::milliseconds> downtimes = {0ms, 600ms, 2500ms};
  std::vector<long> resume_ms;
  for (auto downtime : downtimes) {
    receiver->kill_now();
    instances.push_back(receiver->stdout_text());
    std::this_thread::sleep_for(downtime);
    receiver = start_receiver(dir, port, serial.port());
    const auto back = Clock::now();
    ASSERT_TRUE(receiver->wait_for_stdout("forwarded frame seq=", 10s))
        << receiver->stdout_text() << sender->stdout_text();
    resume_ms.push_back(ms_between(back, Clock::now()));
    ASSERT_TRUE(receiver->wait_for_stdout_count("forwarded frame seq=", 20, 10s));
  }
  // The last receiver goes too, so that what reached the port stops moving;
  // then the port and the sender's report catch up with it.
  receiver->kill_now();
  instances.push_back(receiver->stdout_text());
  const std::size_t reported = count_of(receiver->stdout_text(), "forwarded frame seq=");
  EXPECT_TRUE(serial.wait_size(reported * vq::kFrameSize, 5s));
  std::this_thread::sleep_for(200ms);
  const std::string got = serial.bytes();
  const std::string sender_out = sender->stdout_text();
  EXPECT_TRUE(sender->running()) << sender->stderr_text();

  // Within every session the frames arrive in order: seq 0 first, then never
  // a step back. A frame may be passed over (newest-wins replaces one the
  // socket had not yet taken with the newer one), never replayed out of turn.
  std::size_t sessions = 0;
  std::size_t forwarded = 0;
  std::size_t out_of_order = 0;
  for (const auto& out : instances) {
    for (const auto& seqs : forwarded_by_session(out)) {
      if (seqs.empty()) continue;
      ++sessions;
      forwarded += seqs.size();
      EXPECT_EQ(seqs.front(), 0U) << "session " << sessions;
      for (std::size_t i = 1; i < seqs.size(); ++i) {
        if (seqs[i] < seqs[i - 1]) ++out_of_order;
      }
    }
  }

  // Attempt numbers count every retry since the start, never reset.
  std::vector<unsigned> attempts;
  std::size_t dropped_lines = 0;
  std::size_t failed_connects = 0;
  for (const auto& line : lines_of(sender_out)) {
    if (line.rfind("WAN session dropped: ", 0) == 0) ++dropped_lines;
    if (line.rfind("WAN connect failed: ", 0) == 0) ++failed_connects;
    auto at = line.find("(attempt #");
    if (at != std::string::npos)
      attempts.push_back(static_cast<unsigned>(std::stoul(line.substr(at + 10))));
  }
  for (std::size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], i + 1);

  // What reached the port: whole frames, each one the sender reported sending
  // (a keepalive repeats one), and never a step back within a session.
  std::set<std::string> sent_hex;
  for (const auto& line : lines_of(sender_out)) {
    if (line.rfind("  frame: ", 0) == 0) sent_hex.insert(line.substr(9));
  }
  std::size_t unknown_records = 0;
  std::optional<unsigned> previous;
  std::size_t serial_out_of_order = 0;
  for (std::size_t at = 0; at + vq::kFrameSize <= got.size(); at += vq::kFrameSize) {
    const std::string record = got.substr(at, vq::kFrameSize);
    if (!sent_hex.count(hex_of(record))) ++unknown_records;
    const unsigned seq = static_cast<unsigned char>(record[4]) |
                         static_cast<unsigned>(static_cast<unsigned char>(record[5])) << 8;
    if (previous && seq != 0 && seq < *previous) ++serial_out_of_order;
    previous = seq;
  }

  std::string resume_text;
  for (long ms : resume_ms) resume_text += (resume_text.empty() ? "" : ",") + std::to_string(ms);
  std::printf(
      "[figures] receiver-restart: kills=%zu downtime_ms=0,600,2500 "
      "listener_bound_to_first_forwarded_ms=%s (reconnect delay 1000) sessions=%zu "
      "forwarded=%zu out_of_order=%zu sender_drops=%zu sender_failed_connects=%zu "
      "last_attempt=%zu serial_records=%zu unknown_records=%zu\n",
      downtimes.size(), resume_text.c_str(), sessions, forwarded, out_of_order, dropped_lines,
      failed_connects, attempts.empty() ? std::size_t{0} : std::size_t{attempts.back()},
      got.size() / vq::kFrameSize, unknown_records);

  EXPECT_EQ(out_of_order, 0U);
  EXPECT_EQ(serial_out_of_order, 0U);
  EXPECT_EQ(got.size() % vq::kFrameSize, 0U);
  EXPECT_EQ(unknown_records, 0U);
  // Every frame reported forwarded reached the port, and nothing else did (a
  // kill may fall between a write and its line).
  EXPECT_GE(got.size() / vq::kFrameSize, forwarded);
  EXPECT_LE(got.size() / vq::kFrameSize, forwarded + instances.size());
  EXPECT_GE(sessions, downtimes.size() + 1);
  EXPECT_GE(dropped_lines, downtimes.size()) << sender_out;
  EXPECT_EQ(count_of(sender_out, "wan reconnected"), 0U)
      << "console mode shows no dashboard status";
}

// The receiver inside the namespace, once it listens. A program that cannot
// be run inside the namespace at all sets *skip_reason.
std::unique_ptr<Process> start_receiver_inside(const VethNamespace& ns, const std::string& address,
                                               const std::string& serial_port, const TempDir& dir,
                                               std::string* skip_reason) {
  ProcessOptions options;
  options.argv = ns.exec_prefix();
  for (const std::string& arg : {probe_binary(), std::string("--wan-recv"), address,
                                 std::string("--serial-port"), serial_port}) {
    options.argv.push_back(arg);
  }
  options.cwd = dir.path();
  options.merge_stderr = true;
  auto receiver = Process::start(options);
  if (!receiver->wait_for_stdout("Listener bound on", 20s)) {
    const std::string said = receiver->stdout_text();
    if (!receiver->running() &&
        (said.find("netns") != std::string::npos || said.find("mount") != std::string::npos)) {
      *skip_reason = "cannot run a program inside the network namespace: " + said;
    }
  }
  return receiver;
}

// The receiver's host goes dark (its link drops every packet, nobody closes
// anything): the sender must see the lost link within 5 s, not at the
// kernel's retransmission timeout minutes later, and keep reconnecting until
// the host is back.
TEST(RobustnessLinkE2eTest, SenderNoticesADarkReceiverWithinFiveSecondsAndReconnects) {
  std::string why_not;
  auto ns = VethNamespace::create(&why_not);
  if (!ns) GTEST_SKIP() << why_not;

  TempDir dir;
  SerialCapture serial;
  const std::string address = ns->peer_address() + ":" + std::to_string(free_tcp_port());
  std::string skip_reason;
  auto receiver = start_receiver_inside(*ns, address, serial.port(), dir, &skip_reason);
  if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  ASSERT_TRUE(receiver->wait_for_stdout("Listener bound on", 1s)) << receiver->stdout_text();

  VirtualController controller;
  ReportFeeder feeder(controller, 20ms);
  ProcessOptions sender_options;
  sender_options.argv = {probe_binary(), "--wan-send", "ws://" + address + "/", "--max-reports",
                         "0"};
  sender_options.env_extra = controller.env();
  sender_options.cwd = dir.path();
  auto sender = Process::start(sender_options);
  ASSERT_TRUE(receiver->wait_for_stdout_count("forwarded frame seq=", 20, 15s))
      << receiver->stdout_text() << sender->stdout_text() << sender->stderr_text();

  std::string error;
  ASSERT_TRUE(ns->set_peer_link(false, &error)) << error;
  const auto dark = Clock::now();
  const bool dropped = sender->wait_for_stdout("WAN session dropped: ", 30s);
  const long detected_ms = ms_between(dark, Clock::now());
  ASSERT_TRUE(dropped) << sender->stdout_text();
  // Reconnecting: the attempts give up at their own bound while it is dark.
  const bool retried = sender->wait_for_stdout("WAN connect failed: ", 15s);
  const long first_retry_ms = ms_between(dark, Clock::now());
  EXPECT_TRUE(retried) << sender->stdout_text();

  ASSERT_TRUE(ns->set_peer_link(true, &error)) << error;
  const auto light = Clock::now();
  const std::size_t sessions_before =
      count_of(receiver->stdout_text(), "WebSocket session established from");
  const bool resumed = eventually(
      [&] {
        const std::string out = receiver->stdout_text();
        const std::size_t at = out.rfind("WebSocket session established from");
        return count_of(out, "WebSocket session established from") > sessions_before &&
               out.find("forwarded frame seq=", at) != std::string::npos;
      },
      30s);
  const long resumed_ms = ms_between(light, Clock::now());

  std::string drop_text;
  std::string retry_text;
  for (const auto& line : lines_of(sender->stdout_text())) {
    if (drop_text.empty() && line.rfind("WAN session dropped: ", 0) == 0) drop_text = line;
    if (retry_text.empty() && line.rfind("WAN connect failed: ", 0) == 0) retry_text = line;
  }
  std::printf(
      "[figures] dark-receiver: dead_peer_detected_ms=%ld (bound 5000) first_failed_retry_ms=%ld "
      "resumed_after_link_up_ms=%ld drop=\"%s\" retry=\"%s\"\n",
      detected_ms, first_retry_ms, resumed_ms, drop_text.c_str(), retry_text.c_str());

  EXPECT_LE(detected_ms, 5000) << sender->stdout_text();
  EXPECT_TRUE(resumed) << receiver->stdout_text();
  EXPECT_TRUE(sender->running()) << sender->stderr_text();
  receiver->kill_now();
}

// Newest wins on the stream: while the path is dark the sender hands TCP no
// more than the few frames it may hold unacknowledged, so when the path
// returns (2 s later; TCP's next retransmission comes at about 3 s) only
// those and then the newest positions arrive, not the backlog of the two
// seconds in between. Meanwhile TCP's retransmissions (at about 0.2, 0.6 and
// 1.4 s) merge the small unacknowledged segments into one, so counting
// segments would let another frame in after each. The stick moves every
// 40 ms.
TEST(RobustnessLinkE2eTest, AfterAnOutageOnlyTheFramesInFlightAndTheNewestArrive) {
  std::string why_not;
  auto ns = VethNamespace::create(&why_not);
  if (!ns) GTEST_SKIP() << why_not;

  TempDir dir;
  SerialCapture serial;
  const std::string address = ns->peer_address() + ":" + std::to_string(free_tcp_port());
  std::string skip_reason;
  auto receiver = start_receiver_inside(*ns, address, serial.port(), dir, &skip_reason);
  if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  ASSERT_TRUE(receiver->wait_for_stdout("Listener bound on", 1s)) << receiver->stdout_text();

  VirtualController controller;
  ReportFeeder feeder(controller, 40ms);
  ProcessOptions sender_options;
  sender_options.argv = {probe_binary(), "--wan-send", "ws://" + address + "/", "--max-reports",
                         "0"};
  sender_options.env_extra = controller.env();
  sender_options.cwd = dir.path();
  auto sender = Process::start(sender_options);
  ASSERT_TRUE(receiver->wait_for_stdout_count("forwarded frame seq=", 20, 15s))
      << receiver->stdout_text() << sender->stdout_text() << sender->stderr_text();

  std::string error;
  ASSERT_TRUE(ns->set_peer_link(false, &error)) << error;
  const std::size_t before_dark = receiver->stdout_text().size();
  std::this_thread::sleep_for(2000ms);
  ASSERT_TRUE(ns->set_peer_link(true, &error)) << error;
  std::this_thread::sleep_for(2500ms);
  const std::string out = receiver->stdout_text();
  receiver->kill_now();

  const auto seqs = forwarded_by_session(out.substr(0, before_dark));
  ASSERT_FALSE(seqs.empty());
  ASSERT_FALSE(seqs.back().empty());
  const unsigned last_before = seqs.back().back();
  // Positions made in the first 1700 ms of the outage were superseded by
  // more than 300 ms before the path came back.
  const unsigned superseded_up_to = last_before + 1700 / 40;
  std::set<unsigned> old_after;
  unsigned newest_after = 0;
  constexpr std::string_view kForwarded = "forwarded frame seq=";
  for (const auto& line : lines_of(out.substr(before_dark))) {
    if (line.rfind(kForwarded, 0) != 0) continue;
    const auto seq = static_cast<unsigned>(std::stoul(line.substr(kForwarded.size())));
    if (seq > last_before && seq <= superseded_up_to) old_after.insert(seq);
    newest_after = std::max(newest_after, seq);
  }
  std::printf("[figures] outage-2s: superseded_frames_after_outage=%zu (bound 3) newest_seq=%u\n",
              old_after.size(), newest_after);
  EXPECT_LE(old_after.size(), 3u) << out.substr(before_dark);
  // The link came back: positions made after the outage arrived.
  EXPECT_GT(newest_after, last_before + 2000 / 40) << out.substr(before_dark);
  EXPECT_EQ(count_of(out, "WebSocket session established from"), 1u) << out;
}

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// A WebSocket client whose every step is bounded, so a receiver that stops
// answering fails the test instead of hanging it.
class FrameClient {
 public:
  explicit FrameClient(int port) : port_(port) {}

  bool connect() {
    ws_.emplace(io_);
    auto& tcp = beast::get_lowest_layer(*ws_);
    tcp.expires_after(10s);
    if (!run([&](auto done) {
          tcp.async_connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(),
                                                   static_cast<unsigned short>(port_)),
                            done);
        })) {
      return false;
    }
    tcp.expires_after(10s);
    if (!run([&](auto done) {
          ws_->async_handshake("127.0.0.1:" + std::to_string(port_), "/",
                               [done](beast::error_code ec) { done(ec); });
        })) {
      return false;
    }
    ws_->binary(true);
    return true;
  }

  bool send(const vq::EncodedFrame& frame) {
    beast::get_lowest_layer(*ws_).expires_after(5s);
    return run([&](auto done) {
      ws_->async_write(net::buffer(frame), [done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }

 private:
  template <typename Start>
  bool run(Start start) {
    bool finished = false;
    beast::error_code result;
    start([&finished, &result](beast::error_code ec) {
      result = ec;
      finished = true;
    });
    io_.restart();
    while (!finished && io_.run_one() != 0) {
    }
    return finished && !result;
  }

  int port_;
  net::io_context io_;
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
};

std::string bytes_of(const vq::EncodedFrame& frame) {
  return std::string(reinterpret_cast<const char*>(frame.data()), frame.size());
}

TEST(RobustnessLinkE2eTest, SerialPortVanishingAndReturningLosesOnlyFramesSentWhileAbsent) {
  TempDir dir;
  const std::string link = dir.file("esp32-port");
  auto point_link_at = [&](const std::string& target) {
    std::error_code ignored;
    std::filesystem::remove(link, ignored);
    std::filesystem::create_symlink(target, link);
  };
  auto serial = std::make_unique<SerialCapture>();
  point_link_at(serial->port());

  const int port = free_tcp_port();
  auto receiver = start_receiver(dir, port, link);
  ASSERT_TRUE(receiver->running());
  FrameClient client(port);
  ASSERT_TRUE(client.connect());

  enum class Outcome { Forwarded, SessionEnded, Nothing };
  std::vector<std::string> sent;
  auto send = [&](std::uint16_t seq) {
    const vq::EncodedFrame frame =
        vq::encode_frame(vq::make_command_frame(seq, seq % 2 == 0, false, true, seq * 10, -seq));
    sent.push_back(bytes_of(frame));
    const std::size_t ended_before = count_of(receiver->stdout_text(), "; ending session: ");
    EXPECT_TRUE(client.send(frame)) << "seq " << seq;
    const std::string forwarded = "forwarded frame seq=" + std::to_string(seq) + " ";
    Outcome outcome = Outcome::Nothing;
    eventually(
        [&] {
          const std::string out = receiver->stdout_text();
          if (out.find(forwarded) != std::string::npos) {
            outcome = Outcome::Forwarded;
          } else if (count_of(out, "; ending session: ") > ended_before) {
            outcome = Outcome::SessionEnded;
          }
          return outcome != Outcome::Nothing;
        },
        10s);
    return outcome;
  };

  std::uint16_t seq = 0;
  std::vector<std::string> received;  // what each pseudo-terminal got, in order
  std::size_t recoveries_same_session = 0;
  std::size_t lost_while_absent = 0;
  std::size_t sent_while_absent = 0;
  std::size_t sessions_ended = 0;

  // The port is there.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(send(seq++), Outcome::Forwarded);
  ASSERT_TRUE(serial->wait_size(10 * vq::kFrameSize, 5s));

  // The port is unplugged and plugged in again between two frames: the next
  // frame reopens it by name and the session goes on.
  received.push_back(serial->bytes());
  // The name goes first: a receiver reopening it must never reach the number
  // of the closed pseudo-terminal, which another test may get next.
  std::filesystem::remove(link);
  serial.reset();
  serial = std::make_unique<SerialCapture>();
  point_link_at(serial->port());
  auto t0 = Clock::now();
  ASSERT_EQ(send(seq++), Outcome::Forwarded) << receiver->stdout_text();
  const long reopen_ms = ms_between(t0, Clock::now());
  recoveries_same_session += count_of(receiver->stdout_text(), "serial link lost; reopening");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(send(seq++), Outcome::Forwarded);
  ASSERT_TRUE(serial->wait_size(5 * vq::kFrameSize, 5s));

  // The port is unplugged and stays away while frames arrive: each one ends
  // its session (the reopen fails), and the client connects again.
  received.push_back(serial->bytes());
  std::filesystem::remove(link);
  serial.reset();
  std::set<std::string> sent_during_absence;
  for (int i = 0; i < 5; ++i) {
    sent_during_absence.insert(bytes_of(
        vq::encode_frame(vq::make_command_frame(seq, seq % 2 == 0, false, true, seq * 10, -seq))));
    ++sent_while_absent;
    const Outcome outcome = send(seq++);
    EXPECT_EQ(outcome, Outcome::SessionEnded) << receiver->stdout_text();
    if (outcome == Outcome::SessionEnded) ++sessions_ended;
    ASSERT_TRUE(client.connect());
  }

  // Plugged in again under the same name: the very next frame goes through.
  serial = std::make_unique<SerialCapture>();
  point_link_at(serial->port());
  t0 = Clock::now();
  const Outcome first_back = send(seq++);
  const long recovery_ms = ms_between(t0, Clock::now());
  EXPECT_EQ(first_back, Outcome::Forwarded) << receiver->stdout_text();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(send(seq++), Outcome::Forwarded);
  ASSERT_TRUE(serial->wait_size(10 * vq::kFrameSize, 5s));
  std::this_thread::sleep_for(100ms);
  received.push_back(serial->bytes());

  // Lost: sent, but on no port.
  std::string all_received;
  for (const auto& part : received) all_received += part;
  std::multiset<std::string> arrived;
  for (std::size_t at = 0; at + vq::kFrameSize <= all_received.size(); at += vq::kFrameSize) {
    arrived.insert(all_received.substr(at, vq::kFrameSize));
  }
  std::string expected_received;
  std::size_t lost = 0;
  for (const auto& frame : sent) {
    if (arrived.count(frame) == 0) {
      ++lost;
      if (sent_during_absence.count(frame)) ++lost_while_absent;
    } else {
      expected_received += frame;
    }
  }
  const std::string out = receiver->stdout_text();
  std::printf(
      "[figures] serial-fault: sent=%zu lost=%zu sent_while_no_port=%zu "
      "lost_while_no_port=%zu sessions_ended=%zu reopen_between_frames_ms=%ld "
      "recovered_on_next_frame=%s recovery_ms=%ld reopen_attempts=%zu\n",
      sent.size(), lost, sent_while_absent, lost_while_absent, sessions_ended, reopen_ms,
      first_back == Outcome::Forwarded ? "yes" : "no", recovery_ms,
      count_of(out, "serial link lost; reopening serial port..."));

  EXPECT_EQ(lost, sent_while_absent);
  EXPECT_EQ(lost_while_absent, sent_while_absent);
  EXPECT_EQ(all_received, expected_received) << "frames reached the ports altered or out of order";
  EXPECT_EQ(recoveries_same_session, 1U);
  EXPECT_EQ(count_of(out, "serial write failed for "), sent_while_absent);
  EXPECT_TRUE(receiver->running()) << receiver->stderr_text();
}

}  // namespace
}  // namespace vqtest
