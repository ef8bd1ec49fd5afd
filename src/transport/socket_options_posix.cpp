/*
 * Applies dead-peer settings to a socket and sorts accept errors into passing and lasting ones.
 * The options go through one helper in table order; the first failure ends the call with an error
 * naming that option, and those before it stay set.
 */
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

Status enable_dead_peer_detection(boost::asio::ip::tcp::socket& socket,
                                  const DeadPeerSettings& settings) {
  const int fd = socket.native_handle();
  // Linux takes the three keep-alive values in seconds and counts but the user timeout in
  // milliseconds, so each count() goes in unconverted. The receiver's 5, 1 and 5 give an idle dead
  // peer about 5 + 5 * 1 = 10 s.
  const struct {
    int level;
    int name;
    int value;
    const char* what;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "TCP keep-alive"},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(settings.idle.count()), "TCP keep-alive idle"},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(settings.interval.count()),
       "TCP keep-alive interval"},
      {IPPROTO_TCP, TCP_KEEPCNT, settings.probes, "TCP keep-alive probe count"},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(settings.user_timeout.count()),
       "TCP user timeout"},
  };
  for (const auto& option : options) {
    Status status = set_int_option(fd, option.level, option.name, option.value, option.what);
    if (!status) return status;
  }
  return ok();
}

bool is_transient_accept_error(const boost::system::error_code& error) {
  // Error numbers mean something only within their category.
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPERM:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    // Linux accept also reports network errors already pending on the new connection, which
    // concern that one peer.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace vq
