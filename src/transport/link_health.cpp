/*
 * Keeps waiting pings, round-trip samples and running loss totals in three queues ordered by time,
 * and trims each from the front as entries arrive. A pong is matched to its ping by number, and
 * its round trip becomes a sample only until round_trip_measured has run once. health changes
 * nothing, so it filters old samples itself, and format_link_health turns its result into text.
 * Trimming and window searches stop at the first entry that fails their test, so callers must pass
 * times that do not go backwards.
 */
#include "transport/link_health.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace vq {

namespace {

// Pings older than this are forgotten; their pongs no longer count.
constexpr std::chrono::seconds kForgetPingAfter{30};

// One decimal, two below 1 ms, where a loopback or LAN round trip lies.
std::string milliseconds_text(std::chrono::microseconds rtt) {
  const double ms = static_cast<double>(rtt.count()) / 1000.0;
  // The choice is made before rounding: 0.85 ms prints as "0.85" and 12.34 ms as "12.3", while
  // 0.999 ms still takes two decimals and prints as "1.00".
  return ms < 1.0 ? fmt::format("{:.2f}", ms) : fmt::format("{:.1f}", ms);
}

std::string_view path_text(LinkPath path) {
  switch (path) {
    case LinkPath::Stream:
      return "stream";
    case LinkPath::Datagram:
      return "datagram";
    case LinkPath::StreamUdpBlocked:
      return "stream (UDP blocked)";
    case LinkPath::Both:
      return "both";
    case LinkPath::StreamDatagramLoss:
      return "stream (datagram loss)";
  }
  return "stream";
}

}  // namespace

std::uint64_t LinkHealthMeter::ping_sent(Steady::time_point sent) {
  // Without this trim the queue would grow by one entry per ping for as long as the receiver stays
  // silent.
  while (!waiting_.empty() && sent - waiting_.front().sent > kForgetPingAfter) {
    waiting_.pop_front();
  }
  last_ping_ = sent;
  waiting_.push_back({next_number_, sent});
  return next_number_++;
}

void LinkHealthMeter::pong_received(std::uint64_t number, Steady::time_point now) {
  const auto found = std::find_if(waiting_.begin(), waiting_.end(),
                                  [number](const Ping& ping) { return ping.number == number; });
  // A forgotten or already answered ping ends here, before last_pong_ moves, so a repeated pong
  // does not count as a fresh sign of life.
  if (found == waiting_.end()) return;
  const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - found->sent);
  // A pong answers its own ping and every earlier one still waiting.
  waiting_.erase(waiting_.begin(), found + 1);
  last_pong_ = now;
  if (!measured_) add_sample(now, rtt);
}

void LinkHealthMeter::round_trip_measured(Steady::time_point at, std::chrono::microseconds rtt) {
  // The first direct measurement discards the samples taken from pongs, so the worst round trip
  // does not mix the two kinds.
  if (!measured_) samples_.clear();
  measured_ = true;
  add_sample(at, rtt);
}

void LinkHealthMeter::add_sample(Steady::time_point at, std::chrono::microseconds rtt) {
  samples_.push_back({at, rtt});
  while (!samples_.empty() && at - samples_.front().at > kLinkHealthWindow) samples_.pop_front();
}

void LinkHealthMeter::totals(Steady::time_point at, const LossTotals& totals) {
  totals_.push_back({at, totals});
  // The oldest kept entry is the start of the judged window.
  while (totals_.size() > 1 && at - totals_[1].at >= kLinkHealthWindow + kLossJudgedAfter) {
    // The two constants make 11 s. With entries one second apart from 0 s, adding the one at 12 s
    // drops 0 s and keeps 1 s, which still lies at the start of the judged window.
    totals_.pop_front();
  }
}

