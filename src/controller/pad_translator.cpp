/*
 * Keeps the pad's switch states from its button edges and joins them with the mapped axes into a
 * DecodedInput. Arming takes two steps: on_button notes when the hold began, and advance arms once
 * kPadArmHold has passed, so advance has to run at hold_deadline even if no event arrives.
 */
#include "controller/pad_translator.h"

namespace vq {

void PadTranslator::on_button(PadButton button, bool down, MonoTime now) {
  reported_ = true;
  if (button == PadButton::None) return;
  if (button == map_.disarm) {
    disarm_down_ = down;
    if (down) {
      armed_ = false;
      hold_started_.reset();
    }
  }
  if (button == map_.arm) {
    if (!down) {
      // Cleared before the advance below, so a release never completes the hold itself.
      hold_started_.reset();
    } else if (!armed_ && !disarm_down_) {
      // Only a press starts a hold. Letting go of disarm while arm is still down does not; arm has
      // to be pressed again.
      hold_started_ = now;
    }
  }
  if (down && button == map_.bucket_power) bucket_power_ = !bucket_power_;
  if (down && button == map_.actuator) actuator_extend_ = !actuator_extend_;
  advance(now);
}

void PadTranslator::advance(MonoTime now) {
  if (hold_started_ && now - *hold_started_ >= kPadArmHold) {
    armed_ = true;
    hold_started_.reset();
  }
}

std::optional<MonoTime> PadTranslator::hold_deadline() const {
  if (!hold_started_) return std::nullopt;
  return *hold_started_ + kPadArmHold;
}

std::optional<DecodedInput> PadTranslator::input(
    const std::array<float, kPadAxisCount>& raw) const {
  if (!reported_) return std::nullopt;
  const std::array<float, kPadSlotCount> axes = map_pad_axes(raw, map_);
  DecodedInput input;
  input.aileron = axes[static_cast<std::size_t>(PadAxisSlot::Aileron)];
  input.elevator = axes[static_cast<std::size_t>(PadAxisSlot::Elevator)];
  input.throttle = axes[static_cast<std::size_t>(PadAxisSlot::Throttle)];
  input.knob = axes[static_cast<std::size_t>(PadAxisSlot::Knob)];
  input.rudder = axes[static_cast<std::size_t>(PadAxisSlot::Rudder)];
  input.trim = kPadTrim;
  input.switches = pad_switches(armed_, bucket_power_, actuator_extend_, bits_);
  return input;
}

}  // namespace vq
