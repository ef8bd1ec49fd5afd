// The receiver's WebSocket stream over TCP, and the texts and limits every
// step of a receiver connection shares.
//
// A socket and everything on it belong to the one thread that runs the
// receiver's io_context.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "transport/beast_headers.h"

namespace vq {

// The session's byte stream: a tcp_stream (for the handshake deadline) that
// remembers the last failed write. While a session reads, the WebSocket
// stream writes only to answer a ping or a close, so a read that ends with a
// recorded write failure after a ping is a pong that could not be sent.
// Handlers run on the one thread that runs the io_context, so the record
// needs no lock.
class RecordingStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using error_code = boost::system::error_code;

  explicit RecordingStream(boost::asio::ip::tcp::socket&& socket) : next_(std::move(socket)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  boost::beast::tcp_stream& next_layer() noexcept { return next_; }
  const boost::beast::tcp_stream& next_layer() const noexcept { return next_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return next_.read_some(buffers);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t written = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return written;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    const std::size_t written = next_.write_some(buffers, ec);
    if (ec) last_write_error_ = ec;
    return written;
  }
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, [this, handler = std::forward<Handler>(handler)](
                                        const error_code& ec, std::size_t written) mutable {
      if (ec) last_write_error_ = ec;
      std::move(handler)(ec, written);
    });
  }

  const std::optional<error_code>& last_write_error() const { return last_write_error_; }
  void forget_write_error() { last_write_error_.reset(); }

 private:
  boost::beast::tcp_stream next_;
  std::optional<error_code> last_write_error_;
};

// The WebSocket stream closes its transport through this (found by
// argument-dependent lookup); the tcp_stream's own version does the work.
template <class Handler>
void async_teardown(boost::beast::role_type role, RecordingStream& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using SessionSocket = boost::beast::websocket::stream<RecordingStream>;

inline boost::beast::tcp_stream& tcp_layer_of(SessionSocket& socket) {
  return socket.next_layer().next_layer();
}

// A busy receiver's answer to a second sender, as the sender shows it.
inline constexpr char kBusyText[] = "busy: another sender is connected";
// A close frame's reason has room for 123 bytes.
inline constexpr std::size_t kMaxCloseReason = 123;

// Cut at a byte count without splitting a UTF-8 sequence.
inline std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace vq
