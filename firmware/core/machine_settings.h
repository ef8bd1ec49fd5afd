// MachineSettings: every setting of the machine core as one value, with safe
// defaults. A board builds it once at start-up and hands it to Machine, which
// validates it there and nowhere else.
//
// Freestanding C++17 (<stdint.h> only); no heap, exceptions or RTTI.
#pragma once

#include <stdint.h>

namespace vqfw {

// The failsafe trips when this long passes without a valid frame. Not a
// setting: the sender's 50 ms keepalive and the operator's expectations are
// built on it.
constexpr uint32_t kFailsafeTimeoutMs = 250;
// Telemetry goes out at least this often, and at once on a change of state.
constexpr uint32_t kTelemetryPeriodMs = 100;
// Full scale of the servo and motor commands in a frame.
constexpr int16_t kCommandFullScale = 1000;

// A command of -1000..+1000 becomes a pulse width between min_us and max_us,
// centre_us at 0; reversed swaps the two ends.
struct PulseRange {
  uint16_t min_us = 1000;
  uint16_t centre_us = 1500;
  uint16_t max_us = 2000;
  bool reversed = false;
};

// What the servo does while the outputs are safe.
enum class ServoSafe : uint8_t {
  Centre,  // goes to its centre pulse
  Hold,    // keeps the last pulse it had while live (centre if it never was)
};

struct MachineSettings {
  PulseRange servo = {};
  PulseRange motor = {};
  ServoSafe servo_safe = ServoSafe::Centre;
  // Where the actuator goes while the outputs are safe.
  bool actuator_safe_extended = false;
  // After a trip, valid frames must flow this long before the outputs may go
  // live again.
  uint16_t recovery_ms = 100;
  // After a trip (and from power-on), the outputs stay safe until a frame
  // with armed = 0 has arrived: nobody's stick is live by surprise.
  bool rearm_latch = true;
  // Arming is refused while |motor| is above this.
  uint16_t arming_band = 50;
};

enum class SettingsError : uint8_t {
  None,
  ServoRange,     // servo pulses not 500 <= min < centre < max <= 2500
  MotorRange,     // motor pulses not 500 <= min < centre < max <= 2500
  ServoSafeMode,  // servo_safe is no known value
  RecoveryTime,   // recovery_ms above 10000
  ArmingBand,     // arming_band above 500
};

// The first setting out of bounds, in the order of the enum; None when all hold.
SettingsError validate_machine_settings(const MachineSettings& settings);

// Static text for a settings error ("" for None).
const char* settings_error_text(SettingsError error);

}  // namespace vqfw
