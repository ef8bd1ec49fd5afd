// The sender's WebSocket stream: one client connection over TCP with its own
// io_context, the read that stays pending for the receiver's messages, pongs
// and close frame, the writes of frame messages and the newest-wins gate over
// the kernel's TCP figures, the pings, and the close.
//
// Newest wins: a frame message is handed to TCP only when no byte waits
// unsent, fewer than max_unacked_frames frame messages are unacknowledged
// (counted in bytes where the system tells them) and no earlier write is
// pending; otherwise the owner keeps the frame and the next send carries a
// newer one. A stalled path so never builds a backlog of old positions.
//
// Used by one thread at a time (the connection's owner); all handlers run on
// that thread, inside poll() and the other calls that run the io_context.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "transport/beast_headers.h"
#include "transport/socket_options.h"

namespace vq {

// The connection's byte stream. Once the session is up, an end of stream from
// the receiver is held back from the WebSocket layer instead of failing it:
// the stream stays writable, so the next sends fail with the socket's own
// error ("Broken pipe", "Connection reset by peer") as they would with no
// read pending. The held read completes when release_held() is called.
class EofHoldingStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using error_code = boost::system::error_code;

  explicit EofHoldingStream(boost::asio::io_context& io) : next_(io) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  boost::beast::tcp_stream& next_layer() noexcept { return next_; }
  const boost::beast::tcp_stream& next_layer() const noexcept { return next_; }

  void hold_eof() { holding_ = true; }
  bool eof_seen() const { return eof_seen_; }
  void release_held() {
    if (!held_) return;
    std::shared_ptr<Held> held(std::move(held_));
    boost::asio::post(next_.get_executor(), [held] { held->complete(); });
  }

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
    return next_.write_some(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    return next_.write_some(buffers, ec);
  }
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    next_.async_read_some(buffers, [this, handler = std::forward<Handler>(handler)](
                                       const error_code& ec, std::size_t read) mutable {
      if (ec == boost::asio::error::eof && holding_) {
        eof_seen_ = true;
        held_ = std::make_unique<HeldRead<std::decay_t<Handler>>>(std::move(handler));
        return;
      }
      std::move(handler)(ec, read);
    });
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  struct Held {
    virtual ~Held() = default;
    virtual void complete() = 0;
  };
  template <class Handler>
  struct HeldRead : Held {
    explicit HeldRead(Handler&& handler) : handler_(std::move(handler)) {}
    void complete() override {
      std::move(handler_)(error_code(boost::asio::error::eof), std::size_t{0});
    }
    Handler handler_;
  };

  boost::beast::tcp_stream next_;
  bool holding_ = false;
  bool eof_seen_ = false;
  std::unique_ptr<Held> held_;
};

// The WebSocket stream closes its transport through this (found by
// argument-dependent lookup); the tcp_stream's own version does the work.
template <class Handler>
void async_teardown(boost::beast::role_type role, EofHoldingStream& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using SenderSocket = boost::beast::websocket::stream<EofHoldingStream>;

struct SenderStreamSettings {
  // Bytes of one frame message's payload: the bare frame, or the signed one.
  std::size_t frame_payload = 16;
  // Frame messages sent but not yet acknowledged that TCP may hold at once:
  // what it retransmits after an outage arrives old, so it is kept to a few.
  // A 100 ms round trip at one frame per 40 ms keeps about 2.5 in flight.
  std::uint32_t max_unacked_frames = 3;
  // How long close() waits for the receiver to answer the close frame.
  std::chrono::milliseconds close_wait{1000};
  // After a failed send, how long to wait for the close frame that may say why.
  std::chrono::milliseconds close_frame_grace{200};
  // The receiver sends short messages only; nothing bigger is read into
  // memory.
  std::size_t max_incoming_message = 64 * 1024;
};

class SenderStream {
 public:
  using Steady = std::chrono::steady_clock;
  using error_code = boost::system::error_code;
  // A binary message from the receiver, valid during the call.
  using MessageHandler = std::function<void(std::span<const std::uint8_t>)>;
  using PongHandler = std::function<void(std::uint64_t number)>;

  explicit SenderStream(SenderStreamSettings settings)
      : settings_(settings), incoming_(settings.max_incoming_message) {}
  ~SenderStream();
  SenderStream(const SenderStream&) = delete;
  SenderStream& operator=(const SenderStream&) = delete;

  SenderSocket& socket() { return ws_; }
  boost::asio::ip::tcp::socket& tcp() { return boost::beast::get_lowest_layer(ws_).socket(); }
  boost::asio::io_context& io() { return io_; }

  // Runs the io_context until done() holds, or it runs out of work.
  template <typename Done>
  void run_until(Done done) {
    io_.restart();
    while (!done() && io_.run_one() != 0) {
    }
  }
  // The same, up to `deadline`.
  template <typename Done>
  void run_until_or(Steady::time_point deadline, Done done) {
    io_.restart();
    while (!done() && Steady::now() < deadline && io_.run_one_until(deadline) != 0) {
    }
  }
  // Runs what is ready without waiting.
  void poll() {
    io_.restart();
    io_.poll();
  }

  // From the end of the handshake on, a read stays pending so that the
  // receiver's messages, pongs and a close frame are taken in whenever the
  // owner runs the io_context. Text messages are skipped.
  void start_reading(MessageHandler on_message, PongHandler on_pong);

  // The link ended, by the receiver's close or end of stream, or a failed
  // write; the error says why (ended_error).
  bool ended() const { return read_end_.has_value() || write_error_.has_value(); }
  Error ended_error() const;
  // After a failed write: waits a short while for the close frame that may
  // say why, then the error.
  Error failed_write_error();
  bool write_failed() const { return write_error_.has_value(); }
  bool writing() const { return writing_; }

  // The newest-wins gate: true when a frame message may be handed to TCP now
  // (`figures` as read just before; none where the system cannot say).
  bool room_for_frame(const std::optional<TcpFigures>& figures) const;
  // Starts writing one message (at most a signed frame's size); the bytes are
  // copied. It goes straight into the socket when there is room; only a
  // stalled path leaves it pending.
  void start_write(std::span<const std::uint8_t> message);
  // Waits, up to `deadline`, until no write is pending.
  void finish_write(Steady::time_point deadline);
  // Frames replaced by a newer one before TCP took them, since the stream
  // opened; counted by the owner through superseded().
  void superseded() { ++superseded_; }
  std::uint64_t superseded_count() const { return superseded_; }

  // One ping carrying `number`, when none is in flight; sent after a frame,
  // so that a ping never holds a frame back.
  bool ping_in_flight() const { return ping_in_flight_; }
  void ping(std::uint64_t number);

  // The closing handshake: `before_close` runs first (the owner's last
  // frame), then a close frame without a code and a bounded wait for the
  // receiver's answer; the socket is closed in any case.
  void close(const std::function<void(Steady::time_point deadline)>& before_close);

 private:
  void read_next();
  Error describe_end(std::optional<error_code> write_error) const;

  SenderStreamSettings settings_;
  // Declared first: the stream below runs its handlers here.
  boost::asio::io_context io_;
  SenderSocket ws_{io_};
  boost::beast::flat_buffer incoming_;
  std::array<std::uint8_t, 64> payload_{};
  MessageHandler on_message_;
  std::optional<error_code> read_end_;
  std::optional<error_code> write_error_;
  bool writing_ = false;
  bool close_seen_ = false;
  bool ping_in_flight_ = false;
  std::uint64_t superseded_ = 0;
};

}  // namespace vq
