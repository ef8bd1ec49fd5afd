/*
 * Both functions ignore their arguments and return an empty string.
 */
#include "bridge_runtime/byte_text.h"

namespace vq {

std::string hex_line(const std::uint8_t*, std::size_t) {
  return {};
}
std::string diff_report_bytes(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t) {
  return {};
}

}  // namespace vq
