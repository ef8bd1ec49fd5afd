// The kernel's TCP_INFO. glibc's struct tcp_info stops before the fields of
// newer kernels used here, and linux/tcp.h cannot be included beside
// netinet/tcp.h (which Asio brings), so the tail is spelled out: it follows
// the kernel's structure (include/uapi/linux/tcp.h), whose layout only grows.
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "transport/socket_options.h"

namespace vq {

namespace {

// The send buffer asked for; Linux doubles it for its bookkeeping and never
// goes below its own minimum (about 4.6 kB), which still holds only a handful
// of small segments (each is charged with its whole buffer).
constexpr int kShortSendBuffer = 4096;
// Writable only when no byte waits unsent.
constexpr int kNotSentLowWater = 1;

struct KernelTcpInfo {
  tcp_info base;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
  std::uint64_t bytes_received;
  std::uint32_t segs_out;
  std::uint32_t segs_in;
  std::uint32_t notsent_bytes;
  std::uint32_t min_rtt;
  std::uint32_t data_segs_in;
  std::uint32_t data_segs_out;
  std::uint64_t delivery_rate;
  std::uint64_t busy_time;
  std::uint64_t rwnd_limited;
  std::uint64_t sndbuf_limited;
  std::uint32_t delivered;
  std::uint32_t delivered_ce;
  std::uint64_t bytes_sent;
  std::uint64_t bytes_retrans;
  std::uint32_t dsack_dups;
};
static_assert(offsetof(KernelTcpInfo, pacing_rate) == 104, "kernel tcp_info layout");
static_assert(offsetof(KernelTcpInfo, dsack_dups) == 216, "kernel tcp_info layout");

}  // namespace

Result<TcpFigures> read_tcp_figures(boost::asio::ip::tcp::socket& socket) {
  KernelTcpInfo info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
    return fail(fmt::format("could not read TCP_INFO: {}", std::strerror(errno)));
  }
  TcpFigures figures;
  figures.round_trip = std::chrono::microseconds(info.base.tcpi_rtt);
  figures.resent = info.base.tcpi_total_retrans;
  figures.unacked_segments = info.base.tcpi_unacked;
  // Older kernels fill in less; the size they report says how much.
  if (size >= offsetof(KernelTcpInfo, segs_out) + sizeof info.segs_out) {
    figures.sent = info.segs_out;
  }
  // Each D-SACK reports one segment that arrived twice: the retransmission of
  // a segment that was only late (Linux 4.19 on).
  if (size >= offsetof(KernelTcpInfo, dsack_dups) + sizeof info.dsack_dups) {
    figures.resent_spurious = info.dsack_dups;
  }
  if (size >= offsetof(KernelTcpInfo, notsent_bytes) + sizeof info.notsent_bytes) {
    figures.unsent_bytes = info.notsent_bytes;
    // On a TCP socket TIOCOUTQ (SIOCOUTQ) gives the bytes written and not yet
    // acknowledged, unsent ones included.
    int queued = 0;
    if (::ioctl(socket.native_handle(), TIOCOUTQ, &queued) == 0 && queued >= 0) {
      const auto outstanding = static_cast<std::uint32_t>(queued);
      figures.unacked_bytes = outstanding - std::min(outstanding, info.notsent_bytes);
    }
  }
  return figures;
}

void ask_for_prompt_acks(boost::asio::ip::tcp::socket& socket) {
  const int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

Status keep_send_queue_short(boost::asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kShortSendBuffer, sizeof kShortSendBuffer) != 0) {
    return fail(fmt::format("could not set the send buffer size: {}", std::strerror(errno)));
  }
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kNotSentLowWater,
                   sizeof kNotSentLowWater) != 0) {
    return fail(fmt::format("could not set TCP_NOTSENT_LOWAT: {}", std::strerror(errno)));
  }
  return ok();
}

}  // namespace vq
