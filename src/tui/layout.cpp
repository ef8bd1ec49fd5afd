/*
 * Divides a length in passes: minimums, then lengths and percentages, then the leftover, and
 * finally turns the sizes into rectangles laid end to end. The passes share one remaining count,
 * which never drops below zero.
 */
#include "tui/layout.h"

#include <algorithm>
#include <cstddef>

namespace vq {

std::vector<Rect> split(const Rect& area, Direction direction,
                        const std::vector<Constraint>& constraints) {
  const int total = std::max(0, direction == Direction::Vertical ? area.height : area.width);
  std::vector<int> sizes(constraints.size(), 0);
  int remaining = total;

  // Minimums first: the piece that takes the rest must keep its floor even on
  // a small terminal.
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind != Constraint::Kind::Min) continue;
    sizes[i] = std::clamp(constraints[i].value, 0, remaining);
    remaining -= sizes[i];
  }
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const Constraint& c = constraints[i];
    int wanted = 0;
    if (c.kind == Constraint::Kind::Length) {
      wanted = c.value;
    } else if (c.kind == Constraint::Kind::Percentage) {
      // The percentage is of the whole length, not of what remains; the 64-bit product cannot
      // overflow.
      wanted =
          static_cast<int>(static_cast<std::int64_t>(total) * std::clamp(c.value, 0, 100) / 100);
    } else {
      continue;
    }
    sizes[i] = std::clamp(wanted, 0, remaining);
    remaining -= sizes[i];
  }
  if (remaining > 0 && !sizes.empty()) {
    auto first_min = std::find_if(constraints.begin(), constraints.end(), [](const Constraint& c) {
      return c.kind == Constraint::Kind::Min;
    });
    // The first minimum takes the leftover, or the last piece if there is none. For 30 rows with
    // length 3, min 10 and 50 percent, the sizes 3, 10 and 15 leave 2, giving 3, 12 and 15.
    std::size_t taker = first_min != constraints.end()
                            ? static_cast<std::size_t>(first_min - constraints.begin())
                            : sizes.size() - 1;
    sizes[taker] += remaining;
  }

  std::vector<Rect> pieces;
  pieces.reserve(sizes.size());
  int offset = 0;
  for (int size : sizes) {
    if (direction == Direction::Vertical) {
      pieces.push_back({area.x, area.y + offset, std::max(0, area.width), size});
    } else {
      pieces.push_back({area.x + offset, area.y, size, std::max(0, area.height)});
    }
    offset += size;
  }
  return pieces;
}

}  // namespace vq
