// Decoding of the controller's HID input report (pure functions).
//
// Report layout: [0] report ID 5, [1] aileron, [2] elevator, [3] throttle,
// [4] knob, [5] rudder (unsigned, centre 128), [6] trim, [7] switches (raw).
// Bytes after 7 are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vq {

inline constexpr std::uint8_t kReportId = 5;
inline constexpr std::size_t kReportMinLength = 8;

struct DecodedInput {
  float aileron = 0.0f;
  float elevator = 0.0f;
  float throttle = 0.0f;
  float knob = 0.0f;
  float rudder = 0.0f;
  std::uint8_t trim = 0;
  std::uint8_t switches = 0;

  friend bool operator==(const DecodedInput&, const DecodedInput&) = default;
};

// Nothing unless length >= 8 and bytes[0] == 5, or the report is a game
// controller's (pad_report.h).
std::optional<DecodedInput> decode_report(const std::uint8_t* bytes, std::size_t length);

// "aileron=+0.000, elevator=..., trim=0x80, switches=0x12"
std::string format_decoded(const DecodedInput& input);

}  // namespace vq
