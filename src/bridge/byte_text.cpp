/*
 * Writes bytes as lowercase hex, either as one spaced line or as a list of the positions where two
 * buffers differ; both forms share the same two-digit writer.
 */
#include "bridge/byte_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace vq {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint8_t byte) {
  // The high half goes first: 0xa5 gives index 10, 'a', then index 5, '5'.
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0F]);
}

}  // namespace

std::string hex_line(const std::uint8_t* bytes, std::size_t length) {
  std::string out;
  if (length == 0) return out;
  // Two digits per byte plus a space before each but the first: 4 bytes take 4 * 3 - 1 = 11
  // characters. The return above keeps this unsigned subtraction from wrapping at length 0.
  out.reserve(length * 3 - 1);
  for (std::size_t i = 0; i < length; ++i) {
    if (i != 0) out.push_back(' ');
    append_hex(out, bytes[i]);
  }
  return out;
}

std::string diff_report_bytes(const std::uint8_t* previous, std::size_t previous_length,
                              const std::uint8_t* current, std::size_t current_length) {
  std::string out;
  // Text already in out means an earlier entry was written, so the first entry gets no comma.
  auto separate = [&out] {
    if (!out.empty()) out += ", ";
  };
  const std::size_t common = std::min(previous_length, current_length);
  for (std::size_t i = 0; i < common; ++i) {
    if (previous[i] == current[i]) continue;
    separate();
    fmt::format_to(std::back_inserter(out), "[{}] ", i);
    append_hex(out, previous[i]);
    out += "->";
    append_hex(out, current[i]);
  }
  // Bytes the previous report had beyond a shorter current one are not reported.
  for (std::size_t i = previous_length; i < current_length; ++i) {
    separate();
    fmt::format_to(std::back_inserter(out), "[{}] <new>->", i);
    append_hex(out, current[i]);
  }
  if (out.empty()) out = "<none>";
  return out;
}

}  // namespace vq
