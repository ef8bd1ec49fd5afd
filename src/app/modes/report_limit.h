// The line a mode prints when it ended because it reached --max-reports.
//
// The default limit of 20 ends a session after a few stick moves; without a
// word the end looks like a crash or a lost link. Pure; callers print it on
// their console once the mode is over (after the dashboard has closed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vq {

// "stopped after N changed reports (--max-reports N; --max-reports 0 runs
// until you quit)" when max_reports is a limit (not 0) and counted reached
// it; nothing otherwise (the operator quit, or a recording ran out first).
// With --all-reports (changed_only false) every report counted: "N reports".
std::optional<std::string> report_limit_line(std::uint64_t max_reports, std::uint64_t counted,
                                             bool changed_only);

}  // namespace vq
