/*
 * Takes one sender's connection through the bounded upgrade and optional key exchange, the
 * session, and the close. Setup ends in finish_handshake; start_session then builds the forwarder
 * and starts the read loop, in which on_message handles one message before asking for the next. In
 * keyed sessions a timer issues tokens, and take_datagram feeds the same forwarder while it moves
 * the answer address. state_ gates this work: end_session sets it to Ended before cancelling the
 * timers. Pending handlers hold a shared_ptr, so the object outlives them and they can still run
 * after the end.
 */
#include "transport/receiver_connection.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/console.h"
#include "transport/socket_options.h"
#include "transport/wan_receiver.h"

namespace vq {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// How long a session that ends from this side waits for the peer's close.
constexpr std::chrono::milliseconds kSessionCloseWait{1000};
// The sender's datagrams come at least every 50 ms; none for kPushAfter is
// an outage (or a burst of losses), and answers are pushed every kPushPeriod
// until one comes, for at most kPushLimit (about 7 KB/s meanwhile).
constexpr std::chrono::milliseconds kPushAfter{100};
constexpr std::chrono::milliseconds kPushPeriod{10};
constexpr std::chrono::seconds kPushLimit{10};
// Lines about the answer address, each kind, at most one per period.
constexpr std::chrono::seconds kAddressLinePeriod{1};

// The shared formatter takes a TCP endpoint, so the UDP address and port are copied into one just
// for printing.
std::string show(const net::ip::udp::endpoint& address) {
  return format_endpoint(net::ip::tcp::endpoint(address.address(), address.port()));
}

}  // namespace

// ws_ must be initialised before the timers, because they take their executor from it; their
// handlers then run on the same executor as the socket's own.
ReceiverConnection::ReceiverConnection(net::ip::tcp::socket&& socket, std::string peer,
                                       std::string source, bool announced)
    : ws_(std::move(socket)),
      peer_(std::move(peer)),
      source_(std::move(source)),
      announced_(announced),
      message_(kWanMaxMessageBytes),
      summary_timer_(ws_.get_executor()),
      answer_timer_(ws_.get_executor()),
      push_timer_(ws_.get_executor()),
      address_line_timer_(ws_.get_executor()),
      source_line_timer_(ws_.get_executor()) {}

ReceiverConnection::~ReceiverConnection() {
  close_socket();
}

bool ReceiverConnection::socket_open() const {
  return ws_.next_layer().next_layer().socket().is_open();
}

// start_session moves the verifier into the forwarder, so from then on only the forwarder can tell
// whether the link is keyed. Before that, the key exchange holding a verifier is the sign that the
// key was proved.
bool ReceiverConnection::authenticated() const {
  return forwarder_ ? forwarder_->keyed() : key_exchange_.verifier().has_value();
}

// A session gives up its slot when the peer has begun to close, when nothing was forwarded for
// kWanIdleYield, or when a keyed sender has proved its key but sent no authentic frame within
// kFirstSignedFrameBound. The last case is needed because last_message_ starts at the session's
// start and would by itself allow the sender the idle period.
bool ReceiverConnection::may_yield(Steady::time_point now) const {
  if (!in_session()) return false;
  if (close_seen_ || now - last_message_ >= kWanIdleYield) return true;
  return authenticated() && !authentic_seen_ && now - session_start_ >= kFirstSignedFrameBound;
}

void ReceiverConnection::start_handshake(HandshakeBounds bounds, ClaimSlot claim,
                                         HandshakeDone done,
                                         const std::optional<LinkKey>& link_key) {
  link_key_ = link_key;
  claim_ = std::move(claim);
  handshake_done_ = std::move(done);
  started_ = Steady::now();
  whole_bound_ = bounds.whole;
  // The upgrade gets the smaller of the two bounds, so it cannot outlast the whole setup. With
  // bounds of 2 s and 5 s, a request read after 1.5 s leaves 3.5 s for the rest, since on_request
  // sets the deadline from started_ and not from the current time.
  upgrade_.read(tcp_layer_of(ws_), std::min(bounds.upgrade, bounds.whole),
                [self = shared_from_this()](const error_code& ec) { self->on_request(ec); });
}

