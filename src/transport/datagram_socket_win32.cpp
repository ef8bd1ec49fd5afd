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

void read_datagram_batch(boost::asio::ip::udp::socket& socket, DatagramBatch& batch) {
  batch.count = 0;
  while (batch.count < DatagramBatch::kCapacity) {
    const std::size_t index = batch.count;
    boost::system::error_code ec;
    const std::size_t read =
        socket.receive_from(boost::asio::buffer(batch.slots[index]), batch.sources[index], 0, ec);
    // A datagram longer than the slot still counts, cut to its size; an
    // error the peer's host reported (port unreachable) ends the batch.
    if (ec && ec != boost::asio::error::message_size) return;
    batch.sizes[index] = ec ? DatagramBatch::kSlotSize : read;
    ++batch.count;
  }
}

}  // namespace vq
