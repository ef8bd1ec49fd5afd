// The WebSocket link end to end: the real program as receiver and as sender,
// against an independent peer (Debian's python3-websockets, tests/peers) and
// against each other, with pseudo-terminals standing in for the ESP32's port
// and the virtual controller for the flight controller.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "controller/report.h"
#include "protocol/frame.h"
#include "protocol/mapping.h"
#include "support/process.h"
#include "support/receiver_process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Ceiling for the waits on a subprocess, wide enough for a loaded machine. It states no timing
// requirement: a test that checks a duration measures it itself, as the silent client's test does
// with its 400 ms.
constexpr auto kWait = 10s;

// The loop variable is unsigned so that each byte counts as 0 to 255 and gives exactly two digits,
// 0xa5 as "a5". Tests rely on that width: byte n of a frame starts at digit 2n, so the seq in
// bytes 4 and 5 is substr(8, 4).
std::string hex(const std::string& bytes) {
  std::string text;
  for (unsigned char byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

// The size is passed because a frame usually holds zero bytes; built from the pointer alone, the
// string would end at the first of them.
std::string as_text(const vq::EncodedFrame& frame) {
  return std::string(reinterpret_cast<const char*>(frame.data()), frame.size());
}

// A frame as the wire carries it, with its CRC; servo and motor are written
// as given, even outside -1000..+1000.
vq::EncodedFrame raw_frame(std::uint16_t seq, std::int16_t servo, std::int16_t motor,
                           std::uint8_t flags) {
  // Starts all zero, so bytes 3 and 10 to 13, which nothing below writes, have a fixed value and
  // two calls with the same arguments give equal frames. Tests count on this when they rebuild a
  // frame to compare it with what the port got.
  vq::EncodedFrame bytes{};
  bytes[0] = vq::kFrameMagic;
  bytes[1] = vq::kFrameVersion;
  bytes[2] = flags;
  // Low byte first. A seq of 42 becomes 2a 00; a servo of -1000 is cast to 64536 (0xfc18) and
  // becomes 18 fc.
  auto put16 = [&bytes](std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value & 0xff);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
  };
  put16(4, seq);
  put16(6, static_cast<std::uint16_t>(servo));
  put16(8, static_cast<std::uint16_t>(motor));
  // The CRC goes in last because it is computed from the buffer as filled so far. A test that
  // wants a damaged frame changes a byte after this function has returned.
  put16(14, vq::frame_crc(bytes.data()));
  return bytes;
}

// Counts matches that do not overlap, since each search resumes behind the previous match. The
// needle must not be empty: the search would then find the same place again and never end.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// tests/peers/ws_client.py: one command per line, one numbered reply each.
class PyClient {
 public:
  // Starts the peer without waiting for its handshake. The caller waits for "open" or "rejected"
  // before going on, because a refused connection is a valid outcome here. With stderr merged in,
  // a Python traceback shows up in the output that failed assertions print.
  explicit PyClient(const std::string& url, std::vector<std::string> extra = {}) {
    ProcessOptions options;
    options.argv = {system_python(), source_dir() + "/tests/peers/ws_client.py", url};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.pipe_stdin = true;
    options.merge_stderr = true;
    process_ = Process::start(options);
  }
  bool wait(std::string_view needle, std::chrono::milliseconds timeout = kWait) {
    return process_->wait_for_stdout(needle, timeout);
  }
  // Runs one command; returns its reply (without the number), or "<none>".
  std::string run(const std::string& command) {
    // The count runs in step with the peer's own numbering, the first command being #1. This holds
    // only while every command goes through run() and gets exactly one reply; a line written to
    // stdin elsewhere would pair later commands with the wrong replies.
    ++commands_;
    process_->write_stdin(command + "\n");
    // The space at the end belongs to the tag: without it "#1" would also be found in "#10".
    const std::string tag = fmt::format("#{} ", commands_);
    std::string reply = "<none>";
    eventually(
        [&] {
          const std::string out = process_->stdout_text();
          const std::size_t at = out.find(tag);
          if (at == std::string::npos) return false;
          // The output is read while the peer may still be writing, so a reply counts only once
          // its newline is there; otherwise a cut-off reply could be returned.
          const std::size_t end = out.find('\n', at);
          if (end == std::string::npos) return false;
          // For "#3 pong 616263\n" at offset 0 the tag has 3 characters and the newline is at 14,
          // so 14 - 0 - 3 = 11 characters remain: "pong 616263".
          reply = out.substr(at + tag.size(), end - at - tag.size());
          return true;
        },
        kWait);
    return reply;
  }
  // The reply "sent" tells only that the peer passed the message on, not that the receiver took
  // it: damaged frames get the same reply. Whether a frame was accepted has to be read from the
  // receiver's output or the port.
  std::string binary(const vq::EncodedFrame& frame) { return run("binary " + hex(as_text(frame))); }
  std::string out() const { return process_->stdout_text(); }

 private:
  std::unique_ptr<Process> process_;
  int commands_ = 0;
};

// ---------------------------------------------------------------- receiver

TEST(WanReceiverE2e, DropsBadMessagesForwardsValidFramesAnswersPingsAndShowsCloses) {
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path());
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  // The whole output is compared, not searched, so an additional or reordered startup line fails
  // too. That works only before the first client connects, as a connection adds lines of its own.
  EXPECT_EQ(receiver.out(), fmt::format("Serial output enabled on {} @ 115200\n"
                                        "== WAN receiver ==\n"
                                        "Listening on 127.0.0.1:{}\n"
                                        "Listener bound on 127.0.0.1:{}\n"
                                        "Waiting for TCP connections...\n",
                                        pty.slave_path(), receiver.port(), receiver.port()));

  PyClient client(receiver.url());
  ASSERT_TRUE(client.wait("open")) << client.out() << receiver.out();
  // The client can see the handshake end before the receiver has printed its line about it, so the
  // output is copied only after that line has come.
  ASSERT_TRUE(
      receiver.process().wait_for_stdout("WebSocket session established from 127.0.0.1:", kWait));
  const std::string setup = receiver.out();
  EXPECT_NE(setup.find("Incoming TCP connection from 127.0.0.1:"), std::string::npos) << setup;
  EXPECT_NE(setup.find(fmt::format("Starting WebSocket server handshake: local=127.0.0.1:{} "
                                   "remote=127.0.0.1:",
                                   receiver.port())),
            std::string::npos)
      << setup;
  EXPECT_NE(setup.find("WebSocket server handshake completed.\n"), std::string::npos);

  // Both bad frames start out valid and are damaged in one byte each, so that each has a single
  // reason to be refused. Flipping all bits of byte 15, the high half of the CRC, can never give
  // the old value back.
  vq::EncodedFrame bad_crc = raw_frame(5, 10, 20, 0x01);
  bad_crc[15] ^= 0xff;
  vq::EncodedFrame bad_magic = raw_frame(5, 10, 20, 0x01);
  // The CRC is left as it was computed for the right magic. The message expected below is
  // InvalidMagic all the same, so the receiver has to report the magic ahead of any CRC mismatch.
  bad_magic[0] = 0x5a;
  EXPECT_EQ(client.run("text hello"), "sent");
  EXPECT_EQ(client.run("binary " + std::string(30, '1')), "sent");  // 15 bytes
  EXPECT_EQ(client.run("binary " + std::string(34, '2')), "sent");  // 17 bytes
  EXPECT_EQ(client.binary(bad_crc), "sent");
  EXPECT_EQ(client.binary(bad_magic), "sent");
  // Out of range on the wire: the ESP32 would act on what the line would
  // show clamped, so it is dropped; the limits themselves pass unchanged.
  EXPECT_EQ(client.binary(raw_frame(41, 1500, -1200, 0x05)), "sent");
  // Flags 0x05 has bits 0 and 2 set and bit 1 clear, which the expected line shows as armed and
  // actuator_extend true and bucket_power false.
  const vq::EncodedFrame valid = raw_frame(42, 1000, -1000, 0x05);
  EXPECT_EQ(client.binary(valid), "sent");
  // Waiting for the last message is enough: all seven travel in order on one connection, so the
  // lines about the six dropped ones are printed before this one.
  ASSERT_TRUE(receiver.process().wait_for_stdout("forwarded frame", kWait));
  // One unbroken string for the seven messages, so it also checks their order and that nothing is
  // printed in between.
  EXPECT_NE(receiver.out().find("dropping unexpected text message\n"
                                "dropping payload with unexpected size: 15 bytes\n"
                                "dropping payload with unexpected size: 17 bytes\n"
                                "dropping invalid frame: CrcMismatch\n"
                                "dropping invalid frame: InvalidMagic\n"
                                "dropping invalid frame: OutOfRange (servo outside -1000..1000)\n"
                                "forwarded frame seq=42 armed=true bucket_power=false "
                                "actuator_extend=true servo=1000 motor=-1000\n"),
            std::string::npos)
      << receiver.out();
  // Had any dropped message reached the port, these would not be the first
  // bytes; and nothing follows them.
  EXPECT_EQ(hex(pty.read_bytes(16, 2s)), hex(as_text(valid)));
  EXPECT_EQ(pty.read_available(300ms), "");

  // The payload is "abc" in hex and has to come back unchanged. Coming after six dropped messages,
  // the answer also shows that bad input does not end the session.
  EXPECT_EQ(client.run("ping 616263"), "pong 616263");
  EXPECT_EQ(client.run("close 1000 bye"), "closed 1000");
  ASSERT_TRUE(
      receiver.process().wait_for_stdout("WebSocket session closed: code=1000 reason=\"bye\"\n"
                                         "Waiting for TCP connections...\n",
                                         kWait))
      << receiver.out();

  // A close frame without a code, from a second session.
  PyClient second(receiver.url());
  ASSERT_TRUE(second.wait("open")) << second.out();
  EXPECT_EQ(second.run("close_nocode"), "closed 1000");
  ASSERT_TRUE(receiver.process().wait_for_stdout("WebSocket session closed: None\n", kWait))
      << receiver.out();
  EXPECT_EQ(pty.read_available(200ms), "") << "a session's end writes nothing to the port";
  EXPECT_TRUE(receiver.process().running());
}

