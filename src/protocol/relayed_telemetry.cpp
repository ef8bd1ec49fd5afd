/*
 * Builds and reads the relayed telemetry message, with or without a tag. Both encoders fill the
 * same 36-byte body through write_body, and the signer then appends a truncated HMAC over it. The
 * reader goes the other way through size, tag, relay number and inner frame, and moves its newest
 * number only once the last check has passed. Writer and reader must agree on open or keyed mode,
 * and on the key.
 */
#include "protocol/relayed_telemetry.h"

#include <algorithm>

namespace vq {

static_assert(kRelayedOpenSize == 36 && kRelayedKeyedSize == 52);
// Told apart from every other message of the link by size alone.
static_assert(kRelayedOpenSize != kFrameSize && kRelayedOpenSize != kHelloSize &&
              kRelayedOpenSize != kProofSize && kRelayedOpenSize != kAcceptSize &&
              kRelayedOpenSize != kSignedFrameSize && kRelayedOpenSize != kAnswerSize);
static_assert(kRelayedKeyedSize != kFrameSize && kRelayedKeyedSize != kHelloSize &&
              kRelayedKeyedSize != kProofSize && kRelayedKeyedSize != kAcceptSize &&
              kRelayedKeyedSize != kSignedFrameSize && kRelayedKeyedSize != kAnswerSize);
// No tag under the session key serves two kinds.
static_assert(kRelayedOffsetTag != kSignedOffsetTag && kRelayedOffsetTag != kAnswerOffsetTag);
// The telemetry sits at offset 0, so the relay number must start exactly where it ends; a longer
// frame would be partly overwritten by it.
static_assert(kRelayedOffsetNumber == kTelemetryFrameSize);

namespace {

void put_u64_le(std::uint8_t* out, std::uint64_t value) {
  // Shifting fixes the byte order whatever the host's own: 0x0102 goes out as 02 01 and six zeros.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_u64_le(const std::uint8_t* in) {
  std::uint64_t value = 0;
  // Each byte is widened to 64 bits first; shifting a promoted int by 32 or more would be
  // undefined.
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{in[i]} << (8 * i);
  return value;
}

std::uint16_t held_on_wire(std::chrono::milliseconds held) {
  // Clamped before narrowing, so 70000 ms becomes 65535 instead of wrapping to 4464, and a
  // negative time becomes 0.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(held.count(), 0, kRelayedHeldMsMax);
  return static_cast<std::uint16_t>(ms);
}

// Bytes 0..35, the same for both kinds.
void write_body(std::span<std::uint8_t> out, const RelayedTelemetry& relayed) {
  std::copy(relayed.telemetry.begin(), relayed.telemetry.end(),
            out.begin() + kRelayedOffsetTelemetry);
  put_u64_le(out.data() + kRelayedOffsetNumber, relayed.relay_number);
  put_u64_le(out.data() + kRelayedOffsetLastCounter, relayed.last_counter);
  const std::uint16_t held = held_on_wire(relayed.held);
  out[kRelayedOffsetHeldMs] = static_cast<std::uint8_t>(held & 0xFF);
  out[kRelayedOffsetHeldMs + 1] = static_cast<std::uint8_t>(held >> 8);
  out[kRelayedOffsetReserved] = 0;
  out[kRelayedOffsetReserved + 1] = 0;
}

}  // namespace

OpenRelayedMessage encode_open_relayed(const RelayedTelemetry& relayed) {
  OpenRelayedMessage message{};
  write_body(message, relayed);
  return message;
}

KeyedRelayedMessage RelayedTelemetrySigner::sign(const RelayedTelemetry& relayed) const {
  KeyedRelayedMessage message{};
  write_body(message, relayed);
  // The body must be complete by now, since the tag covers bytes 0..35.
  const crypto::Hmac tag = mac_.mac(std::span(message).first(kRelayedOffsetTag));
  std::copy_n(tag.begin(), kRelayedTagSize, message.begin() + kRelayedOffsetTag);
  return message;
}

std::string_view relayed_drop_text(RelayedDrop reason) {
  switch (reason) {
    case RelayedDrop::WrongSize:
      return "wrong size";
    case RelayedDrop::BadTag:
      return "bad tag";
    case RelayedDrop::NumberNotRising:
      return "relay number not rising";
    case RelayedDrop::BadTelemetry:
      return "bad telemetry frame";
  }
  return "unknown";
}

std::variant<TakenTelemetry, RelayedDrop> RelayedTelemetryReader::read(
    std::span<const std::uint8_t> message) {
  const auto drop = [this](RelayedDrop reason) {
    // The enum value is the index, so the reasons must stay contiguous from 0 and match
    // kRelayedDropReasons.
    ++dropped_[static_cast<std::size_t>(reason)];
    return reason;
  };
  // The fixed offsets used below stay in bounds because of this check.
  if (message.size() != message_size()) return drop(RelayedDrop::WrongSize);
  if (mac_) {
    const crypto::Hmac expected = mac_->mac(message.first(kRelayedOffsetTag));
    if (!crypto::constant_time_equal(message.subspan(kRelayedOffsetTag, kRelayedTagSize),
                                     std::span(expected).first(kRelayedTagSize))) {
      return drop(RelayedDrop::BadTag);
    }
  }
  TakenTelemetry taken;
  taken.relay_number = get_u64_le(message.data() + kRelayedOffsetNumber);
  // The newest number starts at 0, so a message numbered 0 is never taken. After 9, a late 8 is
  // dropped.
  if (taken.relay_number <= newest_number_) return drop(RelayedDrop::NumberNotRising);
  const auto frame =
      decode_telemetry_frame(message.data() + kRelayedOffsetTelemetry, kTelemetryFrameSize);
  if (!std::holds_alternative<TelemetryFrame>(frame)) return drop(RelayedDrop::BadTelemetry);
  taken.frame = std::get<TelemetryFrame>(frame);
  taken.last_counter = get_u64_le(message.data() + kRelayedOffsetLastCounter);
  taken.held = std::chrono::milliseconds(message[kRelayedOffsetHeldMs] |
                                         (message[kRelayedOffsetHeldMs + 1] << 8));
  // Stored last: otherwise a message with a bad inner frame would block a good one carrying the
  // same number.
  newest_number_ = taken.relay_number;
  ++taken_;
  return taken;
}

}  // namespace vq
