// Keep-alive on Windows: SIO_KEEPALIVE_VALS sets keep-alive, its idle time and
// its probe interval in one call on every Windows version; the probe count
// and the retransmission limit (TCP_MAXRT, the counterpart of Linux's user
// timeout) exist from Windows 10 1703 on. A system that does not know those
// two keeps its defaults (ten probes), which still ends a dead session.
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

// Option numbers from the Windows SDK's ws2ipdef.h; the mingw-w64 headers of
// this toolchain do not have them yet.
constexpr int kTcpMaxRetransmitSeconds = 5;  // TCP_MAXRT
constexpr int kTcpKeepAliveCount = 16;       // TCP_KEEPCNT

bool unknown_option(int error) {
  return error == WSAENOPROTOOPT || error == WSAEINVAL;
}

}  // namespace

Status enable_dead_peer_detection(boost::asio::ip::tcp::socket& socket) {
  const SOCKET handle = socket.native_handle();
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAliveIdle).count());
  values.keepaliveinterval = static_cast<ULONG>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAliveInterval).count());
  DWORD returned = 0;
  if (WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
               nullptr) != 0) {
    return fail(
        fmt::format("could not set TCP keep-alive: {}", win32_error_text(WSAGetLastError())));
  }
  const struct {
    int name;
    DWORD value;
    const char* what;
  } options[] = {
      {kTcpKeepAliveCount, static_cast<DWORD>(kKeepAliveProbes), "TCP keep-alive probe count"},
      {kTcpMaxRetransmitSeconds,
       static_cast<DWORD>(
           std::chrono::duration_cast<std::chrono::seconds>(kTcpUserTimeout).count()),
       "TCP retransmission limit"},
  };
  for (const auto& option : options) {
    if (setsockopt(handle, IPPROTO_TCP, option.name, reinterpret_cast<const char*>(&option.value),
                   sizeof option.value) != 0) {
      const int error = WSAGetLastError();
      if (unknown_option(error)) continue;
      return fail(fmt::format("could not set {}: {}", option.what, win32_error_text(error)));
    }
  }
  return ok();
}

}  // namespace vq
