// UDP socket helpers for the keyed link's datagram path: reading a datagram
// without blocking, together with the moment it arrived.
//
// Each function works on a socket owned by the calling thread and touches
// nothing else. Platform specific (datagram_socket_<platform>.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "transport/beast_headers.h"

namespace vq {

// Asks the kernel to stamp each datagram with its arrival time, where the
// system can (Linux: SO_TIMESTAMPNS); elsewhere a datagram's arrival is the
// moment it is read. Best effort: without it the figures are only later.
void ask_for_arrival_times(boost::asio::ip::udp::socket& socket);

struct ReceivedDatagram {
  // Bytes read; a datagram longer than the buffer is cut to its size.
  std::size_t size = 0;
  // When it arrived, on the steady clock.
  std::chrono::steady_clock::time_point arrived{};
};

// One datagram from a connected socket without waiting; none when nothing
// waits. Errors the peer's host reports (port unreachable) count as nothing
// waiting: the next read tries again.
std::optional<ReceivedDatagram> read_datagram(boost::asio::ip::udp::socket& socket,
                                              std::span<std::uint8_t> buffer);

}  // namespace vq
