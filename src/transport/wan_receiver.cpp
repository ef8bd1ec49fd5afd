// The WebSocket receiver's session: every valid frame forwarded to the serial
// port, one reopen of the port per failed frame.

#include "transport/wan_receiver.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "base/console.h"
#include "protocol/frame.h"
#include "protocol/frame_age_guard.h"
#include "protocol/link_auth.h"
#include "transport/beast_headers.h"
#include "transport/receiver_summary.h"
#include "transport/serial_reopen.h"
#include "transport/socket_options.h"
#include "transport/wan.h"

namespace vq {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The session's byte stream: a tcp_stream (for the handshake deadline) that
// remembers the last failed write. While a session reads, the WebSocket
// stream writes only to answer a ping or a close, so a read that ends with a
// recorded write failure after a ping is a pong that could not be sent.
// Handlers run on the one thread that runs the io_context, so the record
// needs no lock.
class RecordingStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit RecordingStream(tcp::socket&& socket) : next_(std::move(socket)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }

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
  beast::tcp_stream next_;
  std::optional<error_code> last_write_error_;
};

// The WebSocket stream closes its transport through this (found by
// argument-dependent lookup); the tcp_stream's own version does the work.
template <class Handler>
void async_teardown(beast::role_type role, RecordingStream& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using SessionSocket = websocket::stream<RecordingStream>;
using Steady = std::chrono::steady_clock;

// A busy receiver's answer to a second sender, as the sender shows it.
constexpr char kBusyText[] = "busy: another sender is connected";
// An upgrade request is a few hundred bytes; nothing larger is buffered.
constexpr std::size_t kMaxRequestBytes = 8 * 1024;
// How long a session that ends from this side waits for the peer's close.
constexpr std::chrono::milliseconds kSessionCloseWait{1000};
// A close frame's reason has room for 123 bytes.
constexpr std::size_t kMaxCloseReason = 123;

net::io_context& context_of(tcp::socket& socket) {
  return static_cast<net::io_context&>(net::query(socket.get_executor(), net::execution::context));
}

// Cut at a byte count without splitting a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
  return text;
}

struct SessionHooks {
  SerialOpener reopen;
  bool quiet = false;
  std::optional<LinkKey> link_key;
  std::chrono::milliseconds max_frame_age{FrameAgeGuard::kDefaultMaxAge};
};

// What a keyed receiver answers a sender that does not ask for the
// authenticated link; the sender prints it.
constexpr char kKeyRequiredText[] = "receiver requires a link key";

bool asks_for_link(const http::request<http::empty_body>& request) {
  const auto found = request.find(http::field::sec_websocket_protocol);
  if (found == request.end()) return false;
  // A comma-separated list; ours must be one of its entries.
  std::string_view list(found->value().data(), found->value().size());
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == kLinkSubprotocol) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

enum class Verdict { Accept, Busy };