void ReceiverConnection::on_request(const error_code& ec) {
  if (ec) {
    finish_handshake(fail(ec.message()));
    return;
  }
  // The rest of the setup has what is left of the whole bound.
  tcp_layer_of(ws_).expires_at(started_ + whole_bound_);
  const UpgradeRequest& request = upgrade_.request();
  if (std::optional<UpgradeRefusal> refusal = refusal_for(request, link_key_.has_value())) {
    refuse(*refusal, false);
    return;
  }
  // A sender that does not ask for telemetry gets no word of it.
  const std::optional<bool> offered = telemetry_answer(request, telemetry_ != nullptr);
  asks_telemetry_ = offered.has_value();
  ws_.set_option(websocket::stream_base::decorator(
      upgrade_response_decorator(link_key_.has_value(), offered)));
  if (link_key_) {
    // The key is proved before the slot is decided: a client without the
    // key never takes it, nor keeps anyone else out for longer than the
    // proof bound.
    past_upgrade_ = true;
    if (upgraded_) upgraded_(*this);
    ws_.async_accept(request, [self = shared_from_this()](const error_code& accept_ec) {
      if (accept_ec) {
        self->finish_handshake(fail(accept_ec.message()));
        return;
      }
      ReceiverConnection& connection = *self;
      // The exchange receives `self` alongside callbacks that hold only a reference to the
      // connection, so they rely on that owner being kept until the outcome is delivered.
      connection.key_exchange_.start(
          connection.ws_, self, *connection.link_key_, kWanMaxMessageBytes,
          [&connection] { return connection.claim_(connection); },
          [&connection](ReceiverKeyExchange::Outcome outcome, const std::string& error) {
            connection.on_key_exchange(outcome, error);
          });
    });
    return;
  }
  // Without a key the slot is claimed before the WebSocket is accepted, while a busy answer can
  // still be sent as a plain HTTP response. On a keyed link the claim runs inside the key
  // exchange, after the upgrade.
  if (!claim_(*this)) {
    refuse(busy_refusal(), true);
    return;
  }
  past_upgrade_ = true;
  if (upgraded_) upgraded_(*this);
  ws_.async_accept(request, [self = shared_from_this()](const error_code& accept_ec) {
    self->finish_handshake(accept_ec ? Status(fail(accept_ec.message())) : ok());
  });
}

void ReceiverConnection::refuse(const UpgradeRefusal& refusal, bool busy) {
  refused_busy_ = busy;
  // The handshake finishes only once the refusal has been dealt with, because finish_handshake
  // closes the socket on failure and would cut the response off.
  upgrade_.refuse(tcp_layer_of(ws_), refusal,
                  [self = shared_from_this(), error = refusal.error]() mutable {
                    self->finish_handshake(fail(std::move(error)));
                  });
}

void ReceiverConnection::on_key_exchange(ReceiverKeyExchange::Outcome outcome,
                                         const std::string& error) {
  switch (outcome) {
    case ReceiverKeyExchange::Outcome::Accepted:
      finish_handshake(ok());
      return;
    case ReceiverKeyExchange::Outcome::Busy:
      refused_busy_ = true;
      break;
    case ReceiverKeyExchange::Outcome::Failed:
      break;
  }
  finish_handshake(fail(error));
}

// The setup deadline is lifted first, or it would later expire in the middle of the session. The
// callbacks are released and the completion is moved to a local before it is called, so it runs
// once and the connection no longer holds what they captured.
void ReceiverConnection::finish_handshake(Status outcome) {
  tcp_layer_of(ws_).expires_never();
  upgrade_.release();
  if (!outcome) {
    state_ = State::Ended;
    close_socket();
  }
  HandshakeDone done = std::move(handshake_done_);
  claim_ = nullptr;
  upgraded_ = nullptr;
  done(*this, std::move(outcome));
}

