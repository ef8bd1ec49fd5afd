// Windows has no per-datagram arrival stamp that every version offers, so a
// datagram's arrival is the moment it is read.
#include "transport/datagram_socket.h"

namespace vq {

void ask_for_arrival_times(boost::asio::ip::udp::socket&) {}

std::optional<ReceivedDatagram> read_datagram(boost::asio::ip::udp::socket& socket,
                                              std::span<std::uint8_t> buffer) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return std::nullopt;
  const std::size_t read = socket.receive(boost::asio::buffer(buffer.data(), buffer.size()), 0, ec);
  // A datagram longer than the buffer still counts, cut to its size.
  if (ec && ec != boost::asio::error::message_size) return std::nullopt;
  ReceivedDatagram datagram;
  datagram.size = ec ? buffer.size() : read;
  datagram.arrived = std::chrono::steady_clock::now();
  return datagram;
}

}  // namespace vq
