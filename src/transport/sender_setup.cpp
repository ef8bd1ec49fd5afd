/*
 * Brings a sender's stream from unconnected to ready for frames in a fixed order: TCP connect,
 * socket options, WebSocket upgrade and, with a link key, the proof exchange that yields the
 * session key. Connects, reads, writes and the upgrade follow one pattern: set a deadline, start
 * the asynchronous operation, run the stream until the handler has stored its result, then lift
 * the deadline. connect_bound thus limits each such operation on its own, not the setup as a
 * whole. The first failure ends the setup with a text meant for the operator.
 */
#include "transport/sender_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/text.h"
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

// The peer chooses these bytes: nothing it sends may steer the terminal.
std::string printable(std::string_view text) {
  return escape_peer_text(text);
}

// "receiver refused the connection: receiver requires a link key" from a 401.
Error refusal_error(std::string_view body) {
  // Trailing line ends and spaces go first, so a body of only "\n" counts as empty below.
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) {
    body.remove_suffix(1);
  }
  // A body of 200 bytes or more is replaced by the fixed text, which keeps a long answer off the
  // console.
  if (body.empty() || body.size() >= 200) return Error("receiver refused the connection (401)");
  return Error("receiver refused the connection: " + printable(body));
}

std::string seconds_text(std::chrono::milliseconds bound) {
  // The cast drops the fraction: 1500 ms reads as "1 s" and 900 ms as "0 s".
  return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

// "receiver busy: another sender is connected" from the receiver's 503 body.
Error busy_error(std::string_view body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) {
    body.remove_suffix(1);
  }
  // rfind from position 0 can match only at the start, so this is a prefix test.
  if (body.rfind("busy", 0) == 0 && body.size() < 200) {
    return Error("receiver " + printable(body));
  }
  return Error("receiver busy");
}

// One binary message of the link handshake, read within the connect bound.
// A close frame instead (the receiver ends a busy or failed handshake that
// way) becomes an error with the receiver's reason.
Result<std::vector<std::uint8_t>> read_handshake_message(SenderStream& stream,
                                                         std::chrono::milliseconds bound) {
  SenderSocket& ws = stream.socket();
  auto& tcp_layer = beast::get_lowest_layer(ws);
  beast::flat_buffer buffer;
  // Empty means the handler has not run yet. If run_until comes back that way, value_or below
  // turns it into operation_aborted instead of reading an empty optional.
  std::optional<error_code> read;
  // The deadline applies to operations started after it is set, so it comes before the read.
  // expires_never below lifts it again, or it could cut off a later operation that sets none of
  // its own.
  tcp_layer.expires_after(bound);
  ws.async_read(buffer, [&read](const error_code& ec, std::size_t) { read = ec; });
  stream.run_until([&read] { return read.has_value(); });
  tcp_layer.expires_never();
  const error_code ec = read.value_or(net::error::operation_aborted);
  if (ec == websocket::error::closed) {
    const std::string reason(ws.reason().reason.data(), ws.reason().reason.size());
    // A busy receiver may say so in a close frame or in a 503 body; both go through busy_error and
    // read the same to the operator.
    if (reason.rfind("busy", 0) == 0) return fail(busy_error(reason));
    // prove_link_key recognises a refused proof by the opening words "receiver ended", so the two
    // texts must change together.
    return fail("receiver ended the link handshake: " + printable(reason));
  }
  if (ec == beast::error::timeout) {
    return fail(fmt::format("link handshake timed out after {}", seconds_text(bound)));
  }
  if (ec) return fail(ec.message());
  if (ws.got_text()) return fail("receiver sent text during the link handshake");
  // flat_buffer keeps the message in one contiguous block, so a single pointer and the size cover
  // it. The bytes are copied out because the buffer ends with this call.
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.data().data());
  return std::vector<std::uint8_t>(bytes, bytes + buffer.size());
}

// Sends one message as binary, the mode upgrade() set on the socket. The bytes are viewed, not
// copied, so the caller must keep them in place until this returns.
Status write_handshake_message(SenderStream& stream, std::span<const std::uint8_t> message,
                               std::chrono::milliseconds bound) {
  SenderSocket& ws = stream.socket();
  auto& tcp_layer = beast::get_lowest_layer(ws);
  std::optional<error_code> written;
  tcp_layer.expires_after(bound);
  ws.async_write(net::buffer(message.data(), message.size()),
                 [&written](const error_code& ec, std::size_t) { written = ec; });
  stream.run_until([&written] { return written.has_value(); });
  tcp_layer.expires_never();
  const error_code ec = written.value_or(net::error::operation_aborted);
  if (ec) return fail(ec.message());
  return ok();
}

