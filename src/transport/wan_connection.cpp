// WebSocket client side: connect_wan, the connection used as the sender's
// output, and the lost-link test.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/text.h"
#include "protocol/link_auth.h"
#include "transport/beast_headers.h"
#include "transport/datagram_socket.h"
#include "transport/socket_options.h"
#include "transport/wan.h"
#include "url/url.h"

namespace vq {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Steady = std::chrono::steady_clock;

// How long close() waits for the receiver to answer the close frame.
constexpr std::chrono::milliseconds kCloseWait{1000};
// After a failed send, how long to wait for the close frame that may say why.
constexpr std::chrono::milliseconds kCloseFrameGrace{200};
// The receiver sends control frames only; nothing bigger is read into memory.
constexpr std::size_t kMaxIncomingMessage = 64 * 1024;
// Frames sent but not yet acknowledged that TCP may hold at once: what it
// retransmits after an outage arrives old, so it is kept to a few. A 100 ms
// round trip at one frame per 40 ms keeps about 2.5 in flight. Counted in
// bytes where the system tells them (a ping in flight takes a share).
constexpr std::uint32_t kMaxUnackedFrames = 3;
// How often the kernel's figures are added to the link figures.
constexpr std::chrono::milliseconds kFigureSamplePeriod{100};
// While frames go on the stream, one frame per period goes as a datagram
// instead, to see whether datagrams get through: often at the start, once a
// second after they did not.
constexpr std::chrono::milliseconds kDatagramProbePeriod{250};
constexpr std::chrono::milliseconds kBlockedProbePeriod{1000};
// Datagrams without an acknowledgement for this long: UDP does not get
// through (any more), and frames go back to the stream.
constexpr std::chrono::milliseconds kDatagramAckBound{1000};
// A datagram not acknowledged this long after it left counts as lost.
constexpr std::chrono::milliseconds kDatagramSettle{1000};
// Datagrams remembered for their acknowledgement (20 s at one per 20 ms).
constexpr std::size_t kMaxTrackedDatagrams = 1024;
// Answers read per send: a flood of datagrams cannot hold the sender up.
constexpr std::size_t kMaxAnswersPerSend = 64;
// On the datagram path an answer comes for every frame and with every token
// (kTokenPeriod); none for this long means an outage or a burst of losses.
constexpr std::chrono::milliseconds kAnswerSilence{100};
// Meanwhile the loop lets the connection look for answers this often, so the
// first one after the path returns sends the newest frame at once, if it
// left at most kResendWithin ago: an older one is about to be followed by
// the next frame or keepalive anyway (within 50 ms of it), and sent again
// now it would reach the machine a stick move late.
constexpr std::chrono::milliseconds kSilenceServicePeriod{5};
constexpr std::chrono::milliseconds kResendWithin{20};
// The receiver answers on the stream every kTokenPeriod (50 ms); an answer
// this recent says the stream works.
constexpr std::chrono::milliseconds kStreamAnswersRecent{250};

// The peer chooses these bytes: nothing it sends may steer the terminal.
std::string printable(std::string_view text) {
  return escape_peer_text(text);
}

// See wan.h: a failed send is always a lost link.
Error send_error(const error_code& ec) {
  Error error(ec.message());
  if (!is_connection_error(error)) error = Error("connection lost: " + ec.message());
  return error;
}

// "receiver refused the connection: receiver requires a link key" from a 401.
Error refusal_error(std::string_view body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) {
    body.remove_suffix(1);
  }
  if (body.empty() || body.size() >= 200) return Error("receiver refused the connection (401)");
  return Error("receiver refused the connection: " + printable(body));
}

std::string seconds_text(std::chrono::milliseconds bound) {
  return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

// "receiver busy: another sender is connected" from the receiver's 503 body.
Error busy_error(std::string_view body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) {
    body.remove_suffix(1);
  }
  if (body.rfind("busy", 0) == 0 && body.size() < 200) {
    return Error("receiver " + printable(body));
  }
  return Error("receiver busy");
}

