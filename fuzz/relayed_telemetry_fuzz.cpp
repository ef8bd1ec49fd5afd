// Any byte string given to the sender's readers of relayed telemetry, open and
// keyed: no crash; a keyed message is taken exactly when it is the signed
// copy of its first 36 bytes whose telemetry frame checks; an open one when
// its frame checks and its number is above zero; and a message taken once is
// never taken again.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "protocol/relayed_telemetry.h"

namespace {

const vq::SessionKey& session_key() {
  static const vq::SessionKey key = [] {
    vq::crypto::HmacKey bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x80 + i);
    return vq::SessionKey(bytes);
  }();
  return key;
}

std::uint64_t u64_at(std::span<const std::uint8_t> input, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{input[offset + i]} << (8 * i);
  return value;
}

bool telemetry_checks(std::span<const std::uint8_t> input) {
  return std::holds_alternative<vq::TelemetryFrame>(
      vq::decode_telemetry_frame(input.data(), vq::kTelemetryFrameSize));
}

template <typename T, typename Variant>
bool holds(const Variant& v) {
  return std::holds_alternative<T>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  vq::RelayedTelemetryReader open;
  vq::RelayedTelemetryReader keyed(session_key());
  const auto open_result = open.read(input);
  const auto keyed_result = keyed.read(input);
  if (size != vq::kRelayedOpenSize && !holds<vq::RelayedDrop>(open_result)) std::abort();
  if (size != vq::kRelayedKeyedSize && !holds<vq::RelayedDrop>(keyed_result)) std::abort();
  if (size < vq::kRelayedOpenSize) return 0;

  const bool valid = telemetry_checks(input) && u64_at(input, vq::kRelayedOffsetNumber) != 0;
  if (size == vq::kRelayedOpenSize && holds<vq::TakenTelemetry>(open_result) != valid) {
    std::abort();
  }

  // The genuine message over the input's first 36 bytes, as a receiver with
  // the key would send it.
  vq::RelayedTelemetry relayed;
  std::copy_n(input.begin(), vq::kTelemetryFrameSize, relayed.telemetry.begin());
  relayed.relay_number = u64_at(input, vq::kRelayedOffsetNumber);
  relayed.last_counter = u64_at(input, vq::kRelayedOffsetLastCounter);
  relayed.held = std::chrono::milliseconds(input[vq::kRelayedOffsetHeldMs] |
                                           (input[vq::kRelayedOffsetHeldMs + 1] << 8));
  const vq::KeyedRelayedMessage genuine = vq::RelayedTelemetrySigner(session_key()).sign(relayed);
  if (size == vq::kRelayedKeyedSize) {
    // The reserved bytes are signed as 0: an input with others is not genuine.
    const bool is_genuine = std::ranges::equal(input, genuine);
    if (holds<vq::TakenTelemetry>(keyed_result) != (is_genuine && valid)) std::abort();
  }

  vq::RelayedTelemetryReader fresh(session_key());
  const auto first = fresh.read(genuine);
  if (holds<vq::TakenTelemetry>(first) != valid) std::abort();
  if (!valid) return 0;
  const auto& taken = std::get<vq::TakenTelemetry>(first);
  if (taken.relay_number != relayed.relay_number || taken.last_counter != relayed.last_counter ||
      taken.held != relayed.held || vq::encode_telemetry_frame(taken.frame) != relayed.telemetry) {
    std::abort();
  }
  const auto again = fresh.read(genuine);
  if (!holds<vq::RelayedDrop>(again) ||
      std::get<vq::RelayedDrop>(again) != vq::RelayedDrop::NumberNotRising) {
    std::abort();
  }
  return 0;
}