// One accepted TCP connection: first the bounded handshake, then, if it gets
// the slot, the session. Kept alive by the handlers of its own operations
// (and by the receiver while it holds the slot or waits in its handshake).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Decide = std::function<Verdict(Connection&)>;
  using HandshakeDone = std::function<void(Connection&, Status)>;
  // Called once with the line that says why the session ended, for the
  // receiver to print (together with what it prints next).
  using SessionEnded = std::function<void(Connection&, const std::string&)>;

  Connection(tcp::socket&& socket, std::string peer, bool announced)
      : ws_(std::move(socket)),
        peer_(std::move(peer)),
        announced_(announced),
        summary_timer_(ws_.get_executor()) {}

  ~Connection() { close_socket(); }

  const std::string& peer() const { return peer_; }
  // Its arrival was shown (no session was up when it came).
  bool announced() const { return announced_; }
  // Turned away because the slot was taken: with 503 before the upgrade, or,
  // on a keyed link, with close code 1013 after its key proof.
  bool refused_busy() const { return refused_busy_; }
  bool in_session() const { return state_ == State::Session; }
  bool authenticated() const { return verifier_.has_value(); }
  // A session may be displaced once its sender has gone quiet, or once it
  // is closing anyway.
  bool may_yield(Steady::time_point now) const {
    return in_session() && (close_seen_ || now - last_message_ >= kWanIdleYield);
  }
  bool socket_open() const { return ws_.next_layer().next_layer().socket().is_open(); }

  void start_handshake(std::chrono::milliseconds bound, Decide decide, HandshakeDone done,
                       const std::optional<LinkKey>& link_key = std::nullopt) {
    link_key_ = link_key;
    decide_ = std::move(decide);
    handshake_done_ = std::move(done);
    parser_.emplace();
    parser_->header_limit(kMaxRequestBytes);
    parser_->body_limit(0);
    beast::tcp_stream& tcp_layer = ws_.next_layer().next_layer();
    tcp_layer.expires_after(bound);
    http::async_read(
        tcp_layer, request_buffer_, *parser_,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_request(ec); });
  }

  void start_session(std::unique_ptr<SerialLink>& link, const SessionHooks& hooks,
                     SessionEnded ended) {
    link_ = &link;
    hooks_ = hooks;
    if (verifier_) {
      age_guard_.emplace(hooks_.max_frame_age);
      tally_.keyed = true;
    }
    session_ended_ = std::move(ended);
    state_ = State::Session;
    last_message_ = Steady::now();
    ws_.read_message_max(kWanMaxMessageBytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_seen_ = true;
      // The library answers the ping right after this returns.
      if (kind == websocket::frame_type::ping) ws_.next_layer().forget_write_error();
    });
    tally_since_ = last_message_;
    if (hooks_.quiet) arm_summary();
    read_next();
  }

  // Another sender takes the slot from this quiet session.
  void yield() {
    slot_taken_ = true;
    // A session already closing says so itself when its read ends.
    if (close_seen_) return;
    end_session(fmt::format(
        "WebSocket session error from {}: no message for {} s; the slot goes to a new sender",
        peer_, std::chrono::duration_cast<std::chrono::seconds>(kWanIdleYield).count()));
    close_with(websocket::close_code::try_again_later,
               "no message for 2 s; another sender took the slot");
  }

  // Drops a connection still in its handshake (the receiver has too many).
  void drop() {
    error_code ignored;
    ws_.next_layer().next_layer().socket().close(ignored);
  }

 private:
  enum class State { Handshake, Session, Ended };

  void on_request(const error_code& ec) {
    if (ec) {
      finish_handshake(fail(ec.message()));
      return;
    }
    const http::request<http::empty_body>& request = parser_->get();
    if (request.find(http::field::origin) != request.end()) {
      // Only web browsers send Origin. Refusing them keeps any web page the
      // operator happens to open from driving the machine through the
      // browser (cross-site WebSocket hijacking).
      refuse(request.version(), http::status::forbidden,
             "cross-origin WebSocket connections are not accepted\n",
             fail("handshake refused: the request carries an Origin header (403 Forbidden)"));
      return;
    }
    if (link_key_) {
      if (!asks_for_link(request)) {
        refuse(request.version(), http::status::unauthorized, std::string(kKeyRequiredText) + "\n",
               fail("handshake refused: the sender holds no link key (401 Unauthorized)"));
        return;
      }
      // The key is proved before the slot is decided: a client without the
      // key never takes it, nor keeps anyone else out for longer than the
      // proof bound.
      ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::sec_websocket_protocol, kLinkSubprotocol);
      }));
      ws_.async_accept(request, [self = shared_from_this()](const error_code& accept_ec) {
        if (accept_ec) {
          self->finish_handshake(fail(accept_ec.message()));
          return;
        }
        self->send_hello();
      });
      return;
    }
    if (decide_(*this) == Verdict::Busy) {
      refused_busy_ = true;
      refuse(request.version(), http::status::service_unavailable, std::string(kBusyText) + "\n",
             fail(kBusyText));
      return;
    }
    ws_.async_accept(request, [self = shared_from_this()](const error_code& accept_ec) {
      self->finish_handshake(accept_ec ? Status(fail(accept_ec.message())) : ok());
    });
  }

  void send_hello() {
    Result<LinkNonce> nonce = random_link_nonce();
    if (!nonce) {
      finish_handshake(fail(nonce.error()));
      return;
    }
    link_handshake_.emplace(*link_key_, *nonce);
    ws_.binary(true);
    ws_.read_message_max(kProofSize);
    ws_.async_write(net::buffer(link_handshake_->hello()), [self = shared_from_this()](
                                                               const error_code& ec, std::size_t) {
      if (ec) {
        self->finish_handshake(fail(ec.message()));
        return;
      }
      self->message_.consume(self->message_.size());
      self->ws_.async_read(self->message_, [self](const error_code& read_ec, std::size_t) {
        self->on_proof(read_ec);
      });
    });
  }

  void on_proof(const error_code& ec) {
    if (ec) {
      finish_handshake(fail(ec.message()));
      return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(message_.data().data());
    auto checked = link_handshake_->check_proof(
        ws_.got_text() ? std::span<const std::uint8_t>()
                       : std::span<const std::uint8_t>(bytes, message_.size()));
    message_.consume(message_.size());
    if (const HandshakeError* error = std::get_if<HandshakeError>(&checked)) {
      end_handshake_with(websocket::close_code::policy_error, "link key proof failed",
                         fail(fmt::format("the sender did not prove the link key ({})",
                                          handshake_error_name(*error))));
      return;
    }
    auto& established = std::get<ReceiverHandshake::Established>(checked);
    if (decide_(*this) == Verdict::Busy) {
      refused_busy_ = true;
      end_handshake_with(websocket::close_code::try_again_later, kBusyText, fail(kBusyText));
      return;
    }
    verifier_.emplace(established.session_key);
    accept_ = established.accept;
    ws_.read_message_max(kWanMaxMessageBytes);
    ws_.async_write(net::buffer(accept_),
                    [self = shared_from_this()](const error_code& write_ec, std::size_t) {
                      self->finish_handshake(write_ec ? Status(fail(write_ec.message())) : ok());
                    });
  }

  // Ends a connection after the upgrade but before the session: a close
  // frame with the reason, then the socket.
  void end_handshake_with(websocket::close_code code, std::string reason, Status outcome) {
    websocket::close_reason close(code);
    close.reason = cut_utf8(std::move(reason), kMaxCloseReason);
    ws_.async_close(close,
                    [self = shared_from_this(), outcome = std::move(outcome)](
                        const error_code&) mutable { self->finish_handshake(std::move(outcome)); });
  }

  void refuse(unsigned version, http::status status, std::string body, Status outcome) {
    refusal_.version(version);
    refusal_.result(status);
    refusal_.set(http::field::content_type, "text/plain");
    if (status == http::status::service_unavailable) refusal_.set(http::field::retry_after, "1");
    refusal_.keep_alive(false);
    refusal_.body() = std::move(body);
    refusal_.prepare_payload();
    http::async_write(ws_.next_layer().next_layer(), refusal_,
                      [self = shared_from_this(), outcome = std::move(outcome)](
                          const error_code&, std::size_t) mutable {
                        self->finish_handshake(std::move(outcome));
                      });
  }

  void finish_handshake(Status outcome) {
    ws_.next_layer().next_layer().expires_never();
    parser_.reset();
    request_buffer_ = beast::flat_buffer(kMaxRequestBytes);
    if (!outcome) {
      state_ = State::Ended;
      close_socket();
    }
    HandshakeDone done = std::move(handshake_done_);
    decide_ = nullptr;
    done(*this, std::move(outcome));
  }

  void read_next() {
    message_.consume(message_.size());
    ws_.async_read(message_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->on_message(ec);
    });
  }

  void on_message(const error_code& ec) {
    if (ec) {
      if (state_ == State::Session) {
        end_session(end_text(ec));
      } else if (close_seen_ && slot_taken_) {
        out_line("{}", end_text(ec));
      }
      close_socket();
      return;
    }
    if (state_ != State::Session) return;
    last_message_ = Steady::now();
    if (!handle_message()) return;
    read_next();
  }

  std::string end_text(const error_code& ec) const {
    if (close_seen_) {
      const websocket::close_reason& reason = ws_.reason();
      return fmt::format(
          "WebSocket session closed: {}",
          describe_close(reason.code, reason.code != websocket::close_code::none,
                         std::string_view(reason.reason.data(), reason.reason.size())));
    }
    if (const auto& write_error = ws_.next_layer().last_write_error()) {
      return fmt::format("failed to send pong to {}; ending session: {}", peer_,
                         write_error->message());
    }
    return fmt::format("WebSocket session error from {}: {}", peer_, ec.message());
  }

  // Returns false when the session has ended.
  bool handle_message() {
    if (ws_.got_text()) {
      ++tally_.text;
      if (!hooks_.quiet) out_line("dropping unexpected text message");
      return true;
    }
    EncodedFrame bytes{};
    if (verifier_) {
      const auto* data = static_cast<const std::uint8_t*>(message_.data().data());
      auto verified = verifier_->verify(std::span<const std::uint8_t>(data, message_.size()));
      if (const FrameDrop* reason = std::get_if<FrameDrop>(&verified)) {
        ++tally_.link.at(static_cast<std::size_t>(*reason));
        ++link_drops_.link.at(static_cast<std::size_t>(*reason));
        if (!hooks_.quiet) {
          out_line("dropping signed message: {}; {}", frame_drop_text(*reason),
                   format_link_drops(link_drops_));
        }
        return true;
      }
      const VerifiedFrame& frame = std::get<VerifiedFrame>(verified);
      const FrameAgeGuard::Verdict age = age_guard_->check(frame.counter, MonoClock::now());
      if (age.stale) {
        ++tally_.stale;
        ++link_drops_.stale;
        if (!hooks_.quiet) {
          out_line("dropping stale frame: {} ms late; {}",
                   std::chrono::duration_cast<std::chrono::milliseconds>(age.lateness).count(),
                   format_link_drops(link_drops_));
        }
        return true;
      }
      bytes = frame.frame;
    } else if (message_.size() != kFrameSize) {
      ++tally_.size;
      if (!hooks_.quiet)
        out_line("dropping payload with unexpected size: {} bytes", message_.size());
      return true;
    } else {
      net::buffer_copy(net::buffer(bytes), message_.data());
    }
    const auto decoded = decode_frame(bytes.data(), bytes.size());
    if (const FrameError* error = std::get_if<FrameError>(&decoded)) {
      tally_.count_invalid(*error);
      if (!hooks_.quiet) out_line("dropping invalid frame: {}", frame_error_name(*error));
      return true;
    }
    return forward(bytes, std::get<CommandFrame>(decoded));
  }

  void print_forwarded(const CommandFrame& frame) {
    ++tally_.forwarded;
    if (hooks_.quiet) return;
    out_line("forwarded frame seq={} armed={} bucket_power={} actuator_extend={} servo={} motor={}",
             frame.seq, frame.armed, frame.bucket_power, frame.actuator_extend, frame.servo,
             frame.motor);
  }

  // Writes the received bytes unchanged; on failure releases the port, opens
  // it again (within the reopen window) and retries once. Returns false when
  // the session has ended.
  bool forward(const EncodedFrame& bytes, const CommandFrame& frame) {
    std::unique_ptr<SerialLink>& link = *link_;
    if (write_frame(*link, bytes)) {
      print_forwarded(frame);
      return true;
    }
    out_line("serial link lost; reopening serial port...");
    ++tally_.serial_reopens;
    // With exclusive access, the same device node can only be opened again
    // once the old link lets go of it.
    link->release();
    Result<std::unique_ptr<SerialLink>> reopened =
        reopen_within(hooks_.reopen, kSerialReopenWindow, kSerialReopenStep);
    if (!reopened) {
      end_for_serial(reopened.error().text());
      return false;
    }
    Status retried = write_frame(**reopened, bytes);
    if (!retried) {
      reopened->reset();
      end_for_serial(retried.error().text());
      return false;
    }
    link = std::move(*reopened);
    print_forwarded(frame);
    return true;
  }

  void end_for_serial(const std::string& detail) {
    end_session(fmt::format("serial write failed for {}; ending session: {}", peer_, detail));
    close_with(websocket::close_code::internal_error, "serial port lost: " + detail);
  }

  // The slot is free from here on; a close handshake may still follow.
  void end_session(const std::string& final_line) {
    if (state_ != State::Session) return;
    state_ = State::Ended;
    summary_timer_.cancel();
    if (hooks_.quiet && !tally_.empty()) {
      // The last stretch is shorter than a period; say how long it was.
      const auto stretch = std::chrono::ceil<std::chrono::seconds>(Steady::now() - tally_since_);
      out_line("{}", format_tally(tally_, std::max(stretch, std::chrono::seconds(1))));
    }
    SessionEnded ended = std::move(session_ended_);
    session_ended_ = nullptr;
    if (!slot_taken_ && ended) {
      ended(*this, final_line);
    } else {
      out_line("{}", final_line);
    }
  }

  void close_with(websocket::close_code code, std::string reason) {
    if (!ws_.is_open()) {
      close_socket();
      return;
    }
    ws_.next_layer().next_layer().expires_after(kSessionCloseWait);
    websocket::close_reason close(code);
    close.reason = cut_utf8(std::move(reason), kMaxCloseReason);
    ws_.async_close(close,
                    [self = shared_from_this()](const error_code&) { self->close_socket(); });
  }

  void close_socket() {
    summary_timer_.cancel();
    error_code ignored;
    ws_.next_layer().next_layer().socket().close(ignored);
  }

  void arm_summary() {
    summary_timer_.expires_after(kQuietSummaryPeriod);
    summary_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->state_ != State::Session) return;
      self->print_summary();
      self->arm_summary();
    });
  }

  void print_summary() {
    out_line("{}", format_tally(tally_, kQuietSummaryPeriod));
    tally_ = ForwardingTally{};
    tally_.keyed = verifier_.has_value();
    tally_since_ = Steady::now();
  }

  SessionSocket ws_;
  std::string peer_;
  bool announced_;
  State state_ = State::Handshake;
  Decide decide_;
  HandshakeDone handshake_done_;
  beast::flat_buffer request_buffer_{kMaxRequestBytes};
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> refusal_;
  bool refused_busy_ = false;
  std::optional<LinkKey> link_key_;
  std::optional<ReceiverHandshake> link_handshake_;
  AcceptMessage accept_{};
  std::optional<FrameVerifier> verifier_;
  std::optional<FrameAgeGuard> age_guard_;
  // Counts for the whole session, shown with every drop.
  ForwardingTally link_drops_;
  std::unique_ptr<SerialLink>* link_ = nullptr;
  SessionHooks hooks_;
  SessionEnded session_ended_;
  beast::flat_buffer message_{kWanMaxMessageBytes};
  Steady::time_point last_message_{};
  bool close_seen_ = false;
  bool slot_taken_ = false;
  ForwardingTally tally_;
  Steady::time_point tally_since_{};
  net::steady_timer summary_timer_;
};