// The connection's byte stream. Once the session is up, an end of stream from
// the receiver is held back from the WebSocket layer instead of failing it:
// the stream stays writable, so the next sends fail with the socket's own
// error ("Broken pipe", "Connection reset by peer") as they would with no
// read pending. The held read completes when release_held() is called.
class EofHoldingStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit EofHoldingStream(net::io_context& io) : next_(io) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }

  void hold_eof() { holding_ = true; }
  bool eof_seen() const { return eof_seen_; }
  void release_held() {
    if (!held_) return;
    std::shared_ptr<Held> held(std::move(held_));
    net::post(next_.get_executor(), [held] { held->complete(); });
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
      if (ec == net::error::eof && holding_) {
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
    void complete() override { std::move(handler_)(error_code(net::error::eof), std::size_t{0}); }
    Handler handler_;
  };

  beast::tcp_stream next_;
  bool holding_ = false;
  bool eof_seen_ = false;
  std::unique_ptr<Held> held_;
};

// The WebSocket stream closes its transport through this (found by
// argument-dependent lookup); the tcp_stream's own version does the work.
template <class Handler>
void async_teardown(beast::role_type role, EofHoldingStream& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using ClientSocket = websocket::stream<EofHoldingStream>;

class BeastWanConnection : public WanConnection {
 public:
  BeastWanConnection() : health_(Steady::now()) {}

  ~BeastWanConnection() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (udp_) udp_->close(ignored);
  }

  ClientSocket& stream() { return ws_; }
  net::io_context& io() { return io_; }

  // Runs the io_context until done() holds, or it runs out of work.
  template <typename Done>
  void run_until(Done done) {
    io_.restart();
    while (!done() && io_.run_one() != 0) {
    }
  }

  // From the end of the handshake on, a read stays pending so that pongs and
  // a close frame are taken in whenever the owner runs the io_context.
  void start_reading() {
    health_ = LinkHealthMeter(Steady::now());
    ws_.next_layer().hold_eof();
    ws_.read_message_max(kMaxIncomingMessage);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) close_seen_ = true;
      if (kind == websocket::frame_type::pong && payload.size() == sizeof(std::uint64_t)) {
        std::uint64_t number = 0;
        for (std::size_t i = 0; i < sizeof number; ++i) {
          number |= std::uint64_t{static_cast<unsigned char>(payload[i])} << (8 * i);
        }
        health_.pong_received(number, Steady::now());
      }
    });
    read_next();
  }

  // From here on every frame goes out signed under the session's key, with
  // the newest freshness token the receiver's answers brought.
  void sign_with(const SessionKey& key) {
    signer_.emplace(key);
    answers_.emplace(key);
  }

  // Keyed: frames may go as datagrams from here on, to the receiver's
  // address and the port number of its listener. Without a UDP socket,
  // frames stay on the stream and the console says why.
  void open_datagrams(const tcp::endpoint& receiver) {
    error_code ec;
    net::ip::udp::socket socket(io_);
    const net::ip::udp::endpoint target(receiver.address(), receiver.port());
    socket.open(target.protocol(), ec);
    if (!ec) socket.connect(target, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      out_line("datagrams off: {}; frames stay on the stream", ec.message());
      return;
    }
    ask_for_arrival_times(socket);
    udp_.emplace(std::move(socket));
  }

  // Newest wins: a frame that finds TCP still holding unsent bytes, or
  // kMaxUnackedFrames frames unacknowledged, or a write still pending, is not
  // handed over; the next send (a keepalive at most 50 ms later) carries the
  // newer frame instead. After a stall only the few frames already in flight
  // and then the newest arrive, never the backlog. The bytes of each message
  // are exactly what they would be without this.
  Status send_frame(const EncodedFrame& frame) override {
    io_.restart();
    io_.poll();
    if (read_end_) return fail(ended_error(std::nullopt));
    if (write_error_) return fail(ended_error(write_error_));
    const Steady::time_point now = Steady::now();
    read_datagram_answers();
    settle_datagrams(now);
    ask_for_prompt_acks(beast::get_lowest_layer(ws_).socket());
    const std::optional<TcpFigures> figures = sample_figures(now);
    watch_round_trip(now);
    if (awaiting_first_token()) {
      // The receiver would drop a frame without a token; the first answer
      // (sent with ACCEPT) sends the newest one held here.
      held_ = frame;
      return ok();
    }
    if (udp_ && as_datagram(now)) {
      // What the stream held back is older than this frame: a close must
      // not send it after this one.
      held_.reset();
      send_datagram(frame);
      ping_if_due();
      return ok();
    }
    if (writing_ || !room_for_frame(figures)) {
      ++superseded_;
      // Held so that a close still delivers the newest frame.
      held_ = frame;
      return ok();
    }
    held_.reset();
    start_write(frame);
    // The write goes straight into the socket when there is room; only a
    // stalled path leaves it pending.
    io_.restart();
    io_.poll();
    if (write_error_) {
      if (!ws_.next_layer().eof_seen()) wait_for_read_end(kCloseFrameGrace);
      return fail(ended_error(write_error_));
    }
    ping_if_due();
    return ok();
  }

  // Frames replaced by a newer one before TCP took them, since the connection
  // opened.
  std::uint64_t superseded() const { return superseded_; }

  // After an outage the receiver's next answer brings a fresh token; the
  // newest frame goes out with it at once instead of with the next frame or
  // keepalive (up to 50 ms later), which would carry the token too.
  std::optional<std::chrono::milliseconds> service_within() const override {
    if (!answers_silent(Steady::now())) return std::nullopt;
    return kSilenceServicePeriod;
  }

  Status service() override {
    io_.restart();
    io_.poll();
    if (read_end_) return fail(ended_error(std::nullopt));
    if (write_error_) return fail(ended_error(write_error_));
    if (!answers_silent(Steady::now())) return ok();
    read_datagram_answers();
    if (path_ == LinkPath::Datagram && token_.number != last_datagram_token_ &&
        Steady::now() - last_datagram_sent_ <= kResendWithin) {
      send_datagram(*last_datagram_frame_);
    }
    return ok();
  }

  void close() override {
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    bool closed = false;
    if (ws_.is_open() && !read_end_) {
      tcp_layer.expires_after(kCloseWait);
      const Steady::time_point deadline = Steady::now() + kCloseWait;
      flush_held(deadline);
      ws_.async_close(websocket::close_reason{}, [&closed](const error_code&) { closed = true; });
      run_until_or(deadline, [&closed] { return closed; });
      error_code ignored;
      tcp_layer.socket().close(ignored);
      ws_.next_layer().release_held();
      run_until_or(Steady::now() + std::chrono::milliseconds(500), [&closed] { return closed; });
    }
    error_code ignored;
    tcp_layer.socket().close(ignored);
    if (udp_) udp_->close(ignored);
    ws_.next_layer().release_held();
    // The cancelled operations finish now, while `closed` still exists.
    io_.restart();
    io_.poll();
  }

  LinkHealth health() const override { return health_.health(Steady::now()); }

 private:
  // A normal end must not lose the operator's last command to newest-wins:
  // the held frame goes out, after the write in progress, before the close.
  void flush_held(Steady::time_point deadline) {
    if (!held_ || write_error_ || awaiting_first_token()) return;
    run_until_or(deadline, [this] { return !writing_ || write_error_.has_value(); });
    if (writing_ || write_error_ || read_end_) return;
    const EncodedFrame frame = *held_;
    held_.reset();
    start_write(frame);
    run_until_or(deadline, [this] { return !writing_; });
  }

  void start_write(const EncodedFrame& frame) {
    // A fresh copy per message: the frame belongs to the caller, and the
    // buffer must outlive the write.
    std::size_t size = frame.size();
    if (signer_) {
      const SignedFrame signed_frame = signer_->sign(frame, MonoClock::now(), token_);
      std::copy(signed_frame.begin(), signed_frame.end(), payload_.begin());
      size = signed_frame.size();
    } else {
      std::copy(frame.begin(), frame.end(), payload_.begin());
    }
    writing_ = true;
    ws_.async_write(net::buffer(payload_.data(), size), [this](const error_code& ec, std::size_t) {
      writing_ = false;
      if (ec) write_error_ = ec;
    });
  }

  // The kernel's figures, read before every frame (TCP_INFO and, on Linux,
  // the output queue: two system calls); they feed the link figures at most
  // every kFigureSamplePeriod.
  std::optional<TcpFigures> sample_figures(Steady::time_point now) {
    Result<TcpFigures> figures = read_tcp_figures(beast::get_lowest_layer(ws_).socket());
    if (!figures) return std::nullopt;
    if (!last_figures_at_ || now - *last_figures_at_ >= kFigureSamplePeriod) {
      last_figures_at_ = now;
      // On the datagram path its own acknowledgements give the figures.
      const bool stream_carries = path_ != LinkPath::Datagram;
      if (stream_carries && figures->round_trip.count() > 0) {
        health_.round_trip_measured(now, figures->round_trip);
      }
      const LossTotals kernel{figures->sent, figures->resent, figures->resent_spurious};
      if (last_tcp_totals_ && stream_carries) {
        const auto grown = [](std::uint64_t now_total, std::uint64_t before) {
          return now_total - std::min(now_total, before);
        };
        loss_.sent += grown(kernel.sent, last_tcp_totals_->sent);
        loss_.lost += grown(kernel.lost, last_tcp_totals_->lost);
        loss_.spurious += grown(kernel.spurious, last_tcp_totals_->spurious);
      }
      last_tcp_totals_ = kernel;
      health_.totals(now, loss_);
    }
    return *figures;
  }

  bool room_for_frame(const std::optional<TcpFigures>& figures) const {
    if (!figures) return true;
    if (figures->unsent_bytes && *figures->unsent_bytes > 0) return false;
    if (figures->unacked_bytes) {
      return *figures->unacked_bytes <= (kMaxUnackedFrames - 1) * frame_message_bytes();
    }
    return !figures->unacked_segments || *figures->unacked_segments < kMaxUnackedFrames;
  }

  // One frame's message on the wire: the 2-byte header and the client's
  // 4-byte mask before the payload.
  std::uint32_t frame_message_bytes() const {
    return static_cast<std::uint32_t>(6 + (signer_ ? kSignedFrameSize : kFrameSize));
  }

  void read_next() {
    ws_.async_read(incoming_, [this](const error_code& ec, std::size_t) {
      if (ec) {
        read_end_ = ec;
        return;
      }
      if (answers_ && !ws_.got_text()) {
        const auto* bytes = static_cast<const std::uint8_t*>(incoming_.data().data());
        take_answer(std::span<const std::uint8_t>(bytes, incoming_.size()));
      }
      incoming_.consume(incoming_.size());
      read_next();
    });
  }

  // Whether this frame goes as a datagram: always on the datagram path
  // unless acknowledgements stopped for kDatagramAckBound (then back to the
  // stream, and the console says so); on the stream, one probe per period.
  bool as_datagram(Steady::time_point now) {
    if (path_ == LinkPath::Datagram) {
      // After an outage of the whole path the datagrams get their bound
      // from the stream's return: the stream's first retransmission may
      // beat the first acknowledgement.
      const Steady::time_point since =
          std::max({*datagram_since_, last_ack_.value_or(*datagram_since_),
                    stream_resumed_.value_or(*datagram_since_)});
      // When the stream has not answered either, the whole path is down:
      // the stream would gain nothing, and after the outage it would follow
      // TCP's retransmission back-off, while the next datagram goes at once.
      // The stream answers every 50 ms: only a recent answer says it works
      // (one from just before an outage must not).
      const bool stream_answers =
          last_stream_answer_ && now - *last_stream_answer_ < kStreamAnswersRecent;
      if (now - since < kDatagramAckBound || !stream_answers) return true;
      fall_back(now);
      return false;
    }
    if (path_ == LinkPath::Stream && first_probe_ && !last_ack_ &&
        now - *first_probe_ >= kDatagramAckBound) {
      fall_back(now);
      return false;
    }
    // The first frame goes on the stream, the probes follow.
    if (!last_probe_) {
      last_probe_ = now;
      return false;
    }
    const auto period = path_ == LinkPath::Stream ? kDatagramProbePeriod : kBlockedProbePeriod;
    if (now - *last_probe_ < period) return false;
    last_probe_ = now;
    if (!first_probe_) first_probe_ = now;
    return true;
  }

  void fall_back(Steady::time_point now) {
    path_ = LinkPath::StreamUdpBlocked;
    health_.set_path(path_);
    last_probe_ = now;
    out_line("frames on the stream: no datagram acknowledged for {} s (UDP blocked?)",
             std::chrono::duration_cast<std::chrono::seconds>(kDatagramAckBound).count());
  }

  // On the datagram path, no answer for kAnswerSilence since the last one
  // (or since the path took over).
  bool answers_silent(Steady::time_point now) const {
    if (!udp_ || path_ != LinkPath::Datagram || !last_datagram_frame_) return false;
    const Steady::time_point since =
        std::max(*datagram_since_, last_datagram_answer_.value_or(*datagram_since_));
    return now - since >= kAnswerSilence;
  }

  void send_datagram(const EncodedFrame& frame) {
    last_datagram_frame_ = frame;
    last_datagram_token_ = token_.number;
    last_datagram_sent_ = Steady::now();
    const SignedFrame signed_frame = signer_->sign(frame, MonoClock::now(), token_);
    const Steady::time_point sent = Steady::now();
    error_code ignored;
    // A datagram the system cannot take now is lost like one on the path.
    udp_->send(net::buffer(signed_frame), 0, ignored);
    if (sent_datagrams_.size() >= kMaxTrackedDatagrams) sent_datagrams_.pop_front();
    sent_datagrams_.push_back({signer_->last_counter(), sent, false, path_ == LinkPath::Datagram});
  }

  // The answers that came as datagrams since the last send; each is placed
  // at its arrival, so the round trip it closes is true to the moment.
  void read_datagram_answers() {
    if (!udp_) return;
    for (std::size_t i = 0; i < kMaxAnswersPerSend; ++i) {
      const std::optional<ReceivedDatagram> received = read_datagram(*udp_, datagram_in_);
      if (!received) return;
      const std::optional<Answer> answer =
          answers_->read(std::span<const std::uint8_t>(datagram_in_.data(), received->size));
      if (!answer) continue;
      last_datagram_answer_ = received->arrived;
      take_answer(*answer);
      acknowledged(answer->last_counter, received->arrived);
    }
  }

  // An answer that names a datagram sent: its round trip, and the datagram
  // path takes over (again) when it was not carrying the frames.
  void acknowledged(std::uint64_t counter, Steady::time_point arrived) {
    const auto found = std::lower_bound(
        sent_datagrams_.begin(), sent_datagrams_.end(), counter,
        [](const SentDatagram& sent, std::uint64_t c) { return sent.counter < c; });
    if (found == sent_datagrams_.end() || found->counter != counter || found->acked) return;
    found->acked = true;
    last_ack_ = arrived;
    const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(arrived - found->sent);
    if (path_ != LinkPath::Datagram) {
      const bool again = path_ == LinkPath::StreamUdpBlocked;
      path_ = LinkPath::Datagram;
      health_.set_path(path_);
      datagram_since_ = arrived;
      out_line("frames as datagrams{}: the receiver acknowledged one (round trip {:.1f} ms)",
               again ? " again" : "", static_cast<double>(rtt.count()) / 1000.0);
    }
    health_.round_trip_measured(arrived, rtt);
  }

  // Datagrams past kDatagramSettle are counted, sent and lost, for the
  // loss figure: only those that carried the frames, not the probes.
  void settle_datagrams(Steady::time_point now) {
    while (!sent_datagrams_.empty() && now - sent_datagrams_.front().sent >= kDatagramSettle) {
      const SentDatagram& oldest = sent_datagrams_.front();
      if (oldest.carried) {
        ++loss_.sent;
        if (!oldest.acked) ++loss_.lost;
      }
      sent_datagrams_.pop_front();
    }
  }

  // Only a genuine answer of this session counts, and only a newer token
  // replaces the one held.
  void take_answer(std::span<const std::uint8_t> message) {
    const std::optional<Answer> answer = answers_->read(message);
    if (!answer) return;
    const Steady::time_point now = Steady::now();
    if (last_stream_answer_ && now - *last_stream_answer_ >= kStreamAnswersRecent) {
      stream_resumed_ = now;
    }
    last_stream_answer_ = now;
    take_answer(*answer);
  }

  void take_answer(const Answer& answer) {
    if (answer.token.number <= token_.number) return;
    const bool first = awaiting_first_token();
    token_ = answer.token;
    age_bound_ = std::chrono::milliseconds(answer.age_bound_ms);
    health_.set_age_bound(age_bound_);
    if (first && held_ && !writing_ && !write_error_) {
      const EncodedFrame frame = *held_;
      held_.reset();
      start_write(frame);
    }
  }

  // Keyed, and no answer has brought a token yet (tokens count from 1).
  bool awaiting_first_token() const { return signer_.has_value() && token_.number == 0; }

  // The sender's console says once when the round trip passes the
  // receiver's bound (frames are then dropped there), and once when it is
  // back within it.
  void watch_round_trip(Steady::time_point now) {
    if (!age_bound_) return;
    const LinkHealth health = health_.health(now);
    if (!health.last_rtt) return;
    const bool over = *health.last_rtt > *age_bound_;
    if (over == over_bound_) return;
    over_bound_ = over;
    if (over) {
      out_line("{}; the receiver drops every frame",
               round_trip_warning(*health.last_rtt, *age_bound_));
    } else {
      out_line("round trip back within the {} ms bound", age_bound_->count());
    }
  }

  void wait_for_read_end(std::chrono::milliseconds grace) {
    run_until_or(Steady::now() + grace, [this] { return read_end_.has_value(); });
  }

  template <typename Done>
  void run_until_or(Steady::time_point deadline, Done done) {
    io_.restart();
    while (!done() && Steady::now() < deadline && io_.run_one_until(deadline) != 0) {
    }
  }

  // Sent after a frame, so that a ping never holds a frame back.
  void ping_if_due() {
    const Steady::time_point now = Steady::now();
    if (ping_in_flight_ || !health_.ping_due(now)) return;
    const std::uint64_t number = health_.ping_sent(now);
    websocket::ping_data payload;
    for (std::size_t i = 0; i < sizeof number; ++i) {
      payload.push_back(static_cast<char>((number >> (8 * i)) & 0xff));
    }
    ping_in_flight_ = true;
    ws_.async_ping(payload, [this](const error_code&) { ping_in_flight_ = false; });
    io_.restart();
    io_.poll();
  }

  // Why the link ended: the receiver's close frame when it sent one.
  Error ended_error(std::optional<error_code> write_error) const {
    if (close_seen_) {
      const websocket::close_reason& reason = ws_.reason();
      std::string text = "connection closed by the receiver";
      if (!reason.reason.empty()) {
        text += ": " + printable(std::string_view(reason.reason.data(), reason.reason.size()));
      }
      if (reason.code != websocket::close_code::none) {
        text += fmt::format(" (close code {})", reason.code);
      }
      return Error(text);
    }
    if (write_error && *write_error != net::error::operation_aborted)
      return send_error(*write_error);
    if (read_end_) return send_error(*read_end_);
    return send_error(write_error.value_or(net::error::operation_aborted));
  }

  // Declared first: the stream below runs its handlers here.
  net::io_context io_;
  ClientSocket ws_{io_};
  beast::flat_buffer incoming_{kMaxIncomingMessage};
  std::array<std::uint8_t, kSignedFrameSize> payload_{};
  std::optional<FrameSigner> signer_;
  std::optional<AnswerReader> answers_;
  FreshnessToken token_;
  std::optional<std::chrono::milliseconds> age_bound_;
  bool over_bound_ = false;
  std::optional<error_code> read_end_;
  std::optional<error_code> write_error_;
  bool writing_ = false;
  std::uint64_t superseded_ = 0;
  // The newest frame newest-wins kept back, until a later send or the close.
  std::optional<EncodedFrame> held_;
  std::optional<Steady::time_point> last_figures_at_;
  bool close_seen_ = false;
  bool ping_in_flight_ = false;
  LinkHealthMeter health_;
  // The datagram path (keyed, and not turned off).
  struct SentDatagram {
    std::uint64_t counter;
    Steady::time_point sent;
    bool acked;
    // Sent while datagrams carried the frames (not a probe).
    bool carried;
  };
  std::optional<net::ip::udp::socket> udp_;
  std::array<std::uint8_t, kAnswerSize + 1> datagram_in_{};
  // In counter order, which is the order they were sent.
  std::deque<SentDatagram> sent_datagrams_;
  LinkPath path_ = LinkPath::Stream;
  std::optional<Steady::time_point> first_probe_;
  std::optional<Steady::time_point> last_probe_;
  std::optional<Steady::time_point> last_ack_;
  std::optional<Steady::time_point> datagram_since_;
  // When the newest genuine answer came as a datagram.
  std::optional<Steady::time_point> last_datagram_answer_;
  // The newest frame sent as a datagram, and the number of the token it
  // carried.
  std::optional<EncodedFrame> last_datagram_frame_;
  std::uint64_t last_datagram_token_ = 0;
  Steady::time_point last_datagram_sent_{};
  // When the stream last brought a genuine answer, and when it first did
  // after a silence of kStreamAnswersRecent.
  std::optional<Steady::time_point> last_stream_answer_;
  std::optional<Steady::time_point> stream_resumed_;
  // Running totals of what the path carrying the frames sent and lost (TCP
  // segments and retransmissions, or datagrams), for the loss figure.
  LossTotals loss_;
  std::optional<LossTotals> last_tcp_totals_;
};

