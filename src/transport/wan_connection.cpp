// WebSocket client side: connect_wan, the connection used as the sender's
// output, and the lost-link test.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/text.h"
#include "transport/beast_headers.h"
#include "transport/socket_options.h"
#include "transport/wan.h"
#include "url/url.h"

namespace vq {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// How long close() waits for the receiver to answer the close frame.
constexpr std::chrono::milliseconds kCloseWait{1000};

// See wan.h: a failed send is always a lost link.
Error send_error(const error_code& ec) {
  Error error(ec.message());
  if (!is_connection_error(error)) error = Error("connection lost: " + ec.message());
  return error;
}

class BeastWanConnection : public WanConnection {
 public:
  BeastWanConnection() = default;

  ~BeastWanConnection() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  websocket::stream<beast::tcp_stream>& stream() { return ws_; }

  Status send_frame(const EncodedFrame& frame) override {
    // A fresh copy per message: the frame belongs to the caller.
    EncodedFrame payload = frame;
    error_code ec;
    ws_.write(net::buffer(payload), ec);
    if (ec) return fail(send_error(ec));
    return ok();
  }

  void close() override {
    if (!ws_.is_open()) return;
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp_layer.expires_after(kCloseWait);
    ws_.async_close(websocket::close_reason{}, [](const error_code&) {});
    io_.restart();
    // The stream's own deadline ends the wait; run_for is a second bound.
    io_.run_for(kCloseWait + std::chrono::milliseconds(200));
    error_code ignored;
    tcp_layer.socket().close(ignored);
  }

  net::io_context& io() { return io_; }

 private:
  // Declared first: the stream below runs its handlers here.
  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
};

}  // namespace

std::string format_endpoint(const tcp::endpoint& endpoint) {
  const net::ip::address address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

bool is_connection_error(const Error& error) {
  const std::string text = ascii_lower(error.text());
  for (std::string_view marker : {"connection", "closed", "broken pipe", "reset", "timed out"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

Result<std::unique_ptr<WanConnection>> connect_wan(const WanClientSettings& settings) {
  if (!settings.url) return fail("--wan-send requires a URL");
  const std::string& url_text = *settings.url;
  Result<url::Url> parsed = url::Url::parse(url_text);
  if (!parsed) return fail(parsed.error());
  const url::Url& url = *parsed;

  const std::optional<std::string> host = url.host();
  if (!host || host->empty()) return fail("missing host in --wan-send URL");
  const std::optional<std::uint16_t> port = url.port_or_known_default();
  if (!port) return fail("missing port in --wan-send URL");

  out_line("Connecting TCP to {}:{}...", *host, *port);

  // The resolver wants an IPv6 literal without its brackets.
  std::string resolve_host = *host;
  if (resolve_host.size() >= 2 && resolve_host.front() == '[' && resolve_host.back() == ']') {
    resolve_host = resolve_host.substr(1, resolve_host.size() - 2);
  }

  auto connection = std::make_unique<BeastWanConnection>();
  auto& tcp_layer = beast::get_lowest_layer(connection->stream());
  tcp::socket& socket = tcp_layer.socket();

  error_code ec;
  tcp::resolver resolver(connection->io());
  const tcp::resolver::results_type endpoints =
      resolver.resolve(resolve_host, std::to_string(*port), tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  if (endpoints.empty()) return fail("could not resolve to any addresses");

  error_code connect_error;
  bool connected = false;
  for (const auto& entry : endpoints) {
    error_code ignored;
    socket.close(ignored);
    socket.connect(entry.endpoint(), connect_error);
    if (!connect_error) {
      connected = true;
      break;
    }
  }
  if (!connected) return fail(connect_error.message());

  socket.set_option(tcp::no_delay(true), ec);
  if (ec) return fail(ec.message());
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return fail(ec.message());
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return fail(ec.message());
  out_line("TCP connected: local={} remote={}", format_endpoint(local), format_endpoint(remote));

  out_line("Starting WebSocket client handshake with {}...", url_text);
  websocket::stream<beast::tcp_stream>& ws = connection->stream();
  ws.binary(true);
  ws.handshake(url.host_and_port(), url.pathname() + url.search(), ec);
  if (ec) return fail(ec.message());
  out_line("WebSocket client handshake completed.");
  return std::unique_ptr<WanConnection>(std::move(connection));
}

}  // namespace vq
