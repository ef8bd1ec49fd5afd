// Hosts of the URL Standard: IPv4 in all its legacy number forms, IPv6 with
// zero compression, opaque hosts of non-special URLs, and domains, which go
// through UTS #46 (url_host_<platform>.cpp) unless they are plain ASCII.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url_internal.h"

namespace vq::url::detail {
namespace {

// Turns the host text of a URL into its serialised form, with parse_host as the entry point.
// Bracketed text goes to the IPv6 parser and back through its serialiser; opaque hosts are only
// checked and percent-encoded. Other input is percent-decoded, repaired as UTF-8 and converted to
// an ASCII domain, and only then tested for being an IPv4 address, so escaped or mapped digits
// count too. The functions share no mutable state, and failures travel up as vq::Result errors.
// The percent-encoding helpers and character tables sit here as well.
constexpr char kHexUpper[] = "0123456789ABCDEF";

bool is_ascii_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(unsigned char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Precondition: c has passed is_ascii_hex_digit. Anything else falls through to the last line and
// yields a meaningless number.
int hex_value(unsigned char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The parts are views into text, so they must not outlive it. There is at least one part, which
// lets callers use back() unchecked: "" gives one empty part, and "a." gives "a" and "".
std::vector<std::string_view> split_on_dot(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Numbers beyond 2^32 fail IPv4 parsing whatever their size, so the value
// saturates instead of overflowing on long digit strings.
constexpr uint64_t kIpv4NumberCap = uint64_t{1} << 40;

// The IPv4 number parser: decimal, 0x-prefixed hex or 0-prefixed octal.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // The size checks keep a lone "0" decimal. "0x10" is read as hex 16, "010" as octal 8.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here empty, and it counts as zero rather than as an error.
  if (input.empty()) return 0;
  uint64_t value = 0;
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    int digit = 0;
    if (radix == 16) {
      if (!is_ascii_hex_digit(c)) return std::nullopt;
      digit = hex_value(c);
    } else {
      if (!is_ascii_digit(c) || c - '0' >= radix) return std::nullopt;
      digit = c - '0';
    }
    // Capping at each step keeps the product below 2^45, far from overflow, while the loop still
    // runs on to reject a bad digit late in the string.
    value = std::min(value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit),
                     kIpv4NumberCap);
  }
  return value;
}

// A host "ends in a number" when its last label (ignoring one trailing dot)
// would parse as an IPv4 number; such a host must be an IPv4 address.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dot(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // An all-digit label counts even if it is no valid number: "09" fails as octal, yet the host
  // must still go to parse_ipv4 and be rejected there instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_ascii_digit(static_cast<unsigned char>(c));
      })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// UTF-8 decode with replacement: invalid sequences become U+FFFD, which no
// domain accepts, so such hosts fail later in domain-to-ASCII.
std::string utf8_sanitize(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    size_t need = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    // C0 and C1 could only start overlong forms and F5 upwards only values above U+10FFFF, so they
    // are treated as invalid lead bytes, like stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1, cp = b0 & 0x1Fu, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2, cp = b0 & 0x0Fu, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3, cp = b0 & 0x07u, min = 0x10000;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= need && i + j < bytes.size(); ++j) {
      const auto b = static_cast<unsigned char>(bytes[i + j]);
      if ((b & 0xC0) != 0x80) break;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // j <= need means the sequence was cut short. The other tests catch overlong forms, values out
    // of range and surrogates.
    if (j <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += kReplacement;
      // A byte that broke the sequence is not consumed, so it gets decoded afresh: E2 82 41 stops
      // at j = 2, gives one U+FFFD and then "A".
      i += (j <= need) ? j : need + 1;
      continue;
    }
    out.append(bytes.substr(i, need + 1));
    i += need + 1;
  }
  return out;
}

// Neither decodes nor lower-cases. '%' is not forbidden here and not in kC0Control, so existing
// escapes pass through unchanged. Empty input gives an empty host.
vq::Result<std::string> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return vq::fail("forbidden host code point");
    }
  }
  return percent_encode(input, EncodeSet::kC0Control);
}

bool has_xn_label(std::string_view domain) {
  const std::vector<std::string_view> labels = split_on_dot(domain);
  return std::any_of(labels.begin(), labels.end(), starts_with_xn);
}

}  // namespace

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(static_cast<unsigned char>(label[0])) == 'x' &&
         ascii_lower(static_cast<unsigned char>(label[1])) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    out.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(c))));
  return out;
}

// The wider sets call the narrower ones, so adding a character to kQuery also adds it to
// kSpecialQuery, kPath, kUserinfo and kComponent.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control set, shared by all
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_encode_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_encode_set(c, EncodeSet::kQuery) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::kUserinfo:
      return in_encode_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
    // The range '$' to '&' includes '%', so this is the one set that escapes a percent sign: "%41"
    // becomes "%2541" here and stays as it is under the others.
    case EncodeSet::kComponent:
      return in_encode_set(c, EncodeSet::kUserinfo) || (c >= '$' && c <= '&') || c == '+' ||
             c == ',';
  }
  // Reached only for a value that is no enumerator; encoding is then the default.
  return true;
}

