/*
 * Passes the machine's telemetry to one session under a rate limit, and puts the session's own
 * messages on its stream one write at a time. A reading enters at take, which sends it at once or
 * arms a timer that later sends whatever is newest by then; send numbers it, signs it when there
 * is a signer and hands the bytes to the path callbacks. SessionWriter starts each further write
 * from the completion of the one before. Once stopped, neither class starts another message.
 */
#include "transport/receiver_telemetry_relay.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "bridge/machine_monitor.h"
#include "transport/wan.h"

namespace vq {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// Keyed telemetry and answers must fit a writer slot, because put drops a longer message without
// reporting it.
static_assert(kRelayedKeyedSize <= 64 && kAnswerSize <= 64);

std::optional<bool> telemetry_answer(const UpgradeRequest& request, bool reads) {
  if (request.find(kTelemetryRequestHeader) == request.end()) return std::nullopt;
  return reads;
}

std::function<void(websocket::response_type&)> upgrade_response_decorator(
    bool keyed, std::optional<bool> telemetry) {
  return [keyed, telemetry](websocket::response_type& response) {
    if (keyed) response.set(boost::beast::http::field::sec_websocket_protocol, kLinkSubprotocol);
    // An "off" still sets the header; only nullopt, a request that never asked, leaves it out.
    if (telemetry) response.set(kTelemetryRequestHeader, *telemetry ? kTelemetryOn : kTelemetryOff);
  };
}

void SessionWriter::put(Kind kind, std::span<const std::uint8_t> message,
                        const std::shared_ptr<void>& owner) {
  if (stopped_ || message.size() > kLargest) return;
  // emplace overwrites a message of the same kind still waiting. The bytes are copied, so the
  // caller's span need only last for this call.
  Message& slot = pending_[static_cast<std::size_t>(kind)].emplace();
  std::copy(message.begin(), message.end(), slot.bytes.begin());
  slot.size = message.size();
  if (!writing_) write_next(owner);
}

void SessionWriter::stop() {
  stopped_ = true;
  pending_ = {};
}

void SessionWriter::write_next(std::shared_ptr<void> owner) {
  if (stopped_) return;
  // With both slots full the kinds alternate. last_ starts as Telemetry, so the first contest goes
  // to the answer, then telemetry, then the next answer. If the other kind has nothing waiting,
  // the same kind goes again.
  const auto other = last_ == Kind::Answer ? Kind::Telemetry : Kind::Answer;
  Kind next = other;
  if (!pending_[static_cast<std::size_t>(other)]) next = last_;
  std::optional<Message>& slot = pending_[static_cast<std::size_t>(next)];
  if (!slot) return;
  // The bytes must not change until the asynchronous write completes, so they move to out_ and the
  // slot is free for put meanwhile.
  out_ = *slot;
  slot.reset();
  last_ = next;
  writing_ = true;
  // Every message of ours is binary (an open session has sent none before).
  ws_.binary(true);
  ws_.async_write(net::buffer(out_.bytes.data(), out_.size),
                  [this, owner = std::move(owner)](const error_code& ec, std::size_t) mutable {
                    writing_ = false;
                    // A failed write shows in the session's read that follows.
                    if (!ec) write_next(std::move(owner));
                  });
}

TelemetryRelay::TelemetryRelay(net::any_io_executor executor, TelemetryRelaySettings settings,
                               TelemetryRelayPaths paths, std::weak_ptr<void> owner)
    : settings_(std::move(settings)),
      paths_(std::move(paths)),
      owner_(std::move(owner)),
      timer_(std::move(executor)) {}

void TelemetryRelay::take(const ReadTelemetry& read) {
  if (stopped_) return;
  newest_ = read;
  // The timer sends the newest when it may.
  if (waiting_) return;
  const MonoTime now = MonoClock::now();
  const std::optional<MonoTime> allowed = next_allowed(now);
  if (!allowed) {
    send(now);
    return;
  }
  std::shared_ptr<void> owner = owner_.lock();
  if (!owner) return;
  waiting_ = true;
  timer_.expires_at(*allowed);
  timer_.async_wait([this, owner = std::move(owner)](const error_code& ec) {
    waiting_ = false;
    // stop cancels the wait, but a handler already queued still arrives without an error, so
    // stopped_ is checked as well.
    if (ec || stopped_) return;
    send(MonoClock::now());
  });
}

void TelemetryRelay::refill(MonoTime now) {
  // The bucket starts full, then gains rate tokens a second up to burst. With the defaults, 1
  // token left after a send becomes 1.5 after 50 ms.
  if (!refilled_at_) {
    tokens_ = settings_.burst;
  } else {
    const double seconds = std::chrono::duration<double>(now - *refilled_at_).count();
    tokens_ = std::min(settings_.burst, tokens_ + seconds * settings_.rate);
  }
  refilled_at_ = now;
}

std::optional<MonoTime> TelemetryRelay::next_allowed(MonoTime now) {
  refill(now);
  std::optional<MonoTime> at;
  if (last_sent_ && now - *last_sent_ < settings_.spacing) at = *last_sent_ + settings_.spacing;
  // The later of the two limits wins. With the defaults, a send 20 ms ago leaves 30 ms of spacing,
  // but 0.4 tokens need (1 - 0.4) / 10 s = 60 ms, so the answer is now + 60 ms. The rate must be
  // above zero, as it divides here.
  if (tokens_ < 1.0) {
    const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>((1.0 - tokens_) / settings_.rate));
    if (!at || now + wait > *at) at = now + wait;
  }
  return at;
}

void TelemetryRelay::stop() {
  stopped_ = true;
  timer_.cancel();
}

void TelemetryRelay::send(MonoTime now) {
  // sent_sequence_ starts at 0, so sequence 0 counts as already sent. Neither early return spends
  // a token or a relay number.
  if (!newest_ || newest_->sequence == sent_sequence_) return;
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now - newest_->read_at);
  // Old telemetry would pass for the machine's state now.
  if (held >= kTelemetryLostAfter) return;
  RelayedTelemetry relayed;
  relayed.telemetry = encode_telemetry_frame(newest_->frame);
  relayed.relay_number = ++relay_number_;
  relayed.held = held;
  sent_sequence_ = newest_->sequence;
  // After a timer wait the last refill dates from before it, so the time waited is credited before
  // a token is taken.
  refill(now);
  // The timer's send does not ask next_allowed again, and a wait rounded down to clock ticks can
  // leave slightly less than one token; the clamp keeps the count from going negative.
  tokens_ = std::max(0.0, tokens_ - 1.0);
  last_sent_ = now;
  if (settings_.signer) {
    relayed.last_counter = paths_.newest_counter ? paths_.newest_counter() : 0;
    const KeyedRelayedMessage message = settings_.signer->sign(relayed);
    if (paths_.stream) paths_.stream(message);
    if (paths_.datagram) paths_.datagram(message);
    return;
  }
  if (paths_.stream) paths_.stream(encode_open_relayed(relayed));
}

}  // namespace vq
