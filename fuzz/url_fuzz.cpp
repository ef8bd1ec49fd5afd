// Fuzz target for the URL parser: any input must parse or fail without a
// crash, and whatever parses must serialise to a text that parses again to
// the same serialisation (the serialiser and parser agree).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const vq::Result<vq::url::Url> url = vq::url::Url::parse(input);
  if (!url) {
    if (url.error().text().empty()) std::abort();
    return 0;
  }
  const std::string href = url->href();
  const vq::Result<vq::url::Url> again = vq::url::Url::parse(href);
  if (!again || again->href() != href) std::abort();

  // The setters must keep the URL serialisable and stable as well.
  vq::url::Url copy = *url;
  if (copy.set_port(static_cast<uint16_t>(size * 7919 % 65536)).has_value() !=
      (copy.host().has_value() && !copy.host()->empty() && copy.scheme() != "file")) {
    std::abort();
  }
  copy.set_pathname(input.substr(size / 2));
  const std::string changed = copy.href();
  const vq::Result<vq::url::Url> reparsed = vq::url::Url::parse(changed);
  if (!reparsed || reparsed->href() != changed) std::abort();
  return 0;
}