void ReceiverConnection::start_session(std::unique_ptr<SerialLink>& link,
                                       const ForwarderSettings& settings, SessionEnded ended) {
  quiet_ = settings.quiet;
  machine_summary_ = settings.machine_summary;
  // The verifier is moved out here, so code after this line has to ask forwarder_->keyed() and not
  // the key exchange.
  forwarder_.emplace(link, settings, std::move(key_exchange_.verifier()));
  session_ended_ = std::move(ended);
  // The state must be Session before the first send_answer below, which returns without sending in
  // any other state.
  state_ = State::Session;
  last_message_ = Steady::now();
  session_start_ = last_message_;
  ws_.read_message_max(kWanMaxMessageBytes);
  // The callback holds a plain `this` because the stream that stores it is a member; a shared_ptr
  // would make the connection own itself. Clearing the old write error at each ping means that an
  // error found when the session ends came after the latest ping.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) close_seen_ = true;
    // The library answers the ping right after this returns.
    if (kind == websocket::frame_type::ping) ws_.next_layer().forget_write_error();
  });
  tally_since_ = last_message_;
  figures_ = LinkHealthMeter(last_message_);
  if (quiet_) arm_summary();
  if (forwarder_->keyed() && key_exchange_.answer_signer()) {
    answer_signer_ = key_exchange_.answer_signer();
    age_bound_ = settings.max_round_trip;
    figures_.set_age_bound(age_bound_);
    // The first token goes out at once: nothing is forwarded before it
    // comes back.
    send_answer(true);
    arm_answers();
  }
  if (asks_telemetry_ && telemetry_) start_relay();
  read_next();
}

// Connects the telemetry relay to the session's outputs. Stream messages go through writer_, the
// same queue as the answers, since a WebSocket stream allows one write at a time. Only a keyed
// session gets a signer and a datagram path, and that path sends to the proven address alone, so
// telemetry never spends a candidate's budget. The lambdas hold a plain `this` and the relay gets
// a weak pointer, because the relay is a member and ownership would form a cycle.
void ReceiverConnection::start_relay() {
  TelemetryRelaySettings relaying;
  TelemetryRelayPaths paths;
  paths.stream = [this](std::span<const std::uint8_t> message) {
    writer_.put(SessionWriter::Kind::Telemetry, message, shared_from_this());
  };
  if (forwarder_->keyed()) {
    relaying.signer = key_exchange_.telemetry_signer();
    paths.newest_counter = [this] { return forwarder_->newest_counter(); };
    paths.datagram = [this](std::span<const std::uint8_t> message) {
      const std::optional<net::ip::udp::endpoint>& proven = answer_addresses_.proven();
      if (!datagram_socket_ || !proven) return;
      error_code ignored;
      datagram_socket_->send_to(net::buffer(message.data(), message.size()), *proven, 0, ignored);
    };
  }
  relay_.emplace(ws_.get_executor(), std::move(relaying), std::move(paths), weak_from_this());
  // What the machine said last goes at once, if it is still its state.
  if (telemetry_->newest()) relay_->take(*telemetry_->newest());
}

// Builds an answer that may go anywhere, so it must never carry a challenge. The forwarder's
// newest token can be one, which is why the token is replaced by public_token_ at the end.
// issued_newest_ is the highest number issued for either use: if it is 8 and a request for a new
// token returns 8 again, nothing was issued and the public token stays as it was.
Answer ReceiverConnection::public_answer(bool new_token) {
  Answer answer = forwarder_->answer(MonoClock::now(), new_token);
  // A failed random source issues nothing: the newest may then be a
  // challenge, which must not go out here.
  if (new_token && answer.token.number > issued_newest_) {
    public_token_ = answer.token;
    issued_newest_ = answer.token.number;
  }
  answer.token = public_token_;
  return answer;
}

void ReceiverConnection::send_answer(bool new_token) {
  if (state_ != State::Session || !answer_signer_) return;
  // The public token is issued before the candidates are challenged. If a candidate holds
  // challenge 6 and the new public token is 7, live_challenge finds 6 too old and the candidate
  // gets a fresh one, say 8, above anything sent elsewhere. In the opposite order its newest token
  // could be the public one.
  const Answer answer = public_answer(new_token);
  const Steady::time_point now = Steady::now();
  // While frames come as datagrams, their path gets the tokens too.
  const std::optional<net::ip::udp::endpoint>& proven = answer_addresses_.proven();
  if (proven && now - last_datagram_ < kDatagramSilence) send_datagram_answer(answer, *proven);
  // A new source that keeps sending frames gets each new token's challenge
  // right after it, so the newest token it holds is one sent to it alone.
  if (new_token && datagram_socket_) {
    for (const net::ip::udp::endpoint& candidate :
         answer_addresses_.active_candidates(now - kDatagramSilence, kAnswerSize)) {
      challenge(candidate);
    }
  }
  writer_.put(SessionWriter::Kind::Answer, answer_signer_->sign(answer), shared_from_this());
}

