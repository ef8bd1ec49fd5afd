// The WebSocket link in one process: connect_wan and the receiver's session
// over loopback, with Beast as the peer where a test needs to misbehave in
// ways a well-made client library will not (silent client, ping followed by
// a reset). The independent-peer and whole-program tests are in
// tests/e2e/wan_e2e_test.cpp.
#include "transport/wan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/settings.h"

// Boost.Asio trips -Wnull-dereference at -O2 (see transport/beast_headers.h).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "protocol/frame.h"
#include "support/param_names.h"
#include "support/process.h"
#include "transport/serial.h"
#include "transport/socket_options.h"
#include "transport/wan_receiver.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Copies the frame's bytes with an explicit length, so zero bytes inside a frame survive and the
// result can be compared with what a pty delivered.
std::string as_text(const EncodedFrame& frame) {
  return std::string(reinterpret_cast<const char*>(frame.data()), frame.size());
}

// ---------------------------------------------------------------- classifier

struct ClassifierCase {
  std::string text;
  // The expected answer: true where the text must count as a lost link.
  bool lost_link;
};

class IsConnectionErrorTest : public ::testing::TestWithParam<ClassifierCase> {};

TEST_P(IsConnectionErrorTest, ClassifiesByTheFiveWordsIgnoringCase) {
  EXPECT_EQ(is_connection_error(Error(GetParam().text)), GetParam().lost_link) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IsConnectionErrorTest,
    ::testing::Values(ClassifierCase{"Connection refused", true},
                      ClassifierCase{"CONNECTION lost", true},
                      ClassifierCase{"stream Closed", true}, ClassifierCase{"Broken pipe", true},
                      ClassifierCase{"broken  pipe", false},  // the words must be adjacent
                      ClassifierCase{"Connection reset by peer", true},
                      ClassifierCase{"RESET", true}, ClassifierCase{"Operation Timed Out", true},
                      ClassifierCase{"timed-out", false},
                      ClassifierCase{"device disconnected", false},  // "connect", not "connection"
                      ClassifierCase{"hid read failed: Input/output error", false},
                      ClassifierCase{"End of file", false}, ClassifierCase{"", false},
                      // Any source counts: a controller error with one of the words is
                      // treated as a lost link as well.
                      ClassifierCase{"controller connection flaky", true}),
    vqtest::param_names(&ClassifierCase::text));

// The texts the libraries give for a lost link must keep one of the words, or
// the sender would end the mode instead of reconnecting.
TEST(IsConnectionErrorTest, LibraryTextsForALostLinkAreRecognised) {
  // Real error codes are used rather than copied texts, so a library that rewords a message is
  // noticed here. Beast's timeout, for example, reads "The socket was closed due to a timeout": it
  // qualifies through "closed", not through "timed out".
  const error_code lost[] = {
      net::error::make_error_code(net::error::connection_reset),
      net::error::make_error_code(net::error::broken_pipe),
      net::error::make_error_code(net::error::connection_aborted),
      net::error::make_error_code(net::error::timed_out),
      net::error::make_error_code(net::error::connection_refused),
      websocket::error::closed,
      beast::error::timeout,
  };
  for (const error_code& ec : lost) {
    EXPECT_TRUE(is_connection_error(Error(ec.message()))) << ec.message();
  }
}

// ---------------------------------------------------------------- close text

struct CloseCase {
  std::uint16_t code;
  // False stands for a close frame without a status code. It is kept apart from the code because
  // the expected text is then "None", not a code of 0.
  bool has_code;
  std::string reason;
  std::string shown;
};

class DescribeCloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(DescribeCloseTest, RendersCodeAndEscapedReason) {
  const CloseCase& c = GetParam();
  EXPECT_EQ(describe_close(c.code, c.has_code, c.reason), c.shown);
}

