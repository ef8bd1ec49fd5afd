// Any calibration file text: no crash; an accepted profile holds finite
// values, and its saved form parses back to the same saved form.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/calibration_capture.h"
#include "protocol/mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = vq::parse_calibration(text);
  if (!parsed) return 0;
  for (float value : {parsed->servo_min, parsed->servo_max, parsed->motor_min, parsed->motor_max}) {
    if (!std::isfinite(value)) std::abort();
  }
  const std::string formatted = vq::format_calibration(*parsed);
  const auto reparsed = vq::parse_calibration(formatted);
  if (!reparsed) std::abort();
  if (vq::format_calibration(*reparsed) != formatted) std::abort();

  // Any accepted profile maps to commands within range.
  vq::DecodedInput input;
  input.aileron = 0.5f;
  input.throttle = -1.0f;
  const vq::MappedFrame mapped =
      vq::build_command_frame(input, 0, vq::MappingSettings{}, vq::InvertFlags{}, *parsed);
  if (std::abs(mapped.frame.servo) > 1000 || std::abs(mapped.frame.motor) > 1000) std::abort();
  return 0;
}
