// How well the WebSocket link answers: the sender pings the receiver about
// once a second and measures the round trip of each pong.
//
// A LinkHealthMeter belongs to one connection and is used by that
// connection's owner thread only; LinkHealth is a plain value.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace vq {

inline constexpr std::chrono::milliseconds kLinkPingInterval{1000};
// The window over which the worst round trip is kept.
inline constexpr std::chrono::seconds kLinkHealthWindow{10};
// A ping left unanswered this long means the receiver does not answer.
inline constexpr std::chrono::milliseconds kLinkNoAnswerAfter{2000};

struct LinkHealth {
  // Round trip of the latest pong; none before the first one.
  std::optional<std::chrono::microseconds> last_rtt;
  // Worst round trip among the pongs of the last kLinkHealthWindow.
  std::optional<std::chrono::microseconds> worst_rtt;
  // Time since the latest pong, or since the connection opened before any.
  std::chrono::milliseconds since_last_pong{0};
  // A ping has waited longer than kLinkNoAnswerAfter for its pong.
  bool unanswered = false;

  friend bool operator==(const LinkHealth&, const LinkHealth&) = default;
};

class LinkHealthMeter {
 public:
  using Steady = std::chrono::steady_clock;

  explicit LinkHealthMeter(Steady::time_point opened) : last_pong_(opened) {}

  // A ping left at `sent`; returns its number, which its pong carries back.
  std::uint64_t ping_sent(Steady::time_point sent);
  // The pong for ping `number` arrived at `now`; unknown numbers are ignored.
  void pong_received(std::uint64_t number, Steady::time_point now);
  // True when the next ping is due at `now`.
  bool ping_due(Steady::time_point now) const;
  LinkHealth health(Steady::time_point now) const;

 private:
  struct Ping {
    std::uint64_t number;
    Steady::time_point sent;
  };
  struct Sample {
    Steady::time_point at;
    std::chrono::microseconds rtt;
  };

  std::uint64_t next_number_ = 1;
  std::optional<Steady::time_point> last_ping_;
  Steady::time_point last_pong_;
  std::deque<Ping> waiting_;
  std::deque<Sample> samples_;
};

// The dashboard's line: "link rtt: 12.3 ms (worst 40.1 ms in 10 s)", or
// "link rtt: no answer for 3 s" once pongs stop, or "link rtt: -" before the
// first pong.
std::string format_link_health(const LinkHealth& health);

}  // namespace vq
