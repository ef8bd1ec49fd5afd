// Attacks on the receiver and the sender, tried from the attacker's side
// against the real program: a relay without the key that passes a genuine
// handshake along, frames the format does not allow, key files someone else
// could change, control characters in a peer's close reason, a peer that
// answers the handshake with a huge message, and handshakes that fail side by
// side. The attackers are tests/peers/link_attacker.py and keyed_client.py.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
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

constexpr auto kWait = 10s;

std::string hex(const vq::EncodedFrame& frame) {
  std::string text;
  for (unsigned char byte : frame) text += fmt::format("{:02x}", byte);
  return text;
}

std::string make_key(const TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  ProcessOptions options;
  options.argv = {probe_binary(), "--gen-link-key", path};
  const RunResult result = run_to_end(options, kWait);
  EXPECT_EQ(result.status, 0) << result.err;
  return path;
}

std::unique_ptr<Process> start_python(std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {system_python()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.pipe_stdin = true;
  options.merge_stderr = true;
  return Process::start(options);
}

std::string peer(const std::string& name) {
  return source_dir() + "/tests/peers/" + name;
}

std::unique_ptr<Process> start_sender(const VirtualController& controller, const TempDir& dir,
                                      const std::string& url, const std::string& key) {
  ProcessOptions options;
  options.argv = {probe_binary(), "--wan-send", url, "--max-reports", "0", "--link-key", key};
  options.env_extra = controller.env();
  options.cwd = dir.path();
  return Process::start(options);
}

long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// --- A relay without the key holds the slot ------------------------------

struct RelayCase {
  const char* name;
  const char* mode;           // what the relay sends after the handshake
  const char* receiver_says;  // why the relayed session ended or gave way
};

class RelayE2e : public testing::TestWithParam<RelayCase> {};

TEST_P(RelayE2e, RelayedHandshakeDoesNotKeepTheKeyHolderOut) {
  const RelayCase& test = GetParam();
  TempDir dir;
  const std::string key = make_key(dir, "link.key");
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path(), {"--link-key", key});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  const int relay_port = free_tcp_port();
  auto relay = start_python(
      {peer("link_attacker.py"), "relay", std::to_string(relay_port), receiver.url(), test.mode});
  ASSERT_TRUE(relay->wait_for_stdout("listening", kWait)) << relay->stdout_text();

  // The real sender, lured to the relay (a spoofed name is enough).
  TempDir run_dir;
  VirtualController controller;
  auto victim =
      start_sender(controller, run_dir, fmt::format("ws://127.0.0.1:{}/", relay_port), key);
  ASSERT_TRUE(relay->wait_for_stdout("relayed handshake", kWait))
      << relay->stdout_text() << victim->stdout_text();
  ASSERT_TRUE(receiver.process().wait_for_stdout("link: authenticated", kWait)) << receiver.out();

  // The key holder tries every 500 ms, as a reconnecting sender would.
  int attempts = 0;
  bool in = false;
  const auto start = std::chrono::steady_clock::now();
  while (!in && attempts < 12) {
    ++attempts;
    auto holder = start_python({peer("keyed_client.py"), receiver.url(), key, "once"});
    eventually(
        [&] {
          const std::string said = holder->stdout_text();
          return said.find("sent") != std::string::npos || said.find("error") != std::string::npos;
        },
        kWait);
    in = holder->stdout_text().find("sent") != std::string::npos;
    if (in) holder->wait_for_stdout("done", 3s);
    if (!in) std::this_thread::sleep_for(500ms);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(in) << receiver.out() << relay->stdout_text();
  EXPECT_NE(receiver.out().find(test.receiver_says), std::string::npos) << receiver.out();
  EXPECT_EQ(pty.read_bytes(16, 2s).size(), 16u) << "the key holder's frame reaches the port";
  EXPECT_EQ(count_of(receiver.out(), "forwarded frame"), 1u) << receiver.out();
  std::printf("[figures] relay %s: key holder in after %d attempts, %lld ms\n", test.mode, attempts,
              static_cast<long long>(waited.count()));
}

INSTANTIATE_TEST_SUITE_P(, RelayE2e,
                         testing::Values(
                             // Junk ends the relayed session at its first message.
                             RelayCase{"JunkEndsTheRelayedSession", "junk",
                                       "signed message with a bad tag; ending session"},
                             // Silence: no signed frame within 1 s, so the key holder takes over.
                             RelayCase{
                                 "SilentRelayGivesWayAfterOneSecond", "silent",
                                 "no signed frame within 1 s; the slot goes to a new sender"}),
                         [](const testing::TestParamInfo<RelayCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// --- A slow first answer --------------------------------------------------

// The sender holds its frames until the receiver's first answer brings a
// freshness token, instead of sending frames the receiver must drop; the
// newest one then goes out at once. The relay here is no attacker, only a
// path that holds that first answer for 300 ms.
TEST(KeyedStartE2e, FramesWaitForTheFirstTokenInsteadOfBeingDropped) {
  TempDir dir;
  const std::string key = make_key(dir, "link.key");
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path(), {"--link-key", key});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  const int relay_port = free_tcp_port();
  auto relay = start_python(
      {peer("link_attacker.py"), "relay", std::to_string(relay_port), receiver.url(), "late"});
  ASSERT_TRUE(relay->wait_for_stdout("listening", kWait)) << relay->stdout_text();

  TempDir run_dir;
  VirtualController controller;
  auto sender =
      start_sender(controller, run_dir, fmt::format("ws://127.0.0.1:{}/", relay_port), key);
  ASSERT_TRUE(controller.wait_opened(kWait)) << sender->stdout_text() << sender->stderr_text();
  ASSERT_TRUE(relay->wait_for_stdout("relayed handshake", kWait))
      << relay->stdout_text() << sender->stdout_text();
  // Within the 300 ms the answer is held: a report, so the sender has a
  // frame to send (and re-sends it every 50 ms).
  controller.send_report(VirtualController::report(0x85, 0x80, 0x00));
  ASSERT_TRUE(receiver.process().wait_for_stdout_count("forwarded frame seq=0 ", 3, kWait))
      << receiver.out() << sender->stdout_text();
  EXPECT_EQ(pty.read_bytes(48, 2s).size(), 48u);
  EXPECT_EQ(count_of(receiver.out(), "dropping"), 0u) << receiver.out();
}

// --- Frames outside the format -------------------------------------------

struct OutOfRangeFrame {
  const char* what;
  std::size_t offset;
  std::vector<std::uint8_t> bytes;  // written at offset, then the CRC resealed
};

vq::EncodedFrame patched(const OutOfRangeFrame& change, std::uint16_t seq) {
  vq::EncodedFrame frame = vq::encode_frame(vq::make_command_frame(seq, true, false, false, 0, 0));
  for (std::size_t i = 0; i < change.bytes.size(); ++i) frame[change.offset + i] = change.bytes[i];
  const std::uint16_t crc = vq::frame_crc(frame.data());
  frame[14] = static_cast<std::uint8_t>(crc & 0xff);
  frame[15] = static_cast<std::uint8_t>(crc >> 8);
  return frame;
}

const std::vector<OutOfRangeFrame> kOutOfRange = {
    {"servo 0x7FFF", 6, {0xff, 0x7f}}, {"motor 0x8000", 8, {0x00, 0x80}},
    {"servo 1001", 6, {0xe9, 0x03}},   {"motor -1001", 8, {0x17, 0xfc}},
    {"flag bit 3", 2, {0x09}},         {"flag bit 7", 2, {0x81}},
    {"reserved byte 3", 3, {0x01}},    {"reserved byte 13", 13, {0xff}},
};

class OutOfRangeE2e : public testing::TestWithParam<bool> {};

TEST_P(OutOfRangeE2e, FramesOutsideTheFormatNeverReachThePort) {
  const bool keyed = GetParam();
  TempDir dir;
  const std::string key = make_key(dir, "link.key");
  PtyPort pty;
  std::vector<std::string> args;
  if (keyed) args = {"--link-key", key};
  ReceiverProcess receiver(pty.slave_path(), args);
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  std::vector<std::string> frames;
  std::uint16_t seq = 1;
  for (const OutOfRangeFrame& change : kOutOfRange) frames.push_back(hex(patched(change, seq++)));
  // The limits themselves are in range and pass.
  const vq::EncodedFrame edge =
      vq::encode_frame(vq::make_command_frame(100, true, true, true, -1000, 1000));
  frames.push_back(hex(edge));

  std::unique_ptr<Process> client;
  if (keyed) {
    std::vector<std::string> argv = {peer("keyed_client.py"), receiver.url(), key, "frames"};
    argv.insert(argv.end(), frames.begin(), frames.end());
    client = start_python(argv);
    ASSERT_TRUE(client->wait_for_stdout("done", 20s)) << client->stdout_text();
  } else {
    client = start_python({peer("ws_client.py"), receiver.url()});
    ASSERT_TRUE(client->wait_for_stdout("open", kWait)) << client->stdout_text();
    std::size_t n = 0;
    for (const std::string& frame : frames) client->write_stdin("binary " + frame + "\n");
    n = frames.size();
    ASSERT_TRUE(client->wait_for_stdout(fmt::format("#{} sent", n), kWait))
        << client->stdout_text();
  }
  ASSERT_TRUE(receiver.process().wait_for_stdout("forwarded frame seq=100 ", kWait))
      << receiver.out();
  const std::string out = receiver.out();
  EXPECT_EQ(count_of(out, "dropping invalid frame: OutOfRange"), kOutOfRange.size()) << out;
  EXPECT_EQ(count_of(out, "forwarded frame"), 1u) << out;
  EXPECT_NE(out.find("servo=-1000 motor=1000"), std::string::npos) << out;
  const std::string serial = pty.read_available(500ms);
  ASSERT_EQ(serial.size(), 16u) << "only the frame within the format is written";
  EXPECT_EQ(serial, std::string(edge.begin(), edge.end()));
}

INSTANTIATE_TEST_SUITE_P(, OutOfRangeE2e, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "KeyedLink" : "OpenLink");
                         });