void ReceiverConnection::send_datagram_answer(const Answer& answer,
                                              const net::ip::udp::endpoint& destination) {
  // Charging comes before signing and sending. It costs nothing for the proven address, takes the
  // bytes from a candidate's credit, and fails for an address that is neither.
  if (!datagram_socket_ || !answer_addresses_.charge(destination, kAnswerSize)) return;
  const AnswerMessage message = answer_signer_->sign(answer);
  // A datagram that cannot go now is lost like any other; the next answer
  // follows within kTokenPeriod.
  error_code ignored;
  datagram_socket_->send_to(net::buffer(message), destination, 0, ignored);
}

// Sends a candidate a token that no other address and no stream message receives. A challenge
// still above the public token is repeated, so several datagrams from one source do not each use
// up a new token; otherwise one is issued and recorded, so that took can recognise it when it
// comes back. The candidate must already be known to answer_addresses_, or the charge fails and
// nothing is sent.
void ReceiverConnection::challenge(const net::ip::udp::endpoint& candidate) {
  if (!datagram_socket_ || !answer_addresses_.charge(candidate, kAnswerSize)) return;
  Answer answer = forwarder_->answer(MonoClock::now(), false);
  if (const std::optional<FreshnessToken> live =
          answer_addresses_.live_challenge(candidate, public_token_.number)) {
    answer.token = *live;
  } else {
    answer = forwarder_->answer(MonoClock::now(), true);
    // Without a new token (the random source failed) there is no challenge.
    if (answer.token.number <= issued_newest_) return;
    issued_newest_ = answer.token.number;
    answer_addresses_.challenged(candidate, answer.token);
  }
  const AnswerMessage message = answer_signer_->sign(answer);
  error_code ignored;
  datagram_socket_->send_to(net::buffer(message), candidate, 0, ignored);
}

// Feeds a datagram to the forwarder and decides what its source earns. The proven address is
// answered for any authentic frame; another source has to deliver a forwarded one before took
// credits it, and then it is either promoted or challenged.
void ReceiverConnection::take_datagram(std::span<const std::uint8_t> datagram,
                                       const net::ip::udp::endpoint& source) {
  if (state_ != State::Session || !forwarder_ || !forwarder_->keyed()) return;
  const FrameForwarder::Outcome outcome = forwarder_->handle_datagram(datagram);
  // An inauthentic datagram is dropped without ending the session, unlike a bad tag on the stream:
  // a UDP port can receive packets from any host, while the stream's bytes come from the connected
  // peer.
  if (!outcome.authentic) return;
  authentic_seen_ = true;
  const Steady::time_point now = Steady::now();
  if (outcome.handled == FrameForwarder::Handled::SerialLost) {
    end_for_serial(outcome.serial_error);
    return;
  }
  const bool forwarded = outcome.handled == FrameForwarder::Handled::Forwarded;
  if (forwarded) last_message_ = now;
  if (answer_addresses_.is_proven(source)) {
    // The answer address gets an answer even for a frame that failed the
    // age bound: it brings the sender the fresh token it lacks.
    last_datagram_ = now;
    send_datagram_answer(public_answer(false), source);
    return;
  }
  // From anywhere else only a frame that passed every check counts: a
  // datagram past the age bound, or older than the newest, moves nothing.
  if (!forwarded) return;
  const AnswerAddresses::Taken taken =
      answer_addresses_.took(source, datagram.size(), signed_frame_token_number(datagram), now);
  if (taken.verdict == AnswerAddresses::Verdict::Proved) {
    last_datagram_ = now;
    say_answer_address(taken.previous);
    send_datagram_answer(public_answer(false), source);
    return;
  }
  if (taken.new_candidate) say_new_source(source);
  challenge(source);
}

// Prints an address change at once when the last period is over, and otherwise gathers changes
// into one later line. If B was announced and the address moves to C and then D within the second,
// the timer prints D, "was B", with 2 changes. That is why address_change_from_ is taken from the
// last address printed and not from `previous`, which would name C.
void ReceiverConnection::say_answer_address(const std::optional<net::ip::udp::endpoint>& previous) {
  const Steady::time_point now = Steady::now();
  if (!address_line_waiting_ && now - address_line_at_ >= kAddressLinePeriod) {
    // The session's first answer address does not count against the rate:
    // a sender whose NAT moves it just after is told at once.
    if (previous) address_line_at_ = now;
    address_said_ = answer_addresses_.proven();
    out_line("datagram answers go to {} (was {}): it received a token sent to it alone",
             show(*address_said_), previous ? show(*previous) : "none");
    return;
  }
  if (!address_line_waiting_) {
    address_line_waiting_ = true;
    address_change_from_ = address_said_;
    address_line_timer_.expires_at(address_line_at_ + kAddressLinePeriod);
    address_line_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->flush_address_lines();
    });
  }
  ++address_changes_unsaid_;
}

