#include "base/crypto.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// HMAC pads every key shorter than the hash block with zeros, so the RFC 4231
// keys padded to 32 bytes give the published results.
vq::crypto::HmacKey padded_key(std::string_view key) {
  vq::crypto::HmacKey padded{};
  std::copy(key.begin(), key.end(), padded.begin());
  return padded;
}

struct HmacVector {
  const char* name;
  std::string key;
  std::string message;
  const char* expected;
};

TEST(Crypto, HmacSha256MatchesPublishedVectors) {
  const HmacVector vectors[] = {
      {"rfc4231_case1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231_case2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231_case3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
  };
  for (const auto& vector : vectors) {
    SCOPED_TRACE(vector.name);
    EXPECT_EQ(hex(vq::crypto::hmac_sha256(padded_key(vector.key), bytes_of(vector.message))),
              vector.expected);
  }
}

// The precomputed form gives hmac_sha256's result for every message length
// around the block boundaries, from the original and from copies, and one
// message does not change the result of the next.
TEST(Crypto, KeyedHmacEqualsTheOneShotFormForAnyMessage) {
  vq::crypto::HmacKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xc3 ^ (i * 29));
  const vq::crypto::HmacSha256Keyed keyed(key);
  const vq::crypto::HmacSha256Keyed copy = keyed;
  vq::crypto::HmacSha256Keyed assigned(vq::crypto::HmacKey{});
  assigned = keyed;
  std::vector<std::uint8_t> message;
  for (std::size_t size = 0; size <= 130; ++size) {
    SCOPED_TRACE(size);
    const std::string expected = hex(vq::crypto::hmac_sha256(key, message));
    EXPECT_EQ(hex(keyed.mac(message)), expected);
    EXPECT_EQ(hex(copy.mac(message)), expected);
    EXPECT_EQ(hex(assigned.mac(message)), expected);
    message.push_back(static_cast<std::uint8_t>(size * 7 + 1));
  }
  const vq::crypto::HmacSha256Keyed rfc(padded_key(std::string(20, '\x0b')));
  EXPECT_EQ(hex(rfc.mac(bytes_of("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(Crypto, Sha256MatchesPublishedVectors) {
  EXPECT_EQ(hex(vq::crypto::sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(vq::crypto::sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, ConstantTimeEqualComparesEveryByteAndTheLength) {
  std::vector<std::uint8_t> a(32, 0x5a);
  std::vector<std::uint8_t> b = a;
  EXPECT_TRUE(vq::crypto::constant_time_equal(a, b));
  for (std::size_t i = 0; i < b.size(); ++i) {
    b[i] ^= 0x01;
    EXPECT_FALSE(vq::crypto::constant_time_equal(a, b)) << "byte " << i;
    b[i] ^= 0x01;
  }
  EXPECT_FALSE(vq::crypto::constant_time_equal(a, std::span(b).first(31)));
  EXPECT_TRUE(vq::crypto::constant_time_equal({}, {}));
}

TEST(Crypto, RandomBytesFillTheWholeBufferAndDiffer) {
  std::vector<std::uint8_t> first(64, 0);
  std::vector<std::uint8_t> second(64, 0);
  ASSERT_TRUE(vq::crypto::random_bytes(first));
  ASSERT_TRUE(vq::crypto::random_bytes(second));
  EXPECT_NE(first, second);
  // 64 random bytes hold a zero in the last 16 with odds of about 6 %; all 16
  // zero would mean the tail was never written.
  EXPECT_NE(std::vector<std::uint8_t>(first.end() - 16, first.end()),
            std::vector<std::uint8_t>(16, 0));
}

TEST(Crypto, WipeAndSecretKeyDestructionZeroTheBytes) {
  std::vector<std::uint8_t> bytes(40, 0xff);
  vq::crypto::wipe(bytes);
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(40, 0));

  vq::crypto::HmacKey raw{};
  raw.fill(0x77);
  alignas(vq::crypto::SecretKey) unsigned char storage[sizeof(vq::crypto::SecretKey)];
  auto* key = new (storage) vq::crypto::SecretKey(raw);
  EXPECT_EQ(key->bytes(), raw);
  key->~SecretKey();
  // Reading the bytes of an ended object through unsigned char is allowed.
  for (unsigned char c : storage) EXPECT_EQ(c, 0);
}

}  // namespace
