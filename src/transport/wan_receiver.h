// The receiver's parts: listener, session and close text, for the receiver
// mode and its tests.
//
// Everything here runs on the receiver's one thread: the listener, the session
// and the serial link are used by that thread only. One session is served at a
// time; further connections wait in the listener's backlog.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transport/beast_headers.h"
#include "transport/serial.h"

namespace vq {

// A connection that has not completed the WebSocket handshake within this
// bound is dropped, so a silent client cannot hold the only session slot.
inline constexpr std::chrono::milliseconds kWanHandshakeBound{10000};

inline constexpr int kWanListenBacklog = 128;

// One established WebSocket session. Destroying it closes the connection
// without sending anything more.
class WanSession {
 public:
  virtual ~WanSession() = default;
  // The peer's address as shown in every message about the session.
  virtual const std::string& peer() const = 0;
  // Reads messages until the session ends (close, read error, failed pong,
  // failed serial forwarding), forwarding each valid frame to `link`. The
  // one-shot serial recovery may replace `link` with one newly opened with
  // `serial`.
  virtual void serve(const SerialSettings& serial, std::unique_ptr<SerialLink>& link) = 0;
};

// Turns an accepted TCP stream into a session: no-delay, keep-alive with the
// dead-peer settings of socket_options.h, the progress lines, and the server
// handshake, bounded by handshake_bound as a whole. A request that carries an
// Origin header comes from a web browser and is answered with 403 Forbidden.
// On failure the stream is closed and the error returned.
Result<std::unique_ptr<WanSession>> accept_wan_session(
    boost::asio::ip::tcp::socket stream,
    std::chrono::milliseconds handshake_bound = kWanHandshakeBound);

// Binds a listener (backlog 128) to the first address of "HOST:PORT" that can
// be bound; "[v6]:PORT" for an IPv6 literal.
Result<boost::asio::ip::tcp::acceptor> bind_wan_listener(boost::asio::io_context& io,
                                                         std::string_view bind_text);

// How the receiver shows a close frame: "None" without a code, otherwise
// code=<n> reason="<text>" with quotes, backslashes and non-printable bytes
// escaped (\", \\, \xNN) so that a peer cannot put control sequences on the
// operator's terminal.
std::string describe_close(std::uint16_t code, bool has_code, std::string_view reason);

}  // namespace vq
