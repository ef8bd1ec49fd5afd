#include "protocol/mapping.h"

#include <cmath>

namespace vq {
namespace {

// Below one float epsilon the profile carries no usable range, and dividing by
// it would blow the value up; the raw value is used instead.
constexpr float kMinimumSpan = 1.1920929e-7f;

float clamp_unit(float value) {
  if (value < -1.0f) return -1.0f;
  if (value > 1.0f) return 1.0f;
  return value;
}

std::int32_t axis_command(const DecodedInput& input, ControlSource source, float min, float max,
                          bool invert) {
  float value = clamp_unit(normalise_axis(select_source(input, source), min, max));
  if (invert) value = -value;
  return to_command_units(value);
}

}  // namespace

float select_source(const DecodedInput& input, ControlSource source) {
  switch (source) {
    case ControlSource::Aileron:
      return input.aileron;
    case ControlSource::Elevator:
      return input.elevator;
    case ControlSource::Throttle:
      return input.throttle;
    case ControlSource::Knob:
      return input.knob;
    case ControlSource::Rudder:
      return input.rudder;
    case ControlSource::Zero:
      return 0.0f;
  }
  return 0.0f;
}

float normalise_axis(float value, float min, float max) {
  const float span = max - min;
  if (std::fabs(span) < kMinimumSpan) return value;
  return ((value - min) / span) * 2.0f + (-1.0f);
}

std::int32_t to_command_units(float value) {
  // A NaN cannot come out of decoding, but converting one to an integer is
  // undefined; it commands neutral instead.
  if (std::isnan(value)) return 0;
  float scaled = std::round(clamp_unit(value) * 1000.0f);
  if (scaled < -32768.0f) scaled = -32768.0f;
  if (scaled > 32767.0f) scaled = 32767.0f;
  return static_cast<std::int32_t>(scaled);
}

MappedFrame build_command_frame(const DecodedInput& input, std::uint32_t seq,
                                const MappingSettings& settings, const InvertFlags& inverts,
                                const Calibration& calibration) {
  const std::int32_t servo = axis_command(input, settings.servo_source, calibration.servo_min,
                                          calibration.servo_max, inverts.servo);
  const std::int32_t motor = axis_command(input, settings.motor_source, calibration.motor_min,
                                          calibration.motor_max, inverts.motor);

  const std::uint8_t switches = input.switches;
  const bool raw_armed =
      settings.force_armed || (settings.arm_mask != 0 && (switches & settings.arm_mask) != 0);
  const bool armed = raw_armed != inverts.arm;
  const bool actuator_extend =
      ((switches & settings.actuator_position_mask) != 0) != inverts.actuator;
  // The switch reports "power off" when its bit is set.
  const bool bucket_power =
      ((switches & settings.bucket_power_off_mask) == 0) != inverts.bucket_power;

  MappedFrame mapped;
  mapped.frame = make_command_frame(static_cast<std::uint16_t>(seq & 0xFFFFu), armed, bucket_power,
                                    actuator_extend, servo, motor);
  mapped.raw_armed = raw_armed;
  return mapped;
}

}  // namespace vq
