#include "transport/link_health.h"

#include <fmt/format.h>

#include <algorithm>

namespace vq {

namespace {

// Pings older than this are forgotten; their pongs no longer count.
constexpr std::chrono::seconds kForgetPingAfter{30};

std::string milliseconds_text(std::chrono::microseconds rtt) {
  return fmt::format("{:.1f}", static_cast<double>(rtt.count()) / 1000.0);
}

}  // namespace

std::uint64_t LinkHealthMeter::ping_sent(Steady::time_point sent) {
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
  if (found == waiting_.end()) return;
  const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - found->sent);
  // A pong answers its own ping and every earlier one still waiting.
  waiting_.erase(waiting_.begin(), found + 1);
  last_pong_ = now;
  samples_.push_back({now, rtt});
  while (!samples_.empty() && now - samples_.front().at > kLinkHealthWindow) samples_.pop_front();
}

bool LinkHealthMeter::ping_due(Steady::time_point now) const {
  return !last_ping_ || now - *last_ping_ >= kLinkPingInterval;
}

LinkHealth LinkHealthMeter::health(Steady::time_point now) const {
  LinkHealth health;
  health.since_last_pong = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_pong_);
  health.unanswered = !waiting_.empty() && now - waiting_.front().sent > kLinkNoAnswerAfter;
  if (!samples_.empty()) health.last_rtt = samples_.back().rtt;
  for (const Sample& sample : samples_) {
    if (now - sample.at > kLinkHealthWindow) continue;
    if (!health.worst_rtt || sample.rtt > *health.worst_rtt) health.worst_rtt = sample.rtt;
  }
  return health;
}

std::string format_link_health(const LinkHealth& health) {
  if (health.unanswered) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(health.since_last_pong);
    return fmt::format("link rtt: no answer for {} s", seconds.count());
  }
  if (!health.last_rtt) return "link rtt: -";
  const std::chrono::microseconds worst = health.worst_rtt.value_or(*health.last_rtt);
  return fmt::format("link rtt: {} ms (worst {} ms in {} s)", milliseconds_text(*health.last_rtt),
                     milliseconds_text(worst), kLinkHealthWindow.count());
}

}  // namespace vq