void percent_encode_byte(unsigned char c, EncodeSet set, std::string& out) {
  if (in_encode_set(c, set)) {
    out.push_back('%');
    out.push_back(kHexUpper[c >> 4]);
    out.push_back(kHexUpper[c & 0x0F]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) percent_encode_byte(static_cast<unsigned char>(c), set, out);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Both digits must lie inside text, so a trailing "%4" is copied literally. Decoded output is
    // not scanned again: "%2541" gives "%41", not "A".
    if (c == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
        is_ascii_hex_digit(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused here because domains are already percent-decoded when checked, so one that
// remains is a literal character.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Accepts one to four parts; the last part fills all the bytes that the earlier ones leave. Empty
// input fails, since its single empty part is no number.
vq::Result<uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dot(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Must come before the shift below, whose count is right only for one to four numbers.
  if (parts.size() > 4) return vq::fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (const std::string_view part : parts) {
    const std::optional<uint64_t> n = parse_ipv4_number(part);
    if (!n) return vq::fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return vq::fail("invalid IPv4 address");
  }
  // With "192.168.257" there are three numbers, so the limit is 2^16 and 257 fits the low two
  // bytes: the result is 192.168.1.1. With four numbers the limit is 256, with one it is 2^32.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return vq::fail("invalid IPv4 address");
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
  return out;
}

// Fills address from the left, noting in compress where "::" stood, and moves the pieces after it
// to the right end once the input is used up. Expects the text without its brackets.
vq::Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
  const auto invalid = [] { return vq::fail("invalid IPv6 address"); };
  std::array<uint16_t, 8> address{};
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Returns -1 past the end, so lookahead needs no bounds checks and a NUL byte in the input is
  // not taken for the end.
  const auto at = [&](size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid();
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    // Rejects a ninth piece and keeps the writes to address in bounds.
    if (piece_index == 8) return invalid();
    // A colon at the start of a piece is the second one of "::", as the first was consumed with
    // the piece before. It may occur once, and takes up a zero piece itself.
    if (at(p) == ':') {
      if (compress) return invalid();
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex_digit(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return invalid();
      // The digits were read as hex, so go back and read them again as decimal. The dotted part
      // needs two free pieces, hence the limit of 6 next.
      p -= length;
      if (piece_index > 6) return invalid();
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid();
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return invalid();
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const auto number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return invalid();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return invalid();
          ++p;
        }
        // Two numbers share a piece: 1 then 2 gives 1 * 0x100 + 2 = 0x0102, and the index moves on
        // after the second and fourth.
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return invalid();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something: "1:" fails, while "1::" goes on to the
      // compression branch.
      if (at(p) == -1) return invalid();
    } else if (at(p) != -1) {
      return invalid();
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // For "1::2", compress is 2 and piece_index 3, so one swap moves the 2 from slot 2 to slot 7
    // and leaves zeros between. Going from the right keeps the order of several pieces.
    size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return invalid();
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  std::optional<size_t> compress;
  size_t best_len = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Strictly greater, so the first of equally long runs wins, and best_len starting at 1 leaves
    // a single zero piece written out.
    if (j - i > best_len) {
      best_len = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before has already written its colon, so one more completes "::"; at the start
      // there is none. 1:0:0:2:0:0:0:3 comes out as "1:0:0:2::3".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    static constexpr char kHexLower[] = "0123456789abcdef";
    int n = 0;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      // Drops leading zeros but keeps the last digit, so 0x0102 gives "102" and zero gives "0".
      if (digit != 0 || started || shift == 0) {
        buf[n++] = kHexLower[digit];
        started = true;
      }
    }
    out.append(buf, static_cast<size_t>(n));
    if (i != 7) out.push_back(':');
  }
  return out;
}

vq::Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  // An "xn--" label is ASCII too, but its encoded content has to be validated, so it takes the
  // library path.
  if (is_ascii(domain) && !has_xn_label(domain)) {
    // UTS #46 maps plain ASCII to its lower case and checks nothing else with
    // the options used here, so the IDNA library (whose IDNA2008 rules may be
    // stricter) is not consulted.
    result = ascii_lowercase(domain);
  } else {
    auto converted = idna_to_ascii(domain);
    if (!converted) return converted;
    result = std::move(*converted);
  }
  if (result.empty()) return vq::fail("invalid international domain name");
  // Checked after conversion, because decoding and mapping can produce forbidden characters:
  // "a%2Fb" arrives here as "a/b" and fails.
  for (const char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return vq::fail("forbidden host code point");
    }
  }
  return result;
}

vq::Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return vq::fail("invalid IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return vq::fail(address.error());
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return vq::fail("empty host");
  const std::string domain = utf8_sanitize(percent_decode(input));
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return ascii_domain;
  if (ends_in_a_number(*ascii_domain)) {
    auto ipv4 = parse_ipv4(*ascii_domain);
    if (!ipv4) return vq::fail(ipv4.error());
    return serialize_ipv4(*ipv4);
  }
  return ascii_domain;
}

}  // namespace vq::url::detail