// HELLO -> PROOF -> ACCEPT: both ends prove the key before any frame moves.
Result<SessionKey> prove_link_key(SenderStream& stream, const LinkKey& key,
                                  std::chrono::milliseconds bound) {
  Result<LinkNonce> nonce = random_link_nonce();
  if (!nonce) return fail(nonce.error());
  SenderHandshake handshake(key, *nonce);
  // The library would otherwise buffer up to 16 MiB of whatever a receiver
  // (or an impostor) sends as its HELLO or ACCEPT.
  stream.socket().read_message_max(std::max(kHelloSize, kAcceptSize));
  Result<std::vector<std::uint8_t>> hello = read_handshake_message(stream, bound);
  if (!hello) return fail(hello.error());
  // The result holds either the proof or an error. get_if picks out the error and returns, so the
  // std::get further down finds the proof.
  auto proof = handshake.answer_hello(*hello);
  if (const HandshakeError* error = std::get_if<HandshakeError>(&proof)) {
    return fail(
        fmt::format("receiver sent an invalid link hello ({})", handshake_error_name(*error)));
  }
  Status sent = write_handshake_message(stream, std::get<ProofMessage>(proof), bound);
  if (!sent) return fail(sent.error());
  Result<std::vector<std::uint8_t>> accept = read_handshake_message(stream, bound);
  if (!accept) {
    // The receiver closes without a word when our proof was wrong.
    if (accept.error().text().rfind("receiver ended", 0) == 0) {
      // Any close except a busy one while waiting for ACCEPT ends here, even one that gave a
      // reason; this text replaces it. A close before HELLO keeps its own text, since no proof had
      // been sent by then.
      return fail("receiver refused the link key proof (do both ends hold the same key?)");
    }
    return fail(accept.error());
  }
  auto session = handshake.check_accept(*accept);
  if (const HandshakeError* error = std::get_if<HandshakeError>(&session)) {
    return fail(
        fmt::format("receiver failed to prove the link key ({})", handshake_error_name(*error)));
  }
  return std::get<SessionKey>(session);
}

