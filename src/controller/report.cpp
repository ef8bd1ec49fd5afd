#include "controller/report.h"

namespace vq {

std::optional<DecodedInput> decode_report(const std::uint8_t*, std::size_t) {
  return std::nullopt;
}

std::string format_decoded(const DecodedInput&) {
  return {};
}

}  // namespace vq