// Keeps one session open while another client tries, then checks that the first goes on
// undisturbed and that its end frees the place for a third.
TEST(WanReceiverE2e, SecondClientIsAnsweredBusyAndServedAfterTheFirstSessionEnds) {
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path());
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  PyClient first(receiver.url());
  ASSERT_TRUE(first.wait("open")) << first.out();

  // While the first session serves, a second sender is told at once.
  PyClient second(receiver.url());
  ASSERT_TRUE(second.wait("rejected 503")) << second.out() << receiver.out();
  const vq::EncodedFrame frame = raw_frame(1, 0, 0, 0);
  EXPECT_EQ(first.binary(frame), "sent");
  ASSERT_TRUE(receiver.process().wait_for_stdout("forwarded frame seq=1", kWait));
  // The refused client adds to neither count; its only trace is the "refused: busy" line checked
  // next. The count of incoming connections rises to 2 only with the third client.
  EXPECT_EQ(count(receiver.out(), "Incoming TCP connection"), 1u) << receiver.out();
  EXPECT_EQ(count(receiver.out(), "WebSocket session established"), 1u) << receiver.out();
  EXPECT_NE(receiver.out().find(" refused: busy: another sender is connected (503 Service "
                                "Unavailable)\n"),
            std::string::npos)
      << receiver.out();

  // The first session has to end before the third client starts, which would otherwise be answered
  // 503 like the second.
  EXPECT_EQ(first.run("close 1000 done"), "closed 1000");
  PyClient third(receiver.url());
  ASSERT_TRUE(third.wait("open")) << third.out() << receiver.out();
  EXPECT_EQ(count(receiver.out(), "Incoming TCP connection"), 2u);
  EXPECT_EQ(third.binary(raw_frame(2, 0, 0, 0)), "sent");
  ASSERT_TRUE(receiver.process().wait_for_stdout("forwarded frame seq=2", kWait));
  // Two frames of 16 bytes from two sessions, back to back: neither the refused client nor the
  // change of session put anything between them.
  EXPECT_EQ(hex(pty.read_bytes(32, 2s)), hex(as_text(frame) + as_text(raw_frame(2, 0, 0, 0))));
}

