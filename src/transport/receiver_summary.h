// What a quiet receiver reports instead of one line per message: counts over
// a period, printed as one line. Plain value, owned by one session.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "protocol/frame.h"

namespace vq {

inline constexpr std::chrono::seconds kQuietSummaryPeriod{10};

struct ForwardingTally {
  std::uint64_t forwarded = 0;
  std::uint64_t text = 0;  // dropped: text messages
  std::uint64_t size = 0;  // dropped: binary messages that are not 16 bytes
  // dropped: 16-byte messages the decoder rejected, by FrameError
  std::array<std::uint64_t, 4> invalid{};
  std::uint64_t serial_reopens = 0;

  void count_invalid(FrameError error) { ++invalid.at(static_cast<std::size_t>(error)); }
  std::uint64_t dropped() const;
  bool empty() const { return forwarded == 0 && dropped() == 0 && serial_reopens == 0; }
};

// "last 10 s: forwarded 200 frames, dropped 3 (text 1, size 0, InvalidMagic 0,
// UnsupportedVersion 0, CrcMismatch 2), serial reopens 0"
std::string format_tally(const ForwardingTally& tally, std::chrono::seconds period);

}  // namespace vq
