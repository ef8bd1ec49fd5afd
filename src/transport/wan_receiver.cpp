// The WebSocket receiver's session: every valid frame forwarded to the serial
// port, one reopen of the port per failed frame.

#include "transport/wan_receiver.h"

#include <optional>
#include <utility>
#include <variant>

#include "base/console.h"
#include "protocol/frame.h"
#include "transport/beast_headers.h"
#include "transport/socket_options.h"
#include "transport/wan.h"

namespace vq {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The session's byte stream: a tcp_stream (for the handshake deadline) that
// remembers the last failed write. While a session reads, the WebSocket
// stream writes only to answer a ping or a close, so a read that ends with a
// recorded write failure after a ping is a pong that could not be sent.
class RecordingStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit RecordingStream(tcp::socket&& socket) : next_(std::move(socket)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return next_.read_some(buffers);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t written = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return written;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    const std::size_t written = next_.write_some(buffers, ec);
    if (ec) last_write_error_ = ec;
    return written;
  }
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  const std::optional<error_code>& last_write_error() const { return last_write_error_; }
  void forget_write_error() { last_write_error_.reset(); }

 private:
  beast::tcp_stream next_;
  std::optional<error_code> last_write_error_;
};

// The WebSocket stream closes its transport through these (found by
// argument-dependent lookup); the tcp_stream's own versions do the work.
void teardown(beast::role_type role, RecordingStream& stream, error_code& ec) {
  teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, RecordingStream& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using SessionSocket = websocket::stream<RecordingStream>;

void print_forwarded(const CommandFrame& frame) {
  out_line("forwarded frame seq={} armed={} bucket_power={} actuator_extend={} servo={} motor={}",
           frame.seq, frame.armed, frame.bucket_power, frame.actuator_extend, frame.servo,
           frame.motor);
}

class BeastWanSession : public WanSession {
 public:
  BeastWanSession(tcp::socket&& socket, std::string peer)
      : ws_(std::move(socket)), peer_(std::move(peer)) {}

  ~BeastWanSession() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  SessionSocket& socket() { return ws_; }
  const std::string& peer() const override { return peer_; }

  void serve(const SerialSettings& serial, std::unique_ptr<SerialLink>& link) override {
    bool close_received = false;
    ws_.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_received = true;
      // The library answers the ping right after this returns.
      if (kind == websocket::frame_type::ping) ws_.next_layer().forget_write_error();
    });
    beast::flat_buffer buffer;
    while (true) {
      buffer.clear();
      error_code ec;
      ws_.read(buffer, ec);
      if (ec) {
        report_end(ec, close_received);
        break;
      }
      if (ws_.got_text()) {
        out_line("dropping unexpected text message");
        continue;
      }
      if (buffer.size() != kFrameSize) {
        out_line("dropping payload with unexpected size: {} bytes", buffer.size());
        continue;
      }
      EncodedFrame bytes{};
      net::buffer_copy(net::buffer(bytes), buffer.data());
      const auto decoded = decode_frame(bytes.data(), bytes.size());
      if (const FrameError* error = std::get_if<FrameError>(&decoded)) {
        out_line("dropping invalid frame: {}", frame_error_name(*error));
        continue;
      }
      if (!forward(serial, link, bytes, std::get<CommandFrame>(decoded))) break;
    }
    ws_.control_callback();
  }

 private:
  void report_end(const error_code& ec, bool close_received) {
    if (close_received) {
      const websocket::close_reason& reason = ws_.reason();
      out_line("WebSocket session closed: {}",
               describe_close(reason.code, reason.code != websocket::close_code::none,
                              std::string_view(reason.reason.data(), reason.reason.size())));
    } else if (const auto& write_error = ws_.next_layer().last_write_error()) {
      out_line("failed to send pong to {}; ending session: {}", peer_, write_error->message());
    } else {
      out_line("WebSocket session error from {}: {}", peer_, ec.message());
    }
  }

  // Writes the received bytes unchanged; on failure reopens the port once and
  // retries. Returns false when the session must end.
  bool forward(const SerialSettings& serial, std::unique_ptr<SerialLink>& link,
               const EncodedFrame& bytes, const CommandFrame& frame) {
    if (write_frame(*link, bytes)) {
      print_forwarded(frame);
      return true;
    }
    out_line("serial link lost; reopening serial port...");
    // The old link stays open while the new one is opened: on a platform
    // with exclusive access this fails while the old one still holds the port.
    Result<std::unique_ptr<SerialLink>> reopened = open_serial_output(serial);
    if (!reopened) {
      out_line("serial write failed for {}; ending session: {}", peer_, reopened.error().text());
      return false;
    }
    Status retried = write_frame(**reopened, bytes);
    if (!retried) {
      reopened->reset();
      out_line("serial write failed for {}; ending session: {}", peer_, retried.error().text());
      return false;
    }
    link = std::move(*reopened);
    print_forwarded(frame);
    return true;
  }

  SessionSocket ws_;
  std::string peer_;
};

