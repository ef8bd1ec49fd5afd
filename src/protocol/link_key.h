// The shared secret of the authenticated link and its key file.
//
// A key file holds 32 random bytes as 64 hex digits and a newline. It must be
// private to its owner: load_link_key refuses a file that group or others may
// read or write, one that is not exactly 32 bytes of hex (trailing whitespace
// is allowed, upper-case digits are read too), and one that cannot be read.
// generate_link_key creates the file exclusively with mode 0600 and never
// replaces an existing file.
//
// The key itself never appears in any error text; key_id gives a short public
// identifier (the first 4 bytes of its SHA-256, as 8 lower-case hex digits) so
// an operator can check that both ends hold the same key.
//
// Plain values; the file functions may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace vq {

inline constexpr std::size_t kLinkKeySize = crypto::kHmacKeySize;
inline constexpr std::size_t kLinkKeyHexDigits = 2 * kLinkKeySize;

// The long-term key both ends share (a distinct type from the per-session
// keys derived from it).
class LinkKey : public crypto::SecretKey {
 public:
  using SecretKey::SecretKey;
};

// A fresh key from the system's secure random source.
Result<LinkKey> random_link_key();

// 64 lower-case hex digits and "\n": the content of a key file.
std::string link_key_file_text(const LinkKey& key);

// Parses key file content: exactly 64 hex digits, then only whitespace.
std::optional<LinkKey> parse_link_key_text(std::string_view text);

// "1a2b3c4d": the first 4 bytes of SHA-256(key) in hex.
std::string key_id(const LinkKey& key);

// Writes a new random key to `path` (created exclusively, mode 0600) and
// returns it. An existing file, or anything at `path`, is left untouched.
Result<LinkKey> generate_link_key(const std::string& path);

Result<LinkKey> load_link_key(const std::string& path);

}  // namespace vq
