// Building blocks of the URL parser: percent-encoding and host parsing.
// Internal to src/url; stateless functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vq::url::detail {

// The standard's percent-encode sets, each a superset of the one before it
// (except kSpecialQuery, which adds ' to kQuery, and kFragment, which is a
// branch of its own off kC0Control).
enum class EncodeSet : uint8_t {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends byte to out, as %XX (upper-case hex) when it is in set. Bytes of
// multi-byte UTF-8 sequences are always >= 0x80 and so always encoded.
void percent_encode_byte(unsigned char byte, EncodeSet set, std::string& out);
std::string percent_encode(std::string_view text, EncodeSet set);

// Replaces every "%XX" (two hex digits) with its byte; other '%' stay as is.
std::string percent_decode(std::string_view text);

bool is_forbidden_host_code_point(unsigned char c);
bool is_forbidden_domain_code_point(unsigned char c);

// The host parser: returns the serialised host ("[v6]", dotted IPv4, ASCII
// domain or, for non-special URLs, the percent-encoded opaque host).
vq::Result<std::string> parse_host(std::string_view input, bool is_opaque);

// IPv4 and IPv6 address parsers and serialisers, exposed for tests.
vq::Result<uint32_t> parse_ipv4(std::string_view input);
std::string serialize_ipv4(uint32_t address);
vq::Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialize_ipv6(const std::array<uint16_t, 8>& address);

// ASCII helpers shared with the platform's IDNA code.
bool is_ascii(std::string_view text);
bool starts_with_xn(std::string_view label);
std::string ascii_lowercase(std::string_view text);

// UTS #46 ToASCII with the options of domain_to_ascii, for a domain that is
// not plain ASCII or has an "xn--" label, through the platform's IDNA library
// (url_host_<platform>.cpp). Fails with "invalid international domain name".
vq::Result<std::string> idna_to_ascii(std::string_view domain);
// The name of that library, for the conformance test's table of known
// differences.
std::string_view idna_backend();

// Domain to ASCII (UTS #46 ToASCII, non-transitional, CheckBidi and
// CheckJoiners on, CheckHyphens and STD3 rules off) plus the standard's checks.
vq::Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace vq::url::detail
