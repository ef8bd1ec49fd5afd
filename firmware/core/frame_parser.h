// FrameParser: finds command frames in a byte stream, one byte at a time.
//
// Command frame, 16 bytes, little-endian:
//   offset size field
//   0      1    magic 0xA5
//   1      1    version 0x01
//   2      1    flags: bit0 armed, bit1 bucket_power, bit2 actuator_extend; bits 3..7 zero
//   3      1    reserved, zero
//   4      2    seq (u16)
//   6      2    servo (i16, -1000..+1000)
//   8      2    motor (i16, -1000..+1000)
//   10     4    reserved, zero
//   14     2    CRC-16/CCITT-FALSE of bytes 0..13, low byte first
//
// Frames carry no length byte and 0xA5 may occur inside one, so a candidate
// that fails its CRC gives up only its first byte: the parser looks for the
// next 0xA5 among the bytes it already holds and goes on from there. No byte
// that could start a frame is ever dropped. A candidate whose CRC holds is a
// frame; one with a field outside the format (what a decoder elsewhere would
// clamp or ignore) is rejected whole, never clamped, and counted by reason.
//
// Freestanding; no heap. One parser belongs to one reader (the board's
// receive loop); it is not safe to share between threads or interrupts.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vqfw {

constexpr size_t kCommandFrameSize = 16;
constexpr uint8_t kCommandMagic = 0xA5;
constexpr uint8_t kCommandVersion = 0x01;
constexpr size_t kCommandCrcCovered = 14;
constexpr uint8_t kCommandFlagArmed = 0x01;
constexpr uint8_t kCommandFlagBucketPower = 0x02;
constexpr uint8_t kCommandFlagActuatorExtend = 0x04;

// A frame's values, taken only from a frame that passed every check.
struct MachineCommand {
  uint16_t seq = 0;
  int16_t servo = 0;
  int16_t motor = 0;
  bool armed = false;
  bool bucket_power = false;
  bool actuator_extend = false;
};

// Why a candidate with magic and version was rejected. The format reasons
// follow the receiver's range check, in the same order.
enum class RejectReason : uint8_t {
  CrcMismatch,
  ServoOutOfRange,
  MotorOutOfRange,
  UnknownFlags,
  ReservedNotZero,
};
constexpr size_t kRejectReasonCount = 5;

// Static text: "CRC mismatch", "servo outside -1000..1000", ...
const char* reject_reason_text(RejectReason reason);

class FrameParser {
 public:
  // Takes the next byte. True when it completed a valid frame; its values are
  // then in *out, which is not touched otherwise.
  bool feed(uint8_t byte, MachineCommand* out);

  uint32_t accepted() const { return accepted_; }
  uint32_t rejected(RejectReason reason) const { return rejected_[static_cast<size_t>(reason)]; }
  uint32_t rejected_total() const;
  // Bytes given up while looking for a frame start (noise, the first byte of
  // a failed candidate, a 0xA5 not followed by the version).
  uint32_t skipped_bytes() const { return skipped_; }
  // Bytes of a candidate held so far (0..15).
  size_t held() const { return held_; }

 private:
  // Gives up the first held byte and everything before the next 0xA5 that
  // may still start a frame.
  void resync();
  bool reject(RejectReason reason);

  uint8_t held_bytes_[kCommandFrameSize] = {};
  size_t held_ = 0;
  uint32_t accepted_ = 0;
  uint32_t rejected_[kRejectReasonCount] = {};
  uint32_t skipped_ = 0;
};

}  // namespace vqfw
