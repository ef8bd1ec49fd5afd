// The input that drives the servo or the motor. The numeric values 0..5 are
// part of the configuration's meaning and must not be reordered.
#pragma once

#include <cstdint>
#include <string_view>

namespace vq {

enum class ControlSource : std::uint8_t {
  Aileron = 0,
  Elevator = 1,
  Throttle = 2,
  Knob = 3,
  Rudder = 4,
  Zero = 5,
};

// "Aileron", "Elevator", ... as shown in the configuration printout.
std::string_view control_source_display_name(ControlSource source);

}  // namespace vq
