// Arrival times from the kernel: SO_TIMESTAMPNS stamps each datagram with the
// wall clock when it arrived, which recvmsg hands over as a control message;
// the stamp's distance from the wall clock now places it on the steady clock.
// Batches: recvmmsg fills every slot of a DatagramBatch in one system call.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "transport/datagram_socket.h"

namespace vq {

void ask_for_arrival_times(boost::asio::ip::udp::socket& socket) {
  const int on = 1;
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

std::optional<ReceivedDatagram> read_datagram(boost::asio::ip::udp::socket& socket,
                                              std::span<std::uint8_t> buffer) {
  iovec vector{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t read = -1;
  do {
    read = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
  } while (read < 0 && errno == EINTR);
  const auto now = std::chrono::steady_clock::now();
  if (read < 0) return std::nullopt;
  ReceivedDatagram datagram;
  datagram.size = static_cast<std::size_t>(read);
  datagram.arrived = now;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
    timespec wall{};
    if (::clock_gettime(CLOCK_REALTIME, &wall) != 0) break;
    const auto ago = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                     std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
    // A wall clock stepped meanwhile must not put the arrival in the future
    // or far in the past.
    if (ago >= std::chrono::nanoseconds(0) && ago < std::chrono::seconds(1)) {
      datagram.arrived = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(ago);
    }
    break;
  }
  return datagram;
}

void read_datagram_batch(boost::asio::ip::udp::socket& socket, DatagramBatch& batch) {
  std::array<mmsghdr, DatagramBatch::kCapacity> headers{};
  std::array<iovec, DatagramBatch::kCapacity> vectors{};
  for (std::size_t i = 0; i < DatagramBatch::kCapacity; ++i) {
    vectors[i] = iovec{batch.slots[i].data(), DatagramBatch::kSlotSize};
    msghdr& message = headers[i].msg_hdr;
    message.msg_iov = &vectors[i];
    message.msg_iovlen = 1;
    message.msg_name = batch.sources[i].data();
    message.msg_namelen = static_cast<socklen_t>(batch.sources[i].capacity());
  }
  int read = -1;
  do {
    read = ::recvmmsg(socket.native_handle(), headers.data(),
                      static_cast<unsigned>(DatagramBatch::kCapacity), MSG_DONTWAIT, nullptr);
  } while (read < 0 && errno == EINTR);
  batch.count = read < 0 ? 0 : static_cast<std::size_t>(read);
  for (std::size_t i = 0; i < batch.count; ++i) {
    // Without MSG_TRUNC the length is what was copied: a longer datagram
    // counts cut to the slot.
    batch.sizes[i] = std::min<std::size_t>(headers[i].msg_len, DatagramBatch::kSlotSize);
    batch.sources[i].resize(headers[i].msg_hdr.msg_namelen);
  }
}

}  // namespace vq
