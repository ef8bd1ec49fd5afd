// Stale-command guard of the receiver.
//
// The sender's counter is its monotonic time in microseconds, so for every
// accepted frame offset = (receiver arrival time) - (counter) equals the
// one-way delay plus a constant clock difference. The smallest offset seen in
// the last few seconds stands for the best delay of the path; a frame whose
// offset exceeds that by more than the maximum age has waited somewhere (a TCP
// stall followed by a burst) and is dropped instead of driving the machine.
//
// The best delay is a windowed minimum (kWindow, in buckets of kBucket of
// arrival time), so it follows a lasting change of the path within the window
// and a clock drift between the two computers costs at most drift x window of
// lateness (100 ppm over 5 s: 0.5 ms). When no frame arrived for a whole
// window (a stall), the last best delay carries over, raised by kDriftAllowance
// of the silent time, so the first frames of the burst are still judged
// against the delay before the stall. The allowance stops growing at
// kMaxDriftAllowance: after an hour of silence it would otherwise let a frame
// 720 ms late pass. A drift larger than the cap after a very long silence
// drops frames for one window, which fails safe; the receiver's absolute age
// bound (freshness tokens) holds in any case.
//
// Every frame given to check() updates the window, dropped ones too: a path
// whose delay rose for good drops frames for at most one window, then forwards
// again. Arrival times must not go backwards. One instance per session.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>

#include "base/clock.h"

namespace vq {

class FrameAgeGuard {
 public:
  static constexpr std::chrono::milliseconds kDefaultMaxAge{200};
  static constexpr std::chrono::milliseconds kWindow{5000};
  static constexpr std::chrono::milliseconds kBucket{500};
  // Parts per million of silent time added to the carried-over best delay;
  // twice the drift between two ordinary crystal clocks.
  static constexpr std::int64_t kDriftAllowancePpm = 200;
  static constexpr std::chrono::milliseconds kMaxDriftAllowance{50};

  struct Verdict {
    bool stale = false;
    // How much later than the best delay this frame arrived (never negative).
    std::chrono::microseconds lateness{0};
  };

  explicit FrameAgeGuard(std::chrono::microseconds max_age = kDefaultMaxAge) : max_age_(max_age) {}

  // `counter`: the frame's counter (sender microseconds); `arrival`: when the
  // receiver got the message.
  Verdict check(std::uint64_t counter, MonoTime arrival);

  std::uint64_t stale_count() const { return stale_count_; }

 private:
  static constexpr std::size_t kBuckets = kWindow / kBucket;

  struct Bucket {
    std::int64_t index = 0;
    std::int64_t min_offset = 0;
    bool used = false;
  };

  std::chrono::microseconds max_age_;
  std::array<Bucket, kBuckets> buckets_{};
  bool have_history_ = false;
  std::int64_t last_best_ = 0;     // best offset at the previous frame, microseconds
  std::int64_t last_arrival_ = 0;  // previous arrival, microseconds
  std::int64_t latest_index_ = std::numeric_limits<std::int64_t>::min();
  std::uint64_t stale_count_ = 0;
};

}  // namespace vq
