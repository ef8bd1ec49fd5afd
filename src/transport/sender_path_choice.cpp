#include "transport/sender_path_choice.h"

#include <algorithm>

#include "base/console.h"

namespace vq {

SenderPathChoice::Route SenderPathChoice::route(Steady::time_point now) {
  if (path_ == LinkPath::Datagram) {
    // After an outage of the whole path the datagrams get their bound from
    // the stream's return: the stream's first retransmission may beat the
    // first acknowledgement.
    const Steady::time_point since =
        std::max({*datagram_since_, last_ack_.value_or(*datagram_since_),
                  stream_resumed_.value_or(*datagram_since_)});
    // When the stream has not answered either, the whole path is down: the
    // stream would gain nothing, and after the outage it would follow TCP's
    // retransmission back-off, while the next datagram goes at once. The
    // stream answers every 50 ms: only a recent answer says it works (one
    // from just before an outage must not).
    const bool stream_answers =
        last_stream_answer_ && now - *last_stream_answer_ < settings_.stream_answers_recent;
    if (now - since < settings_.ack_bound || !stream_answers) return Route::Datagram;
    fall_back(now);
    return Route::Stream;
  }
  if (path_ == LinkPath::Stream && first_probe_ && !last_ack_ &&
      now - *first_probe_ >= settings_.ack_bound) {
    fall_back(now);
    return Route::Stream;
  }
  // The first frame goes on the stream, the probes follow.
  if (!last_probe_) {
    last_probe_ = now;
    return Route::Stream;
  }
  const auto period =
      path_ == LinkPath::Stream ? settings_.probe_period : settings_.blocked_probe_period;
  if (now - *last_probe_ < period) return Route::Stream;
  last_probe_ = now;
  if (!first_probe_) first_probe_ = now;
  return Route::Datagram;
}

void SenderPathChoice::fall_back(Steady::time_point now) {
  path_ = LinkPath::StreamUdpBlocked;
  last_probe_ = now;
  out_line("frames on the stream: no datagram acknowledged for {} s (UDP blocked?)",
           std::chrono::duration_cast<std::chrono::seconds>(settings_.ack_bound).count());
}

void SenderPathChoice::datagram_sent(std::uint64_t counter, Steady::time_point sent) {
  if (sent_.size() >= settings_.max_tracked) sent_.pop_front();
  sent_.push_back({counter, sent, false, path_ == LinkPath::Datagram});
}

std::optional<std::chrono::microseconds> SenderPathChoice::acknowledged(
    std::uint64_t counter, Steady::time_point arrived) {
  const auto found =
      std::lower_bound(sent_.begin(), sent_.end(), counter,
                       [](const SentDatagram& sent, std::uint64_t c) { return sent.counter < c; });
  if (found == sent_.end() || found->counter != counter || found->acked) return std::nullopt;
  found->acked = true;
  last_ack_ = arrived;
  const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(arrived - found->sent);
  if (path_ != LinkPath::Datagram) {
    const bool again = path_ == LinkPath::StreamUdpBlocked;
    path_ = LinkPath::Datagram;
    datagram_since_ = arrived;
    out_line("frames as datagrams{}: the receiver acknowledged one (round trip {:.1f} ms)",
             again ? " again" : "", static_cast<double>(rtt.count()) / 1000.0);
  }
  return rtt;
}

void SenderPathChoice::datagram_answered(Steady::time_point arrived) {
  last_datagram_answer_ = arrived;
}

void SenderPathChoice::stream_answered(Steady::time_point now) {
  if (last_stream_answer_ && now - *last_stream_answer_ >= settings_.stream_answers_recent) {
    stream_resumed_ = now;
  }
  last_stream_answer_ = now;
}

SenderPathChoice::Settled SenderPathChoice::settle(Steady::time_point now) {
  Settled settled;
  while (!sent_.empty() && now - sent_.front().sent >= settings_.settle) {
    const SentDatagram& oldest = sent_.front();
    if (oldest.carried) {
      ++settled.sent;
      if (!oldest.acked) ++settled.lost;
    }
    sent_.pop_front();
  }
  return settled;
}

bool SenderPathChoice::answers_silent(Steady::time_point now) const {
  if (path_ != LinkPath::Datagram || !datagram_since_) return false;
  const Steady::time_point since =
      std::max(*datagram_since_, last_datagram_answer_.value_or(*datagram_since_));
  return now - since >= settings_.answer_silence;
}

}  // namespace vq
