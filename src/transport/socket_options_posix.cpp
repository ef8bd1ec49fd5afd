#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "transport/socket_options.h"

namespace vq {

namespace {

Status set_int_option(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return fail(fmt::format("could not set {}: {}", what, std::strerror(errno)));
  }
  return ok();
}

}  // namespace

Status enable_dead_peer_detection(boost::asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  const struct {
    int level;
    int name;
    int value;
    const char* what;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "TCP keep-alive"},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepAliveIdle.count()), "TCP keep-alive idle"},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count()),
       "TCP keep-alive interval"},
      {IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes, "TCP keep-alive probe count"},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kTcpUserTimeout.count()),
       "TCP user timeout"},
  };
  for (const auto& option : options) {
    Status status = set_int_option(fd, option.level, option.name, option.value, option.what);
    if (!status) return status;
  }
  return ok();
}

}  // namespace vq