// Quotes and backslashes get a backslash and control bytes become two lowercase hex digits, so a
// reason cannot end its quotes early or break the line. Bytes of UTF-8 letters stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Frames, DescribeCloseTest,
    ::testing::Values(
        CloseCase{0, false, "", "None"}, CloseCase{1000, true, "bye", "code=1000 reason=\"bye\""},
        CloseCase{1001, true, "", "code=1001 reason=\"\""},
        CloseCase{4000, true, "say \"hi\" \\o/", R"(code=4000 reason="say \"hi\" \\o/")"},
        // A terminal escape sequence is shown, not obeyed.
        CloseCase{1000, true, "\x1b[2J\n", R"(code=1000 reason="\x1b[2J\x0a")"},
        CloseCase{1000, true, "gr\xc3\xbc\xc3\x9f", "code=1000 reason=\"gr\xc3\xbc\xc3\x9f\""}),
    vqtest::param_names(&CloseCase::shown));

// ---------------------------------------------------------------- listener

struct BindCase {
  std::string text;
  std::string error;
};

class BindWanListenerErrorTest : public ::testing::TestWithParam<BindCase> {};

// Binding fails with one of two texts: one for a string that does not have the form of a numeric
// address with a port, the other for a good address whose port is empty, above 65535 or followed
// by other characters. A host name such as "localhost" is refused.
TEST_P(BindWanListenerErrorTest, RefusesTextsThatAreNoSocketAddress) {
  net::io_context io;
  auto listener = bind_wan_listener(io, GetParam().text);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Texts, BindWanListenerErrorTest,
                         ::testing::Values(BindCase{"", "invalid socket address"},
                                           BindCase{"localhost", "invalid socket address"},
                                           BindCase{"127.0.0.1:", "invalid port value"},
                                           BindCase{"127.0.0.1:65536", "invalid port value"},
                                           BindCase{"127.0.0.1:80a", "invalid port value"}),
                         vqtest::param_names(&BindCase::text));

TEST(BindWanListenerTest, BindsIpv4AndBracketedIpv6Literals) {
  net::io_context io;
  // Port 0 lets the kernel choose a free port, so tests running at the same time do not collide;
  // the real number is then read from local_endpoint.
  auto v4 = bind_wan_listener(io, "127.0.0.1:0");
  ASSERT_TRUE(v4) << v4.error().text();
  EXPECT_TRUE(v4->local_endpoint().address().is_v4());
  EXPECT_NE(v4->local_endpoint().port(), 0);

  auto v6 = bind_wan_listener(io, "[::1]:0");
  // Some machines have no IPv6 loopback. The IPv4 half has been checked by this point, so the skip
  // leaves out only the IPv6 part.
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().text();
  EXPECT_TRUE(v6->local_endpoint().address().is_v6());
  EXPECT_EQ(format_endpoint(v6->local_endpoint()),
            fmt::format("[::1]:{}", v6->local_endpoint().port()));
}

