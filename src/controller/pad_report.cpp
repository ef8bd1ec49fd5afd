/*
 * Packs a DecodedInput into the fixed pad report, reads it back, and builds the switches byte such
 * a report carries. Encoding and decoding repeat the same byte offsets, so a layout change has to
 * be made in both.
 */
#include "controller/pad_report.h"

#include <algorithm>
#include <cmath>

namespace vq {
namespace {

void put_axis(std::uint8_t* at, float value) {
  // NaN needs its own case: std::clamp would hand it on, and lround has no defined result for it.
  const float clamped = std::isnan(value) ? 0.0f : std::clamp(value, -1.0f, 1.0f);
  // 0.5 scales to 16383.5, rounds to 16384 (0x4000) and is stored as 00 40.
  const auto raw = static_cast<std::int16_t>(std::lround(clamped * kPadAxisScale));
  const auto bits = static_cast<std::uint16_t>(raw);
  at[0] = static_cast<std::uint8_t>(bits & 0xFF);
  at[1] = static_cast<std::uint8_t>(bits >> 8);
}

float get_axis(const std::uint8_t* at) {
  const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
  // The clamp matters for -32768, which put_axis never writes and which would come out just below
  // -1.
  return std::clamp(static_cast<float>(raw) / kPadAxisScale, -1.0f, 1.0f);
}

}  // namespace

std::uint8_t pad_switches(bool armed, bool bucket_power, bool actuator_extend,
                          const PadSwitchBits& bits) {
  std::uint8_t switches = 0;
  // The mapping: armed = (bit set) ^ invert_arm; actuator_extend = (bit set)
  // ^ invert_actuator; bucket_power = (bit clear) ^ invert_bucket_power.
  if (armed != bits.invert_arm) switches |= bits.arm_mask;
  if (actuator_extend != bits.invert_actuator) switches |= bits.actuator_position_mask;
  // This bit means power off, so the comparison is the reverse of the other two. With
  // invert_bucket_power true, power on sets the bit, and the mapping reads it back as false ^ true
  // = true.
  if (bucket_power == bits.invert_bucket_power) switches |= bits.bucket_power_off_mask;
  return switches;
}

PadReport encode_pad_report(const DecodedInput& input) {
  PadReport report{};
  report[0] = kPadReportId;
  put_axis(&report[1], input.aileron);
  put_axis(&report[3], input.elevator);
  put_axis(&report[5], input.throttle);
  put_axis(&report[7], input.knob);
  put_axis(&report[9], input.rudder);
  report[11] = input.trim;
  report[12] = input.switches;
  return report;
}

std::optional<DecodedInput> decode_pad_report(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length < kPadReportLength || bytes[0] != kPadReportId) {
    return std::nullopt;
  }
  DecodedInput input;
  input.aileron = get_axis(&bytes[1]);
  input.elevator = get_axis(&bytes[3]);
  input.throttle = get_axis(&bytes[5]);
  input.knob = get_axis(&bytes[7]);
  input.rudder = get_axis(&bytes[9]);
  input.trim = bytes[11];
  input.switches = bytes[12];
  return input;
}

}  // namespace vq