TEST(WanReceiverE2e, ClientThatNeverHandshakesIsFreedAfterTheBound) {
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path());
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  // A bare TCP socket, since a WebSocket client would send its upgrade request by itself.
  // Close-on-exec keeps the descriptor out of the Python client started below; a copy held there
  // would keep this connection open past the close at the end.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(receiver.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Taken once connect has returned, when the receiver may already be counting. The time measured
  // can therefore fall a little short of the 500 ms bound, which is why the check below asks for
  // 400 ms only.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(receiver.process().wait_for_stdout("Starting WebSocket server handshake", kWait));

  // A real client queued behind the silent one gets in once it is dropped.
  PyClient next(receiver.url());
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&bound), &bound_size), 0);
  ASSERT_TRUE(receiver.process().wait_for_stdout(
      fmt::format("WebSocket session setup failed from 127.0.0.1:{}: The socket was closed due to "
                  "a timeout\n",
                  ntohs(bound.sin_port)),
      15s))
      << receiver.out();
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_GE(held, 400ms) << "the upgrade request has 500 ms to arrive";
  ASSERT_TRUE(next.wait("open")) << next.out() << receiver.out();
  EXPECT_EQ(next.run("close 1000 ok"), "closed 1000");
  ::close(silent);
}

TEST(WanReceiverE2e, HandshakeWithOriginIsRefusedWith403) {
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path());
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  // Browsers send an Origin header with a WebSocket handshake and the peer's other clients here do
  // not, so this option makes the client look like a web page.
  PyClient browser(receiver.url(), {"--origin", "http://example.com"});
  ASSERT_TRUE(browser.wait("rejected 403")) << browser.out();
  ASSERT_TRUE(receiver.process().wait_for_stdout(
      ": handshake refused: the request carries an Origin header (403 Forbidden)\nWaiting for "
      "TCP connections...\n",
      kWait))
      << receiver.out();
  EXPECT_NE(receiver.out().find("WebSocket session setup failed from 127.0.0.1:"),
            std::string::npos)
      << receiver.out();
  // The same client without the header gets in, so the 403 was due to the header and the refusal
  // did not stop the receiver from serving.
  PyClient plain(receiver.url());
  ASSERT_TRUE(plain.wait("open")) << plain.out();
}

