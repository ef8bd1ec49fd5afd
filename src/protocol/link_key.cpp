/*
 * Converts the link key between raw bytes and key file text, and creates new keys. Generating goes
 * from random bytes to hex to an exclusive create in link_key_file; loading goes from that
 * namespace's checked read to a strict parse. Both wipe their text buffer before acting on the
 * result of the write or parse.
 */
#include "protocol/link_key.h"

#include <fmt/format.h>

#include <utility>

#include "protocol/link_key_file.h"

namespace vq {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Anything longer than the digits plus generous trailing whitespace is not a
// key file; the bound keeps a wrong path (a log, a device) from being slurped.
constexpr std::size_t kMaxKeyFileSize = 4096;

// Returns -1 for a non-digit, so callers must check the sign before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void wipe_string(std::string& text) {
  crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

Result<LinkKey> random_link_key() {
  crypto::HmacKey bytes{};
  if (auto status = crypto::random_bytes(bytes); !status) return fail(std::move(status).error());
  LinkKey key(bytes);
  crypto::wipe(bytes);
  return key;
}

std::string link_key_file_text(const LinkKey& key) {
  std::string text;
  // Room for all 64 digits and the newline up front: a reallocation while appending would leave
  // key digits in freed memory that wipe_string cannot reach.
  text.reserve(kLinkKeyHexDigits + 1);
  for (std::uint8_t byte : key.bytes()) {
    text.push_back(kHexDigits[byte >> 4]);
    text.push_back(kHexDigits[byte & 0x0F]);
  }
  text.push_back('\n');
  return text;
}

std::optional<LinkKey> parse_link_key_text(std::string_view text) {
  // Must come first: substr would throw on a shorter text, and the digit loop indexes up to 63.
  if (text.size() < kLinkKeyHexDigits) return std::nullopt;
  for (char c : text.substr(kLinkKeyHexDigits)) {
    if (!is_space(c)) return std::nullopt;
  }
  crypto::HmacKey bytes{};
  bool valid = true;
  for (std::size_t i = 0; i < kLinkKeySize; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    valid = valid && high >= 0 && low >= 0;
    // "1a" gives (1 << 4) | 10 = 26. A bad digit's -1 is masked to 15, which keeps the shift
    // non-negative; `valid` then discards the bytes.
    bytes[i] = static_cast<std::uint8_t>(((high & 0x0F) << 4) | (low & 0x0F));
  }
  std::optional<LinkKey> key;
  if (valid) key.emplace(bytes);
  crypto::wipe(bytes);
  return key;
}

std::string key_id(const LinkKey& key) {
  const crypto::Sha256Digest digest = crypto::sha256(key.bytes());
  std::string id;
  // Four bytes give eight digits; a first digest byte of 0x1a becomes "1a".
  for (std::size_t i = 0; i < 4; ++i) {
    id.push_back(kHexDigits[digest[i] >> 4]);
    id.push_back(kHexDigits[digest[i] & 0x0F]);
  }
  return id;
}

Result<LinkKey> generate_link_key(const std::string& path) {
  auto key = random_link_key();
  if (!key) return fail(std::move(key).error());
  std::string text = link_key_file_text(*key);
  auto status = link_key_file::create_private(path, text);
  // Runs whether or not the file was created, so the failure return below leaves no hex copy here.
  wipe_string(text);
  if (!status) return fail(std::move(status).error());
  return key;
}

Result<LinkKey> load_link_key(const std::string& path) {
  auto text = link_key_file::read_private(path, kMaxKeyFileSize);
  if (!text) return fail(std::move(text).error());
  std::optional<LinkKey> key = parse_link_key_text(*text);
  wipe_string(*text);
  if (!key) {
    return fail(fmt::format("link key file {} must hold {} hex digits (a {}-byte key)", path,
                            kLinkKeyHexDigits, kLinkKeySize));
  }
  return std::move(*key);
}

}  // namespace vq