TEST(BindWanListenerTest, APortInUseGivesTheBindError) {
  net::io_context io;
  auto first = bind_wan_listener(io, "127.0.0.1:0");
  ASSERT_TRUE(first);
  // The first listener stays open to the end of the test, which keeps its port occupied for the
  // second bind.
  const std::string taken = fmt::format("127.0.0.1:{}", first->local_endpoint().port());
  auto second = bind_wan_listener(io, taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Address already in use");
}

// ---------------------------------------------------------------- sessions

// A serial link whose writes all fail, standing in for an unplugged board.
class DeadSerialLink : public SerialLink {
 public:
  Status write_all(const std::uint8_t*, std::size_t) override {
    ++writes;
    return fail("serial write to dead failed: Input/output error");
  }
  const std::string& name() const override { return name_; }
  // Counts the attempts on this link. The server's thread writes it, so a test may read it only
  // after join().
  int writes = 0;

 private:
  std::string name_ = "dead";
};

// Accepts one connection on a loopback listener in a thread of its own and
// runs accept_wan_session (and, if asked, serve) there, capturing the lines.
class ServerThread {
 public:
  // The listener is bound here, not in the thread, so port() is valid at once. A client may
  // connect before the thread reaches accept, because the kernel queues the connection.
  ServerThread(std::chrono::milliseconds bound = kWanHandshakeBound)
      : listener_(*bind_wan_listener(io_, "127.0.0.1:0")), bound_(bound) {}

  // Destroying a std::thread that is still joinable ends the program, so the join must also happen
  // when a failed ASSERT leaves a test early.
  ~ServerThread() { join(); }

  std::uint16_t port() const { return listener_.local_endpoint().port(); }

  // Serves the session with `link`, configured by `config`, after `before_serve`.
  void start(BridgeConfig config, std::unique_ptr<SerialLink> link,
             std::function<void()> before_serve = nullptr) {
    // Stored before the thread starts, so the thread sees the link without a lock. From here until
    // join() the link belongs to the server's thread.
    link_ = std::move(link);
    // The configuration and the callback are captured by value because start() returns while the
    // thread is still using them.
    thread_ = std::thread([this, config, before_serve] {
      // Collects the lines printed on this thread in console_, so that the receiver's output stays
      // apart from the client's, which ConnectWanTest captures for itself.
      ScopedThreadConsole scoped(&console_);
      tcp::socket stream(io_);
      error_code ec;
      listener_.accept(stream, ec);
      if (ec) return;
      auto session = accept_wan_session(std::move(stream), bound_);
      if (!session) {
        setup_error_ = session.error().text();
        return;
      }
      // Runs after the handshake and before the session reads anything, which lets a test put the
      // connection into a chosen state first.
      if (before_serve) before_serve();
      // The owning pointer is passed by reference, so serve can put a reopened port in its place;
      // the recovery tests look at link() afterwards to see which one was kept. Without a link the
      // session ends right after the handshake.
      if (link_) (*session)->serve(vq::receiver_options(config), link_);
    });
  }

  // May be called more than once: the destructor's call does nothing after an explicit one. The
  // captured output, setup error and link should be read after it, since the thread changes them
  // without a lock.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::string out() const { return console_.out(); }
  const std::optional<std::string>& setup_error() const { return setup_error_; }
  SerialLink* link() const { return link_.get(); }

 private:
  // Declared before listener_, which is built on it, because members are constructed in
  // declaration order and destroyed in reverse.
  net::io_context io_;
  tcp::acceptor listener_;
  std::chrono::milliseconds bound_;
  CapturingConsole console_;
  std::unique_ptr<SerialLink> link_;
  std::optional<std::string> setup_error_;
  std::thread thread_;
};

// The port named here is the one the session opens again after a failed write, which need not be
// the link handed to ServerThread::start. The timeout limits a write to that reopened port. The
// bind address plays no part in where ServerThread listens, as it binds its own socket.
BridgeConfig config_for_port(const std::string& port, std::int32_t timeout_ms = 1000) {
  BridgeConfig config;
  config.wan_recv_bind = "127.0.0.1:0";
  config.serial_port = port;
  config.timeout_ms = timeout_ms;
  return config;
}

std::unique_ptr<SerialLink> open_pty(const vqtest::PtyPort& pty) {
  auto link = open_serial_port(pty.slave_path(), 115200, 1000);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. After a failure the null link makes ServerThread skip serving.
  EXPECT_TRUE(link) << link.error().text();
  return link ? std::move(*link) : nullptr;
}

// A Beast client, the same library the sender uses.
struct Client {
  // Has to come before ws, which is constructed from it.
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};

  // Blocks until the WebSocket handshake is done. These overloads take no error_code, so a failure
  // throws and fails the test.
  void connect(std::uint16_t port) {
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws.handshake(fmt::format("127.0.0.1:{}", port), "/");
    ws.binary(true);
  }
  void send(const EncodedFrame& frame) { ws.write(net::buffer(frame)); }
  // Ends the session from this side if the server has not ended it already.
  void close_quietly() {
    // The server may have dropped the connection already, in which case the close reports an error
    // that says nothing about the test.
    error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
  }
};

// Only the sequence number varies, so tests can tell the frames apart, while the other fields are
// known and show up in the log as armed=true, bucket_power=false, actuator_extend=true, servo=250
// and motor=-600.
EncodedFrame sample_frame(std::uint16_t seq) {
  return encode_frame(make_command_frame(seq, true, false, true, 250, -600));
}