// The configured name is a link the test re-points, as a replugged board
// comes back under a stable /dev/serial/by-id name.
TEST(WanReceiverE2e, SerialRecoveryReopensTheConfiguredNameOncePerFailedFrame) {
  TempDir dir;
  const std::string link = dir.file("esp32");
  // The old link is removed first because create_symlink throws if the name exists; removing a
  // name that is not there, as on the first call, is no error. The target need not exist, which
  // the "absent" step uses.
  auto point_link_to = [&link](const std::string& target) {
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
  };
  // Held by pointer so that the test can destroy this port midway, which is its unplugging.
  auto first_port = std::make_unique<PtyPort>();
  PtyPort second_port;
  PtyPort third_port;
  point_link_to(first_port->slave_path());
  ReceiverProcess receiver(link);
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();

  PyClient client(receiver.url());
  ASSERT_TRUE(client.wait("open"));
  EXPECT_EQ(client.binary(raw_frame(1, 1, 1, 0)), "sent");
  EXPECT_EQ(hex(first_port->read_bytes(16, 2s)), hex(as_text(raw_frame(1, 1, 1, 0))));
  // The write ends once the port's output queue is empty; unplugging before the
  // receiver has seen that would make frame 1 the failed one.
  ASSERT_TRUE(receiver.process().wait_for_stdout("forwarded frame seq=1", kWait)) << receiver.out();

  // Unplugged and back under the same name: the failed frame goes to the new port.
  point_link_to(second_port.slave_path());
  // The link is moved and the old port closed before frame 2 is sent. The failed write makes the
  // receiver reopen the name at once, and it must find the second port there.
  first_port.reset();
  EXPECT_EQ(client.binary(raw_frame(2, 2, 2, 0)), "sent");
  ASSERT_TRUE(receiver.process().wait_for_stdout("forwarded frame seq=2", kWait)) << receiver.out();
  // Unbroken from frame 1 to frame 2, so there was exactly one reopening between them and frame 2
  // was written again after it, not lost.
  EXPECT_NE(receiver.out().find("forwarded frame seq=1 armed=false bucket_power=false "
                                "actuator_extend=false servo=1 motor=1\n"
                                "serial link lost; reopening serial port...\n"
                                "Serial output enabled on " +
                                link +
                                " @ 115200\n"
                                "forwarded frame seq=2 "),
            std::string::npos)
      << receiver.out();
  EXPECT_EQ(hex(second_port.read_bytes(16, 2s)), hex(as_text(raw_frame(2, 2, 2, 0))));

  // Unplugged and not back: the session ends, the (dead) link stays.
  point_link_to(dir.file("absent"));
  second_port.close_master();
  EXPECT_EQ(client.binary(raw_frame(3, 3, 3, 0)), "sent");
  ASSERT_TRUE(receiver.process().wait_for_stdout("; ending session: ", kWait)) << receiver.out();
  EXPECT_NE(receiver.out().find("forwarded frame seq=2 armed=false bucket_power=false "
                                "actuator_extend=false servo=2 motor=2\n"
                                "serial link lost; reopening serial port...\n"
                                "serial write failed for 127.0.0.1:"),
            std::string::npos)
      << receiver.out();
  // The error names the configured link and not the pseudo-terminal it last led to: the receiver
  // reopens by name each time.
  EXPECT_NE(receiver.out().find("; ending session: " + link +
                                ": No such file or directory\n"
                                "Waiting for TCP connections...\n"),
            std::string::npos)
      << receiver.out();
  // Checks only that the client sees the session end, not with which code.
  EXPECT_NE(client.run("wait_closed").find("closed"), std::string::npos);

  // The next session's first frame tries the old link again, then recovers.
  point_link_to(third_port.slave_path());
  PyClient next(receiver.url());
  ASSERT_TRUE(next.wait("open"));
  EXPECT_EQ(next.binary(raw_frame(4, 4, 4, 0)), "sent");
  ASSERT_TRUE(receiver.process().wait_for_stdout("forwarded frame seq=4", kWait)) << receiver.out();
  const std::string out = receiver.out();
  // Cut at the start of the last session, so that the reopening lines of the earlier session,
  // still in the same output, play no part in the check.
  const std::string last_session = out.substr(out.rfind("WebSocket session established"));
  EXPECT_NE(last_session.find("serial link lost; reopening serial port...\n"
                              "Serial output enabled on " +
                              link +
                              " @ 115200\n"
                              "forwarded frame seq=4 "),
            std::string::npos)
      << out;
  EXPECT_EQ(hex(third_port.read_bytes(16, 2s)), hex(as_text(raw_frame(4, 4, 4, 0))));
}

// The empty stdout is the proof of the order: the receiver prints "Listening on" when it starts to
// listen, and no such line came. The TCP port is a free one, so that the serial port is the only
// thing that can fail.
TEST(WanReceiverE2e, UnopenableSerialPortEndsTheModeBeforeBinding) {
  TempDir dir;
  const int port = free_tcp_port();
  ProcessOptions options;
  options.argv = {probe_binary(), "--wan-recv", fmt::format("127.0.0.1:{}", port), "--serial-port",
                  dir.file("absent")};
  RunResult result = run_to_end(options, 10s);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "bridge failed: " + dir.file("absent") + ": No such file or directory\n");
  EXPECT_EQ(result.out, "");
}