// Steps that come before the handshake: no-delay, keep-alive, the addresses
// and, for an announced connection, the line that starts the handshake.
Result<std::shared_ptr<Connection>> prepare_connection(tcp::socket stream, bool announced) {
  error_code ec;
  stream.set_option(tcp::no_delay(true), ec);
  if (ec) return fail(ec.message());
  Status keepalive = enable_dead_peer_detection(stream);
  if (!keepalive) return fail(keepalive.error());
  const tcp::endpoint local = stream.local_endpoint(ec);
  if (ec) return fail(ec.message());
  const tcp::endpoint remote = stream.remote_endpoint(ec);
  if (ec) return fail(ec.message());
  if (announced) {
    out_line("Starting WebSocket server handshake: local={} remote={}", format_endpoint(local),
             format_endpoint(remote));
  }
  return std::make_shared<Connection>(std::move(stream), format_endpoint(remote), announced);
}

// The one-connection form used by accept_wan_session: runs the connection's
// io_context on the calling thread until each step is done.
class SteppedSession : public WanSession {
 public:
  SteppedSession(std::shared_ptr<Connection> connection, net::io_context& io)
      : connection_(std::move(connection)), io_(io) {}

  const std::string& peer() const override { return connection_->peer(); }

  void serve(const WanReceiverOptions& options, std::unique_ptr<SerialLink>& link) override {
    SessionHooks hooks;
    hooks.reopen = options.reopen;
    hooks.quiet = options.quiet;
    bool ended = false;
    connection_->start_session(link, hooks, [&ended](Connection&, const std::string& line) {
      out_line("{}", line);
      ended = true;
    });
    io_.restart();
    while ((!ended || connection_->socket_open()) && io_.run_one() != 0) {
    }
    // Let the handlers of the closed socket run now, not in a later session.
    io_.restart();
    io_.poll();
  }

