// Where the bridge loop and listen mode get reports from: the open controller
// in the program, a fake in tests. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace vq {

inline constexpr std::size_t kReportBufferSize = 64;

class ReportSource {
 public:
  virtual ~ReportSource() = default;
  // Reads one report of at most kReportBufferSize bytes into buffer, waiting
  // at most timeout_ms. Returns the byte count; 0 means no report arrived.
  virtual Result<std::size_t> read(std::uint8_t* buffer, int timeout_ms) = 0;
};

}  // namespace vq