// One binary message of the link handshake, read within the connect bound.
// A close frame instead (the receiver ends a busy or failed handshake that
// way) becomes an error with the receiver's reason.
Result<std::vector<std::uint8_t>> read_handshake_message(ClientSocket& ws,
                                                         BeastWanConnection& connection) {
  auto& tcp_layer = beast::get_lowest_layer(ws);
  beast::flat_buffer buffer;
  std::optional<error_code> read;
  tcp_layer.expires_after(kWanConnectBound);
  ws.async_read(buffer, [&read](const error_code& ec, std::size_t) { read = ec; });
  connection.run_until([&read] { return read.has_value(); });
  tcp_layer.expires_never();
  const error_code ec = read.value_or(net::error::operation_aborted);
  if (ec == websocket::error::closed) {
    const std::string reason(ws.reason().reason.data(), ws.reason().reason.size());
    if (reason.rfind("busy", 0) == 0) return fail(busy_error(reason));
    return fail("receiver ended the link handshake: " + printable(reason));
  }
  if (ec == beast::error::timeout) {
    return fail(fmt::format("link handshake timed out after {}", seconds_text(kWanConnectBound)));
  }
  if (ec) return fail(ec.message());
  if (ws.got_text()) return fail("receiver sent text during the link handshake");
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.data().data());
  return std::vector<std::uint8_t>(bytes, bytes + buffer.size());
}

