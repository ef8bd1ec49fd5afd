/*
 * Turns a control source into its fixed display name; a value outside the enum matches no case and
 * yields "Unknown".
 */
#include "protocol/control_source.h"

namespace vq {

std::string_view control_source_display_name(ControlSource source) {
  switch (source) {
    case ControlSource::Aileron:
      return "Aileron";
    case ControlSource::Elevator:
      return "Elevator";
    case ControlSource::Throttle:
      return "Throttle";
    case ControlSource::Knob:
      return "Knob";
    case ControlSource::Rudder:
      return "Rudder";
    case ControlSource::Zero:
      return "Zero";
  }
  return "Unknown";
}

}  // namespace vq
