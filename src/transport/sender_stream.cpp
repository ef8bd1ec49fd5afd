/*
 * Drives one client WebSocket link by callbacks: the pending read, a write and a ping make
 * progress only while a call here runs the io_context. Their handlers leave results in read_end_,
 * write_error_, close_seen_ and the in-flight flags, which the waits and describe_end() then look
 * at. Reading starts after the handshake and renews itself until an error. Frames go out through
 * start_write(), one at a time because they share payload_.
 */
#include "transport/sender_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/text.h"
#include "transport/wan.h"

namespace vq {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// How long close() waits after closing the socket for the cancelled close.
constexpr std::chrono::milliseconds kCloseCancelWait{500};

// See wan.h: a failed send is always a lost link.
Error send_error(const error_code& ec) {
  Error error(ec.message());
  if (!is_connection_error(error)) error = Error("connection lost: " + ec.message());
  return error;
}

}  // namespace

SenderStream::~SenderStream() {
  error_code ignored;
  tcp().close(ignored);
}

void SenderStream::start_reading(MessageHandler on_message, PongHandler on_pong) {
  on_message_ = std::move(on_message);
  // Has to come before the first read. From here an end of stream leaves the read pending, so
  // read_end_ stays empty and the dead link shows in a later write.
  ws_.next_layer().hold_eof();
  ws_.read_message_max(settings_.max_incoming_message);
  ws_.control_callback(
      [this, on_pong = std::move(on_pong)](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::close) close_seen_ = true;
        // The mirror of ping(): eight bytes, lowest first, so 2c 01 and six zeros give 0x2c + (1
        // << 8) = 300. A pong of another size is skipped.
        if (kind == websocket::frame_type::pong && payload.size() == sizeof(std::uint64_t)) {
          std::uint64_t number = 0;
          for (std::size_t i = 0; i < sizeof number; ++i) {
            number |= std::uint64_t{static_cast<unsigned char>(payload[i])} << (8 * i);
          }
          on_pong(number);
        }
      });
  read_next();
}

void SenderStream::read_next() {
  ws_.async_read(incoming_, [this](const error_code& ec, std::size_t) {
    if (ec) {
      read_end_ = ec;
      return;
    }
    if (!ws_.got_text() && on_message_) {
      const auto* bytes = static_cast<const std::uint8_t*>(incoming_.data().data());
      on_message_(std::span<const std::uint8_t>(bytes, incoming_.size()));
    }
    // async_read appends to the buffer, so this message must go before the next read starts; the
    // span given to on_message_ ends here.
    incoming_.consume(incoming_.size());
    read_next();
  });
}

bool SenderStream::room_for_frame(const std::optional<TcpFigures>& figures) const {
  if (!figures) return true;
  if (figures->unsent_bytes && *figures->unsent_bytes > 0) return false;
  if (figures->unacked_bytes) {
    // One frame's message on the wire: the 2-byte header and the client's
    // 4-byte mask before the payload.
    const auto message_bytes = static_cast<std::uint32_t>(6 + settings_.frame_payload);
    // The frame about to go counts too, hence the minus one. With a 16-byte payload and a limit of
    // 3, a message is 22 bytes and the gate stays open up to 2 * 22 = 44 unacknowledged bytes; at
    // 45 it shuts.
    return *figures->unacked_bytes <= (settings_.max_unacked_frames - 1) * message_bytes;
  }
  return !figures->unacked_segments || *figures->unacked_segments < settings_.max_unacked_frames;
}

void SenderStream::start_write(std::span<const std::uint8_t> message) {
  // A fresh copy per message: the bytes belong to the caller, and the buffer
  // must outlive the write.
  const std::size_t size = std::min(message.size(), payload_.size());
  std::copy_n(message.begin(), size, payload_.begin());
  writing_ = true;
  // The handler runs only when the io_context next runs, so writing_ stays true until then even if
  // the socket takes the bytes at once. payload_ must not change meanwhile.
  ws_.async_write(net::buffer(payload_.data(), size), [this](const error_code& ec, std::size_t) {
    writing_ = false;
    if (ec) write_error_ = ec;
  });
}

void SenderStream::finish_write(Steady::time_point deadline) {
  run_until_or(deadline, [this] { return !writing_ || write_error_.has_value(); });
}

void SenderStream::ping(std::uint64_t number) {
  websocket::ping_data payload;
  for (std::size_t i = 0; i < sizeof number; ++i) {
    payload.push_back(static_cast<char>((number >> (8 * i)) & 0xff));
  }
  ping_in_flight_ = true;
  // The error is not kept: a broken link shows in the read or a write. The poll() below lets a
  // ping that went straight out clear its flag at once.
  ws_.async_ping(payload, [this](const error_code&) { ping_in_flight_ = false; });
  poll();
}

void SenderStream::close(const std::function<void(Steady::time_point deadline)>& before_close) {
  auto& tcp_layer = beast::get_lowest_layer(ws_);
  bool closed = false;
  if (ws_.is_open() && !read_end_) {
    tcp_layer.expires_after(settings_.close_wait);
    const Steady::time_point deadline = Steady::now() + settings_.close_wait;
    before_close(deadline);
    ws_.async_close(websocket::close_reason{}, [&closed](const error_code&) { closed = true; });
    run_until_or(deadline, [&closed] { return closed; });
    error_code ignored;
    tcp_layer.socket().close(ignored);
    // A read held at end of stream would keep async_close waiting, and its handler writes to the
    // local `closed`, so it has to finish before this function returns.
    ws_.next_layer().release_held();
    run_until_or(Steady::now() + kCloseCancelWait, [&closed] { return closed; });
  }
  error_code ignored;
  tcp_layer.socket().close(ignored);
  ws_.next_layer().release_held();
  // The cancelled operations finish now, while `closed` still exists.
  poll();
}

Error SenderStream::failed_write_error() {
  // After an end of stream no close frame can follow, so waiting would gain nothing.
  if (!ws_.next_layer().eof_seen()) {
    run_until_or(Steady::now() + settings_.close_frame_grace,
                 [this] { return read_end_.has_value(); });
  }
  return describe_end(write_error_);
}

Error SenderStream::ended_error() const {
  return read_end_ ? describe_end(std::nullopt) : describe_end(write_error_);
}

// Why the link ended: the receiver's close frame when it sent one.
Error SenderStream::describe_end(std::optional<error_code> write_error) const {
  if (close_seen_) {
    const websocket::close_reason& reason = ws_.reason();
    std::string text = "connection closed by the receiver";
    if (!reason.reason.empty()) {
      text += ": " + escape_peer_text(std::string_view(reason.reason.data(), reason.reason.size()));
    }
    if (reason.code != websocket::close_code::none) {
      text += fmt::format(" (close code {})", reason.code);
    }
    return Error(text);
  }
  // operation_aborted only says that the write was cancelled on this side, so the read's error is
  // preferred when there is one.
  if (write_error && *write_error != net::error::operation_aborted) {
    return send_error(*write_error);
  }
  if (read_end_) return send_error(*read_end_);
  return send_error(write_error.value_or(net::error::operation_aborted));
}

}  // namespace vq
