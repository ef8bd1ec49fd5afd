// Control mapping: DecodedInput -> CommandFrame (pure functions, 32-bit float
// arithmetic throughout).
#pragma once

#include <cstdint>

#include "controller/report.h"
#include "protocol/calibration_value.h"
#include "protocol/control_source.h"
#include "protocol/frame.h"

namespace vq {

struct InvertFlags {
  bool servo = false;
  bool motor = false;
  bool actuator = false;
  bool arm = false;
  bool bucket_power = false;

  friend bool operator==(const InvertFlags&, const InvertFlags&) = default;
};

// How switches and axes become a command. `inverts` holds the flags a run
// starts with; the dashboard may toggle them, so the mapping takes the flags
// in force as a separate argument.
struct MappingSettings {
  ControlSource servo_source = ControlSource::Aileron;
  ControlSource motor_source = ControlSource::Throttle;
  std::uint8_t actuator_position_mask = 0x02;
  std::uint8_t bucket_power_off_mask = 0x10;
  std::uint8_t arm_mask = 0x01;
  bool force_armed = false;
  InvertFlags inverts;

  friend bool operator==(const MappingSettings&, const MappingSettings&) = default;
};

float select_source(const DecodedInput& input, ControlSource source);
float normalise_axis(float value, float min, float max);
std::int32_t to_command_units(float value);

struct MappedFrame {
  CommandFrame frame;
  bool raw_armed = false;
};

// Only the low 16 bits of seq are used.
MappedFrame build_command_frame(const DecodedInput& input, std::uint32_t seq,
                                const MappingSettings& settings, const InvertFlags& inverts,
                                const Calibration& calibration);

}  // namespace vq
