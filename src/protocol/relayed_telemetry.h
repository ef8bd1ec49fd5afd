// The relayed telemetry message: the receiver passes the machine's newest
// telemetry frame on to the sender that asked for it.
//
// Binary WebSocket message on the stream; on a keyed link with the datagram
// path also one UDP datagram to the proven answer address, with the same
// bytes. Little-endian:
//   offset size field
//   0      16   the telemetry frame exactly as the machine sent it (its CRC too)
//   16     8    relay number (u64), rising from 1 within the session; the
//               sender takes only a higher one than the newest it took
//   24     8    keyed: counter of the newest frame the receiver accepted (the
//               sender's own clock, so the sender knows the telemetry was
//               relayed after that frame arrived); 0 on an open link and
//               before the first
//   32     2    ms the receiver held the telemetry between reading it and
//               sending it (u16, saturating)
//   34     2    reserved, 0 (not checked on reading)
//   36     16   keyed only: tag = first 16 bytes of HMAC(KS, bytes 0..35),
//               KS the session key (link_auth.h)
// Open: 36 bytes. Keyed: 52 bytes. Both differ from every other message of
// the link (16, 22, 38, 48, 54, 56), and the MAC'ed length (36) differs from
// a signed frame's (40) and an answer's (32), so under one session key no
// tag made for one kind passes for another; like those, the MAC has no label.
//
// Plain state machines without I/O or clocks: the caller passes the times.
// Each instance belongs to one session and one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "protocol/link_auth.h"
#include "protocol/telemetry_frame.h"

namespace vq {

inline constexpr std::size_t kRelayedOffsetTelemetry = 0;
inline constexpr std::size_t kRelayedOffsetNumber = 16;
inline constexpr std::size_t kRelayedOffsetLastCounter = 24;
inline constexpr std::size_t kRelayedOffsetHeldMs = 32;
inline constexpr std::size_t kRelayedOffsetReserved = 34;
inline constexpr std::size_t kRelayedOffsetTag = 36;
inline constexpr std::size_t kRelayedTagSize = kFrameTagSize;                          // 16
inline constexpr std::size_t kRelayedOpenSize = kRelayedOffsetTag;                     // 36
inline constexpr std::size_t kRelayedKeyedSize = kRelayedOffsetTag + kRelayedTagSize;  // 52
inline constexpr std::uint16_t kRelayedHeldMsMax = 0xFFFF;

using OpenRelayedMessage = std::array<std::uint8_t, kRelayedOpenSize>;
using KeyedRelayedMessage = std::array<std::uint8_t, kRelayedKeyedSize>;

// One relayed telemetry as the receiver sends it.
struct RelayedTelemetry {
  EncodedTelemetry telemetry{};  // as the machine sent it
  std::uint64_t relay_number = 0;
  std::uint64_t last_counter = 0;  // keyed; 0 on an open link
  std::chrono::milliseconds held{0};

  friend bool operator==(const RelayedTelemetry&, const RelayedTelemetry&) = default;
};

// `held` saturates to 0..65535 ms on the wire.
OpenRelayedMessage encode_open_relayed(const RelayedTelemetry& relayed);

// The receiver's signer for one session.
class RelayedTelemetrySigner {
 public:
  explicit RelayedTelemetrySigner(const SessionKey& key) : mac_(key.bytes()) {}
  KeyedRelayedMessage sign(const RelayedTelemetry& relayed) const;

 private:
  crypto::HmacSha256Keyed mac_;
};

// Why the sender dropped a message. Checked in this order; a dropped message
// never changes the reader's state.
enum class RelayedDrop { WrongSize, BadTag, NumberNotRising, BadTelemetry };
inline constexpr std::size_t kRelayedDropReasons = 4;

// "wrong size", "bad tag", "relay number not rising", "bad telemetry frame".
std::string_view relayed_drop_text(RelayedDrop reason);

struct TakenTelemetry {
  TelemetryFrame frame;
  std::uint64_t relay_number = 0;
  std::uint64_t last_counter = 0;
  std::chrono::milliseconds held{0};
};

// The sender's reader of relayed telemetry for one session: open (36 bytes,
// no tag) or keyed (52 bytes, tag compared in constant time). The relay
// number must rise above the newest taken, so the second copy of a message
// that came on both paths, a replay and an old message are dropped. The
// telemetry frame's own magic, version and CRC must check.
class RelayedTelemetryReader {
 public:
  RelayedTelemetryReader() = default;  // open link
  explicit RelayedTelemetryReader(const SessionKey& key) : mac_(key.bytes()) {}

  bool keyed() const { return mac_.has_value(); }
  // The only size this reader takes (36 open, 52 keyed).
  std::size_t message_size() const { return keyed() ? kRelayedKeyedSize : kRelayedOpenSize; }

  std::variant<TakenTelemetry, RelayedDrop> read(std::span<const std::uint8_t> message);

  std::uint64_t taken() const { return taken_; }
  std::uint64_t newest_number() const { return newest_number_; }
  std::uint64_t dropped(RelayedDrop reason) const {
    return dropped_[static_cast<std::size_t>(reason)];
  }

 private:
  std::optional<crypto::HmacSha256Keyed> mac_;
  std::uint64_t newest_number_ = 0;
  std::uint64_t taken_ = 0;
  std::array<std::uint64_t, kRelayedDropReasons> dropped_{};
};

}  // namespace vq
