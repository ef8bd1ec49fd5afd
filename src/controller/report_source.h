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
  // True once no report will ever come again (a replayed recording that has
  // delivered its last one). Readers ask before each read and, when it is
  // true, end as if their report limit were reached; a read after the end
  // waits out its timeout and returns 0 like an idle controller. A live
  // controller never ends: it fails or stays silent.
  virtual bool at_end_of_input() const { return false; }
};

}  // namespace vq
