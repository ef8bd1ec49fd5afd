/*
 * Scales a controller report's axis bytes to the range -1 to 1 and keeps trim and switches raw,
 * leaves reports with the pad's ID to decode_pad_report, and formats decoded input as text.
 */
#include "controller/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "controller/pad_report.h"

namespace vq {
namespace {

// The nearest float to 1/0.7: the sticks reach full deflection at 70 % travel.
constexpr float kStickGain = 1.4285715f;
constexpr int kDeadZone = 5;

float decode_axis(std::uint8_t raw, bool gained) {
  const int d = static_cast<int>(raw) - 128;
  // Raw 124 to 132 reads as zero; the dead zone is not subtracted beyond that, so a gained axis
  // jumps to about 0.056 at 133.
  if (std::abs(d) < kDeadZone) return 0.0f;
  float value = static_cast<float>(d) * 0.0078125f;
  if (gained) value *= kStickGain;
  // With gain, raw 218 gives 90/128 * 1.4286 = 1.004, cut to 1; without it, raw 255 stops at
  // 0.992.
  return std::clamp(value, -1.0f, 1.0f);
}

}  // namespace

std::optional<DecodedInput> decode_report(const std::uint8_t* bytes, std::size_t length) {
  // The null and length tests must come before bytes[0] is read.
  if (bytes != nullptr && length > 0 && bytes[0] == kPadReportId) {
    return decode_pad_report(bytes, length);
  }
  if (bytes == nullptr || length < kReportMinLength || bytes[0] != kReportId) return std::nullopt;
  DecodedInput input;
  input.aileron = decode_axis(bytes[1], true);
  input.elevator = decode_axis(bytes[2], true);
  input.throttle = decode_axis(bytes[3], true);
  input.knob = decode_axis(bytes[4], false);
  input.rudder = decode_axis(bytes[5], true);
  input.trim = bytes[6];
  input.switches = bytes[7];
  return input;
}

std::string format_decoded(const DecodedInput& input) {
  return fmt::format(
      "aileron={:+.3f}, elevator={:+.3f}, throttle={:+.3f}, knob={:+.3f}, rudder={:+.3f}, "
      "trim=0x{:02x}, switches=0x{:02x}",
      input.aileron, input.elevator, input.throttle, input.knob, input.rudder, input.trim,
      input.switches);
}

}  // namespace vq
