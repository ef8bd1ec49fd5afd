// The game controller's states turned into a DecodedInput: axes through the
// map's deadzone, expo and invert; the arm button's hold, the instant disarm
// and the two toggles kept as the pad's own switch states. Pure: the caller
// feeds the button edges and the time, and owns the value (one thread).
//
// Safety rules kept here:
// - Nothing counts before the pad's first report (input() is empty): a
//   driver that rests its triggers at -1 reads half-pressed until it has
//   reported, and such a reading must never become a command.
// - Arming needs the arm button held for kPadArmHold without a release and
//   without the disarm button down; any press of disarm disarms at once.
// - A new translator (a pad opened again after it was lost) starts disarmed,
//   with bucket power off and the actuator retracted.
#pragma once

#include <array>
#include <chrono>
#include <optional>

#include "base/clock.h"
#include "controller/pad_map.h"
#include "controller/pad_report.h"
#include "controller/report.h"

namespace vq {

inline constexpr std::chrono::milliseconds kPadArmHold{1000};

class PadTranslator {
 public:
  PadTranslator(const PadMap& map, const PadSwitchBits& bits) : map_(map), bits_(bits) {}

  // The pad delivered input of its own (any axis or button event).
  void on_reported() { reported_ = true; }
  // A button went down or up at `now`; also counts as a report.
  void on_button(PadButton button, bool down, MonoTime now);
  // Completes an arm hold whose time has come.
  void advance(MonoTime now);
  // When advance() has to run for the hold to arm on time; empty while no
  // hold runs.
  std::optional<MonoTime> hold_deadline() const;

  // The reading for the raw SDL axes (sticks -1..+1, triggers 0..+1, in
  // PadInput order); empty before the first report.
  std::optional<DecodedInput> input(const std::array<float, kPadAxisCount>& raw) const;

  bool reported() const { return reported_; }
  bool armed() const { return armed_; }
  bool bucket_power() const { return bucket_power_; }
  bool actuator_extend() const { return actuator_extend_; }

 private:
  PadMap map_;
  PadSwitchBits bits_;
  bool reported_ = false;
  bool armed_ = false;
  bool bucket_power_ = false;
  bool actuator_extend_ = false;
  bool disarm_down_ = false;
  std::optional<MonoTime> hold_started_;
};

}  // namespace vq