void ReceiverConnection::flush_address_lines() {
  address_line_waiting_ = false;
  if (address_changes_unsaid_ == 0 || !answer_addresses_.proven()) return;
  address_line_at_ = Steady::now();
  address_said_ = answer_addresses_.proven();
  out_line("datagram answers go to {} (was {}; {} changes in the last {} s)", show(*address_said_),
           address_change_from_ ? show(*address_change_from_) : "none", address_changes_unsaid_,
           kAddressLinePeriod.count());
  address_changes_unsaid_ = 0;
}

// Limits lines about new sources in the same way, but keeps only the latest source and a count.
// Three sources inside one period give a single line naming the third, with "3 new sources"; a
// single delayed source prints without the count.
void ReceiverConnection::say_new_source(const net::ip::udp::endpoint& source) {
  const Steady::time_point now = Steady::now();
  const std::optional<net::ip::udp::endpoint>& proven = answer_addresses_.proven();
  if (!source_line_waiting_ && now - source_line_at_ >= kAddressLinePeriod) {
    // Likewise the session's first source, which has no answer address to
    // compete with.
    if (proven) source_line_at_ = now;
    new_source_line(source, proven, 0);
    return;
  }
  source_unsaid_ = source;
  source_unsaid_instead_of_ = proven;
  ++sources_unsaid_;
  // One timer serves the whole period. Later sources only update the saved values, because setting
  // the expiry again would cancel the wait already pending.
  if (source_line_waiting_) return;
  source_line_waiting_ = true;
  source_line_timer_.expires_at(source_line_at_ + kAddressLinePeriod);
  source_line_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec) return;
    self->source_line_waiting_ = false;
    self->source_line_at_ = Steady::now();
    self->new_source_line(*self->source_unsaid_, self->source_unsaid_instead_of_,
                          self->sources_unsaid_);
    self->sources_unsaid_ = 0;
  });
}

void ReceiverConnection::new_source_line(const net::ip::udp::endpoint& source,
                                         const std::optional<net::ip::udp::endpoint>& proven,
                                         std::size_t in_the_period) {
  std::string more;
  if (in_the_period > 1) {
    more = fmt::format(" ({} new sources in the last {} s)", in_the_period,
                       kAddressLinePeriod.count());
  }
  out_line(
      "datagrams from {}{}: answered with at most {}x their bytes until it shows it receives "
      "them{}",
      show(source), proven ? ", not the answer address " + show(*proven) : std::string(),
      AnswerAddresses::kBudgetFactor, more);
}

// The timer is armed again from its own handler, so one wait is pending at a time. The handler
// checks the state besides the error, because cancelling does not recall a completion that is
// already queued.
void ReceiverConnection::arm_answers() {
  answer_timer_.expires_after(kTokenPeriod);
  answer_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->state_ != State::Session) return;
    self->send_answer(true);
    self->sample_figures();
    self->push_while_silent();
    self->arm_answers();
  });
}

// Repeats answers to the proven address during an outage, one every kPushPeriod. The answer timer
// calls this on each tick and the push handler calls it again, so pushing_ keeps a second chain
// from starting. The chain stops when a message is forwarded or when the silence passes
// kPushLimit, after which it stays stopped until a new datagram renews last_datagram_.
void ReceiverConnection::push_while_silent() {
  if (pushing_ || state_ != State::Session || !answer_addresses_.proven()) return;
  const Steady::time_point now = Steady::now();
  const Steady::duration silence = now - last_datagram_;
  if (silence < kPushAfter || silence > kPushLimit) return;
  // Frames still coming (on the stream, or from a new source) mean no outage.
  if (now - last_message_ < kPushAfter) return;
  pushing_ = true;
  push_timer_.expires_after(kPushPeriod);
  push_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    self->pushing_ = false;
    if (ec || self->state_ != State::Session || !self->answer_addresses_.proven()) return;
    // Checked again after the wait, since a frame may have arrived in the meantime and made the
    // push unnecessary.
    if (Steady::now() - self->last_message_ < kPushAfter) return;
    self->send_datagram_answer(self->public_answer(false), *self->answer_addresses_.proven());
    self->push_while_silent();
  });
}

