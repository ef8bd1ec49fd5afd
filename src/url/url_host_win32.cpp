// Domain names to ASCII through Windows' IdnToAscii (UTS #46 mapping since
// Windows 8), the platform's IDNA conversion where libidn2 is missing.
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/win32_text.h"
#include "url/url_internal.h"

namespace vq::url::detail {

namespace {

std::optional<std::wstring> convert(decltype(&IdnToAscii) function, std::wstring_view text) {
  const int size = static_cast<int>(text.size());
  const int length = function(0, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring converted(static_cast<std::size_t>(length), L'\0');
  if (function(0, text.data(), size, converted.data(), length) <= 0) return std::nullopt;
  return converted;
}

// IdnToAscii passes labels that are ASCII already through unchecked, while
// UTS #46 decodes an "xn--" label and checks what it holds: so the label must
// decode (IdnToUnicode) to something else that encodes back to the label.
bool valid_ace_label(const std::string& label) {
  const std::wstring wide = widen(label);
  const std::optional<std::wstring> decoded = convert(IdnToUnicode, wide);
  if (!decoded || decoded->empty() || *decoded == wide) return false;
  const std::optional<std::wstring> encoded = convert(IdnToAscii, *decoded);
  return encoded && ascii_lowercase(narrow(*encoded)) == ascii_lowercase(label);
}

}  // namespace

vq::Result<std::string> idna_to_ascii(std::string_view domain) {
  const std::optional<std::wstring> converted = convert(IdnToAscii, widen(domain));
  if (!converted) return vq::fail("invalid international domain name");
  std::string ascii = ascii_lowercase(narrow(*converted));
  std::size_t start = 0;
  while (start <= ascii.size()) {
    const std::size_t dot = std::min(ascii.find('.', start), ascii.size());
    const std::string label = ascii.substr(start, dot - start);
    if (starts_with_xn(label) && !valid_ace_label(label)) {
      return vq::fail("invalid international domain name");
    }
    start = dot + 1;
  }
  return ascii;
}

std::string_view idna_backend() {
  return "IdnToAscii";
}

}  // namespace vq::url::detail
