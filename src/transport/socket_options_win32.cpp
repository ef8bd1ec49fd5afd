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

#include <algorithm>
#include <cstdint>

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

// TCP_MAXRT counts whole seconds; rounding up never ends a live session
// earlier than the user timeout would on Linux.
DWORD retransmit_limit_seconds(std::chrono::milliseconds timeout) {
  return static_cast<DWORD>(std::max<std::int64_t>((timeout.count() + 999) / 1000, 1));
}

}  // namespace

Status enable_dead_peer_detection(boost::asio::ip::tcp::socket& socket,
                                  const DeadPeerSettings& settings) {
  const SOCKET handle = socket.native_handle();
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.idle).count());
  values.keepaliveinterval = static_cast<ULONG>(
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.interval).count());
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
      {kTcpKeepAliveCount, static_cast<DWORD>(settings.probes), "TCP keep-alive probe count"},
      {kTcpMaxRetransmitSeconds, retransmit_limit_seconds(settings.user_timeout),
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

// Asio reports Winsock's codes in the system category; a connection reset
// before it was taken (ERROR_NETNAME_DELETED) already arrives as
// WSAECONNABORTED.
bool is_transient_accept_error(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAECONNREFUSED:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAENETDOWN:
    case WSAENETRESET:
    case WSAENOPROTOOPT:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
    case WSAEOPNOTSUPP:
    case WSAENETUNREACH:
    case WSAETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace vq