// Needs a host on which auto-detection finds no ESP32; with a board plugged in, the receiver would
// open it and not fail this way.
TEST(WanReceiverE2e, WithoutSerialPortAndNoEsp32TheAutoDetectionErrorEndsTheMode) {
  ProcessOptions options;
  options.argv = {probe_binary(), "--wan-recv", fmt::format("127.0.0.1:{}", free_tcp_port())};
  RunResult result = run_to_end(options, 10s);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      result.err,
      "bridge failed: could not auto-detect an ESP32 USB serial port; use --serial-port COMx "
      "to override\n"
      "hint: on Linux name the port as in --serial-port /dev/ttyACM0, or better by its "
      "/dev/serial/by-id/... link, which stays the same when the board is plugged in again\n");
  EXPECT_EQ(result.out, "");
}

// A running receiver holds the TCP port. The second one gets a pseudo-terminal of its own, so its
// serial port opens and only the bind can fail; the single line on stdout shows that the serial
// port came first.
TEST(WanReceiverE2e, BindFailureEndsTheModeAfterTheSerialPortOpened) {
  PtyPort pty;
  ReceiverProcess holder(pty.slave_path());
  ASSERT_TRUE(holder.ready(kWait));
  PtyPort other;
  ProcessOptions options;
  options.argv = {probe_binary(), "--wan-recv", fmt::format("127.0.0.1:{}", holder.port()),
                  "--serial-port", other.slave_path()};
  RunResult result = run_to_end(options, 10s);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Serial output enabled on " + other.slave_path() + " @ 115200\n");
  EXPECT_EQ(result.err, fmt::format("bridge failed: Address already in use\n"
                                    "hint: another program, perhaps another receiver, already "
                                    "listens on 127.0.0.1:{}: stop it, or give --wan-recv "
                                    "another HOST:PORT\n",
                                    holder.port()));
}

// ---------------------------------------------------------------- sender

// tests/peers/ws_server.py on a free port (or a given one).
class PyServer {
 public:
  // Port 0 lets the server pick a free port, to be asked for with port(). A fixed port is for
  // tests in which the sender has to find a new server at the address it already knows.
  explicit PyServer(int port = 0) {
    ProcessOptions options;
    options.argv = {system_python(), source_dir() + "/tests/peers/ws_server.py", "--port",
                    std::to_string(port)};
    options.merge_stderr = true;
    process_ = Process::start(options);
  }
  // Waits for a whole line so that the number is not read half written; stoi stops at the newline.
  // Gives -1 if nothing came in time, which callers compare against the port they expect.
  int port() {
    if (!process_->wait_for_stdout("\n", kWait)) return -1;
    const std::string out = process_->stdout_text();
    return std::stoi(out.substr(out.find("listening ") + 10));
  }
  Process& process() { return *process_; }
  std::string out() const { return process_->stdout_text(); }
  // The payloads of the binary messages received so far, as hex.
  std::vector<std::string> binaries() const {
    // Takes only messages of 16 bytes, from lines like "binary 16 a501...", whose first 10
    // characters are skipped. A last line without its newline is left for the next call, so a
    // payload is never returned cut off.
    std::vector<std::string> payloads;
    const std::string out = process_->stdout_text();
    for (std::size_t at = out.find("binary 16 "); at != std::string::npos;
         at = out.find("binary 16 ", at + 1)) {
      const std::size_t end = out.find('\n', at);
      if (end == std::string::npos) break;
      payloads.push_back(out.substr(at + 10, end - at - 10));
    }
    return payloads;
  }

 private:
  std::unique_ptr<Process> process_;
};

// The "  frame: a5 01 ..." lines of the sender's bridge blocks, as hex.
std::vector<std::string> sent_frames(const std::string& out) {
  // Skips the 9 characters of "  frame: " and drops the spaces, so "a5 01 05" becomes "a50105" and
  // compares directly with hex() and with the server's payloads. The sender prints one such block
  // per new frame and none for a keepalive, which the tests use to tell the two apart.
  std::vector<std::string> frames;
  for (std::size_t at = out.find("  frame: "); at != std::string::npos;
       at = out.find("  frame: ", at + 1)) {
    const std::size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    std::string text = out.substr(at + 9, end - at - 9);
    std::erase(text, ' ');
    frames.push_back(text);
  }
  return frames;
}

// Consecutive repeats (keepalives) folded into one.
std::vector<std::string> distinct_runs(const std::vector<std::string>& frames) {
  // Only neighbours are folded: A A B B A gives A B A. An old frame that turned up again after a
  // newer one would thus stay visible and fail the comparison.
  std::vector<std::string> runs;
  for (const std::string& frame : frames) {
    if (runs.empty() || runs.back() != frame) runs.push_back(frame);
  }
  return runs;
}

