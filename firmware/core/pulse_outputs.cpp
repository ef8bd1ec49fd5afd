/*
 * Maps signed commands to pulse widths and builds the outputs used while the machine is not live,
 * from the arguments alone.
 */
#include "pulse_outputs.h"

namespace vqfw {

bool same_outputs(const MachineOutputs& a, const MachineOutputs& b) {
  return a.servo_us == b.servo_us && a.motor_us == b.motor_us && a.armed == b.armed &&
         a.bucket_power == b.bucket_power && a.actuator_extend == b.actuator_extend;
}

uint16_t command_to_pulse(int16_t command, const PulseRange& range) {
  int32_t value = command;
  // Clamping before the product bounds the magnitude at 1000, so span * magnitude fits easily in
  // 32 bits.
  if (value > kCommandFullScale) value = kCommandFullScale;
  if (value < -kCommandFullScale) value = -kCommandFullScale;
  if (range.reversed) value = -value;
  const int32_t centre = range.centre_us;
  const int32_t span = value >= 0 ? range.max_us - centre : centre - range.min_us;
  const int32_t magnitude = value >= 0 ? value : -value;
  // Half the scale is added to round to nearest, and using the magnitude makes both directions
  // round alike. With 1000/1500/2000, 333 gives (166500 + 500) / 1000 = 167, so 1667 us, and -333
  // gives 1333 us.
  const int32_t offset = (span * magnitude + kCommandFullScale / 2) / kCommandFullScale;
  return static_cast<uint16_t>(value >= 0 ? centre + offset : centre - offset);
}

MachineOutputs safe_outputs(const MachineSettings& settings, uint16_t held_servo_us) {
  MachineOutputs out;
  out.servo_us = settings.servo_safe == ServoSafe::Hold ? held_servo_us : settings.servo.centre_us;
  out.motor_us = command_to_pulse(0, settings.motor);
  out.armed = false;
  out.bucket_power = false;
  out.actuator_extend = settings.actuator_safe_extended;
  return out;
}

}  // namespace vqfw
