// TCP socket helpers shared by the WebSocket sender and receiver.
//
// Each function works on a socket owned by the calling thread and touches
// nothing else.
#pragma once

#include <chrono>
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

// Turns on keep-alive with the settings above and the TCP user timeout.
// Platform specific (socket_options_<platform>.cpp).
Status enable_dead_peer_detection(boost::asio::ip::tcp::socket& socket);

// "IP:port", with an IPv6 address in brackets ("[::1]:8443").
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vq