net::io_context& context_of(tcp::socket& socket) {
  return static_cast<net::io_context&>(net::query(socket.get_executor(), net::execution::context));
}

// Reads the upgrade request, refuses browsers, then completes the handshake;
// the whole exchange is bounded by the stream's deadline.
Status run_server_handshake(SessionSocket& ws, std::chrono::milliseconds bound) {
  beast::tcp_stream& tcp_layer = ws.next_layer().next_layer();
  net::io_context& io = context_of(tcp_layer.socket());
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  http::response<http::string_body> refusal;
  std::optional<error_code> result;
  bool refused = false;

  tcp_layer.expires_after(bound);
  http::async_read(tcp_layer, buffer, request, [&](error_code ec, std::size_t) {
    if (ec) {
      result = ec;
      return;
    }
    if (request.find(http::field::origin) != request.end()) {
      // Only web browsers send Origin. Refusing them keeps any web page the
      // operator happens to open from driving the machine through the
      // browser (cross-site WebSocket hijacking).
      refused = true;
      refusal.version(request.version());
      refusal.result(http::status::forbidden);
      refusal.set(http::field::content_type, "text/plain");
      refusal.keep_alive(false);
      refusal.body() = "cross-origin WebSocket connections are not accepted\n";
      refusal.prepare_payload();
      http::async_write(tcp_layer, refusal,
                        [&](error_code write_ec, std::size_t) { result = write_ec; });
      return;
    }
    ws.async_accept(request, [&](error_code accept_ec) { result = accept_ec; });
  });

  io.restart();
  while (!result && io.run_one() != 0) {
  }
  tcp_layer.expires_never();
  // Let the cancelled deadline timer's handler run now, not in a later session.
  io.restart();
  io.poll();

  if (!result) return fail("WebSocket handshake did not complete");
  if (refused)
    return fail("handshake refused: the request carries an Origin header (403 Forbidden)");
  if (*result) return fail(result->message());
  return ok();
}

bool is_port_text(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

std::string describe_close(std::uint16_t code, bool has_code, std::string_view reason) {
  if (!has_code) return "None";
  std::string text = fmt::format("code={} reason=\"", code);
  for (char c : reason) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text.push_back('\\');
      text.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      text += fmt::format("\\x{:02x}", byte);
    } else {
      // Printable ASCII and UTF-8 (the library has checked the reason is
      // valid UTF-8) pass unchanged.
      text.push_back(c);
    }
  }
  text.push_back('"');
  return text;
}

Result<std::unique_ptr<WanSession>> accept_wan_session(tcp::socket stream,
                                                       std::chrono::milliseconds handshake_bound) {
  error_code ec;
  stream.set_option(tcp::no_delay(true), ec);
  if (ec) return fail(ec.message());
  Status keepalive = enable_dead_peer_detection(stream);
  if (!keepalive) return fail(keepalive.error());
  const tcp::endpoint local = stream.local_endpoint(ec);
  if (ec) return fail(ec.message());
  const tcp::endpoint remote = stream.remote_endpoint(ec);
  if (ec) return fail(ec.message());
  out_line("Starting WebSocket server handshake: local={} remote={}", format_endpoint(local),
           format_endpoint(remote));

  auto session = std::make_unique<BeastWanSession>(std::move(stream), format_endpoint(remote));
  Status handshake = run_server_handshake(session->socket(), handshake_bound);
  if (!handshake) return fail(handshake.error());
  out_line("WebSocket server handshake completed.");
  return std::unique_ptr<WanSession>(std::move(session));
}

Result<tcp::acceptor> bind_wan_listener(net::io_context& io, std::string_view bind_text) {
  const std::size_t colon = bind_text.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  std::string host(bind_text.substr(0, colon));
  const std::string_view port = bind_text.substr(colon + 1);
  if (!is_port_text(port)) return fail("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  error_code ec;
  tcp::resolver resolver(io);
  const tcp::resolver::results_type endpoints =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  if (endpoints.empty()) return fail("could not resolve to any addresses");

  error_code last_error;
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint = entry.endpoint();
    acceptor.open(endpoint.protocol(), last_error);
    if (last_error) continue;
    // A restarted receiver can bind again while the previous one's sessions
    // linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), last_error);
    if (last_error) continue;
    acceptor.bind(endpoint, last_error);
    if (last_error) continue;
    acceptor.listen(kWanListenBacklog, last_error);
    if (last_error) continue;
    return acceptor;
  }
  return fail(last_error.message());
}

}  // namespace vq