// With max_reports "0" the sender runs on until it fails or is stopped; "3" ends it after three
// reports. Stderr stays apart from stdout, since tests look for the final error there. Tests
// declare the controller and the directory before the sender, so both outlive the process that
// uses them.
std::unique_ptr<Process> start_sender(const VirtualController& controller, const TempDir& dir,
                                      const std::string& url, const std::string& max_reports) {
  ProcessOptions options;
  options.argv = {probe_binary(), "--wan-send", url, "--max-reports", max_reports};
  options.env_extra = controller.env();
  options.cwd = dir.path();
  return Process::start(options);
}

TEST(WanSenderE2e, ProgressLinesAndOneBinaryMessagePerFrameToAnIndependentServer) {
  PyServer server;
  const int port = server.port();
  ASSERT_GT(port, 0) << server.out();
  TempDir dir;
  VirtualController controller;
  const std::string url = fmt::format("ws://127.0.0.1:{}/bridge", port);
  auto sender = start_sender(controller, dir, url, "3");
  ASSERT_TRUE(controller.wait_opened(kWait)) << sender->stdout_text() << sender->stderr_text();
  // The reports wait for the session because those queued without one are cut down to the newest,
  // as the outage test below shows; the three frames counted at the end would then not all come.
  ASSERT_TRUE(sender->wait_for_stdout("WebSocket client handshake completed.", kWait))
      << sender->stdout_text();
  controller.send_reports_paced(
      {VirtualController::report(0x85, 0x80, 0x00), VirtualController::report(0x90, 0x80, 0x00),
       VirtualController::report(0xa0, 0x80, 0x40, 0x80, 0x80, 0x80, 0x13)});
  ASSERT_EQ(sender->wait_exit(kWait), 0) << sender->stdout_text() << sender->stderr_text();

  const std::string out = sender->stdout_text();
  const std::size_t heading = out.find("== WAN command bridge ==\nOpening primary collection:\n");
  // Later searches start at this heading, so the connection lines must come after it and not
  // merely somewhere in the output.
  ASSERT_NE(heading, std::string::npos) << out;
  const std::string connecting = fmt::format(
      "  wan target: {}\nConnecting TCP to 127.0.0.1:{}...\nTCP connected: local=127.0.0.1:", url,
      port);
  EXPECT_NE(out.find(connecting, heading), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format(" remote=127.0.0.1:{}\n"
                                 "Starting WebSocket client handshake with {}...\n"
                                 "WebSocket client handshake completed.\n",
                                 port, url)),
            std::string::npos)
      << out;

  ASSERT_TRUE(server.process().wait_for_stdout("disconnected", kWait)) << server.out();
  EXPECT_NE(server.out().find("connected path=/bridge origin=None\n"), std::string::npos)
      << server.out();
  // A normal end closes with a close frame that has no code.
  EXPECT_NE(server.out().find("disconnected 1005\n"), std::string::npos) << server.out();
  const std::vector<std::string> frames = sent_frames(out);
  ASSERT_EQ(frames.size(), 3u) << out;
  // Every message is one 16-byte frame; keepalives repeat the last one.
  EXPECT_EQ(count(server.out(), "binary "), count(server.out(), "binary 16 ")) << server.out();
  // The server's messages, keepalives folded, must be the very frames the sender printed, in the
  // same order and none missing.
  EXPECT_EQ(distinct_runs(server.binaries()), frames) << server.out();
}

TEST(WanSenderE2e, ControllerErrorEndsTheModeWithoutRetry) {
  PyServer server;
  const int port = server.port();
  TempDir dir;
  VirtualController controller;
  auto sender = start_sender(controller, dir, fmt::format("ws://127.0.0.1:{}/", port), "0");
  ASSERT_TRUE(controller.wait_opened(kWait));
  // The error has to strike while a session is up. Only then does the missing "WAN session
  // dropped" below show that a controller error is told apart from a lost link, which the sender
  // would try to reconnect.
  ASSERT_TRUE(server.process().wait_for_stdout("connected", kWait));
  controller.send_read_error("device unplugged");
  ASSERT_EQ(sender->wait_exit(kWait), 1) << sender->stdout_text();
  EXPECT_NE(sender->stderr_text().find("bridge failed: "), std::string::npos);
  EXPECT_NE(sender->stderr_text().find("device unplugged"), std::string::npos);
  EXPECT_EQ(sender->stdout_text().find("WAN session dropped"), std::string::npos);
}

