/*
 * Converts telemetry frames to and from their wire form and finds them in a byte stream. The
 * stream reader gathers a candidate in held_, passes a full one to decode_telemetry_frame, and on
 * failure has resync move the next possible start to the front. Between calls held_ is either
 * empty or starts with the magic, followed by the version once two bytes are held, so a full
 * candidate can fail only on its CRC.
 */
#include "protocol/telemetry_frame.h"

#include <algorithm>

namespace vq {
namespace {

void put_u16(EncodedTelemetry& out, std::size_t offset, std::uint16_t value) {
  out[offset] = static_cast<std::uint8_t>(value & 0xFF);
  out[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t get_u16(const std::uint8_t* bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

}  // namespace

EncodedTelemetry encode_telemetry_frame(const TelemetryFrame& frame) {
  EncodedTelemetry out{};
  out[0] = kTelemetryFrameMagic;
  out[1] = kTelemetryFrameVersion;
  out[kTelemetryOffsetState] = frame.state;
  out[kTelemetryOffsetTrips] = frame.failsafe_trips;
  put_u16(out, kTelemetryOffsetSeq, frame.seq);
  put_u16(out, kTelemetryOffsetSupply, frame.supply_mv);
  put_u16(out, kTelemetryOffsetRejected, frame.frames_rejected);
  put_u16(out, kTelemetryOffsetSinceFrame, frame.ms_since_frame);
  put_u16(out, kTelemetryOffsetUptime, frame.uptime_s);
  // Computed last, because it covers the 14 bytes written above.
  put_u16(out, kTelemetryOffsetCrc, crc16_ccitt_false(out.data(), kTelemetryOffsetCrc));
  return out;
}

std::variant<TelemetryFrame, FrameError> decode_telemetry_frame(const std::uint8_t* bytes,
                                                                std::size_t length) {
  // Must come first, as the later checks read fixed offsets.
  if (length != kTelemetryFrameSize || bytes == nullptr) return FrameError::InvalidLength;
  if (bytes[0] != kTelemetryFrameMagic) return FrameError::InvalidMagic;
  if (bytes[1] != kTelemetryFrameVersion) return FrameError::UnsupportedVersion;
  if (crc16_ccitt_false(bytes, kTelemetryOffsetCrc) != get_u16(bytes, kTelemetryOffsetCrc)) {
    return FrameError::CrcMismatch;
  }
  TelemetryFrame frame;
  frame.state = bytes[kTelemetryOffsetState];
  frame.failsafe_trips = bytes[kTelemetryOffsetTrips];
  frame.seq = get_u16(bytes, kTelemetryOffsetSeq);
  frame.supply_mv = get_u16(bytes, kTelemetryOffsetSupply);
  frame.frames_rejected = get_u16(bytes, kTelemetryOffsetRejected);
  frame.ms_since_frame = get_u16(bytes, kTelemetryOffsetSinceFrame);
  frame.uptime_s = get_u16(bytes, kTelemetryOffsetUptime);
  return frame;
}

void TelemetryStreamReader::resync() {
  for (;;) {
    // Starting at 1 gives up the failed first byte, so every pass shrinks the buffer and the loop
    // ends. Callers must hold at least one byte.
    std::size_t next = 1;
    while (next < count_ && held_[next] != kTelemetryFrameMagic) ++next;
    skipped_ += next;
    std::copy(held_.begin() + static_cast<std::ptrdiff_t>(next),
              held_.begin() + static_cast<std::ptrdiff_t>(count_), held_.begin());
    count_ -= next;
    // A lone magic is kept until its version arrives: 5A 5A leaves one 5A held. A magic followed
    // by another value goes round again.
    if (count_ < 2 || held_[1] == kTelemetryFrameVersion) return;
  }
}

std::optional<TelemetryFrame> TelemetryStreamReader::feed(std::uint8_t byte) {
  if (count_ == 0 && byte != kTelemetryFrameMagic) {
    ++skipped_;
    return std::nullopt;
  }
  held_[count_++] = byte;
  if (count_ == 2 && byte != kTelemetryFrameVersion) {
    resync();
    return std::nullopt;
  }
  if (count_ < kTelemetryFrameSize) return std::nullopt;
  const auto decoded = decode_telemetry_frame(held_.data(), held_.size());
  if (const TelemetryFrame* frame = std::get_if<TelemetryFrame>(&decoded)) {
    count_ = 0;
    ++frames_;
    return *frame;
  }
  ++crc_failures_;
  // At least one byte is dropped here, which leaves room in held_ for the next feed.
  resync();
  return std::nullopt;
}

}  // namespace vq