 private:
  std::shared_ptr<Connection> connection_;
  net::io_context& io_;
};

// The receiver's accept loop: one session slot, any number of connections in
// their handshake (bounded), all on the thread that runs the io_context.
class ReceiverServer {
 public:
  ReceiverServer(net::io_context& io, tcp::acceptor& listener, std::unique_ptr<SerialLink>& link,
                 SessionHooks hooks)
      : io_(io), listener_(listener), link_(link), hooks_(std::move(hooks)), backoff_(io) {}

  Status run() {
    out_line("Waiting for TCP connections...");
    accept_next();
    io_.run();
    if (fatal_) return fail(*fatal_);
    return fail("the receiver stopped");
  }

 private:
  void accept_next() {
    listener_.async_accept(peer_endpoint_, [this](const error_code& ec, tcp::socket stream) {
      on_accept(ec, std::move(stream));
    });
  }

  void on_accept(const error_code& ec, tcp::socket stream) {
    if (ec) {
      if (!is_transient_accept_error(ec)) {
        fatal_ = Error(ec.message());
        io_.stop();
        return;
      }
      // Out of descriptors or memory, or a connection gone before it was
      // taken: say so once, let the pressure ease, and go on.
      if (failed_accepts_++ == 0) {
        out_line("accept failed: {}; retrying every {} ms", ec.message(),
                 kWanAcceptBackoff.count());
      }
      backoff_.expires_after(kWanAcceptBackoff);
      backoff_.async_wait([this](const error_code&) { accept_next(); });
      return;
    }
    if (failed_accepts_ > 0) {
      out_line("accept works again after {} failed attempts", failed_accepts_);
      failed_accepts_ = 0;
    }
    take(std::move(stream));
    accept_next();
  }

