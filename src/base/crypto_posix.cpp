#include <sodium.h>

#include <cstring>

#include "base/crypto.h"

namespace vq::crypto {
namespace {

// sodium_init is itself thread-safe and idempotent; the static keeps the
// result so later calls cost one load.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Status random_bytes(std::span<std::uint8_t> out) {
  if (!sodium_ready()) return fail("cannot initialise libsodium (no system random source)");
  randombytes_buf(out.data(), out.size());
  return ok();
}

Hmac hmac_sha256(const HmacKey& key, std::span<const std::uint8_t> message) {
  static_assert(crypto_auth_hmacsha256_KEYBYTES == kHmacKeySize);
  static_assert(crypto_auth_hmacsha256_BYTES == kHmacSize);
  Hmac tag;
  crypto_auth_hmacsha256(tag.data(), message.data(), message.size(), key.data());
  return tag;
}

static_assert(sizeof(crypto_auth_hmacsha256_state) <= HmacSha256Keyed::kStateSize);
static_assert(alignof(crypto_auth_hmacsha256_state) <= 16);

// The state is plain data (two SHA-256 states), so a copy of it carries on
// from the same point: the precomputed one is copied for every message.
HmacSha256Keyed::HmacSha256Keyed(const HmacKey& key) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  std::memcpy(state_.data(), &state, sizeof state);
  sodium_memzero(&state, sizeof state);
}

Hmac HmacSha256Keyed::mac(std::span<const std::uint8_t> message) const {
  crypto_auth_hmacsha256_state state;
  std::memcpy(&state, state_.data(), sizeof state);
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  Hmac tag;
  crypto_auth_hmacsha256_final(&state, tag.data());
  sodium_memzero(&state, sizeof state);
  return tag;
}

Sha256Digest sha256(std::span<const std::uint8_t> message) {
  static_assert(crypto_hash_sha256_BYTES == kSha256Size);
  Sha256Digest digest;
  crypto_hash_sha256(digest.data(), message.data(), message.size());
  return digest;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> bytes) {
  sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace vq::crypto