// --- Key files someone else could change ---------------------------------

struct KeyPlaceCase {
  const char* name;
  mode_t directory_mode;
  bool foreign_owner;   // the file belongs to another user (needs root)
  const char* refusal;  // "" when the receiver starts
};

class KeyPlaceE2e : public testing::TestWithParam<KeyPlaceCase> {};

TEST_P(KeyPlaceE2e, ReceiverRefusesAKeyOthersCouldReplace) {
  const KeyPlaceCase& test = GetParam();
  if (test.foreign_owner && geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TempDir dir;
  const std::string place = dir.file("keys");
  ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
  const std::string key = place + "/link.key";
  {
    ProcessOptions options;
    options.argv = {probe_binary(), "--gen-link-key", key};
    ASSERT_EQ(run_to_end(options, kWait).status, 0);
  }
  if (test.foreign_owner) {
    ASSERT_EQ(chown(key.c_str(), 54321, 54321), 0);
  }
  ASSERT_EQ(chmod(place.c_str(), test.directory_mode), 0);
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path(), {"--link-key", key});
  if (*test.refusal == '\0') {
    EXPECT_TRUE(receiver.ready(kWait)) << receiver.out() << receiver.process().stderr_text();
  } else {
    ASSERT_TRUE(receiver.process().wait_exit(kWait).has_value());
    EXPECT_NE(receiver.process().stderr_text().find(test.refusal), std::string::npos)
        << receiver.process().stderr_text();
    EXPECT_EQ(receiver.out().find("Listening"), std::string::npos) << receiver.out();
  }
  chmod(place.c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(
    , KeyPlaceE2e,
    testing::Values(
        KeyPlaceCase{"OwnPrivateDirectory", 0700, false, ""},
        KeyPlaceCase{"AnotherUsersFile", 0700, true, "belongs to another user (uid 54321)"},
        KeyPlaceCase{"WorldWritableDirectory", 0777, false, "which others may write to"},
        KeyPlaceCase{"GroupWritableDirectory", 0770, false, "which others may write to"},
        KeyPlaceCase{"StickyDirectoryWithOwnFile", 01777, false, ""}),
    [](const testing::TestParamInfo<KeyPlaceCase>& param_info) {
      return std::string(param_info.param.name);
    });

// --- Control characters from the peer -----------------------------------

TEST(PeerTextE2e, C1ControlsInACloseReasonAreEscaped) {
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path(), {});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  auto client = start_python({peer("link_attacker.py"), "close_reason", receiver.url()});
  ASSERT_TRUE(client->wait_for_stdout("closed", kWait)) << client->stdout_text();
  ASSERT_TRUE(receiver.process().wait_for_stdout("WebSocket session closed: ", kWait))
      << receiver.out();
  receiver.process().wait_for_stdout("Waiting for TCP connections...\n", 2s);
  const std::string out = receiver.out();
  EXPECT_NE(out.find("code=1000 reason=\"x\\u009b31mred\\u0085line\\u0080end\""), std::string::npos)
      << out;
  for (unsigned c1 = 0x80; c1 <= 0x9f; ++c1) {
    const std::string raw = {static_cast<char>(0xc2), static_cast<char>(c1)};
    EXPECT_EQ(out.find(raw), std::string::npos) << "raw U+00" << std::hex << c1;
  }
}

// --- A huge handshake message -------------------------------------------

// The sender's peak memory against an impostor whose HELLO is `size` bytes,
// taken once the sender has given up on it and is about to try again.
long sender_peak_against_impostor(std::size_t size, std::string* said) {
  TempDir dir;
  const std::string key = make_key(dir, "link.key");
  const int port = free_tcp_port();
  auto impostor = start_python(
      {peer("link_attacker.py"), "huge_hello", std::to_string(port), std::to_string(size)});
  EXPECT_TRUE(impostor->wait_for_stdout("listening", kWait)) << impostor->stdout_text();
  TempDir run_dir;
  VirtualController controller;
  auto sender = start_sender(controller, run_dir, fmt::format("ws://127.0.0.1:{}/", port), key);
  const bool retried = sender->wait_for_stdout("retrying in 1000 ms (attempt #2)", 20s);
  const long peak_kib = peak_rss_kib(sender->pid());
  *said = sender->stdout_text();
  EXPECT_TRUE(retried) << *said;
  return peak_kib;
}

// Measured against the same program refusing a HELLO of ordinary size, so
// that what a build adds to every allocation (a sanitizer's shadow memory and
// quarantine) cancels out.
TEST(HandshakeSizeE2e, SenderRefusesAHugeHelloWithoutBufferingIt) {
  std::string said_small;
  const long small_kib = sender_peak_against_impostor(1024, &said_small);
  std::string said;
  const long peak_kib = sender_peak_against_impostor(16 * 1024 * 1024, &said);
  EXPECT_NE(said.find("WAN connect failed: "), std::string::npos) << said;
  EXPECT_EQ(said.find("link: authenticated"), std::string::npos);
  std::printf("[figures] huge hello: sender_peak_rss_kib=%ld (against a 1 KiB hello: %ld)\n",
              peak_kib, small_kib);
  EXPECT_GT(small_kib, 0);
  EXPECT_LT(peak_kib - small_kib, 4 * 1024) << "the sender buffered the impostor's message";
}

// --- Handshakes failing side by side ------------------------------------

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST(AttributionE2e, EachFailedSetupNamesItsOwnPeer) {
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path(), {});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  const int browser = connect_loopback(receiver.port());
  const int garbage = connect_loopback(receiver.port());
  ASSERT_GE(browser, 0);
  ASSERT_GE(garbage, 0);
  ASSERT_TRUE(
      receiver.process().wait_for_stdout_count("Starting WebSocket server handshake", 2, kWait));
  // Both wait in their handshake; the second's answer comes first.
  const std::string junk = "NOT HTTP\r\n\r\n";
  ASSERT_EQ(::write(garbage, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: http://example.com\r\n\r\n";
  ASSERT_EQ(::write(browser, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const std::string browser_line = fmt::format(
      "WebSocket session setup failed from 127.0.0.1:{}: handshake refused: the "
      "request carries an Origin header (403 Forbidden)\n",
      local_port(browser));
  const std::string garbage_line =
      fmt::format("WebSocket session setup failed from 127.0.0.1:{}: ", local_port(garbage));
  EXPECT_TRUE(receiver.process().wait_for_stdout(browser_line, kWait)) << receiver.out();
  EXPECT_TRUE(receiver.process().wait_for_stdout(garbage_line, kWait)) << receiver.out();
  ::close(browser);
  ::close(garbage);
}

// --- Floods of empty connections ----------------------------------------

struct FloodCase {
  const char* name;
  int rate;     // connections a second
  int sources;  // loopback addresses they come from
};

class FloodE2e : public testing::TestWithParam<FloodCase> {};

// The key holder sits behind a 250 ms round trip (a delaying relay), so its
// handshake is long enough for a flood to push it out of the waiting room.
TEST_P(FloodE2e, KeyHolderGetsInDespiteEmptyConnections) {
  const FloodCase& test = GetParam();
  TempDir dir;
  const std::string key = make_key(dir, "link.key");
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path(), {"--link-key", key, "--quiet"});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  auto flood = start_python({peer("link_attacker.py"), "flood", std::to_string(receiver.port()),
                             std::to_string(test.rate), std::to_string(test.sources), "0"});
  ASSERT_TRUE(flood->wait_for_stdout("flooding", kWait)) << flood->stdout_text();
  std::this_thread::sleep_for(1s);
  auto holder = start_python(
      {peer("link_attacker.py"), "holder", std::to_string(receiver.port()), key, "125", "10"});
  ASSERT_TRUE(holder->wait_for_stdout("got ", 90s)) << holder->stdout_text();
  const std::string said = holder->stdout_text();
  flood->kill_now();
  const std::size_t at = said.find("got ");
  const int good = std::stoi(said.substr(at + 4));
  std::printf("[figures] flood %d/s from %d addresses, 250 ms round trip: key holder in %d of 10\n",
              test.rate, test.sources, good);
  EXPECT_GE(good, 9) << said << receiver.out();
  EXPECT_TRUE(receiver.process().running());
}

INSTANTIATE_TEST_SUITE_P(, FloodE2e,
                         testing::Values(FloodCase{"ThousandASecondFromOneAddress", 1000, 1},
                                         FloodCase{"ThreeHundredASecondFromFiftyAddresses", 300,
                                                   50}),
                         [](const testing::TestParamInfo<FloodCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// While no session is up, refused connections used to print 3 to 4 lines
// each; now a few a second get their lines and the rest one count a second.
TEST(LogRateE2e, AFloodPrintsAFewLinesASecond) {
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path(), {});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  auto flood = start_python(
      {peer("link_attacker.py"), "flood", std::to_string(receiver.port()), "1000", "1", "3"});
  ASSERT_TRUE(flood->wait_for_stdout("opened ", 30s)) << flood->stdout_text();
  const std::string said = flood->stdout_text();
  const int opened = std::stoi(said.substr(said.find("opened ") + 7));
  std::this_thread::sleep_for(1500ms);
  const std::string out = receiver.out();
  const std::size_t announced = count_of(out, "Incoming TCP connection from");
  const std::size_t lines = count_of(out, "\n");
  std::printf("[figures] log flood: %d connections in 3 s, %zu announced, %zu lines in all\n",
              opened, announced, lines);
  ASSERT_GT(opened, 300) << said;
  // Five a second over the flood's 3 s (and the second around it), plus the
  // start-up lines and one count line a second.
  EXPECT_LE(announced, 25u) << out;
  EXPECT_LE(lines, 100u) << out;
  EXPECT_NE(out.find(" more connections in the last 1 s not shown one by one"), std::string::npos)
      << out;
  // The receiver still serves a sender at once.
  auto client = start_python({peer("ws_client.py"), receiver.url()});
  ASSERT_TRUE(client->wait_for_stdout("open", kWait)) << client->stdout_text() << receiver.out();
  client->write_stdin("binary " +
                      hex(vq::encode_frame(vq::make_command_frame(7, false, false, false, 0, 0))) +
                      "\n");
  EXPECT_TRUE(receiver.process().wait_for_stdout("forwarded frame seq=7 ", kWait))
      << receiver.out();
}

}  // namespace
}  // namespace vqtest
