#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "app/modes/modes.h"
#include "url/url.h"

namespace vq {

namespace {
constexpr std::uint16_t kDefaultTargetPort = 8443;
}  // namespace

Result<std::string> normalize_target(std::string_view text) {
  if (text.empty()) return std::string(kDefaultTarget);
  // Only the exact lower-case prefix counts; anything else is taken as a host
  // (so "WS://host" becomes host "ws" with path "//host", as the URL rules say).
  std::string candidate =
      text.starts_with("ws://") ? std::string(text) : "ws://" + std::string(text);
  auto parsed = url::Url::parse(candidate);
  if (!parsed) return fail(parsed.error());
  url::Url url = std::move(*parsed);
  if (!url.host()) return fail("missing host in target");
  // An explicit :80 is the ws default, which the URL rules drop, so it is
  // replaced here like a missing port.
  if (!url.port()) {
    if (!url.set_port(kDefaultTargetPort)) return fail("invalid host while setting default port");
  }
  if (url.pathname().empty()) url.set_pathname("/");
  return url.href();
}

}  // namespace vq
