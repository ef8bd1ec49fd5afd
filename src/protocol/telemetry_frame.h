// TelemetryFrame: what the machine reports back on the serial port, and its
// 16-byte wire form (the firmware's core writes it, firmware/core).
//
// Wire layout (little-endian multi-byte fields):
//   offset size field
//   0      1    magic 0x5A
//   1      1    version 0x01
//   2      1    state: bit0 armed (outputs live), bit1 failsafe active, bit2 bucket power
//               on, bit3 actuator extended, bit4 waiting for a disarmed frame (latch),
//               bit5 arming refused (motor not near zero), bit6 no valid frame since
//               power-on
//   3      1    failsafe trips since power-on (u8, wraps)
//   4      2    seq of the last applied frame (u16)
//   6      2    supply voltage in mV (u16; 0xFFFF = not measured)
//   8      2    frames rejected since power-on (u16, wraps)
//   10     2    ms since the last valid frame (u16, saturates at 65535)
//   12     2    uptime in seconds (u16, wraps)
//   14     2    CRC-16/CCITT-FALSE of bytes 0..13, low byte first
// The machine sends one every 100 ms and at once when the state byte changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "protocol/frame.h"

namespace vq {

inline constexpr std::size_t kTelemetryFrameSize = 16;
inline constexpr std::uint8_t kTelemetryFrameMagic = 0x5A;
inline constexpr std::uint8_t kTelemetryFrameVersion = 0x01;
inline constexpr std::size_t kTelemetryOffsetState = 2;
inline constexpr std::size_t kTelemetryOffsetTrips = 3;
inline constexpr std::size_t kTelemetryOffsetSeq = 4;
inline constexpr std::size_t kTelemetryOffsetSupply = 6;
inline constexpr std::size_t kTelemetryOffsetRejected = 8;
inline constexpr std::size_t kTelemetryOffsetSinceFrame = 10;
inline constexpr std::size_t kTelemetryOffsetUptime = 12;
inline constexpr std::size_t kTelemetryOffsetCrc = 14;
inline constexpr std::uint16_t kSupplyUnmeasured = 0xFFFF;

// Bits of the state byte.
inline constexpr std::uint8_t kMachineArmed = 0x01;
inline constexpr std::uint8_t kMachineFailsafe = 0x02;
inline constexpr std::uint8_t kMachineBucketPower = 0x04;
inline constexpr std::uint8_t kMachineActuatorExtended = 0x08;
inline constexpr std::uint8_t kMachineLatched = 0x10;
inline constexpr std::uint8_t kMachineArmingRefused = 0x20;
inline constexpr std::uint8_t kMachineNoFrameYet = 0x40;

using EncodedTelemetry = std::array<std::uint8_t, kTelemetryFrameSize>;

struct TelemetryFrame {
  std::uint8_t state = 0;
  std::uint8_t failsafe_trips = 0;
  std::uint16_t seq = 0;
  std::uint16_t supply_mv = kSupplyUnmeasured;
  std::uint16_t frames_rejected = 0;
  std::uint16_t ms_since_frame = 0;
  std::uint16_t uptime_s = 0;

  bool has(std::uint8_t state_bit) const { return (state & state_bit) != 0; }
  friend bool operator==(const TelemetryFrame&, const TelemetryFrame&) = default;
};

EncodedTelemetry encode_telemetry_frame(const TelemetryFrame& frame);

// Checks in this order, with the command frame's errors: length 16, magic
// 0x5A, version, CRC.
std::variant<TelemetryFrame, FrameError> decode_telemetry_frame(const std::uint8_t* bytes,
                                                                std::size_t length);

// Finds telemetry frames in what the serial port brings, which may start with
// a board's boot text or carry noise. Like the firmware's parser, a candidate
// that fails its CRC gives up only its first byte, and the search for the
// next 0x5A goes on among the bytes already held. Owned by one reader thread.
class TelemetryStreamReader {
 public:
  // Takes the next byte; a frame when it completed one.
  std::optional<TelemetryFrame> feed(std::uint8_t byte);

  std::uint64_t frames() const { return frames_; }
  std::uint64_t crc_failures() const { return crc_failures_; }
  // Bytes given up while looking for a frame (boot text, noise, false starts).
  std::uint64_t skipped_bytes() const { return skipped_; }

 private:
  void resync();

  EncodedTelemetry held_{};
  std::size_t count_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t crc_failures_ = 0;
  std::uint64_t skipped_ = 0;
};

}  // namespace vq
