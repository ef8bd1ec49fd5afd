/*
 * Finds and opens the controller, then reads reports in one loop, printing each as hex, as a diff
 * against the last one printed and as decoded values. The loop ends at the report limit, after a
 * run of empty reads or at the end of input; a failed read returns its error without the closing
 * lines.
 */
#include <algorithm>
#include <array>
#include <vector>

#include "app/modes/modes.h"
#include "app/modes/report_limit.h"
#include "base/console.h"
#include "bridge/byte_text.h"
#include "controller/report.h"

namespace vq {

namespace {

// Consecutive empty reads after which an untouched controller is given up on.
constexpr std::uint64_t kTimeoutLimit = 5;

}  // namespace

Status run_listen(std::uint64_t max_reports, std::int32_t timeout_ms, bool changed_only,
                  ControllerInput& input) {
  Status found = input.find();
  if (!found) return found;

  out_line("== live HID reports ==");
  input.describe();
  if (!input.replaying())
    out_line("Move sticks and switches on the controller to produce reports.");

  auto controller = input.open();
  if (!controller) return fail(controller.error());

  std::array<std::uint8_t, kReportBufferSize> buffer{};
  std::uint64_t printed = 0;
  std::uint64_t timeouts = 0;
  bool have_last = false;
  std::vector<std::uint8_t> last;

  // With max_reports 0 neither limit applies, so only the end of input or a failed read ends the
  // loop.
  while (max_reports == 0 || (printed < max_reports && timeouts < kTimeoutLimit)) {
    if ((*controller)->at_end_of_input()) break;
    auto count = read_report(**controller, buffer.data(), timeout_ms);
    if (!count) return fail(count.error());
    if (*count == 0) {
      ++timeouts;
      out_line("  timeout waiting for report ({}/{})", timeouts, kTimeoutLimit);
      continue;
    }
    // Even a report skipped below as unchanged resets the count.
    timeouts = 0;
    const std::uint8_t* bytes = buffer.data();
    const std::size_t length = *count;
    // Lengths are compared first because std::equal reads last.size() bytes from the buffer. A
    // skipped repeat is not counted: reports A, A, B print as #1 and #2.
    if (changed_only && have_last && last.size() == length &&
        std::equal(last.begin(), last.end(), bytes)) {
      continue;
    }

    ++printed;
    out_line("report #{}: {}", printed, hex_line(bytes, length));
    if (have_last) {
      out_line("  changed bytes: {}", diff_report_bytes(last.data(), last.size(), bytes, length));
    } else {
      out_line("  changed bytes: <initial sample>");
    }
    if (auto decoded = decode_report(bytes, length)) {
      out_line("  decoded: {}", format_decoded(*decoded));
    } else {
      out_line("  decoded: <unknown report shape>");
    }
    last.assign(bytes, bytes + length);
    have_last = true;
  }

  if (printed == 0) {
    out_line("No reports were captured. Try moving the sticks and switches, then run again.");
  }
  if (auto line = report_limit_line(max_reports, printed, changed_only)) out_line("{}", *line);
  return ok();
}

}  // namespace vq
