// MachineOutputs: what the board drives, as pulse widths and switches. Only
// the board layer turns these into pins.
//
// Freestanding; pure functions.
#pragma once

#include <stdint.h>

#include "machine_settings.h"

namespace vqfw {

struct MachineOutputs {
  uint16_t servo_us = 1500;
  uint16_t motor_us = 1500;
  bool armed = false;  // outputs live
  bool bucket_power = false;
  bool actuator_extend = false;
};

bool same_outputs(const MachineOutputs& a, const MachineOutputs& b);

// -1000..+1000 (clamped) to a pulse width in range, rounded to the nearest
// microsecond; 0 gives centre_us exactly.
uint16_t command_to_pulse(int16_t command, const PulseRange& range);

// The outputs while not live: motor at zero command, armed and bucket power
// off, the actuator where configured, the servo centred or held at
// held_servo_us as configured.
MachineOutputs safe_outputs(const MachineSettings& settings, uint16_t held_servo_us);

}  // namespace vqfw
