// UDP socket helpers for the keyed link's datagram path: reading a datagram
// without blocking, together with the moment it arrived (the sender), and
// reading what waits in batches (the receiver, which anyone can flood).
//
// Each function works on a socket owned by the calling thread and touches
// nothing else. Platform specific (datagram_socket_<platform>.cpp).
#pragma once

#include <array>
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

// The datagrams one read_datagram_batch call took, each with its source.
struct DatagramBatch {
  static constexpr std::size_t kCapacity = 64;
  // Longer datagrams arrive cut to this size.
  static constexpr std::size_t kSlotSize = 64;

  std::span<const std::uint8_t> datagram(std::size_t index) const {
    return std::span<const std::uint8_t>(slots[index].data(), sizes[index]);
  }

  std::size_t count = 0;
  std::array<std::array<std::uint8_t, kSlotSize>, kCapacity> slots{};
  std::array<std::size_t, kCapacity> sizes{};
  std::array<boost::asio::ip::udp::endpoint, kCapacity> sources{};
};

// Reads what waits on an unconnected, non-blocking socket, up to
// kCapacity datagrams, without waiting; batch.count is 0 when nothing waits
// (or on an error, which the next call sees again or not at all). Linux takes
// them in one system call (recvmmsg); elsewhere one by one.
void read_datagram_batch(boost::asio::ip::udp::socket& socket, DatagramBatch& batch);

}  // namespace vq