  void take(tcp::socket stream) {
    const bool announced = !slot_;
    error_code ec;
    const tcp::endpoint local = stream.local_endpoint(ec);
    if (ec) {
      if (announced) setup_failed(ec.message());
      return;
    }
    if (announced) {
      out_line("Incoming TCP connection from {} to {}", format_endpoint(peer_endpoint_),
               format_endpoint(local));
    }
    Result<std::shared_ptr<Connection>> prepared = prepare_connection(std::move(stream), announced);
    if (!prepared) {
      if (announced) setup_failed(prepared.error().text());
      return;
    }
    if (pending_.size() >= kWanMaxPendingHandshakes) {
      // The oldest has had the longest to finish; it makes room.
      pending_.front()->drop();
      pending_.pop_front();
    }
    std::shared_ptr<Connection> connection = std::move(*prepared);
    pending_.push_back(connection);
    connection->start_handshake(
        hooks_.link_key ? kLinkProofBound : kWanHandshakeBound,
        [this](Connection& c) { return decide(c); },
        [this](Connection& c, Status outcome) { on_handshake(c, std::move(outcome)); },
        hooks_.link_key);
  }

  Verdict decide(Connection& connection) {
    if (slot_) {
      if (!slot_->may_yield(Steady::now())) return Verdict::Busy;
      slot_->yield();
    }
    slot_ = connection.shared_from_this();
    return Verdict::Accept;
  }

