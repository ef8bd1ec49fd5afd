/*
 * Walks byte strings by index to fold case, trim, check, decode, encode and escape text, with no
 * state kept between calls. The UTF-8 readers take the sequence length from the lead byte and then
 * test the bytes after it. is_valid_utf8 gives up at the first bad sequence, whereas decode_utf8
 * and escape_peer_text mark one byte and resume at the next. escape_peer_text asks is_valid_utf8
 * about a multi-byte candidate, while decode_utf8 judges the finished code point itself.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <cstdint>

namespace vq {
namespace {

constexpr char kWhitespace[] = " \t\n\v\f\r";
constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhitespace);
  // With nothing but whitespace both searches give npos, and substr(npos) would throw, so this
  // case leaves early. Otherwise the result views the caller's bytes and must not outlive them.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    // Only the second byte has a narrower range after some leads: E0 A0 80 is U+0800, so a smaller
    // second byte would be overlong, and ED 9F BF is U+D7FF, the last value before the surrogates.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(byte);
      ++i;
      continue;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((byte & 0xE0) == 0xC0) {
      extra = 1, cp = byte & 0x1F, min = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      extra = 2, cp = byte & 0x0F, min = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      extra = 3, cp = byte & 0x07, min = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // A sequence cut off by the end costs one byte at a time: a final E2 82 gives two U+FFFD.
    if (i + static_cast<std::size_t>(extra) >= text.size()) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    bool valid = true;
    for (int k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    // The shift loop accepts overlong forms, so min catches them: C0 80 decodes to 0, below 0x80,
    // and each of its bytes becomes U+FFFD.
    if (!valid || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

void append_utf8(std::string& out, char32_t ch) {
  auto put = [&out](std::uint32_t byte) { out.push_back(static_cast<char>(byte)); };
  auto cp = static_cast<std::uint32_t>(ch);
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

std::string escape_peer_text(std::string_view text, bool quote) {
  std::string shown;
  shown.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f) {
        shown += fmt::format("\\x{:02x}", byte);
      } else {
        if (quote && (byte == '"' || byte == '\\')) shown.push_back('\\');
        shown.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    std::size_t length = 1;
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
    }
    const std::string_view sequence = text.substr(i, length);
    // Length 1 here means a byte that cannot lead a sequence, and substr shortens a candidate at
    // the end of the text. Skipping just one byte lets a valid character right after it still be
    // found.
    if (length == 1 || sequence.size() != length || !is_valid_utf8(sequence)) {
      shown += fmt::format("\\x{:02x}", byte);
      ++i;
      continue;
    }
    const auto second = static_cast<unsigned char>(sequence[1]);
    if (byte == 0xC2 && second <= 0x9F) {
      shown += fmt::format("\\u{:04x}", second);
    } else {
      shown.append(sequence);
    }
    i += length;
  }
  return shown;
}

}  // namespace vq