TEST(WanSenderE2e, RetriesUntilTheReceiverComesUpAndReconnectsAfterItDies) {
  // Nothing listens on this port yet, so the connection attempts are refused until the test starts
  // a server there.
  const int port = free_tcp_port();
  TempDir dir;
  VirtualController controller;
  auto sender = start_sender(controller, dir, fmt::format("ws://127.0.0.1:{}/", port), "0");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(sender->wait_for_stdout(
        fmt::format("WAN connect failed: Connection refused; retrying in 1000 ms (attempt #{})\n",
                    attempt),
        kWait))
        << sender->stdout_text();
  }

  auto server = std::make_unique<PyServer>(port);
  ASSERT_EQ(server->port(), port) << server->out();
  ASSERT_TRUE(server->process().wait_for_stdout("connected", kWait)) << sender->stdout_text();
  controller.send_report(VirtualController::report(0x85));
  ASSERT_TRUE(eventually([&] { return !server->binaries().empty(); }, kWait));
  // Digits 8 to 11 are bytes 4 and 5, the seq with its low byte first: "0000" is seq 0, and the
  // "0100" checked next is seq 1, not 256.
  EXPECT_EQ(server->binaries().front().substr(8, 4), "0000") << "first frame has seq 0";
  controller.send_report(VirtualController::report(0x95));
  ASSERT_TRUE(eventually([&] { return distinct_runs(server->binaries()).size() >= 2; }, kWait));
  EXPECT_EQ(distinct_runs(server->binaries())[1].substr(8, 4), "0100");

  // The receiver dies mid-session; keepalives find out.
  const std::size_t failures_so_far = count(sender->stdout_text(), "WAN connect failed");
  server->process().kill_now();
  // The number is computed, not fixed: the sender goes on trying while the Python server starts,
  // so there may be more than three failures by now. After four, the drop has to say attempt #5.
  const std::string dropped =
      fmt::format("; reconnecting in 1000 ms (attempt #{})\n", failures_so_far + 1);
  ASSERT_TRUE(sender->wait_for_stdout(dropped, kWait)) << sender->stdout_text();
  const std::string out = sender->stdout_text();
  // Finds the start of the line that ends in the expected text: one past the newline before it.
  // The 21 characters compared are the length of "WAN session dropped: ".
  const std::size_t line = out.rfind("\n", out.find(dropped)) + 1;
  EXPECT_EQ(out.substr(line, 21), "WAN session dropped: ") << out;
  // Either error is right. Which one the sender meets first depends on when its write falls
  // relative to the reset from the killed peer.
  EXPECT_TRUE(out.substr(line, out.find(dropped) - line).find("Broken pipe") != std::string::npos ||
              out.substr(line, out.find(dropped) - line).find("reset") != std::string::npos)
      << out;

  // Back again: a new session whose frames start at seq 0.
  server = std::make_unique<PyServer>(port);
  ASSERT_EQ(server->port(), port) << server->out();
  ASSERT_TRUE(server->process().wait_for_stdout("connected", kWait)) << sender->stdout_text();
  controller.send_report(VirtualController::report(0x95));
  ASSERT_TRUE(eventually([&] { return !server->binaries().empty(); }, kWait));
  EXPECT_EQ(server->binaries().front().substr(8, 4), "0000");
  // Attempt numbers never went back.
  const std::string after = sender->stdout_text().substr(sender->stdout_text().find(dropped));
  // The search starts behind the drop line, which itself carries number failures_so_far + 1. Any
  // number up to that one appearing later would mean the count had been repeated or restarted.
  for (std::size_t n = 1; n <= failures_so_far + 1; ++n) {
    EXPECT_EQ(after.find(fmt::format("(attempt #{})\n", n), dropped.size()), std::string::npos)
        << after;
  }
}

// ---------------------------------------------------------------- both

TEST(WanLinkE2e, ControllerToSerialThroughSenderAndReceiverByteExactWithKeepalives) {
  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path());
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  TempDir dir;
  VirtualController controller;
  auto sender = start_sender(controller, dir, receiver.url(), "0");
  ASSERT_TRUE(controller.wait_opened(kWait)) << sender->stdout_text();
  // Reports sent before the session stands would be reduced to the newest, and the loop below
  // waits for every one of them by its seq.
  ASSERT_TRUE(receiver.process().wait_for_stdout("WebSocket session established", kWait));

  const std::vector<Bytes> reports = {
      VirtualController::report(0x85, 0x80, 0x00),
      VirtualController::report(0x40, 0x80, 0x10, 0x80, 0x80, 0x80, 0x01),
      VirtualController::report(0xff, 0x80, 0xff, 0x80, 0x80, 0x80, 0x13),
      VirtualController::report(0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02),
      VirtualController::report(0x80, 0x80, 0x80),
  };
  std::string serial;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    controller.send_report(reports[i]);
    // Let a few keepalives of this frame through before the next report.
    ASSERT_TRUE(receiver.process().wait_for_stdout_count(fmt::format("forwarded frame seq={} ", i),
                                                         3, kWait))
        << receiver.out();
  }
  // Keepalives go on arriving, so the count is taken at one moment and just that many frames are
  // read. A line is printed once its write is done, so the bytes for the counted lines have
  // already been written.
  const std::size_t forwarded = count(receiver.out(), "forwarded frame");
  serial = pty.read_bytes(forwarded * 16, 5s);
  // The serial bytes have no separators and are cut every 16 below; a partial frame would mean the
  // cuts cannot be trusted.
  ASSERT_EQ(serial.size() % 16, 0u);

  std::vector<std::string> received;
  for (std::size_t at = 0; at < serial.size(); at += 16) {
    received.push_back(hex(serial.substr(at, 16)));
  }
  const std::vector<std::string> frames = sent_frames(sender->stdout_text());
  ASSERT_EQ(frames.size(), reports.size()) << sender->stdout_text();
  EXPECT_EQ(distinct_runs(received), frames);
  // The loop waited for three forwarded lines per report, so five reports make at least 15 frames
  // on the port.
  EXPECT_GE(received.size(), 3 * reports.size()) << "keepalives reach the port";
}

