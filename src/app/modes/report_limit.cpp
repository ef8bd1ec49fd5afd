/*
 * Builds the closing line only when a limit was set and reached: with a limit of 20, a count of 19
 * gives nothing.
 */
#include "app/modes/report_limit.h"

#include <fmt/format.h>

namespace vq {

std::optional<std::string> report_limit_line(std::uint64_t max_reports, std::uint64_t counted,
                                             bool changed_only) {
  if (max_reports == 0 || counted < max_reports) return std::nullopt;
  return fmt::format(
      "stopped after {} {}reports (--max-reports {}; --max-reports 0 runs until you quit)",
      max_reports, changed_only ? "changed " : "", max_reports);
}

}  // namespace vq
