// CommandFrame and its 16-byte wire form.
//
// Wire layout (little-endian multi-byte fields):
//   offset size field
//   0      1    magic 0xA5
//   1      1    version 0x01
//   2      1    flags: bit0 armed, bit1 bucket_power, bit2 actuator_extend
//   3      1    reserved 0
//   4      2    seq (u16)
//   6      2    servo (i16)
//   8      2    motor (i16)
//   10     4    reserved 0
//   14     2    CRC-16/CCITT-FALSE of bytes 0..13, low byte first
// Decoding ignores flag bits 3..7 and the reserved bytes (the CRC covers them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace vq {

inline constexpr std::size_t kFrameSize = 16;
inline constexpr std::uint8_t kFrameMagic = 0xA5;
inline constexpr std::uint8_t kFrameVersion = 0x01;
inline constexpr std::size_t kFrameOffsetFlags = 2;
inline constexpr std::size_t kFrameOffsetSeq = 4;
inline constexpr std::size_t kFrameOffsetServo = 6;
inline constexpr std::size_t kFrameOffsetMotor = 8;
inline constexpr std::size_t kFrameCrcCovered = 14;
inline constexpr std::size_t kFrameOffsetCrc = 14;
inline constexpr std::uint8_t kFlagArmed = 0x01;
inline constexpr std::uint8_t kFlagBucketPower = 0x02;
inline constexpr std::uint8_t kFlagActuatorExtend = 0x04;
inline constexpr std::int16_t kCommandLimit = 1000;

using EncodedFrame = std::array<std::uint8_t, kFrameSize>;

struct CommandFrame {
  std::uint16_t seq = 0;
  std::int16_t servo = 0;  // always within -1000..+1000
  std::int16_t motor = 0;  // always within -1000..+1000
  bool armed = false;
  bool bucket_power = false;
  bool actuator_extend = false;

  friend bool operator==(const CommandFrame&, const CommandFrame&) = default;
};

enum class FrameError { InvalidLength, InvalidMagic, UnsupportedVersion, CrcMismatch };

// "InvalidLength", "InvalidMagic", "UnsupportedVersion", "CrcMismatch".
std::string_view frame_error_name(FrameError error);

// Clamps servo and motor into -1000..+1000.
CommandFrame make_command_frame(std::uint16_t seq, bool armed, bool bucket_power,
                                bool actuator_extend, std::int32_t servo, std::int32_t motor);

EncodedFrame encode_frame(const CommandFrame& frame);

// Checks in this order: length 16, magic, version, CRC.
std::variant<CommandFrame, FrameError> decode_frame(const std::uint8_t* bytes, std::size_t length);

// What a frame that decodes may still carry outside the format: the decoder
// clamps servo and motor and ignores flag bits 3..7 and the reserved bytes,
// but whoever passes the bytes on unchanged (the receiver) must not let such
// a frame reach the ESP32, where it would act on values nobody was shown.
enum class FrameRangeError { ServoOutOfRange, MotorOutOfRange, UnknownFlags, ReservedNotZero };

// "servo outside -1000..1000", "motor outside -1000..1000", "unknown flag
// bits", "reserved bytes not zero".
std::string_view frame_range_error_text(FrameRangeError error);

// The first field of a frame (whose CRC matched) outside the format, in the
// order of the enum; nothing when every field is one the encoder would write.
std::optional<FrameRangeError> check_frame_range(const EncodedFrame& bytes);

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, xorout 0).
// frame_crc covers the 14-byte prefix of a frame; crc16_ccitt_false any span.
std::uint16_t crc16_ccitt_false(const std::uint8_t* bytes, std::size_t length);
std::uint16_t frame_crc(const std::uint8_t* bytes);

}  // namespace vq
