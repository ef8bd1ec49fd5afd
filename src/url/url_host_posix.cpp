// Domain names to ASCII through libidn2, with the UTS #46 options of the URL
// Standard.
#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "url/url_internal.h"

namespace vq::url::detail {
namespace {

int idn2_ascii(std::string_view input, int flags, std::string& out) {
  const std::string text(input);
  char* converted = nullptr;
  const int rc = idn2_to_ascii_8z(text.c_str(), &converted, flags);
  if (rc == IDN2_OK && converted != nullptr) out = converted;
  idn2_free(converted);
  return rc;
}

// Code points of valid UTF-8 text (the input has been sanitised).
std::vector<uint32_t> code_points(std::string_view text) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    len = std::min(len, text.size() - i);
    uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    for (size_t j = 1; j < len; ++j)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3Fu);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The blocks of right-to-left scripts and Arabic digits. A domain without any
// of these is no "Bidi domain name", so the Bidi rule cannot reject it.
bool has_right_to_left(std::string_view domain) {
  for (const uint32_t cp : code_points(domain)) {
    if ((cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) ||
        (cp >= 0xFE70 && cp <= 0xFEFF) || (cp >= 0x10800 && cp <= 0x10FFF) ||
        (cp >= 0x1E800 && cp <= 0x1EFFF)) {
      return true;
    }
  }
  return false;
}

// The four characters that transitional and non-transitional processing
// treat differently (and U+1E9E, which maps to one of them).
bool has_deviation_character(std::string_view label) {
  for (const uint32_t cp : code_points(label)) {
    if (cp == 0x00DF || cp == 0x1E9E || cp == 0x03C2 || cp == 0x200C || cp == 0x200D) return true;
  }
  return false;
}

// libidn2 adds IDNA2008 rules on top of UTS #46: it rejects symbols (U+2603
// and the like, "disallowed" in IDNA2008 but valid in UTS #46), CONTEXTO
// characters, hyphens at the ends of any label, and domains over 255 bytes.
bool stricter_than_uts46(int rc) {
  return rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_HYPHEN_STARTEND ||
         rc == IDN2_2HYPHEN || rc == IDN2_TOO_BIG_DOMAIN;
}

// Converts label by label so that plain ASCII labels skip libidn2's hyphen
// rules; a label rejected only for IDNA2008 reasons is redone in libidn2's
// transitional mode, which checks UTS #46 validity alone and, without
// deviation characters, maps exactly like non-transitional processing.
// Called only for domains without right-to-left text.
vq::Result<std::string> domain_to_ascii_by_label(std::string_view domain) {
  // U+002E and the three dots that UTS #46 maps to it.
  static constexpr std::string_view kDots[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
  std::string result;
  size_t start = 0;
  while (true) {
    size_t end = domain.size();
    size_t sep_len = 0;
    for (size_t i = start; i < domain.size(); ++i) {
      if (domain[i] == '.') {
        end = i, sep_len = 1;
        break;
      }
      const auto dot = std::find_if(std::begin(kDots), std::end(kDots), [&](std::string_view d) {
        return domain.substr(i, d.size()) == d;
      });
      if (dot != std::end(kDots)) {
        end = i, sep_len = dot->size();
        break;
      }
    }
    const std::string_view label = domain.substr(start, end - start);
    if (is_ascii(label) && !starts_with_xn(label)) {
      result += ascii_lowercase(label);
    } else {
      std::string converted;
      int rc = idn2_ascii(label, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT, converted);
      if ((rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO) && !has_deviation_character(label)) {
        rc = idn2_ascii(label, IDN2_TRANSITIONAL | IDN2_NFC_INPUT, converted);
      }
      if (rc != IDN2_OK) return vq::fail("invalid international domain name");
      result += converted;
    }
    if (sep_len == 0) return result;
    result.push_back('.');
    start = end + sep_len;
  }
}
}  // namespace

vq::Result<std::string> idna_to_ascii(std::string_view domain) {
  std::string result;
  const int rc = idn2_ascii(domain, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT, result);
  if (rc == IDN2_OK) return result;
  if (!stricter_than_uts46(rc) || has_right_to_left(domain)) {
    return vq::fail("invalid international domain name");
  }
  return domain_to_ascii_by_label(domain);
}

std::string_view idna_backend() {
  return "libidn2";
}

}  // namespace vq::url::detail
