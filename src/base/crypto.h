// The few standard cryptographic primitives the authenticated link needs.
//
// Only standard algorithms with fixed sizes appear here (HMAC-SHA-256 with a
// 32-byte key, SHA-256), so that each platform can supply them from its own
// vetted library: crypto_posix.cpp uses libsodium; a Windows build supplies the
// same functions from the operating system's implementation. Nothing in this
// header names a library type.
//
// All functions are safe to call from any thread. The library is initialised
// on first use; random_bytes reports a failed initialisation, the pure
// functions (MAC, hash, compare, wipe) do not depend on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace vq::crypto {

inline constexpr std::size_t kHmacKeySize = 32;
inline constexpr std::size_t kHmacSize = 32;
inline constexpr std::size_t kSha256Size = 32;

using HmacKey = std::array<std::uint8_t, kHmacKeySize>;
using Hmac = std::array<std::uint8_t, kHmacSize>;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// Fills `out` from the platform's cryptographically secure generator.
Status random_bytes(std::span<std::uint8_t> out);

// HMAC-SHA-256 (RFC 2104 / FIPS 198-1) of `message` under `key`.
Hmac hmac_sha256(const HmacKey& key, std::span<const std::uint8_t> message);

Sha256Digest sha256(std::span<const std::uint8_t> message);

// Compares in time that depends only on the length, never on the contents.
// Spans of different lengths compare unequal (the length is not secret).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Zeroes memory in a way the optimiser may not remove (for key material).
void wipe(std::span<std::uint8_t> bytes);

// HMAC-SHA-256 under one key for many messages, with the same results as
// hmac_sha256. The key's inner and outer padded blocks are hashed once, at
// construction, which halves the work of each MAC over a short message. The
// state it keeps is as secret as the key: wiped on destruction, no printing
// operator. A platform whose library keeps the hash state to itself may store
// the key there instead and do the whole work per message.
class HmacSha256Keyed {
 public:
  // Room for the platform's precomputed state (the POSIX one takes 208 bytes).
  static constexpr std::size_t kStateSize = 256;

  explicit HmacSha256Keyed(const HmacKey& key);
  HmacSha256Keyed(const HmacSha256Keyed&) = default;
  HmacSha256Keyed& operator=(const HmacSha256Keyed&) = default;
  ~HmacSha256Keyed() { wipe(state_); }

  Hmac mac(std::span<const std::uint8_t> message) const;

 private:
  alignas(16) std::array<std::uint8_t, kStateSize> state_{};
};

// Key bytes that are wiped when the holder goes away and that have no
// printing operator, so they cannot end up in a log line by accident.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(const HmacKey& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { wipe(bytes_); }

  const HmacKey& bytes() const { return bytes_; }

 private:
  HmacKey bytes_{};
};

}  // namespace vq::crypto
