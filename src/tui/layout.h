// Rectangle splitting for the dashboard (pure, any thread).
//
// An area is split along one direction into consecutive, non-overlapping
// pieces that together cover it exactly. Each piece has a constraint: a fixed
// length, a minimum length that also takes whatever is left over, or a
// percentage of the whole. When the area is too small for every constraint,
// minimums are honoured first, then fixed lengths and percentages in order,
// so the pieces at the end shrink before the ones at the start.
#pragma once

#include <cstdint>
#include <vector>

namespace vq {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  int right() const { return x + width; }
  int bottom() const { return y + height; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Constraint {
  enum class Kind { Length, Min, Percentage };
  Kind kind = Kind::Length;
  int value = 0;

  static Constraint length(int n) { return {Kind::Length, n}; }
  static Constraint min(int n) { return {Kind::Min, n}; }
  static Constraint percentage(int p) { return {Kind::Percentage, p}; }
};

enum class Direction { Vertical, Horizontal };

std::vector<Rect> split(const Rect& area, Direction direction,
                        const std::vector<Constraint>& constraints);

}  // namespace vq
