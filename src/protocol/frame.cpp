/*
 * Converts commands to and from their 16-byte wire form. Encoding fills a zeroed buffer and seals
 * it with a CRC; decoding tests length, magic, version and CRC before it reads a field, then
 * builds the result through make_command_frame, so received servo and motor values are clamped as
 * well. check_frame_range works on the raw bytes instead, because clamping would hide the very
 * values it looks for. Both directions share one CRC routine driven by a table built at compile
 * time.
 */
#include "protocol/frame.h"

#include <algorithm>
#include <array>

namespace vq {
namespace {

// Clamps while the value is still 32 bits wide. Narrowing first would wrap, turning 70000 into
// 4464 instead of the limit 1000.
std::int16_t clamp_command(std::int32_t value) {
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(value, -kCommandLimit, kCommandLimit));
}

void put_u16(EncodedFrame& out, std::size_t offset, std::uint16_t value) {
  out[offset] = static_cast<std::uint8_t>(value & 0xFF);
  out[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Both bytes are promoted to int before the shift, so no bits are lost: bytes 0x34, 0x12 give
// 0x1234. The caller must ensure that offset + 1 is readable.
std::uint16_t get_u16(const std::uint8_t* bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// Bytes are the raw two's-complement pattern; the cast is well defined in C++20.
std::int16_t get_i16(const std::uint8_t* bytes, std::size_t offset) {
  return static_cast<std::int16_t>(get_u16(bytes, offset));
}

}  // namespace

std::string_view frame_error_name(FrameError error) {
  switch (error) {
    case FrameError::InvalidLength:
      return "InvalidLength";
    case FrameError::InvalidMagic:
      return "InvalidMagic";
    case FrameError::UnsupportedVersion:
      return "UnsupportedVersion";
    case FrameError::CrcMismatch:
      return "CrcMismatch";
  }
  return "Unknown";
}

CommandFrame make_command_frame(std::uint16_t seq, bool armed, bool bucket_power,
                                bool actuator_extend, std::int32_t servo, std::int32_t motor) {
  CommandFrame frame;
  frame.seq = seq;
  frame.servo = clamp_command(servo);
  frame.motor = clamp_command(motor);
  frame.armed = armed;
  frame.bucket_power = bucket_power;
  frame.actuator_extend = actuator_extend;
  return frame;
}

EncodedFrame encode_frame(const CommandFrame& frame) {
  EncodedFrame out{};  // reserved bytes stay zero
  out[0] = kFrameMagic;
  out[1] = kFrameVersion;
  std::uint8_t flags = 0;
  if (frame.armed) flags |= kFlagArmed;
  if (frame.bucket_power) flags |= kFlagBucketPower;
  if (frame.actuator_extend) flags |= kFlagActuatorExtend;
  out[kFrameOffsetFlags] = flags;
  put_u16(out, kFrameOffsetSeq, frame.seq);
  // The cast keeps the two's-complement bits: -1000 becomes 0xFC18 and is sent as 0x18, 0xFC.
  // Values are written as they stand, without a clamp here.
  put_u16(out, kFrameOffsetServo, static_cast<std::uint16_t>(frame.servo));
  put_u16(out, kFrameOffsetMotor, static_cast<std::uint16_t>(frame.motor));
  // Must come last, since the CRC covers every byte written above it.
  put_u16(out, kFrameOffsetCrc, frame_crc(out.data()));
  return out;
}

std::variant<CommandFrame, FrameError> decode_frame(const std::uint8_t* bytes, std::size_t length) {
  // Has to run before any byte is read. A null pointer is reported as a length error too.
  if (length != kFrameSize || bytes == nullptr) return FrameError::InvalidLength;
  if (bytes[0] != kFrameMagic) return FrameError::InvalidMagic;
  if (bytes[1] != kFrameVersion) return FrameError::UnsupportedVersion;
  if (frame_crc(bytes) != get_u16(bytes, kFrameOffsetCrc)) return FrameError::CrcMismatch;
  const std::uint8_t flags = bytes[kFrameOffsetFlags];
  // A servo value of 1500 with a matching CRC decodes as 1000 and raises no error; only
  // check_frame_range reports it.
  return make_command_frame(get_u16(bytes, kFrameOffsetSeq), (flags & kFlagArmed) != 0,
                            (flags & kFlagBucketPower) != 0, (flags & kFlagActuatorExtend) != 0,
                            get_i16(bytes, kFrameOffsetServo), get_i16(bytes, kFrameOffsetMotor));
}

std::string_view frame_range_error_text(FrameRangeError error) {
  switch (error) {
    case FrameRangeError::ServoOutOfRange:
      return "servo outside -1000..1000";
    case FrameRangeError::MotorOutOfRange:
      return "motor outside -1000..1000";
    case FrameRangeError::UnknownFlags:
      return "unknown flag bits";
    case FrameRangeError::ReservedNotZero:
      return "reserved bytes not zero";
  }
  return "out of range";
}

std::optional<FrameRangeError> check_frame_range(const EncodedFrame& bytes) {
  const auto in_range = [](std::int16_t value) {
    return value >= -kCommandLimit && value <= kCommandLimit;
  };
  if (!in_range(get_i16(bytes.data(), kFrameOffsetServo))) return FrameRangeError::ServoOutOfRange;
  if (!in_range(get_i16(bytes.data(), kFrameOffsetMotor))) return FrameRangeError::MotorOutOfRange;
  constexpr std::uint8_t kKnownFlags = kFlagArmed | kFlagBucketPower | kFlagActuatorExtend;
  // Any bit outside the three known flags is refused: 0x09 leaves 0x08 after masking, while 0x07
  // leaves nothing.
  if ((bytes[kFrameOffsetFlags] & ~kKnownFlags) != 0) return FrameRangeError::UnknownFlags;
  for (std::size_t at :
       {std::size_t{3}, std::size_t{10}, std::size_t{11}, std::size_t{12}, std::size_t{13}}) {
    if (bytes[at] != 0) return FrameRangeError::ReservedNotZero;
  }
  return std::nullopt;
}

namespace {

// One table step per byte instead of eight shifts: the CRC runs for every
// frame sent and every message the receiver checks.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    // The byte starts at the top of the register, so eight shifts push all of it out. For value 1
    // the set bit reaches 0x8000 after seven shifts, and the eighth leaves 0x1021 as the entry.
    auto crc = static_cast<std::uint16_t>(value << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<std::uint16_t>(crc << 1);
    }
    table[value] = crc;
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = make_crc_table();

}  // namespace

std::uint16_t crc16_ccitt_false(const std::uint8_t* bytes, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    // The register's high byte and the next input byte together pick the entry that replaces eight
    // single-bit steps. With the start value 0xFFFF, a first byte of 0xA5 selects entry 0x5A. An
    // empty span returns 0xFFFF.
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
  }
  return crc;
}

std::uint16_t frame_crc(const std::uint8_t* bytes) {
  return crc16_ccitt_false(bytes, kFrameCrcCovered);
}

}  // namespace vq
