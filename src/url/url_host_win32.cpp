// Domain names to ASCII through Windows' IdnToAscii (UTS #46 mapping since
// Windows 8), the platform's IDNA conversion where libidn2 is missing.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/win32_text.h"
#include "url/url_internal.h"

namespace vq::url::detail {

vq::Result<std::string> idna_to_ascii(std::string_view domain) {
  const std::wstring wide = widen(domain);
  const int size = static_cast<int>(wide.size());
  const int length = IdnToAscii(0, wide.data(), size, nullptr, 0);
  if (length <= 0) return vq::fail("invalid international domain name");
  std::wstring converted(static_cast<std::size_t>(length), L'\0');
  if (IdnToAscii(0, wide.data(), size, converted.data(), length) <= 0) {
    return vq::fail("invalid international domain name");
  }
  return ascii_lowercase(narrow(converted));
}

std::string_view idna_backend() {
  return "IdnToAscii";
}

}  // namespace vq::url::detail