Status write_handshake_message(ClientSocket& ws, BeastWanConnection& connection,
                               std::span<const std::uint8_t> message) {
  auto& tcp_layer = beast::get_lowest_layer(ws);
  std::optional<error_code> written;
  tcp_layer.expires_after(kWanConnectBound);
  ws.async_write(net::buffer(message.data(), message.size()),
                 [&written](const error_code& ec, std::size_t) { written = ec; });
  connection.run_until([&written] { return written.has_value(); });
  tcp_layer.expires_never();
  const error_code ec = written.value_or(net::error::operation_aborted);
  if (ec) return fail(ec.message());
  return ok();
}

// HELLO -> PROOF -> ACCEPT: both ends prove the key before any frame moves.
Result<SessionKey> prove_link_key(ClientSocket& ws, BeastWanConnection& connection,
                                  const LinkKey& key) {
  Result<LinkNonce> nonce = random_link_nonce();
  if (!nonce) return fail(nonce.error());
  SenderHandshake handshake(key, *nonce);
  // The library would otherwise buffer up to 16 MiB of whatever a receiver
  // (or an impostor) sends as its HELLO or ACCEPT.
  ws.read_message_max(std::max(kHelloSize, kAcceptSize));
  Result<std::vector<std::uint8_t>> hello = read_handshake_message(ws, connection);
  if (!hello) return fail(hello.error());
  auto proof = handshake.answer_hello(*hello);
  if (const HandshakeError* error = std::get_if<HandshakeError>(&proof)) {
    return fail(
        fmt::format("receiver sent an invalid link hello ({})", handshake_error_name(*error)));
  }
  Status sent = write_handshake_message(ws, connection, std::get<ProofMessage>(proof));
  if (!sent) return fail(sent.error());
  Result<std::vector<std::uint8_t>> accept = read_handshake_message(ws, connection);
  if (!accept) {
    // The receiver closes without a word when our proof was wrong.
    if (accept.error().text().rfind("receiver ended", 0) == 0) {
      return fail("receiver refused the link key proof (do both ends hold the same key?)");
    }
    return fail(accept.error());
  }
  auto session = handshake.check_accept(*accept);
  if (const HandshakeError* error = std::get_if<HandshakeError>(&session)) {
    return fail(
        fmt::format("receiver failed to prove the link key ({})", handshake_error_name(*error)));
  }
  return std::get<SessionKey>(session);
}

}  // namespace

