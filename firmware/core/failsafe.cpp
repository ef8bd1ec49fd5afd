/*
 * Turns frame arrival times into trip, recovery and latch state. update() trips on silence;
 * on_valid_frame() starts and ends recovery and releases the latch. update() has to run first, or
 * a late frame would renew last_valid_ms_ and hide the gap.
 */
#include "failsafe.h"

namespace vqfw {

Failsafe::Failsafe(const MachineSettings& settings)
    : recovery_ms_(settings.recovery_ms),
      rearm_latch_(settings.rearm_latch),
      latched_(settings.rearm_latch) {}

void Failsafe::update(uint32_t now_ms) {
  if (!seen_frame_) return;
  // Tripped and no frame since: nothing new to count.
  if (active_ && !recovering_) return;
  // Unsigned subtraction holds across the wrap: 5 - 0xFFFFFFF0 is 21 ms.
  if (now_ms - last_valid_ms_ < kFailsafeTimeoutMs) return;
  active_ = true;
  // A gap during recovery counts as a further trip and restarts the recovery time.
  recovering_ = false;
  ++trips_;
  if (rearm_latch_) latched_ = true;
}

void Failsafe::on_valid_frame(uint32_t now_ms, bool armed_requested) {
  if (!seen_frame_) {
    seen_frame_ = true;
  } else if (active_ && !recovering_) {
    recovering_ = true;
    flowing_since_ms_ = now_ms;
  }
  last_valid_ms_ = now_ms;
  if (recovering_ && now_ms - flowing_since_ms_ >= recovery_ms_) {
    active_ = false;
    recovering_ = false;
  }
  if (latched_ && !armed_requested) latched_ = false;
}

uint32_t Failsafe::ms_until_trip(uint32_t now_ms) const {
  if (!seen_frame_ || (active_ && !recovering_)) return kNoDeadline;
  const uint32_t since = now_ms - last_valid_ms_;
  return since >= kFailsafeTimeoutMs ? 0 : kFailsafeTimeoutMs - since;
}

}  // namespace vqfw
