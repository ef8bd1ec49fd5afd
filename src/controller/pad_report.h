// The game controller's input report: what the gamepad source hands the
// bridge loop, listen mode and recordings in place of the HID controller's
// report, and decode_report turns back into a DecodedInput. Pure functions.
//
// Layout (13 bytes, little-endian):
//   [0]      report ID 0x50 ('P'); the HID controller's is 5
//   [1..2]   aileron   signed 16-bit, -32767..+32767 for -1..+1
//   [3..4]   elevator
//   [5..6]   throttle
//   [7..8]   knob
//   [9..10]  rudder
//   [11]     trim      raw byte (a pad has none: 0x80)
//   [12]     switches  raw bit field, made by pad_switches
// The axes carry the pad's values after its deadzone and expo; 16 bits keep
// the fine steps near the centre that expo is for, which the controller's
// 8-bit axes with their own dead band of 5 counts would lose.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "controller/report.h"

namespace vq {

inline constexpr std::uint8_t kPadReportId = 0x50;
inline constexpr std::size_t kPadReportLength = 13;
inline constexpr std::uint8_t kPadTrim = 0x80;
inline constexpr float kPadAxisScale = 32767.0f;

using PadReport = std::array<std::uint8_t, kPadReportLength>;

// How the mapping reads the switches byte (the masks and invert flags the
// run starts with), so that the pad's own states come out unchanged in the
// frame: a disarmed pad sends armed=false whatever the inverts are.
struct PadSwitchBits {
  std::uint8_t arm_mask = 0x01;
  std::uint8_t actuator_position_mask = 0x02;
  std::uint8_t bucket_power_off_mask = 0x10;
  bool invert_arm = true;
  bool invert_actuator = true;
  bool invert_bucket_power = true;

  friend bool operator==(const PadSwitchBits&, const PadSwitchBits&) = default;
};

// The pad's three switch states as a switches byte for those masks.
std::uint8_t pad_switches(bool armed, bool bucket_power, bool actuator_extend,
                          const PadSwitchBits& bits);

// Axes are clamped to -1..+1 and rounded to the nearest 1/32767.
PadReport encode_pad_report(const DecodedInput& input);
// Nothing unless length >= 13 and bytes[0] == kPadReportId.
std::optional<DecodedInput> decode_pad_report(const std::uint8_t* bytes, std::size_t length);

}  // namespace vq
