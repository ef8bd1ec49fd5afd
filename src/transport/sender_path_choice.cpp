#include "transport/sender_path_choice.h"

#include <cmath>

#include "base/console.h"

namespace vq {

namespace {

long rounded(double percent) {
  return std::lround(percent);
}

}  // namespace

SenderPathChoice::Route SenderPathChoice::route(Steady::time_point now) {
  last_route_ = choose(now);
  return last_route_;
}

SenderPathChoice::Route SenderPathChoice::choose(Steady::time_point now) {
  if (path_ == LinkPath::Datagram || path_ == LinkPath::Both) {
    review(now);
    if (path_ == LinkPath::Datagram) return Route::Datagram;
    if (path_ != LinkPath::Both) return Route::Stream;
    if (++both_frames_ % settings_.both_probe_every == 0) return Route::Datagram;
    return Route::Both;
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
  auto period = path_ == LinkPath::Stream ? settings_.probe_period : settings_.blocked_probe_period;
  if (path_ == LinkPath::StreamDatagramLoss) {
    // A loss that lasts (a flood) would otherwise bring the frames onto both
    // paths and back every two seconds.
    period *= std::uint32_t{1} << std::min<std::uint32_t>(loss_fallbacks_ - 1, 3);
  }
  if (now - *last_probe_ < period) return Route::Stream;
  last_probe_ = now;
  if (!first_probe_) first_probe_ = now;
  return Route::Datagram;
}

bool SenderPathChoice::review(Steady::time_point now) {
  if (path_ != LinkPath::Datagram && path_ != LinkPath::Both) return false;
  // After an outage of the whole path the datagrams get their bound from the
  // stream's return: the stream's first retransmission may beat the first
  // acknowledgement.
  const Steady::time_point carried_since =
      path_ == LinkPath::Datagram ? *datagram_since_ : *both_since_;
  const Steady::time_point since =
      since_stream_returned(std::max(carried_since, last_ack_.value_or(carried_since)));
  // When the stream has not answered either, the whole path is down: the
  // stream would gain nothing, and after the outage it would follow TCP's
  // retransmission back-off, while the next datagram goes at once. The
  // stream answers every 50 ms: only a recent answer says it works (one from
  // just before an outage must not).
  const bool stream_recent =
      last_stream_answer_ && now - *last_stream_answer_ < settings_.stream_answers_recent;
  if (now - since >= settings_.ack_bound && stream_recent) {
    fall_back(now);
    return false;
  }
  return review_loss(now);
}

bool SenderPathChoice::review_loss(Steady::time_point now) {
  if (path_ == LinkPath::Datagram) {
    const Loss recent = loss(since_stream_returned(*datagram_since_), now);
    const Steady::duration judge = judge_after();
    // Each needs the stream to have answered since the datagrams went
    // missing: when it fell silent too, the whole path is down.
    if (recent.judged >= settings_.min_judged && recent.percent() > settings_.both_loss_percent &&
        stream_answered_after(*recent.oldest_lost + judge)) {
      out_line("path: both (datagram loss {} %)", rounded(recent.percent()));
    } else if (recent.lost_in_a_row >= settings_.lost_in_a_row &&
               stream_answered_after(*recent.oldest_in_a_row + judge)) {
      out_line("path: both ({} datagrams lost in a row)", recent.lost_in_a_row);
    } else if (const Steady::time_point quiet =
                   since_stream_returned(last_datagram_answer_.value_or(*datagram_since_));
               now - quiet >= settings_.answer_silence &&
               stream_answered_after(quiet + settings_.answer_silence)) {
      out_line("path: both (no datagram answered for {} ms)", settings_.answer_silence.count());
    } else {
      return false;
    }
    path_ = LinkPath::Both;
    both_since_ = now;
    both_frames_ = 0;
    return true;
  }
  if (now - *both_since_ < settings_.both_hold) return false;
  const Loss held = loss(since_stream_returned(*both_since_), now);
  if (held.judged < settings_.min_judged) return false;
  if (held.lost == held.judged && (!last_ack_ || *last_ack_ < *both_since_)) {
    // Not one answer by datagram since: UDP does not get through at all.
    fall_back(now);
  } else if (held.percent() > settings_.both_loss_percent) {
    path_ = LinkPath::StreamDatagramLoss;
    last_probe_ = now;
    ++loss_fallbacks_;
    out_line("path: stream (datagram loss {} %)", rounded(held.percent()));
  } else {
    path_ = LinkPath::Datagram;
    datagram_since_ = now;
    loss_fallbacks_ = 0;
    out_line("path: datagram (datagram loss {} %)", rounded(held.percent()));
  }
  return false;
}

bool SenderPathChoice::stream_answered_after(Steady::time_point t) const {
  // An answer is dated when it is read, up to stream_read_lag after it
  // arrived: one read that much later than `t` arrived after it.
  return last_stream_answer_ && *last_stream_answer_ >= t + settings_.stream_read_lag;
}

SenderPathChoice::Steady::duration SenderPathChoice::judge_after() const {
  Steady::duration judge = settings_.loss_judge_after;
  if (last_rtt_) judge = std::max(judge, Steady::duration(*last_rtt_ * 3 / 2));
  return std::min(judge, Steady::duration(settings_.settle));
}

SenderPathChoice::Loss SenderPathChoice::loss(Steady::time_point from,
                                              Steady::time_point now) const {
  from = std::max(from, now - settings_.loss_window);
  const Steady::duration judge = judge_after();
  Loss loss;
  bool run_open = true;
  // Newest first: an acknowledged datagram judges the older ones before it.
  bool later_acked = false;
  for (auto it = sent_.rbegin(); it != sent_.rend() && it->sent >= from; ++it) {
    if (!it->alone) continue;
    if (it->acked) {
      ++loss.judged;
      later_acked = true;
      run_open = false;
    } else if (later_acked || now - it->sent >= judge) {
      ++loss.judged;
      ++loss.lost;
      loss.oldest_lost = it->sent;
      if (run_open) {
        ++loss.lost_in_a_row;
        loss.oldest_in_a_row = it->sent;
      }
    }
  }
  return loss;
}

void SenderPathChoice::fall_back(Steady::time_point now) {
  path_ = LinkPath::StreamUdpBlocked;
  last_probe_ = now;
  out_line("frames on the stream: no datagram acknowledged for {} s (UDP blocked?)",
           std::chrono::duration_cast<std::chrono::seconds>(settings_.ack_bound).count());
}

void SenderPathChoice::datagram_sent(std::uint64_t counter, Steady::time_point sent) {
  if (sent_.size() >= settings_.max_tracked) sent_.pop_front();
  const bool alone = path_ != LinkPath::Both || last_route_ == Route::Datagram;
  sent_.push_back({counter, sent, false, path_ == LinkPath::Datagram, alone});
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
  last_rtt_ = rtt;
  if (path_ == LinkPath::StreamDatagramLoss) {
    // The loss was high a moment ago: both paths carry the frames until the
    // datagrams show they get through.
    path_ = LinkPath::Both;
    both_since_ = arrived;
    both_frames_ = 0;
    out_line("path: both (a probe was acknowledged, round trip {:.1f} ms)",
             static_cast<double>(rtt.count()) / 1000.0);
  } else if (path_ == LinkPath::Stream || path_ == LinkPath::StreamUdpBlocked) {
    const bool again = path_ == LinkPath::StreamUdpBlocked;
    path_ = LinkPath::Datagram;
    datagram_since_ = arrived;
    loss_fallbacks_ = 0;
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
  // Datagrams are judged for the path's loss over loss_window; the figures
  // take them once settled.
  const Steady::time_point keep_from = now - std::max(settings_.settle, settings_.loss_window);
  while (!sent_.empty() && sent_.front().sent <= keep_from) {
    const SentDatagram& oldest = sent_.front();
    if (oldest.carried) {
      ++settled.sent;
      if (!oldest.acked) ++settled.lost;
    }
    sent_.pop_front();
  }
  return settled;
}

bool SenderPathChoice::review_due(Steady::time_point now) const {
  if (path_ != LinkPath::Datagram || sent_.empty()) return false;
  const SentDatagram& newest = sent_.back();
  return !newest.acked && now - newest.sent >= judge_after();
}

bool SenderPathChoice::answers_silent(Steady::time_point now) const {
  if (path_ != LinkPath::Datagram || !datagram_since_) return false;
  const Steady::time_point since =
      std::max(*datagram_since_, last_datagram_answer_.value_or(*datagram_since_));
  return now - since >= settings_.answer_silence;
}

}  // namespace vq