double LinkHealthMeter::judged_loss_percent(Steady::time_point now) const {
  const Steady::time_point judged_until = now - kLossJudgedAfter;
  const Steady::time_point window_start = judged_until - kLinkHealthWindow;
  // The span runs from the newest entry at or before the window's start (or
  // the oldest kept) to the newest at or before judged_until.
  auto end = totals_.end();
  for (auto it = totals_.begin(); it != totals_.end() && it->at <= judged_until; ++it) end = it;
  if (end == totals_.end()) return 0.0;
  auto start = totals_.begin();
  for (auto it = totals_.begin(); it != end && it->at <= window_start; ++it) start = it;
  const LossTotals& first = start->totals;
  const LossTotals& last = end->totals;
  const std::uint64_t sent = last.sent - first.sent;
  if (sent == 0) return 0.0;
  const std::uint64_t resent = last.lost - first.lost;
  // Duplicates reported up to now, but no more than there were resends by the
  // span's end; one reported in the span may answer a resend from before it.
  const std::uint64_t reported = std::min(totals_.back().totals.spurious, last.lost);
  // Say the span's totals go from 1000 to 1200 sent, 10 to 20 lost, and spurious was 4 at its
  // start and is 9 now. Then `resent` is 10, `twice` is 5, and 5 lost of 200 gives 2.5 percent.
  // The inner minimums keep the unsigned subtractions from wrapping below zero.
  const std::uint64_t twice = reported - std::min(first.spurious, reported);
  const std::uint64_t lost = std::min(resent - std::min(twice, resent), sent);
  return 100.0 * static_cast<double>(lost) / static_cast<double>(sent);
}

bool LinkHealthMeter::ping_due(Steady::time_point now) const {
  return !last_ping_ || now - *last_ping_ >= kLinkPingInterval;
}

LinkHealth LinkHealthMeter::health(Steady::time_point now) const {
  LinkHealth health;
  health.since_last_pong = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_pong_);
  // A pong erases its ping and the earlier ones, so the front is the oldest ping still without an
  // answer.
  health.unanswered = !waiting_.empty() && now - waiting_.front().sent > kLinkNoAnswerAfter;
  if (!samples_.empty()) health.last_rtt = samples_.back().rtt;
  for (const Sample& sample : samples_) {
    // Samples are trimmed only when one is added. After a quiet stretch stale ones remain, and
    // worst_rtt can be empty while last_rtt still holds a value.
    if (now - sample.at > kLinkHealthWindow) continue;
    if (!health.worst_rtt || sample.rtt > *health.worst_rtt) health.worst_rtt = sample.rtt;
  }
  if (totals_.size() >= 2) health.loss_percent = judged_loss_percent(now);
  health.path = path_;
  health.age_bound = age_bound_;
  return health;
}

std::string round_trip_warning(std::chrono::microseconds rtt, std::chrono::milliseconds bound) {
  return fmt::format("round trip {} ms exceeds the {} ms bound",
                     std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count(),
                     bound.count());
}

std::string format_link_health(const LinkHealth& health) {
  std::string text;
  if (health.unanswered) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(health.since_last_pong);
    text = fmt::format("round trip: no answer for {} s", seconds.count());
  } else if (!health.last_rtt) {
    text = "round trip -";
  } else {
    // When the latest sample has itself left the window there is no worst value, and the latest
    // stands in for it.
    const std::chrono::microseconds worst = health.worst_rtt.value_or(*health.last_rtt);
    text =
        fmt::format("round trip {} ms (worst {} ms in {} s)", milliseconds_text(*health.last_rtt),
                    milliseconds_text(worst), kLinkHealthWindow.count());
  }
  if (health.loss_percent) text += fmt::format("  loss {:.1f}%", *health.loss_percent);
  text += fmt::format("\npath: {}", path_text(health.path));
  if (health.age_bound) text += fmt::format("  age bound {} ms", health.age_bound->count());
  if (health.age_bound && health.last_rtt && !health.unanswered &&
      *health.last_rtt > *health.age_bound) {
    text += "\n" + round_trip_warning(*health.last_rtt, *health.age_bound);
  }
  return text;
}

}  // namespace vq