std::string format_endpoint(const tcp::endpoint& endpoint) {
  const net::ip::address address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

bool is_connection_error(const Error& error) {
  const std::string text = ascii_lower(error.text());
  for (std::string_view marker : {"connection", "closed", "broken pipe", "reset", "timed out"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

Result<std::unique_ptr<WanConnection>> connect_wan(const WanClientSettings& settings) {
  if (!settings.url) return fail("--wan-send requires a URL");
  const std::string& url_text = *settings.url;
  Result<url::Url> parsed = url::Url::parse(url_text);
  if (!parsed) return fail(parsed.error());
  const url::Url& url = *parsed;

  const std::optional<std::string> host = url.host();
  if (!host || host->empty()) return fail("missing host in --wan-send URL");
  const std::optional<std::uint16_t> port = url.port_or_known_default();
  if (!port) return fail("missing port in --wan-send URL");

  out_line("Connecting TCP to {}:{}...", *host, *port);

  // The resolver wants an IPv6 literal without its brackets.
  std::string resolve_host = *host;
  if (resolve_host.size() >= 2 && resolve_host.front() == '[' && resolve_host.back() == ']') {
    resolve_host = resolve_host.substr(1, resolve_host.size() - 2);
  }

  auto connection = std::make_unique<BeastWanConnection>();
  auto& tcp_layer = beast::get_lowest_layer(connection->stream());
  tcp::socket& socket = tcp_layer.socket();

  error_code ec;
  tcp::resolver resolver(connection->io());
  const tcp::resolver::results_type endpoints =
      resolver.resolve(resolve_host, std::to_string(*port), tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  if (endpoints.empty()) return fail("could not resolve to any addresses");

  error_code connect_error;
  bool connected = false;
  for (const auto& entry : endpoints) {
    error_code ignored;
    socket.close(ignored);
    std::optional<error_code> attempt;
    tcp_layer.expires_after(kWanConnectBound);
    tcp_layer.async_connect(entry.endpoint(),
                            [&attempt](const error_code& result) { attempt = result; });
    connection->run_until([&attempt] { return attempt.has_value(); });
    connect_error = attempt.value_or(net::error::operation_aborted);
    if (!connect_error) {
      connected = true;
      break;
    }
  }
  tcp_layer.expires_never();
  if (!connected) {
    if (connect_error == beast::error::timeout) {
      return fail(fmt::format("TCP connect to {}:{} timed out after {}", *host, *port,
                              seconds_text(kWanConnectBound)));
    }
    return fail(connect_error.message());
  }

  socket.set_option(tcp::no_delay(true), ec);
  if (ec) return fail(ec.message());
  Status short_queue = keep_send_queue_short(socket);
  if (!short_queue) return fail(short_queue.error());
  Status keepalive = enable_dead_peer_detection(socket, kSenderDeadPeer);
  if (!keepalive) return fail(keepalive.error());
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return fail(ec.message());
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return fail(ec.message());
  out_line("TCP connected: local={} remote={}", format_endpoint(local), format_endpoint(remote));

  out_line("Starting WebSocket client handshake with {}...", url_text);
  ClientSocket& ws = connection->stream();
  ws.binary(true);
  if (settings.link_key) {
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::sec_websocket_protocol, kLinkSubprotocol);
    }));
  }
  websocket::response_type response;
  std::optional<error_code> handshake;
  tcp_layer.expires_after(kWanConnectBound);
  ws.async_handshake(response, url.host_and_port(), url.pathname() + url.search(),
                     [&handshake](const error_code& result) { handshake = result; });
  connection->run_until([&handshake] { return handshake.has_value(); });
  tcp_layer.expires_never();
  ec = handshake.value_or(net::error::operation_aborted);
  if (ec == beast::error::timeout) {
    return fail(
        fmt::format("WebSocket handshake timed out after {}", seconds_text(kWanConnectBound)));
  }
  if (ec == websocket::error::upgrade_declined &&
      response.result() == http::status::service_unavailable) {
    return fail(busy_error(response.body()));
  }
  if (ec == websocket::error::upgrade_declined && response.result() == http::status::unauthorized) {
    return fail(refusal_error(response.body()));
  }
  if (ec) return fail(ec.message());
  if (settings.link_key) {
    // An open receiver ignores the subprotocol; sending it unsigned frames
    // would drive the machine without the protection the operator asked for.
    if (response[http::field::sec_websocket_protocol] != kLinkSubprotocol) {
      return fail(
          "receiver has no link key: it did not accept the authenticated link; no unsigned "
          "frame is sent");
    }
    Result<SessionKey> session = prove_link_key(ws, *connection, *settings.link_key);
    if (!session) return fail(session.error());
    connection->sign_with(*session);
    out_line("link: authenticated (key {})", key_id(*settings.link_key));
    if (settings.datagrams) connection->open_datagrams(remote);
  }
  connection->start_reading();
  out_line("WebSocket client handshake completed.");
  return std::unique_ptr<WanConnection>(std::move(connection));
}

}  // namespace vq
