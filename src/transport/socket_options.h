// TCP socket helpers shared by the WebSocket sender and receiver.
//
// Each function works on a socket owned by the calling thread and touches
// nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "transport/beast_headers.h"

namespace vq {

// A receiver session whose peer vanished without closing (cable pulled, host
// powered off) must end within about ten seconds, or it would hold the only
// session slot for as long as the kernel's default retransmission and
// keep-alive timers run (hours). Keep-alive probes start after 5 s of silence,
// one per second, five of them; the user timeout bounds unacknowledged data
// (and, on Linux, unanswered probes) to 10 s.
inline constexpr std::chrono::seconds kKeepAliveIdle{5};
inline constexpr std::chrono::seconds kKeepAliveInterval{1};
inline constexpr int kKeepAliveProbes = 5;
inline constexpr std::chrono::milliseconds kTcpUserTimeout{10000};

struct DeadPeerSettings {
  std::chrono::seconds idle;
  std::chrono::seconds interval;
  int probes;
  std::chrono::milliseconds user_timeout;
};

inline constexpr DeadPeerSettings kReceiverDeadPeer{kKeepAliveIdle, kKeepAliveInterval,
                                                    kKeepAliveProbes, kTcpUserTimeout};

// The sender must tell the operator within 5 s that commands no longer
// arrive. Once its first frame is out it sends at least every 50 ms and pings
// once a second, so unacknowledged data is the signal: 3 s of it ends the
// connection. Before the first frame, keep-alive probes (1 s idle, 1 s apart,
// two of them) do the same for an idle link.
inline constexpr DeadPeerSettings kSenderDeadPeer{std::chrono::seconds(1), std::chrono::seconds(1),
                                                  2, std::chrono::milliseconds(3000)};

// Turns on keep-alive and the TCP user timeout with the given settings.
// Platform specific (socket_options_<platform>.cpp).
Status enable_dead_peer_detection(boost::asio::ip::tcp::socket& socket,
                                  const DeadPeerSettings& settings = kReceiverDeadPeer);

// What the kernel knows of one TCP connection, read at any moment: its round
// trip is measured as each acknowledgement arrives, so it is true even when
// the owner reads it much later.
struct TcpFigures {
  // The kernel's smoothed round trip.
  std::chrono::microseconds round_trip{0};
  // Sent and retransmitted, in the system's own unit (segments on Linux,
  // bytes on Windows); only their ratio and differences mean anything.
  std::uint64_t sent = 0;
  std::uint64_t resent = 0;
  // Of the resent, those the peer reported receiving twice (D-SACK), in the
  // same unit; 0 where the system does not say.
  std::uint64_t resent_spurious = 0;
  // Bytes written but not yet sent, and segments and bytes sent but not yet
  // acknowledged; absent where the system does not say. The bytes are what
  // counts frames in flight: a retransmission may merge small segments into
  // one, so their count drops while nothing has arrived.
  std::optional<std::uint32_t> unsent_bytes;
  std::optional<std::uint32_t> unacked_segments;
  std::optional<std::uint32_t> unacked_bytes;
};

// Platform specific (tcp_figures_<platform>.cpp).
Result<TcpFigures> read_tcp_figures(boost::asio::ip::tcp::socket& socket);

// A sender that wants the newest frame to win keeps the kernel's share small:
// a small send buffer bounds what waits in flight, and (Linux) the socket
// reports writable only when nothing written is still unsent. Platform
// specific (tcp_figures_<platform>.cpp).
Status keep_send_queue_short(boost::asio::ip::tcp::socket& socket);

// Asks the kernel to acknowledge what arrives at once instead of delaying the
// acknowledgement (up to 40 ms) for data to ride along. The link's small
// messages rarely have any, so without this the other end's kernel would
// measure the delay as round trip. Linux drops back to delayed
// acknowledgements by itself, so the owner calls this after each message it
// sends or takes in; best effort (the figures only suffer without it).
// Platform specific (tcp_figures_<platform>.cpp).
void ask_for_prompt_acks(boost::asio::ip::tcp::socket& socket);

// True for the accept errors that say nothing about the listener itself (out
// of descriptors or memory, a connection aborted or refused by a firewall
// before it was taken): the listener may simply try again.
bool is_transient_accept_error(const boost::system::error_code& error);

// "IP:port", with an IPv6 address in brackets ("[::1]:8443").
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vq
