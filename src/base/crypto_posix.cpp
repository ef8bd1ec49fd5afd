#include <sodium.h>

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