  void on_handshake(Connection& connection, Status outcome) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->get() == &connection) {
        pending_.erase(it);
        break;
      }
    }
    const bool held_slot = slot_.get() == &connection;
    if (outcome) {
      out_line("WebSocket server handshake completed.");
      out_line("WebSocket session established from {}", connection.peer());
      if (connection.authenticated()) {
        out_line("link: authenticated (key {})", key_id(*hooks_.link_key));
      }
      connection.start_session(link_, hooks_, [this](Connection& c, const std::string& line) {
        on_session_end(c, line);
      });
      return;
    }
    if (held_slot) slot_.reset();
    if (connection.refused_busy()) {
      if (hooks_.link_key) {
        out_line("WebSocket handshake from {} refused after the link key proof: {} (close code {})",
                 connection.peer(), kBusyText,
                 static_cast<int>(websocket::close_code::try_again_later));
      } else {
        out_line("WebSocket handshake from {} refused: {} (503 Service Unavailable)",
                 connection.peer(), kBusyText);
      }
      return;
    }
    if (connection.announced() || held_slot) setup_failed(outcome.error().text());
  }

  void setup_failed(const std::string& why) {
    std::string text = fmt::format("WebSocket session setup failed: {}\n", why);
    if (!slot_) text += "Waiting for TCP connections...\n";
    out_text(text);
  }

  void on_session_end(Connection& connection, const std::string& final_line) {
    if (slot_.get() != &connection) {
      out_line("{}", final_line);
      return;
    }
    slot_.reset();
    // One write, so that nobody reading the output sees one without the other.
    out_text(final_line + "\nWaiting for TCP connections...\n");
  }

  net::io_context& io_;
  tcp::acceptor& listener_;
  std::unique_ptr<SerialLink>& link_;
  SessionHooks hooks_;
  net::steady_timer backoff_;
  tcp::endpoint peer_endpoint_;
  std::shared_ptr<Connection> slot_;
  std::deque<std::shared_ptr<Connection>> pending_;
  std::uint64_t failed_accepts_ = 0;
  std::optional<Error> fatal_;
};