// The first address of `host` that takes the connection, within the bound.
Status connect_tcp(SenderStream& stream, const SenderSetupSettings& settings) {
  // The resolver wants an IPv6 literal without its brackets.
  std::string resolve_host = settings.host;
  if (resolve_host.size() >= 2 && resolve_host.front() == '[' && resolve_host.back() == ']') {
    // Only the copy loses its brackets: "[::1]" is resolved as "::1", while settings.host stays as
    // given for the host:port texts.
    resolve_host = resolve_host.substr(1, resolve_host.size() - 2);
  }
  auto& tcp_layer = beast::get_lowest_layer(stream.socket());
  tcp::socket& socket = tcp_layer.socket();

  error_code ec;
  tcp::resolver resolver(stream.io());
  const tcp::resolver::results_type endpoints = resolver.resolve(
      resolve_host, std::to_string(settings.port), tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  // Without this check the loop would not run at all, and the last line would report a
  // connect_error that was never set.
  if (endpoints.empty()) return fail("could not resolve to any addresses");

  error_code connect_error;
  for (const auto& entry : endpoints) {
    error_code ignored;
    // Drops the socket of the previous attempt, so that async_connect opens a new one of the right
    // protocol when an IPv4 address follows an IPv6 one. On the first pass there is normally
    // nothing to close, hence the ignored result.
    socket.close(ignored);
    std::optional<error_code> attempt;
    // The bound starts anew for each address: with 5 s, three addresses that never answer take
    // about 15 s.
    tcp_layer.expires_after(settings.connect_bound);
    tcp_layer.async_connect(entry.endpoint(),
                            [&attempt](const error_code& result) { attempt = result; });
    stream.run_until([&attempt] { return attempt.has_value(); });
    // Overwritten by each attempt, so when all addresses fail the operator sees the error of the
    // last one.
    connect_error = attempt.value_or(net::error::operation_aborted);
    if (!connect_error) {
      tcp_layer.expires_never();
      return ok();
    }
  }
  tcp_layer.expires_never();
  if (connect_error == beast::error::timeout) {
    return fail(fmt::format("TCP connect to {}:{} timed out after {}", settings.host, settings.port,
                            seconds_text(settings.connect_bound)));
  }
  return fail(connect_error.message());
}

// The receiver's answer to the telemetry request header; none without one.
std::optional<bool> telemetry_answer(const websocket::response_type& response) {
  const auto found = response.find(kTelemetryRequestHeader);
  if (found == response.end()) return std::nullopt;
  // Case and surrounding blanks do not matter. Any other value gives false, which stays distinct
  // from the empty result for a missing header.
  return ascii_lower(trim(std::string_view(found->value().data(), found->value().size()))) ==
         kTelemetryOn;
}

// The outer Result says whether the upgrade worked; the inner optional is the telemetry answer,
// empty when the receiver gave none.
Result<std::optional<bool>> upgrade(SenderStream& stream, const SenderSetupSettings& settings) {
  SenderSocket& ws = stream.socket();
  auto& tcp_layer = beast::get_lowest_layer(ws);
  ws.binary(true);
  const bool keyed = settings.link_key.has_value();
  // The library calls the decorator while it builds the request, so it must be set before
  // async_handshake. It stays stored in the socket after this function returns, which is why keyed
  // is captured by value.
  ws.set_option(websocket::stream_base::decorator([keyed](websocket::request_type& request) {
    if (keyed) request.set(http::field::sec_websocket_protocol, kLinkSubprotocol);
    request.set(kTelemetryRequestHeader, kTelemetryRequestValue);
  }));
  websocket::response_type response;
  std::optional<error_code> handshake;
  tcp_layer.expires_after(settings.connect_bound);
  ws.async_handshake(response, settings.host_and_port, settings.request_target,
                     [&handshake](const error_code& result) { handshake = result; });
  stream.run_until([&handshake] { return handshake.has_value(); });
  tcp_layer.expires_never();
  const error_code ec = handshake.value_or(net::error::operation_aborted);
  if (ec == beast::error::timeout) {
    return fail(fmt::format("WebSocket handshake timed out after {}",
                            seconds_text(settings.connect_bound)));
  }
  // A declined upgrade still fills in the response, so its status and body can explain the
  // refusal. Both status checks must precede the general test of ec, which would show only the
  // library's message.
  if (ec == websocket::error::upgrade_declined &&
      response.result() == http::status::service_unavailable) {
    return fail(busy_error(response.body()));
  }
  if (ec == websocket::error::upgrade_declined && response.result() == http::status::unauthorized) {
    return fail(refusal_error(response.body()));
  }
  if (ec) return fail(ec.message());
  // An open receiver ignores the subprotocol; sending it unsigned frames
  // would drive the machine without the protection the operator asked for.
  if (settings.link_key && response[http::field::sec_websocket_protocol] != kLinkSubprotocol) {
    return fail(
        "receiver has no link key: it did not accept the authenticated link; no unsigned "
        "frame is sent");
  }
  return telemetry_answer(response);
}

}  // namespace

Result<SenderSetup> set_up_sender_stream(SenderStream& stream,
                                         const SenderSetupSettings& settings) {
  out_line("Connecting TCP to {}:{}...", settings.host, settings.port);
  Status connected = connect_tcp(stream, settings);
  if (!connected) return fail(connected.error());

  tcp::socket& socket = stream.tcp();
  error_code ec;
  // Turns off Nagle's algorithm, so a small frame is not held back until earlier data is
  // acknowledged.
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) return fail(ec.message());
  Status short_queue = keep_send_queue_short(socket);
  if (!short_queue) return fail(short_queue.error());
  Status keepalive = enable_dead_peer_detection(socket, kSenderDeadPeer);
  if (!keepalive) return fail(keepalive.error());
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return fail(ec.message());
  SenderSetup setup;
  // Asking for the peer's address can fail when the connection has already dropped, so the error
  // is checked before the address is used.
  setup.remote = socket.remote_endpoint(ec);
  if (ec) return fail(ec.message());
  out_line("TCP connected: local={} remote={}", format_endpoint(local),
           format_endpoint(setup.remote));

  out_line("Starting WebSocket client handshake with {}...", settings.url_text);
  Result<std::optional<bool>> upgraded = upgrade(stream, settings);
  if (!upgraded) return fail(upgraded.error());
  setup.telemetry_offered = *upgraded;
  // Comes after the upgrade because the proof travels in WebSocket messages. Without a link key,
  // session_key keeps its default.
  if (settings.link_key) {
    Result<SessionKey> session = prove_link_key(stream, *settings.link_key, settings.connect_bound);
    if (!session) return fail(session.error());
    setup.session_key = std::move(*session);
  }
  return setup;
}

}  // namespace vq
