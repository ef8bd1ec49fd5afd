/*
 * Assembles command frames byte by byte in held_bytes_, where a candidate starts at index 0.
 * feed() checks magic and version as they arrive, then the CRC, then the field values. A failed
 * version or CRC goes to resync(), which moves a later possible start to the front; a bad field
 * goes to reject(), which empties the buffer. *out is written only after the last check.
 */
#include "frame_parser.h"

#include <string.h>

#include "crc16.h"

namespace vqfw {
namespace {

constexpr size_t kOffsetFlags = 2;
constexpr size_t kOffsetSeq = 4;
constexpr size_t kOffsetServo = 6;
constexpr size_t kOffsetMotor = 8;
constexpr size_t kOffsetCrc = 14;
constexpr uint8_t kKnownFlags =
    kCommandFlagArmed | kCommandFlagBucketPower | kCommandFlagActuatorExtend;
constexpr size_t kReservedOffsets[] = {3, 10, 11, 12, 13};

uint16_t get_u16(const uint8_t* bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// The two's-complement pattern read back as a signed value without relying
// on an implementation-defined narrowing conversion.
int16_t get_i16(const uint8_t* bytes, size_t offset) {
  const uint16_t raw = get_u16(bytes, offset);
  // 0xFC18 is 64536, and 0x10000 - 64536 is 1000, so the result is -1000.
  return raw < 0x8000 ? static_cast<int16_t>(raw) : static_cast<int16_t>(-(0x10000 - raw));
}

bool within_full_scale(int16_t value) {
  return value >= -1000 && value <= 1000;
}

}  // namespace

const char* reject_reason_text(RejectReason reason) {
  switch (reason) {
    case RejectReason::CrcMismatch:
      return "CRC mismatch";
    case RejectReason::ServoOutOfRange:
      return "servo outside -1000..1000";
    case RejectReason::MotorOutOfRange:
      return "motor outside -1000..1000";
    case RejectReason::UnknownFlags:
      return "unknown flag bits";
    case RejectReason::ReservedNotZero:
      return "reserved bytes not zero";
  }
  return "rejected";
}

uint32_t FrameParser::rejected_total() const {
  uint32_t total = 0;
  for (uint32_t count : rejected_) total += count;
  return total;
}

void FrameParser::resync() {
  for (;;) {
    // Starting at 1 gives up the failed candidate's own 0xA5, so each pass shortens held_ and the
    // loop ends.
    size_t next = 1;
    while (next < held_ && held_bytes_[next] != kCommandMagic) ++next;
    skipped_ += static_cast<uint32_t>(next);
    held_ -= next;
    memmove(held_bytes_, held_bytes_ + next, held_);
    // The new start is a 0xA5 (or nothing is held); its second byte, when
    // already here, must be the version too.
    if (held_ < 2 || held_bytes_[1] == kCommandVersion) return;
  }
}

bool FrameParser::reject(RejectReason reason) {
  ++rejected_[static_cast<size_t>(reason)];
  // No search for another start here, and skipped_ stays as it is: the frame counts only under its
  // reason.
  held_ = 0;
  return false;
}

bool FrameParser::feed(uint8_t byte, MachineCommand* out) {
  if (held_ == 0 && byte != kCommandMagic) {
    ++skipped_;
    return false;
  }
  held_bytes_[held_++] = byte;
  // After A5 A5, resync() keeps the second byte, since it may be the real start.
  if (held_ == 2 && byte != kCommandVersion) {
    resync();
    return false;
  }
  if (held_ < kCommandFrameSize) return false;

  const uint8_t* frame = held_bytes_;
  if (crc16(frame, kCommandCrcCovered) != get_u16(frame, kOffsetCrc)) {
    ++rejected_[static_cast<size_t>(RejectReason::CrcMismatch)];
    // At most 15 bytes remain afterwards, so no complete candidate is left waiting for a check.
    resync();
    return false;
  }
  // The CRC holds, so these 16 bytes are a frame: one outside the format is
  // dropped whole.
  const int16_t servo = get_i16(frame, kOffsetServo);
  const int16_t motor = get_i16(frame, kOffsetMotor);
  // The first failing check names the reason: servo 1500 with unknown flags counts as
  // ServoOutOfRange alone.
  if (!within_full_scale(servo)) return reject(RejectReason::ServoOutOfRange);
  if (!within_full_scale(motor)) return reject(RejectReason::MotorOutOfRange);
  const uint8_t flags = frame[kOffsetFlags];
  if ((flags & ~kKnownFlags) != 0) return reject(RejectReason::UnknownFlags);
  for (size_t offset : kReservedOffsets) {
    if (frame[offset] != 0) return reject(RejectReason::ReservedNotZero);
  }

  out->seq = get_u16(frame, kOffsetSeq);
  out->servo = servo;
  out->motor = motor;
  out->armed = (flags & kCommandFlagArmed) != 0;
  out->bucket_power = (flags & kCommandFlagBucketPower) != 0;
  out->actuator_extend = (flags & kCommandFlagActuatorExtend) != 0;
  held_ = 0;
  ++accepted_;
  return true;
}

}  // namespace vqfw
