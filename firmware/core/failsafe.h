// Failsafe: decides from the arrival times of valid frames whether the
// outputs may be live.
//
// - From power-on until the first valid frame the outputs are safe.
// - 250 ms (kFailsafeTimeoutMs) without a valid frame trips it; a keepalive
//   repeating the last seq counts as valid.
// - After a trip the outputs stay safe until valid frames have flowed for the
//   recovery time (judged at a frame's arrival, so frames must really have
//   come over the whole time) and, with the re-arm latch on, a frame with
//   armed = 0 has arrived since the trip. The latch also holds from power-on:
//   a board that resets while the operator's arm switch is on does not come
//   back driving.
//
// Times are the caller's milliseconds (any epoch, wrapping at 2^32); the
// class reads no clock. Owned by one thread; not for interrupts.
#pragma once

#include <stdint.h>

#include "machine_settings.h"

namespace vqfw {

class Failsafe {
 public:
  explicit Failsafe(const MachineSettings& settings);

  // Advances the clock; trips when the time since the last valid frame has
  // reached kFailsafeTimeoutMs.
  void update(uint32_t now_ms);
  // A valid frame arrived at now_ms (call update(now_ms) first).
  void on_valid_frame(uint32_t now_ms, bool armed_requested);

  // Frames flow, no trip is pending recovery and the latch is released.
  bool outputs_allowed() const { return seen_frame_ && !active_ && !latched_; }
  // Tripped and not yet recovered.
  bool active() const { return active_; }
  // Waiting for a frame with armed = 0.
  bool latched() const { return latched_; }
  bool seen_frame() const { return seen_frame_; }
  uint32_t trips() const { return trips_; }
  uint32_t last_valid_ms() const { return last_valid_ms_; }
  // Milliseconds from now_ms until update() would trip: 0 when due,
  // kNoDeadline when no trip can come (no frame yet, or tripped already).
  uint32_t ms_until_trip(uint32_t now_ms) const;
  static constexpr uint32_t kNoDeadline = 0xFFFFFFFFu;

 private:
  uint16_t recovery_ms_;
  bool rearm_latch_;
  bool seen_frame_ = false;
  bool active_ = false;
  bool recovering_ = false;
  bool latched_;
  uint32_t last_valid_ms_ = 0;
  uint32_t flowing_since_ms_ = 0;
  uint32_t trips_ = 0;
};

}  // namespace vqfw
