// How fresh the machine's state is, as the operator's end can prove it from
// the machine's own telemetry: the seq of the frame it applied last and the
// time since its last valid frame.
//
// Plain value fed by its owner on one thread (the sender's connection, or the
// serial bridge): every frame as it leaves, every telemetry frame as it
// arrives, and the time. Reads no clock.
//
// Figures:
// - round trip (command -> machine -> operator): for the first telemetry
//   that names a seq, the time from that seq's first send to the telemetry's
//   arrival. A keepalive carries the same seq again, so only the first
//   telemetry naming a new seq gives a sample; it includes the wait for the
//   machine's next telemetry (at most its period, 100 ms), which is part of
//   what the operator waits for.
// - the bound on the age of the command the machine applies now: the time
//   since the telemetry arrived, plus the machine's "ms since the last valid
//   frame", plus the worst round trip of the window (which covers the frame's
//   way out and the telemetry's way back). None while the machine reports its
//   failsafe (it applies no command then) or before the first round trip.
//   A stick held still brings no new seq and so no new sample: past the
//   window the newest round trip stands for the worst.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/clock.h"
#include "protocol/telemetry_frame.h"

namespace vq {

struct MachineFreshnessSettings {
  // The worst round trip is taken over this long.
  std::chrono::milliseconds window{10000};
  // A seq first sent longer ago than this is not matched (the seq wraps, and
  // a machine that names an old seq has not seen the newer ones).
  std::chrono::milliseconds match_within{5000};
};

struct MachineFreshnessFigures {
  std::optional<std::chrono::milliseconds> round_trip;
  std::optional<std::chrono::milliseconds> round_trip_worst;
  std::optional<std::chrono::milliseconds> command_age_bound;
};

class MachineFreshness {
 public:
  explicit MachineFreshness(MachineFreshnessSettings settings = {}) : settings_(settings) {}

  // A frame with `seq` left for the machine at `now`: new frames and
  // keepalives alike (only the first send of a seq is remembered).
  void frame_sent(std::uint16_t seq, MonoTime now);
  // Telemetry that arrived at `arrived`.
  void telemetry_arrived(const TelemetryFrame& telemetry, MonoTime arrived);
  // A new connection or port: what was sent before says nothing of what the
  // machine will name next.
  void forget_sends();

  MachineFreshnessFigures figures(MonoTime now) const;

 private:
  struct Sent {
    std::uint16_t seq = 0;
    MonoTime at{};
    bool valid = false;
  };
  struct Sample {
    MonoTime at{};
    std::chrono::milliseconds round_trip{0};
  };

  MachineFreshnessSettings settings_;
  // First sends by seq, the low bits as the index.
  std::array<Sent, 1024> sent_{};
  std::optional<std::uint16_t> last_sent_seq_;
  std::optional<std::uint16_t> last_named_seq_;
  std::optional<TelemetryFrame> newest_;
  MonoTime newest_at_{};
  std::deque<Sample> samples_;
};

}  // namespace vq
