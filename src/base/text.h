// Small text helpers shared by every layer (pure functions).
#pragma once

#include <string>
#include <string_view>

namespace vq {

// ASCII letters lowered; every other byte (UTF-8 sequences among them) stays
// as it is, so words can be compared without a locale.
std::string ascii_lower(std::string_view text);

// Without leading and trailing spaces, tabs, line feeds, carriage returns,
// vertical tabs and form feeds.
std::string_view trim(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Code points of UTF-8 text; each byte that starts no well-formed sequence
// becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (U+10FFFF at most).
void append_utf8(std::string& out, char32_t ch);

// Text a peer chose, made safe to print on a terminal: C0 controls, DEL and
// every byte that starts no well-formed UTF-8 sequence become \xNN, the C1
// controls U+0080..U+009F become \u00NN (a terminal may take them as CSI and
// the like), and with `quote` also '"' and '\\' get a backslash. Printable
// ASCII and other well-formed UTF-8 pass unchanged.
std::string escape_peer_text(std::string_view text, bool quote = false);

}  // namespace vq