// What the sender makes of a report with the default settings, as hex.
std::string default_frame(const Bytes& report, std::uint16_t seq) {
  // Uses the program's own decoding, mapping and encoding, so the expected bytes follow the
  // default settings if these change. It matches a sender started without mapping options and with
  // a default calibration, as the outage test has it.
  const vq::BridgeConfig config;
  auto decoded = vq::decode_report(report.data(), report.size());
  // No frame in hex can equal this text, so a report that fails to decode shows up as a failed
  // comparison.
  if (!decoded) return "<undecodable>";
  const vq::MappedFrame mapped =
      vq::build_command_frame(*decoded, seq, vq::mapping_settings(config),
                              vq::invert_flags_from_config(config), vq::Calibration{});
  return hex(as_text(vq::encode_frame(mapped.frame)));
}

TEST(WanLinkE2e, ReportsQueuedDuringAnOutageReachTheSerialPortAsTheNewestOnly) {
  PtyPort pty;
  // Chosen once and given to both receivers, so that the sender, which knows a single URL, finds
  // the second where the first was.
  const int port = free_tcp_port();
  auto receiver = std::make_unique<ReceiverProcess>(
      ReceiverLaunch{.serial_port = pty.slave_path(), .port = port});
  ASSERT_TRUE(receiver->ready(kWait)) << receiver->out();
  TempDir dir;
  VirtualController controller;
  auto sender = start_sender(controller, dir, receiver->url(), "0");
  ASSERT_TRUE(receiver->process().wait_for_stdout("WebSocket session established", kWait))
      << sender->stdout_text();
  const Bytes before = VirtualController::report(0x85);
  controller.send_report(before);
  ASSERT_TRUE(receiver->process().wait_for_stdout("forwarded frame seq=0 ", kWait))
      << receiver->out();

  // The link goes down; the operator keeps moving the sticks meanwhile.
  receiver->process().kill_now();
  ASSERT_TRUE(sender->wait_for_stdout("WAN session dropped", kWait)) << sender->stdout_text();
  // Copied now because the object is replaced below, and its lines are still needed for counting
  // the frames on the port.
  std::string forwarded_before = receiver->out();
  const std::vector<Bytes> during = {
      VirtualController::report(0x20, 0x80, 0x10),
      VirtualController::report(0x40, 0x80, 0x30, 0x80, 0x80, 0x80, 0x01),
      VirtualController::report(0xe0, 0x80, 0xf0, 0x80, 0x80, 0x80, 0x02),
  };
  // All three are sent after the drop was reported and before a new receiver exists. The sender
  // therefore cannot reconnect between them and turn an older one into a frame.
  for (const Bytes& report : during) controller.send_report(report);

  // The new receiver is started before the assignment destroys the old object. It can bind the
  // same port only because the old process was killed above.
  receiver = std::make_unique<ReceiverProcess>(
      ReceiverLaunch{.serial_port = pty.slave_path(), .port = port});
  ASSERT_TRUE(receiver->ready(kWait)) << receiver->out();
  // Several keepalives of the first frame after the reconnect, and nothing else.
  ASSERT_TRUE(receiver->process().wait_for_stdout_count("forwarded frame seq=0 ", 4, kWait))
      << receiver->out() << sender->stdout_text();
  // Taken after four lines with seq 0. Had the sender worked through its queue, the second and
  // third report would have followed as seq 1 and 2.
  const std::string forwarded_after = receiver->out();
  EXPECT_EQ(forwarded_after.find("forwarded frame seq=1 "), std::string::npos) << forwarded_after;

  // Both receivers wrote to the same pseudo-terminal and nothing was read from it in between, so
  // the bytes waiting there belong to the lines of both.
  const std::size_t forwarded =
      count(forwarded_before, "forwarded frame") + count(forwarded_after, "forwarded frame");
  const std::string serial = pty.read_bytes(forwarded * 16, 5s);
  ASSERT_EQ(serial.size() % 16, 0u);
  std::vector<std::string> received;
  for (std::size_t at = 0; at < serial.size(); at += 16) {
    received.push_back(hex(serial.substr(at, 16)));
  }
  // Both frames have seq 0, since the count restarts with each session; they stay two runs because
  // the stick positions differ.
  EXPECT_EQ(distinct_runs(received),
            (std::vector<std::string>{default_frame(before, 0), default_frame(during.back(), 0)}))
      << sender->stdout_text();
  // Two blocks printed in all: the two older reports of the outage were never made into frames,
  // not even ones that failed to be sent.
  EXPECT_EQ(sent_frames(sender->stdout_text()).size(), 2u) << sender->stdout_text();
}

}  // namespace
}  // namespace vqtest
