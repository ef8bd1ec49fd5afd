// Text forms of raw bytes shared by the bridge report and listen mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vq {

// "a5 01 05 00"; empty input gives "".
std::string hex_line(const std::uint8_t* bytes, std::size_t length);

// "[1] 02->05, [3] <new>->04", or "<none>" when nothing changed.
std::string diff_report_bytes(const std::uint8_t* previous, std::size_t previous_length,
                              const std::uint8_t* current, std::size_t current_length);

}  // namespace vq