TEST(WanSessionTest, SilentClientIsDroppedAtTheHandshakeBound) {
  // A short bound keeps the test quick. The link is null because the handshake fails before
  // anything could be served.
  ServerThread server(300ms);
  server.start(BridgeConfig{}, nullptr);
  net::io_context io;
  tcp::socket silent(io);
  silent.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  server.join();
  ASSERT_TRUE(server.setup_error());
  EXPECT_EQ(*server.setup_error(), "The socket was closed due to a timeout");
  // The receiver closed its end: the client sees end of stream.
  char byte;
  error_code ec;
  // Blocks until the server's side is gone. End of file means an orderly close; a reset would give
  // a different error.
  net::read(silent, net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
}

// The bound covers the whole handshake, not each read: a client that sends
// its request a few bytes at a time cannot stretch it.
TEST(WanSessionTest, TricklingRequestIsDroppedAtTheHandshakeBound) {
  ServerThread server(400ms);
  server.start(BridgeConfig{}, nullptr);
  net::io_context io;
  tcp::socket slow(io);
  slow.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  // The blank line that ends an HTTP request is left out, so this one stays incomplete however
  // long the server waits. Its 45 bytes at 30 ms each need about 1350 ms, far more than the bound
  // of 400 ms, while the gaps between them stay well below it.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n";
  for (char c : request) {
    error_code ec;
    net::write(slow, net::buffer(&c, 1), ec);
    // Once the server has dropped the connection a write fails, and there is no point in sending
    // the rest.
    if (ec) break;
    std::this_thread::sleep_for(30ms);
  }
  server.join();
  ASSERT_TRUE(server.setup_error());
  EXPECT_EQ(*server.setup_error(), "The socket was closed due to a timeout");
}

TEST(WanSessionTest, RequestWithOriginIsRefusedWith403) {
  ServerThread server;
  server.start(BridgeConfig{}, nullptr);
  net::io_context io;
  tcp::socket browser(io);
  browser.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  // Everything a valid upgrade needs is present, so the Origin header is the one reason left for
  // refusing it.
  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: http://example.com\r\n\r\n";
  net::write(browser, net::buffer(request));
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  error_code ec;
  beast::http::read(browser, buffer, response, ec);
  // The response must arrive complete: the receiver has to deliver it before it closes the
  // connection.
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(response.result_int(), 403);
  EXPECT_FALSE(response.keep_alive());
  server.join();
  ASSERT_TRUE(server.setup_error());
  EXPECT_EQ(*server.setup_error(),
            "handshake refused: the request carries an Origin header (403 Forbidden)");
  EXPECT_NE(server.out().find("Starting WebSocket server handshake: local=127.0.0.1:"),
            std::string::npos);
  // The start of the handshake is logged even for a refused request, but its completion must not
  // be.
  EXPECT_EQ(server.out().find("handshake completed"), std::string::npos);
}

TEST(WanSessionTest, PlainHttpRequestFailsTheSetup) {
  ServerThread server;
  server.start(BridgeConfig{}, nullptr);
  net::io_context io;
  tcp::socket plain(io);
  plain.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  // A well-formed request that asks for no upgrade, so the answer is an HTTP error and not a
  // timeout.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  net::write(plain, net::buffer(request));
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  error_code ec;
  beast::http::read(plain, buffer, response, ec);
  server.join();
  EXPECT_EQ(response.result_int(), 400);
  // Only the fact of the failure is checked here; its text is left open.
  ASSERT_TRUE(server.setup_error());
}

TEST(WanSessionTest, SessionSocketsGetKeepAliveAndUserTimeout) {
  net::io_context io;
  auto listener = bind_wan_listener(io, "127.0.0.1:0");
  ASSERT_TRUE(listener);
  tcp::socket client(io);
  // The kernel completes the connection from the listen queue, so connect returns before accept is
  // called and one thread is enough for both ends.
  client.connect(listener->local_endpoint());
  tcp::socket accepted(io);
  listener->accept(accepted);
  ASSERT_TRUE(enable_dead_peer_detection(accepted));
  const int fd = accepted.native_handle();
  auto get = [fd](int level, int name) {
    // Starts at a value that matches none of the expected ones, so a failed getsockopt cannot look
    // like a correct setting.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
    return value;
  };
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  // An idle connection is probed after 5 s and then each second, and 5 unanswered probes end it:
  // about 5 + 5 * 1 = 10 s for a dead peer. TCP_USER_TIMEOUT gives the same 10 s, in milliseconds,
  // for data that is sent but not acknowledged.
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 5);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 5);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 10000);
}

