// The primitives of base/crypto.h from Windows' own implementation (CNG,
// bcrypt.dll), since libsodium is not part of the Windows build. HMAC-SHA-256
// and SHA-256 are fixed standard algorithms, so the results are byte for byte
// those of the libsodium build.
//
// The algorithm providers are opened once and shared: CNG algorithm handles
// may be used from any thread, each hash object belongs to one call.
#include <windows.h>
// clang-format off
#include <bcrypt.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/crypto.h"

namespace vq::crypto {
namespace {

bool succeeded(NTSTATUS status) {
  return status >= 0;
}

// A MAC or hash that cannot be computed must never yield a value a peer
// could also produce (zeros, say); there is no error to return here, so the
// process ends. Only a damaged system gets here: SHA-256 ships with Windows.
[[noreturn]] void die(const char* what, NTSTATUS status) {
  std::fprintf(stderr, "%s failed (status 0x%08lx)\n", what, static_cast<unsigned long>(status));
  std::fflush(stderr);
  std::abort();
}

BCRYPT_ALG_HANDLE open_provider(ULONG flags) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  const NTSTATUS status =
      BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, flags);
  if (!succeeded(status)) die("opening the SHA-256 provider", status);
  return handle;
}

BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE handle = open_provider(0);
  return handle;
}

BCRYPT_ALG_HANDLE hmac_sha256_provider() {
  static const BCRYPT_ALG_HANDLE handle = open_provider(BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return handle;
}

// One hash object over `message` (keyed when `key` is not empty), its
// result written to `out`.
void digest(BCRYPT_ALG_HANDLE provider, std::span<const std::uint8_t> key,
            std::span<const std::uint8_t> message, std::span<std::uint8_t> out) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // CNG takes non-const pointers but does not write through the key.
  NTSTATUS status = BCryptCreateHash(provider, &hash, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                     static_cast<ULONG>(key.size()), 0);
  if (!succeeded(status)) die("creating a SHA-256 hash", status);
  while (succeeded(status) && !message.empty()) {
    const std::size_t chunk = std::min<std::size_t>(message.size(), 1u << 30);
    status = BCryptHashData(hash, const_cast<PUCHAR>(message.data()), static_cast<ULONG>(chunk), 0);
    message = message.subspan(chunk);
  }
  if (succeeded(status)) {
    status = BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
  }
  BCryptDestroyHash(hash);
  if (!succeeded(status)) die("computing SHA-256", status);
}

}  // namespace

Status random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), 1u << 30);
    const NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(chunk),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!succeeded(status)) {
      return fail(fmt::format("cannot read the system random source (status 0x{:08x})",
                              static_cast<unsigned long>(status)));
    }
    out = out.subspan(chunk);
  }
  return ok();
}

Hmac hmac_sha256(const HmacKey& key, std::span<const std::uint8_t> message) {
  Hmac tag;
  digest(hmac_sha256_provider(), key, message, tag);
  return tag;
}

// CNG keeps its hash state inside its own objects, so the key itself is kept
// and each MAC does the whole work.
static_assert(kHmacKeySize <= HmacSha256Keyed::kStateSize);

HmacSha256Keyed::HmacSha256Keyed(const HmacKey& key) {
  std::copy(key.begin(), key.end(), state_.begin());
}

Hmac HmacSha256Keyed::mac(std::span<const std::uint8_t> message) const {
  HmacKey key;
  std::copy_n(state_.begin(), key.size(), key.begin());
  Hmac tag = hmac_sha256(key, message);
  wipe(key);
  return tag;
}

Sha256Digest sha256(std::span<const std::uint8_t> message) {
  Sha256Digest result;
  digest(sha256_provider(), {}, message, result);
  return result;
}

// Windows offers no comparison routine of its own; the volatile accumulator
// keeps the compiler from stopping at the first difference.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
  }
  return difference == 0;
}

void wipe(std::span<std::uint8_t> bytes) {
  SecureZeroMemory(bytes.data(), bytes.size());
}

}  // namespace vq::crypto