// Called from the answer timer and, in quiet mode, after each stream message, so it limits itself
// to one reading per 100 ms.
void ReceiverConnection::sample_figures() {
  const Steady::time_point now = Steady::now();
  if (figures_sampled_ && now - *figures_sampled_ < std::chrono::milliseconds(100)) return;
  figures_sampled_ = now;
  Result<TcpFigures> figures = read_tcp_figures(tcp_layer_of(ws_).socket());
  if (!figures) return;
  // A round trip of zero is left out, so it is neither shown as the latest value nor allowed to
  // replace the samples taken so far. The loss totals are recorded in either case.
  if (figures->round_trip.count() > 0) figures_.round_trip_measured(now, figures->round_trip);
  figures_.totals(now, {figures->sent, figures->resent, figures->resent_spurious});
  figures_.set_path(forwarder_->path());
}

// Puts the multi-line health text on one log line: each line break becomes a semicolon and a
// space, so "loss 0.0%" followed by a break and "path: stream" reads "loss 0.0%; path: stream".
std::string ReceiverConnection::figures_line() const {
  std::string text = format_link_health(figures_.health(Steady::now()));
  for (char& c : text) {
    if (c == '\n') c = ';';
  }
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    line.push_back(text[i]);
    if (text[i] == ';') line.push_back(' ');
  }
  return "link: " + line;
}

void ReceiverConnection::yield() {
  // Set before anything ends, because end_session reads it: with the slot taken it prints the
  // final line itself and does not call session_ended_.
  slot_taken_ = true;
  // A session already closing says so itself when its read ends.
  if (close_seen_) return;
  if (authenticated() && !authentic_seen_) {
    end_session(fmt::format(
        "WebSocket session error from {}: no signed frame within 1 s; the slot goes to a new "
        "sender",
        peer_));
    close_with(websocket::close_code::try_again_later,
               "no signed frame within 1 s; another sender took the slot");
    return;
  }
  end_session(fmt::format(
      "WebSocket session error from {}: no message for {} s; the slot goes to a new sender", peer_,
      std::chrono::duration_cast<std::chrono::seconds>(kWanIdleYield).count()));
  close_with(websocket::close_code::try_again_later,
             "no message for 2 s; another sender took the slot");
}

// Closes the socket without a close frame or a final line of its own. A pending session read then
// fails, and on_message does the ending and the reporting.
void ReceiverConnection::drop() {
  error_code ignored;
  tcp_layer_of(ws_).socket().close(ignored);
}

void ReceiverConnection::read_next() {
  // async_read appends to the buffer, so the previous message has to be removed first or the next
  // one would be parsed behind it.
  message_.consume(message_.size());
  ws_.async_read(message_, [self = shared_from_this()](const error_code& ec, std::size_t) {
    self->on_message(ec);
  });
}

// Reports a failed read, or passes the message to the forwarder and continues the loop. Outcomes
// that end the session return before read_next, so no further message is taken while the close is
// under way.
void ReceiverConnection::on_message(const error_code& ec) {
  if (ec) {
    if (state_ == State::Session) {
      end_session(end_text(ec));
    } else if (close_seen_ && slot_taken_) {
      out_line("{}", end_text(ec));
    }
    close_socket();
    return;
  }
  // A message whose read was pending when the session ended must not reach the serial port.
  if (state_ != State::Session) return;
  const auto* data = static_cast<const std::uint8_t*>(message_.data().data());
  const FrameForwarder::Outcome outcome =
      forwarder_->handle(ws_.got_text(), std::span<const std::uint8_t>(data, message_.size()));
  if (outcome.authentic) authentic_seen_ = true;
  switch (outcome.handled) {
    case FrameForwarder::Handled::Forwarded:
      // Junk must not keep a session alive that its sender has left.
      last_message_ = Steady::now();
      break;
    case FrameForwarder::Handled::Dropped:
      break;
    case FrameForwarder::Handled::BadTag:
      end_for_bad_tag();
      return;
    case FrameForwarder::Handled::SerialLost:
      end_for_serial(outcome.serial_error);
      return;
  }
  // Each verified frame is acknowledged at once when the socket is free:
  // the answer carries its counter and the newest token.
  ask_for_prompt_acks(tcp_layer_of(ws_).socket());
  // This answer repeats the current public token. New ones come from the answer timer, so the
  // frame rate does not drive how fast tokens are issued.
  if (forwarder_->unanswered_frame()) send_answer(false);
  if (quiet_) sample_figures();
  read_next();
}