TEST(WanSessionTest, PingFollowedByResetEndsWithPongFailure) {
  vqtest::PtyPort pty;
  ServerThread server;
  std::promise<void> reset_sent;
  auto reset_done = reset_sent.get_future();
  server.start(config_for_port(pty.slave_path()), open_pty(pty), [&reset_done] {
    // Serve only once the ping and the reset are both on the wire, so the
    // pong goes to a connection that is already gone.
    reset_done.wait();
    std::this_thread::sleep_for(100ms);
  });
  Client client;
  client.connect(server.port());
  client.ws.ping("abc");
  // Lingering for zero seconds makes close send a reset instead of an orderly end of stream. After
  // an orderly close the receiver's first write could still succeed, and the pong would not fail.
  client.ws.next_layer().set_option(net::socket_base::linger(true, 0));
  client.ws.next_layer().close();
  // Releases the server's thread, which is waiting in the callback. It has to come after the
  // close, or the pong could be sent over a connection that still works.
  reset_sent.set_value();
  server.join();
  const std::string out = server.out();
  EXPECT_NE(out.find("failed to send pong to 127.0.0.1:"), std::string::npos) << out;
  // The cause must be the reset itself, reported as the reason for ending the session.
  EXPECT_NE(out.find("; ending session: Connection reset by peer"), std::string::npos) << out;
}

