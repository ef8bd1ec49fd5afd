// Any bytes a peer sends as a close reason or an HTTP body, escaped for the
// terminal: the result is well-formed UTF-8 without C0 controls, DEL or C1
// controls, and text that needed no escaping comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool quote : {false, true}) {
    const std::string shown = vq::escape_peer_text(text, quote);
    if (!vq::is_valid_utf8(shown)) std::abort();
    for (char32_t ch : vq::decode_utf8(shown)) {
      if (ch < 0x20 || (ch >= 0x7f && ch <= 0x9f)) std::abort();
    }
    bool plain = vq::is_valid_utf8(text);
    for (char32_t ch : vq::decode_utf8(text)) {
      if (ch < 0x20 || (ch >= 0x7f && ch <= 0x9f) || ch == '\\' || (quote && ch == '"')) {
        plain = false;
      }
    }
    if (plain && shown != text) std::abort();
  }
  return 0;
}
