#include "protocol/mapping.h"

namespace vq {

InvertFlags invert_flags_from_config(const BridgeConfig&) {
  return {};
}
float select_source(const DecodedInput&, ControlSource) {
  return 0.0f;
}
float normalise_axis(float value, float, float) {
  return value;
}
std::int32_t to_command_units(float) {
  return 0;
}

MappedFrame build_command_frame(const DecodedInput&, std::uint32_t, const BridgeConfig&,
                                const InvertFlags&, const Calibration&) {
  return {};
}

}  // namespace vq