TEST(WanSessionTest, ForwardsFramesUnchangedAndEndsOnClose) {
  vqtest::PtyPort pty;
  ServerThread server;
  server.start(config_for_port(pty.slave_path()), open_pty(pty));
  Client client;
  client.connect(server.port());
  const EncodedFrame first = sample_frame(1);
  const EncodedFrame second = sample_frame(2);
  client.send(first);
  client.send(second);
  // Waits for the receiver's close reply. The frames were sent before the close on the same
  // ordered stream, so the receiver meets them first.
  client.ws.close(websocket::close_reason(websocket::close_code::going_away, "done"));
  server.join();
  // Two frames of 16 bytes. The pty holds what was written, so it can be read after the server's
  // thread has finished.
  EXPECT_EQ(pty.read_bytes(32, 2s), as_text(first) + as_text(second));
  const std::string out = server.out();
  // The expected text runs across the line break, which proves that the second frame's line
  // follows the first directly.
  EXPECT_NE(out.find("forwarded frame seq=1 armed=true bucket_power=false actuator_extend=true "
                     "servo=250 motor=-600\n"
                     "forwarded frame seq=2 "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("WebSocket session closed: code=1001 reason=\"done\"\n"), std::string::npos)
      << out;
}

// ---------------------------------------------------------------- recovery

TEST(WanRecoveryTest, FailedWriteReopensThePortAndForwardsTheSameFrame) {
  vqtest::PtyPort replacement;
  ServerThread server;
  // The session starts on a link that fails its first write, while the configuration names a
  // working port, so the reopening is what makes forwarding possible.
  server.start(config_for_port(replacement.slave_path()), std::make_unique<DeadSerialLink>());
  Client client;
  client.connect(server.port());
  const EncodedFrame frame = sample_frame(9);
  client.send(frame);
  client.send(sample_frame(10));
  client.ws.close(websocket::close_code::normal);
  server.join();
  // Both frames went to the new port: the dead link was replaced.
  EXPECT_EQ(replacement.read_bytes(32, 2s), as_text(frame) + as_text(sample_frame(10)));
  ASSERT_NE(server.link(), nullptr);
  EXPECT_EQ(server.link()->name(), replacement.slave_path());
  const std::string out = server.out();
  // One contiguous text fixes the order: the loss is reported, the port is opened again, and only
  // then is the frame that failed logged as forwarded.
  EXPECT_NE(out.find("serial link lost; reopening serial port...\n"
                     "Serial output enabled on " +
                     replacement.slave_path() +
                     " @ 115200\n"
                     "forwarded frame seq=9 "),
            std::string::npos)
      << out;
  // The search starts at the first forwarded frame, so a second loss while handling frame 10 would
  // be found.
  EXPECT_EQ(out.find("serial link lost", out.find("seq=9")), std::string::npos) << out;
}

TEST(WanRecoveryTest, FailedReopenEndsTheSessionAndKeepsTheOldLink) {
  vqtest::TempDir dir;
  ServerThread server;
  auto dead = std::make_unique<DeadSerialLink>();
  // Ownership moves to the server below; the plain pointer is kept to check that the very same
  // object is still in place afterwards. It remains valid only if the server did not replace the
  // link.
  DeadSerialLink* dead_link = dead.get();
  // The file does not exist in the fresh directory, so the reopening fails.
  server.start(config_for_port(dir.file("absent")), std::move(dead));
  Client client;
  client.connect(server.port());
  client.send(sample_frame(3));
  // The receiver ends this session itself, perhaps before the client closes, so an error from the
  // close is expected.
  client.close_quietly();
  server.join();
  EXPECT_EQ(server.link(), dead_link);
  // A single attempt: the frame is not written to the old link again after the reopening failed.
  EXPECT_EQ(dead_link->writes, 1);
  const std::string out = server.out();
  EXPECT_NE(out.find("serial link lost; reopening serial port...\n"
                     "serial write failed for 127.0.0.1:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("; ending session: " + dir.file("absent") + ": No such file or directory\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("forwarded frame"), std::string::npos);
}

TEST(WanRecoveryTest, FailedWriteToTheReopenedPortKeepsTheOldLink) {
  // A port that opens but takes no byte: its output queue is full.
  vqtest::PtyPort full;
  // O_NONBLOCK makes a write to a full queue fail instead of waiting, which is how the loop below
  // notices that it is full. O_NOCTTY keeps the pty from becoming the controlling terminal of the
  // test process.
  const int filler = ::open(full.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  // The kernel moves bytes on to the master side in the background, so fill
  // until a whole round after a pause takes nothing.
  std::vector<char> chunk(4096, 'x');
  for (int round = 0; round < 100; ++round) {
    std::size_t taken = 0;
    // Writes until the queue refuses, adding up what this round managed to place.
    for (ssize_t n; (n = ::write(filler, chunk.data(), chunk.size())) > 0;) {
      taken += static_cast<std::size_t>(n);
    }
    // The queue counts as full when a whole round placed nothing and even a single byte is
    // refused. The check follows the pause of the previous round, so space freed meanwhile has
    // been filled again.
    if (taken == 0 && ::write(filler, chunk.data(), 1) < 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ::close(filler);

  ServerThread server;
  auto dead = std::make_unique<DeadSerialLink>();
  DeadSerialLink* dead_link = dead.get();
  // A timeout of 100 ms instead of the default second, since the write to the full port has to run
  // into it.
  server.start(config_for_port(full.slave_path(), 100), std::move(dead));
  Client client;
  client.connect(server.port());
  client.send(sample_frame(4));
  client.close_quietly();
  server.join();
  // Opening the new port is not enough to replace the link; the frame must also have been written
  // to it. Here the write fails, so the old one stays.
  EXPECT_EQ(server.link(), dead_link);
  const std::string out = server.out();
  EXPECT_NE(out.find("Serial output enabled on " + full.slave_path() +
                     " @ 115200\n"
                     "serial write failed for 127.0.0.1:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("; ending session: serial write to " + full.slave_path() +
                     " timed out after 100 ms\n"),
            std::string::npos)
      << out;
}

// ---------------------------------------------------------------- client

class ConnectWanTest : public ::testing::Test {
 protected:
  void SetUp() override { set_process_console(&console_); }
  // The console is a member of the fixture, so it must be taken out of the process-wide setting
  // before the fixture is destroyed.
  void TearDown() override { set_process_console(nullptr); }
  CapturingConsole console_;
};

TEST_F(ConnectWanTest, InputErrorsComeBeforeAnyProgressLine) {
  struct Case {
    std::optional<std::string> url;
    std::string error;
  };
  // In turn: no URL at all, an address without a scheme, and a port above 65535.
  const Case cases[] = {
      {std::nullopt, "--wan-send requires a URL"},
      {"127.0.0.1:9", "relative URL without a base"},
      {"ws://h:99999/", "invalid port number"},
  };
  for (const Case& c : cases) {
    BridgeConfig config;
    config.wan_send_url = c.url;
    auto connection = connect_wan(vq::wan_client_settings(config));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().text(), c.error);
  }
  // Checked once after all cases, so none of them may have printed a line, not even the one that
  // announces the connection attempt.
  EXPECT_EQ(console_.out(), "");
}

TEST_F(ConnectWanTest, RefusedConnectionIsTheError) {
  // Nothing listens on this port, so loopback refuses the connection at once and no timeout is
  // involved.
  const int port = vqtest::free_tcp_port();
  BridgeConfig config;
  config.wan_send_url = fmt::format("ws://127.0.0.1:{}/x", port);
  auto connection = connect_wan(vq::wan_client_settings(config));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text(), "Connection refused");
  // The whole output is compared, which shows that no line about an established connection was
  // printed.
  EXPECT_EQ(console_.out(), fmt::format("Connecting TCP to 127.0.0.1:{}...\n", port));
}

TEST_F(ConnectWanTest, ConnectsSendsFramesAndClosesWithoutCode) {
  vqtest::PtyPort pty;
  ServerThread server;
  server.start(config_for_port(pty.slave_path()), open_pty(pty));
  BridgeConfig config;
  config.wan_send_url = fmt::format("ws://127.0.0.1:{}/bridge?x=1", server.port());
  auto connection = connect_wan(vq::wan_client_settings(config));
  ASSERT_TRUE(connection) << connection.error().text();
  const EncodedFrame frame = sample_frame(77);
  ASSERT_TRUE((*connection)->send_frame(frame));
  (*connection)->close();
  // The session ends after the client's close, so the join returns and the server's output is
  // complete.
  server.join();
  EXPECT_EQ(pty.read_bytes(16, 2s), as_text(frame));

  const std::string out = console_.out();
  const std::string prefix = fmt::format(
      "Connecting TCP to 127.0.0.1:{}...\nTCP connected: local=127.0.0.1:", server.port());
  // A search from the end limited to position 0 tests whether the text starts with the prefix. The
  // prefix stops before the client's own port, which the kernel picks and the test does not know.
  EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
  EXPECT_NE(out.find(fmt::format(" remote=127.0.0.1:{}\n"
                                 "Starting WebSocket client handshake with {}...\n"
                                 "WebSocket client handshake completed.\n",
                                 server.port(), *config.wan_send_url)),
            std::string::npos)
      << out;
  // The client closes without a status code, which the receiver shows as "None" rather than as
  // code 1000.
  EXPECT_NE(server.out().find("WebSocket session closed: None\n"), std::string::npos)
      << server.out();
}

// The round trip is the kernel's, measured as each acknowledgement arrives,
// not a pong noticed at the next send (which made loopback look like 20 ms
// and more): a fraction of a millisecond, a few on a loaded machine, never
// near the frame period. Loopback loses nothing; on a busy machine the kernel
// may still resend a segment whose acknowledgement was late, and that resend,
// received twice, is not loss.
TEST_F(ConnectWanTest, LinkHealthShowsTheKernelsRoundTripOnLoopbackNotTheNextSends) {
  vqtest::PtyPort pty;
  ServerThread server;
  server.start(config_for_port(pty.slave_path()), open_pty(pty));
  BridgeConfig config;
  config.wan_send_url = fmt::format("ws://127.0.0.1:{}/", server.port());
  auto connection = connect_wan(vq::wan_client_settings(config));
  ASSERT_TRUE(connection) << connection.error().text();
  // Before the first frame there is nothing measured yet, and the text shows a dash instead of a
  // zero.
  EXPECT_EQ(format_link_health((*connection)->health()), "round trip -\npath: stream");
  // Thirty frames at 50 ms spread the traffic over about 1.5 s, so acknowledgements arrive well
  // before the following send. A measurement that waited for the next send would come out near 50
  // ms and miss the limit below.
  for (std::uint16_t seq = 0; seq < 30; ++seq) {
    ASSERT_TRUE((*connection)->send_frame(sample_frame(seq)));
    std::this_thread::sleep_for(50ms);
  }
  // Taken while the connection is still open; the checks then work on this copy.
  const LinkHealth health = (*connection)->health();
  (*connection)->close();
  server.join();
  ASSERT_TRUE(health.last_rtt);
  ASSERT_TRUE(health.worst_rtt);
  EXPECT_GE(*health.worst_rtt, *health.last_rtt);
  EXPECT_LT(*health.last_rtt, 5ms);
  EXPECT_FALSE(health.unanswered);
  ASSERT_TRUE(health.loss_percent);
  EXPECT_EQ(*health.loss_percent, 0.0);
  EXPECT_FALSE(health.age_bound);
  const std::string text = format_link_health(health);
  // The pattern allows only 0 to 4 before the decimal point, in line with the 5 ms limit checked
  // above.
  EXPECT_TRUE(std::regex_search(text, std::regex("^round trip [0-4]\\.[0-9]+ ms \\(worst")))
      << text;
  EXPECT_NE(text.find("  loss 0.0%\npath: stream"), std::string::npos) << text;
}

TEST_F(ConnectWanTest, Ipv6AddressesAreShownInBrackets) {
  net::io_context io;
  auto probe = bind_wan_listener(io, "[::1]:0");
  if (!probe) GTEST_SKIP() << "no IPv6 loopback here";
  tcp::acceptor& listener = *probe;
  const std::uint16_t port = listener.local_endpoint().port();
  // A bare Beast server is enough here, as the test looks only at the client's lines. It goes away
  // as soon as the handshake is done.
  std::thread server([&] {
    tcp::socket stream(io);
    listener.accept(stream);
    websocket::stream<tcp::socket> ws(std::move(stream));
    ws.accept();
  });
  BridgeConfig config;
  config.wan_send_url = fmt::format("ws://[::1]:{}/", port);
  auto connection = connect_wan(vq::wan_client_settings(config));
  // The join comes before the assertion, because an early return with a joinable thread would end
  // the program.
  server.join();
  ASSERT_TRUE(connection) << connection.error().text();
  const std::string out = console_.out();
  EXPECT_NE(
      out.find(fmt::format("Connecting TCP to [::1]:{}...\nTCP connected: local=[::1]:", port)),
      std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format(" remote=[::1]:{}\n", port)), std::string::npos) << out;
}

TEST_F(ConnectWanTest, HandshakeRefusedByAPlainHttpServerIsTheError) {
  net::io_context io;
  auto listener = bind_wan_listener(io, "127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::thread server([&] {
    tcp::socket stream(io);
    listener->accept(stream);
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    // The request is read in full before the reply. Closing a socket with unread data can reset
    // the connection, and the client might then see the reset instead of the 404.
    beast::http::read(stream, buffer, request);
    const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    net::write(stream, net::buffer(reply));
  });
  BridgeConfig config;
  config.wan_send_url = fmt::format("ws://127.0.0.1:{}/", listener->local_endpoint().port());
  auto connection = connect_wan(vq::wan_client_settings(config));
  server.join();
  ASSERT_FALSE(connection);
  // The expected text is taken from Beast's own error, so the test checks that connect_wan passes
  // it on without depending on the wording.
  EXPECT_EQ(connection.error().text(), error_code(websocket::error::upgrade_declined).message());
}

TEST_F(ConnectWanTest, SendToAVanishedReceiverIsALostLink) {
  net::io_context io;
  auto listener = bind_wan_listener(io, "127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::thread server([&] {
    tcp::socket stream(io);
    listener->accept(stream);
    websocket::stream<tcp::socket> ws(std::move(stream));
    ws.accept();
    // Gone without a close frame: the socket just closes.
  });
  BridgeConfig config;
  config.wan_send_url = fmt::format("ws://127.0.0.1:{}/", listener->local_endpoint().port());
  auto connection = connect_wan(vq::wan_client_settings(config));
  // After the join the server's socket is closed, so each send below goes to a peer that is
  // already gone.
  server.join();
  ASSERT_TRUE(connection) << connection.error().text();
  std::optional<Error> failure;
  // The first sends may still be taken by the kernel; the peer's reset makes
  // a later one fail.
  for (int i = 0; i < 200 && !failure; ++i) {
    Status sent = (*connection)->send_frame(sample_frame(static_cast<std::uint16_t>(i)));
    if (!sent) failure = sent.error();
    // The pause gives the reset time to arrive. With 200 tries at 5 ms the loop lasts about a
    // second at most before the missing failure is reported.
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(failure);
  // Which error comes first depends on timing, so the test checks how it is classified and not its
  // text. This is what makes a sender reconnect rather than end the mode.
  EXPECT_TRUE(is_connection_error(*failure)) << failure->text();
}

}  // namespace
}  // namespace vq
