// How well the link answers, as the sender sees it: round trips measured when
// the answer arrives (the kernel's TCP round trip for the stream, datagram
// acknowledgements on the datagram path), the worst of them and the loss over
// the last 10 s, which path carries the frames and the age bound in force.
// Pings once a second tell a receiver that stopped answering.
//
// A LinkHealthMeter belongs to one connection and is used by that
// connection's owner thread only; LinkHealth is a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace vq {

inline constexpr std::chrono::milliseconds kLinkPingInterval{1000};
// The window over which the worst round trip is kept.
inline constexpr std::chrono::seconds kLinkHealthWindow{10};
// A ping left unanswered this long means the receiver does not answer.
inline constexpr std::chrono::milliseconds kLinkNoAnswerAfter{2000};
// The loss figure judges what was sent this long ago and earlier. A TCP
// resend the peer received twice is reported back a round trip after it
// arrives; until then it cannot be told from a loss. Judging it any sooner
// shows a stall or a busy host as loss, if only for a moment.
inline constexpr std::chrono::milliseconds kLossJudgedAfter{1000};

// Which way the frames go.
enum class LinkPath : std::uint8_t {
  Stream,              // the WebSocket (open links, --no-datagram)
  Datagram,            // signed UDP datagrams
  StreamUdpBlocked,    // the WebSocket, because no datagram was answered
  Both,                // each frame on the WebSocket and as a datagram
  StreamDatagramLoss,  // the WebSocket, because datagram loss stayed high
};

struct LinkHealth {
  // Latest round trip; none before the first measurement.
  std::optional<std::chrono::microseconds> last_rtt;
  // Worst round trip measured in the last kLinkHealthWindow.
  std::optional<std::chrono::microseconds> worst_rtt;
  // Share lost (datagrams unanswered, or TCP retransmissions less those the
  // peer received twice) of what was sent in the kLinkHealthWindow up to
  // kLossJudgedAfter ago, in percent; none before anything was sent.
  std::optional<double> loss_percent;
  LinkPath path = LinkPath::Stream;
  // The receiver's absolute age bound on a keyed link; none on an open one.
  std::optional<std::chrono::milliseconds> age_bound;
  // Time since the latest pong, or since the connection opened before any.
  std::chrono::milliseconds since_last_pong{0};
  // A ping has waited longer than kLinkNoAnswerAfter for its pong.
  bool unanswered = false;

  friend bool operator==(const LinkHealth&, const LinkHealth&) = default;
};

// Running totals of what one path carried, since it opened; none goes down.
struct LossTotals {
  std::uint64_t sent = 0;
  // Lost, or for TCP resent.
  std::uint64_t lost = 0;
  // Of the resent, those the peer reported receiving twice (TCP's D-SACK): a
  // loss probe or a retransmission timer that fired while the original was
  // only late, as on a path that stalls or a host too busy to answer at once.
  // They were not lost.
  std::uint64_t spurious = 0;
};

class LinkHealthMeter {
 public:
  using Steady = std::chrono::steady_clock;

  explicit LinkHealthMeter(Steady::time_point opened) : last_pong_(opened) {}

  // A ping left at `sent`; returns its number, which its pong carries back.
  std::uint64_t ping_sent(Steady::time_point sent);
  // The pong for ping `number` arrived at `now`; unknown numbers are ignored.
  // Its round trip counts only until a measurement arrives by
  // round_trip_measured: a pong is read at the next send, so it is late by up
  // to a frame period.
  void pong_received(std::uint64_t number, Steady::time_point now);
  // A round trip measured when its answer arrived.
  void round_trip_measured(Steady::time_point at, std::chrono::microseconds rtt);
  // The path's running totals at `at`, for the loss over the judged window.
  void totals(Steady::time_point at, const LossTotals& totals);
  void set_path(LinkPath path) { path_ = path; }
  void set_age_bound(std::optional<std::chrono::milliseconds> bound) { age_bound_ = bound; }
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
  struct Totals {
    Steady::time_point at;
    LossTotals totals;
  };

  void add_sample(Steady::time_point at, std::chrono::microseconds rtt);
  double judged_loss_percent(Steady::time_point now) const;

  std::uint64_t next_number_ = 1;
  std::optional<Steady::time_point> last_ping_;
  Steady::time_point last_pong_;
  std::deque<Ping> waiting_;
  std::deque<Sample> samples_;
  std::deque<Totals> totals_;
  bool measured_ = false;
  LinkPath path_ = LinkPath::Stream;
  std::optional<std::chrono::milliseconds> age_bound_;
};

// The dashboard's lines, "\n" between them:
//   "round trip 12.3 ms (worst 40.1 ms in 10 s)  loss 0.0%" (or "round trip:
//   no answer for 3 s" once pongs stop, "round trip -" before the first);
//   "path: datagram  age bound 500 ms" ("path: stream", "path: stream (UDP
//   blocked)", "path: both", "path: stream (datagram loss)"; no bound on an
//   open link);
//   and, when the round trip passes the bound, "round trip 620 ms exceeds the
//   500 ms bound".
std::string format_link_health(const LinkHealth& health);

// "round trip 620 ms exceeds the 500 ms bound"
std::string round_trip_warning(std::chrono::microseconds rtt, std::chrono::milliseconds bound);

}  // namespace vq
