// The sender's link figures: what the kernel measures on the stream, what the
// datagrams' acknowledgements measure on the datagram path, and the pings,
// gathered into one LinkHealthMeter (link_health.h). Also says once on the
// console when the round trip passes the receiver's age bound, and once when
// it is back within it.
//
// Plain object fed its times by the caller; it holds no socket. Used by the
// connection's owner thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "transport/link_health.h"
#include "transport/socket_options.h"

namespace vq {

struct SenderLinkFiguresSettings {
  // How often the kernel's figures (read before every frame) are added.
  std::chrono::milliseconds sample_period{100};
};

class SenderLinkFigures {
 public:
  using Steady = std::chrono::steady_clock;

  SenderLinkFigures(SenderLinkFiguresSettings settings, Steady::time_point opened)
      : settings_(settings), health_(opened) {}

  // Starts the figures afresh, when the session's messages start flowing.
  void restart(Steady::time_point now) { health_ = LinkHealthMeter(now); }

  // The kernel's figures read at `now`. `stream_carries`: the stream carries
  // the frames, so its round trip and retransmissions are the link's; on the
  // datagram path only the datagrams' own figures count.
  void tcp_sampled(Steady::time_point now, const TcpFigures& figures, bool stream_carries);
  // Datagrams that carried frames settled: `sent` of them, `lost` never
  // acknowledged in time.
  void datagrams_settled(std::uint64_t sent, std::uint64_t lost);
  // A round trip closed by an answer arriving at `at`.
  void round_trip_measured(Steady::time_point at, std::chrono::microseconds rtt) {
    health_.round_trip_measured(at, rtt);
  }
  void set_path(LinkPath path) { health_.set_path(path); }
  void set_age_bound(std::chrono::milliseconds bound);

  // Pings on the stream: due once a second; their pongs count only until the
  // kernel or the datagrams measure (link_health.h).
  bool ping_due(Steady::time_point now) const { return health_.ping_due(now); }
  std::uint64_t ping_sent(Steady::time_point now) { return health_.ping_sent(now); }
  void pong_received(std::uint64_t number, Steady::time_point now) {
    health_.pong_received(number, now);
  }

  // Says once when the latest round trip passes the receiver's bound (frames
  // are then dropped there), and once when it is back within it.
  void watch_round_trip(Steady::time_point now);

  LinkHealth health(Steady::time_point now) const { return health_.health(now); }

 private:
  SenderLinkFiguresSettings settings_;
  LinkHealthMeter health_;
  std::optional<Steady::time_point> last_sample_at_;
  // Running totals of what the path carrying the frames sent and lost (TCP
  // segments and retransmissions, or datagrams), for the loss figure.
  LossTotals loss_;
  std::optional<LossTotals> last_tcp_totals_;
  std::optional<std::chrono::milliseconds> age_bound_;
  bool over_bound_ = false;
};

}  // namespace vq
