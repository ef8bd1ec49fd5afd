// Control mapping: DecodedInput -> CommandFrame (pure functions, 32-bit float
// arithmetic throughout).
#pragma once

#include <cstdint>

#include "bridge/calibration.h"
#include "controller/report.h"
#include "app/bridge_config.h"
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

InvertFlags invert_flags_from_config(const BridgeConfig& config);

float select_source(const DecodedInput& input, ControlSource source);
float normalise_axis(float value, float min, float max);
std::int32_t to_command_units(float value);

struct MappedFrame {
  CommandFrame frame;
  bool raw_armed = false;
};

// Only the low 16 bits of seq are used.
MappedFrame build_command_frame(const DecodedInput& input, std::uint32_t seq,
                                const BridgeConfig& config, const InvertFlags& inverts,
                                const Calibration& calibration);

}  // namespace vq
