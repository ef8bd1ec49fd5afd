// The receiver's parts: listener, session and close text, for the receiver
// mode and its tests.
//
// Everything here runs on the receiver's one thread: the listener, the session
// and the serial link are used by that thread only. One session is served at a
// time. Connections that arrive meanwhile are taken and their handshakes run
// alongside it (at most kWanMaxPendingHandshakes, each bounded in time and
// buffer); one that completes while a session is live is answered
// "503 Service Unavailable" with "busy: another sender is connected", unless
// the session's sender has sent no message for kWanIdleYield: then the new
// sender takes the slot and the quiet session is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/freshness_tokens.h"
#include "protocol/link_key.h"
#include "transport/beast_headers.h"
#include "transport/receiver_slot.h"
#include "transport/receiver_telemetry.h"
#include "transport/serial.h"
#include "transport/serial_reopen.h"
#include "transport/wan.h"

namespace vq {

// A connection that has not completed the WebSocket handshake within this
// bound is dropped, so a silent client cannot hold the only session slot.
inline constexpr std::chrono::milliseconds kWanHandshakeBound{10000};
// The receiver's connections must bring their upgrade request within this
// bound (a few hundred bytes in the client's first flight), so empty
// connections leave the waiting room quickly.
inline constexpr std::chrono::milliseconds kWanUpgradeBound{500};

inline constexpr int kWanListenBacklog = 128;

// A live sender sends at least every 50 ms once its first frame is out.
inline constexpr std::chrono::milliseconds kWanIdleYield{2000};
// Frames are 16 bytes; a larger message ends its connection (close 1009).
inline constexpr std::size_t kWanMaxMessageBytes = 64 * 1024;
// A keyed receiver drops a connection that has not proved the link key this
// long after its TCP accept.
inline constexpr std::chrono::milliseconds kLinkProofBound{2000};
// Pause after a failed accept (out of descriptors, ...) before the next one.
inline constexpr std::chrono::milliseconds kWanAcceptBackoff{100};

struct WanReceiverOptions {
  // Opens the serial output again after a failed write.
  SerialOpener reopen;
  // No line per message; a summary every kQuietSummaryPeriod instead.
  bool quiet = false;
  // With a key only senders that prove it get the session, and every frame
  // must be signed and fresh (FrameAgeGuard with max_frame_age).
  std::optional<LinkKey> link_key;
  std::chrono::milliseconds max_frame_age{200};
  // Keyed: forward only frames whose freshness token is at most this old.
  std::chrono::milliseconds max_round_trip{kDefaultMaxRoundTrip};
  // Keyed: frames may also come as signed datagrams on the UDP port of the
  // listener's number (the sender's choice; --no-datagram turns it off).
  bool datagrams = true;
  // With --telemetry: the machine's line for the quiet summary.
  std::function<std::string()> machine_summary;
  // With --telemetry: the machine's reading, relayed to the session in the
  // slot when its sender asked for it (receiver_telemetry_relay.h). Must
  // outlive serve_wan_receiver.
  ReceiverTelemetry* telemetry = nullptr;
};

// One established WebSocket session. Destroying it closes the connection
// without sending anything more.
class WanSession {
 public:
  virtual ~WanSession() = default;
  // The peer's address as shown in every message about the session.
  virtual const std::string& peer() const = 0;
  // Reads messages until the session ends (close, read error, failed pong,
  // failed serial forwarding), forwarding each valid frame to `link`. The
  // serial recovery releases `link` and may replace it with a newly opened
  // one; when the port stays lost, the session closes with code 1011 and the
  // reason "serial port lost: <error>".
  virtual void serve(const WanReceiverOptions& options, std::unique_ptr<SerialLink>& link) = 0;
};

// Turns an accepted TCP stream into a session: no-delay, keep-alive with the
// dead-peer settings of socket_options.h, the progress lines, and the server
// handshake, bounded by handshake_bound as a whole. A request that carries an
// Origin header comes from a web browser and is answered with 403 Forbidden.
// On failure the stream is closed and the error returned.
Result<std::unique_ptr<WanSession>> accept_wan_session(
    boost::asio::ip::tcp::socket stream,
    std::chrono::milliseconds handshake_bound = kWanHandshakeBound);

// Runs the accept loop on `listener` (and, on a keyed receiver with
// datagrams, reads datagrams from a UDP socket bound to the listener's
// address and port number) until an accept error that is not
// transient (those are counted in the once-a-second count line and retried
// after kWanAcceptBackoff); returns only with an error. An open receiver
// bound beyond loopback starts each session's lines with the
// open_link_warning_for line.
Status serve_wan_receiver(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& listener,
                          std::unique_ptr<SerialLink>& link, const WanReceiverOptions& options);

// open_link_warning (receiver_summary.h) for a listener bound to `bound`;
// an IPv4-mapped loopback address counts as loopback.
std::optional<std::string> open_link_warning_for(const boost::asio::ip::tcp::endpoint& bound,
                                                 bool keyed);

// Binds a listener (backlog 128) to the first address of "HOST:PORT" that can
// be bound; "[v6]:PORT" for an IPv6 literal.
Result<boost::asio::ip::tcp::acceptor> bind_wan_listener(boost::asio::io_context& io,
                                                         std::string_view bind_text);

// How the receiver shows a close frame: "None" without a code, otherwise
// code=<n> reason="<text>" with quotes, backslashes, C0 and C1 controls and
// stray bytes escaped (escape_peer_text) so that a peer cannot put control
// sequences on the operator's terminal.
std::string describe_close(std::uint16_t code, bool has_code, std::string_view reason);

}  // namespace vq