// Picks the most telling cause first. A close frame explains the failed read that follows it, and
// a failed write names the broken direction, so the bare read error is used only when neither is
// present.
std::string ReceiverConnection::end_text(const error_code& ec) const {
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

void ReceiverConnection::end_for_serial(const std::string& detail) {
  end_session(fmt::format("serial write failed for {}; ending session: {}", peer_, detail));
  close_with(websocket::close_code::internal_error, "serial port lost: " + detail);
}

void ReceiverConnection::end_for_bad_tag() {
  end_session(fmt::format(
      "WebSocket session error from {}: signed message with a bad tag; ending session", peer_));
  close_with(websocket::close_code::policy_error, "signed message with a bad tag");
}

// Ends the session once: the state check makes a second call do nothing, and setting Ended first
// stops handlers that are already queued. The socket stays open, so the caller can still send a
// close frame through close_with or shut it with close_socket.
void ReceiverConnection::end_session(const std::string& final_line) {
  if (state_ != State::Session) return;
  state_ = State::Ended;
  writer_.stop();
  if (relay_) relay_->stop();
  summary_timer_.cancel();
  answer_timer_.cancel();
  push_timer_.cancel();
  address_line_timer_.cancel();
  source_line_timer_.cancel();
  if (quiet_ && !forwarder_->tally_empty()) {
    // The last stretch is shorter than a period; say how long it was.
    const auto stretch = std::chrono::ceil<std::chrono::seconds>(Steady::now() - tally_since_);
    std::string text = forwarder_->summary_line(std::max(stretch, std::chrono::seconds(1))) + "\n";
    if (machine_summary_) text += machine_summary_() + "\n";
    out_text(text);
  }
  // The callback is moved out and cleared before the call, so it cannot be called again through
  // the member.
  SessionEnded ended = std::move(session_ended_);
  session_ended_ = nullptr;
  if (!slot_taken_ && ended) {
    ended(*this, final_line);
  } else {
    out_line("{}", final_line);
  }
}

// Starts the WebSocket closing handshake with a reason cut to kMaxCloseReason. The deadline on the
// TCP layer bounds the wait for a peer that does not reply, and the socket is closed whether the
// handshake succeeds or fails.
void ReceiverConnection::close_with(websocket::close_code code, std::string reason) {
  if (!ws_.is_open()) {
    close_socket();
    return;
  }
  tcp_layer_of(ws_).expires_after(kSessionCloseWait);
  websocket::close_reason close(code);
  close.reason = cut_utf8(std::move(reason), kMaxCloseReason);
  ws_.async_close(close, [self = shared_from_this()](const error_code&) { self->close_socket(); });
}

// Cancels the same timers as end_session because it is also reached without a session, from a
// failed handshake or the destructor. It may run more than once: cancelling an idle timer does
// nothing and the close error is ignored. It must not call shared_from_this, since no shared owner
// is left during destruction.
void ReceiverConnection::close_socket() {
  if (relay_) relay_->stop();
  summary_timer_.cancel();
  answer_timer_.cancel();
  push_timer_.cancel();
  address_line_timer_.cancel();
  source_line_timer_.cancel();
  error_code ignored;
  tcp_layer_of(ws_).socket().close(ignored);
}

void ReceiverConnection::arm_summary() {
  summary_timer_.expires_after(kQuietSummaryPeriod);
  summary_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->state_ != State::Session) return;
    // One write, so that the lines stay together.
    std::string text =
        self->forwarder_->summary_line(kQuietSummaryPeriod) + "\n" + self->figures_line() + "\n";
    if (self->machine_summary_) text += self->machine_summary_() + "\n";
    out_text(text);
    // Restarts the stretch that end_session measures, so the final summary covers only the time
    // since this one.
    self->tally_since_ = Steady::now();
    self->arm_summary();
  });
}

}  // namespace vq
