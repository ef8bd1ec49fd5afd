/*
 * Checks a settings value against fixed limits and reports what is wrong with it. Checks run in a
 * fixed order and stop at the first failure, so a value with several faults yields just the
 * earliest one, which can then be turned into static text.
 */
#include "machine_settings.h"

namespace vqfw {
namespace {

constexpr uint16_t kShortestPulseUs = 500;
constexpr uint16_t kLongestPulseUs = 2500;
constexpr uint16_t kLongestRecoveryMs = 10000;
constexpr uint16_t kWidestArmingBand = 500;

// The strict comparisons leave room on both sides of the centre, so command_to_pulse has a
// positive span either way: 1000/1500/2000 passes, 1500/1500/2000 does not.
bool range_valid(const PulseRange& range) {
  return range.min_us >= kShortestPulseUs && range.min_us < range.centre_us &&
         range.centre_us < range.max_us && range.max_us <= kLongestPulseUs;
}

}  // namespace

SettingsError validate_machine_settings(const MachineSettings& settings) {
  if (!range_valid(settings.servo)) return SettingsError::ServoRange;
  if (!range_valid(settings.motor)) return SettingsError::MotorRange;
  // A cast can put any uint8_t value into this enum, so the known values are tested by name.
  if (settings.servo_safe != ServoSafe::Centre && settings.servo_safe != ServoSafe::Hold) {
    return SettingsError::ServoSafeMode;
  }
  if (settings.recovery_ms > kLongestRecoveryMs) return SettingsError::RecoveryTime;
  if (settings.arming_band > kWidestArmingBand) return SettingsError::ArmingBand;
  return SettingsError::None;
}

const char* settings_error_text(SettingsError error) {
  switch (error) {
    case SettingsError::None:
      return "";
    case SettingsError::ServoRange:
      return "servo pulses must satisfy 500 <= min < centre < max <= 2500 us";
    case SettingsError::MotorRange:
      return "motor pulses must satisfy 500 <= min < centre < max <= 2500 us";
    case SettingsError::ServoSafeMode:
      return "servo safe mode must be centre or hold";
    case SettingsError::RecoveryTime:
      return "recovery time must be at most 10000 ms";
    case SettingsError::ArmingBand:
      return "arming band must be at most 500";
  }
  return "invalid settings";
}

}  // namespace vqfw
