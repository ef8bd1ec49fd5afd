// SIO_TCP_INFO (Windows 10 1703 on). The mingw-w64 headers of this toolchain
// do not have it yet, so the control code and the version 0 structure are
// spelled out here from the Windows SDK's mstcpip.h. A system without it
// gives no figures; the sender then shows the round trips of its pings.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
// clang-format on

#include <fmt/format.h>

#include "base/win32_text.h"
#include "transport/socket_options.h"

namespace vq {

namespace {

constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);  // SIO_TCP_INFO

struct TcpInfoV0 {
  int state;
  ULONG mss;
  ULONG64 connection_time_ms;
  BOOLEAN timestamps_enabled;
  ULONG rtt_us;
  ULONG min_rtt_us;
  ULONG bytes_in_flight;
  ULONG cwnd;
  ULONG snd_wnd;
  ULONG rcv_wnd;
  ULONG rcv_buf;
  ULONG64 bytes_out;
  ULONG64 bytes_in;
  ULONG bytes_reordered;
  ULONG bytes_retrans;
  ULONG fast_retrans;
  ULONG dup_acks_in;
  ULONG timeout_episodes;
  UCHAR syn_retrans;
};

constexpr int kShortSendBuffer = 4096;

}  // namespace

Result<TcpFigures> read_tcp_figures(boost::asio::ip::tcp::socket& socket) {
  DWORD version = 0;
  TcpInfoV0 info{};
  DWORD returned = 0;
  if (WSAIoctl(socket.native_handle(), kSioTcpInfo, &version, sizeof version, &info, sizeof info,
               &returned, nullptr, nullptr) != 0) {
    return fail(
        fmt::format("could not read SIO_TCP_INFO: {}", win32_error_text(WSAGetLastError())));
  }
  TcpFigures figures;
  figures.round_trip = std::chrono::microseconds(info.rtt_us);
  figures.sent = info.bytes_out;
  figures.resent = info.bytes_retrans;
  return figures;
}

// SIO_TCP_SET_ACK_FREQUENCY (Windows 8 on; mingw-w64 lacks the name): an
// acknowledgement for every segment. It holds for the socket's life.
void ask_for_prompt_acks(boost::asio::ip::tcp::socket& socket) {
  constexpr DWORD kSioTcpSetAckFrequency = _WSAIOW(IOC_VENDOR, 23);
  int every_segment = 1;
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), kSioTcpSetAckFrequency, &every_segment, sizeof every_segment,
           nullptr, 0, &returned, nullptr, nullptr);
}

// Windows has no TCP_NOTSENT_LOWAT: a small send buffer keeps a send pending
// (and so the next frame held back, newest first) while the path is stalled.
Status keep_send_queue_short(boost::asio::ip::tcp::socket& socket) {
  if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF,
                 reinterpret_cast<const char*>(&kShortSendBuffer), sizeof kShortSendBuffer) != 0) {
    return fail(
        fmt::format("could not set the send buffer size: {}", win32_error_text(WSAGetLastError())));
  }
  return ok();
}

}  // namespace vq