bool is_port_text(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

std::string describe_close(std::uint16_t code, bool has_code, std::string_view reason) {
  if (!has_code) return "None";
  std::string text = fmt::format("code={} reason=\"", code);
  for (char c : reason) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text.push_back('\\');
      text.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      text += fmt::format("\\x{:02x}", byte);
    } else {
      // Printable ASCII and UTF-8 (the library has checked the reason is
      // valid UTF-8) pass unchanged.
      text.push_back(c);
    }
  }
  text.push_back('"');
  return text;
}

Result<std::unique_ptr<WanSession>> accept_wan_session(tcp::socket stream,
                                                       std::chrono::milliseconds handshake_bound) {
  net::io_context& io = context_of(stream);
  Result<std::shared_ptr<Connection>> prepared = prepare_connection(std::move(stream), true);
  if (!prepared) return fail(prepared.error());
  std::shared_ptr<Connection> connection = std::move(*prepared);
  std::optional<Status> outcome;
  connection->start_handshake(
      handshake_bound, [](Connection&) { return Verdict::Accept; },
      [&outcome](Connection&, Status result) { outcome = std::move(result); });
  io.restart();
  while (!outcome && io.run_one() != 0) {
  }
  // Let the cancelled deadline timer's handler run now, not in a later session.
  io.restart();
  io.poll();
  if (!outcome) return fail("WebSocket handshake did not complete");
  if (!*outcome) return fail(outcome->error());
  out_line("WebSocket server handshake completed.");
  return std::unique_ptr<WanSession>(std::make_unique<SteppedSession>(std::move(connection), io));
}

Status serve_wan_receiver(net::io_context& io, tcp::acceptor& listener,
                          std::unique_ptr<SerialLink>& link, const WanReceiverOptions& options) {
  SessionHooks hooks;
  hooks.reopen = options.reopen;
  hooks.quiet = options.quiet;
  hooks.link_key = options.link_key;
  hooks.max_frame_age = options.max_frame_age;
  ReceiverServer server(io, listener, link, std::move(hooks));
  return server.run();
}

Result<tcp::acceptor> bind_wan_listener(net::io_context& io, std::string_view bind_text) {
  const std::size_t colon = bind_text.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  std::string host(bind_text.substr(0, colon));
  const std::string_view port = bind_text.substr(colon + 1);
  if (!is_port_text(port)) return fail("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  error_code ec;
  tcp::resolver resolver(io);
  const tcp::resolver::results_type endpoints =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  if (endpoints.empty()) return fail("could not resolve to any addresses");

  error_code last_error;
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint = entry.endpoint();
    acceptor.open(endpoint.protocol(), last_error);
    if (last_error) continue;
    // A restarted receiver can bind again while the previous one's sessions
    // linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), last_error);
    if (last_error) continue;
    acceptor.bind(endpoint, last_error);
    if (last_error) continue;
    acceptor.listen(kWanListenBacklog, last_error);
    if (last_error) continue;
    return acceptor;
  }
  return fail(last_error.message());
}

}  // namespace vq
