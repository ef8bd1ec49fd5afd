// Cell buffer and the two widgets the dashboard is made of (pure, any thread).
//
// A CellBuffer is one frame: a grid of cells, each holding one character and
// its style. Widgets draw into a rectangle of it and never outside; the
// terminal layer later writes the cells that differ from the previous frame.
// Text is UTF-8; a wide character takes two cells, the second one holding
// kContinuation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "tui/layout.h"

namespace vq {

enum class Color { Default, Red };

struct Style {
  Color foreground = Color::Default;
  // Foreground and background swapped: the gauges draw a right-aligned part
  // of a cell as the inverse of a left-aligned block element.
  bool reverse = false;
  // Faint: values that are no longer current (the machine's last known state
  // once its telemetry has stopped).
  bool dim = false;
  friend bool operator==(const Style&, const Style&) = default;
};

struct Cell {
  char32_t ch = U' ';
  Style style;
  friend bool operator==(const Cell&, const Cell&) = default;
};

inline constexpr char32_t kContinuation = 0;

class CellBuffer {
 public:
  CellBuffer() = default;
  CellBuffer(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  Rect area() const { return {0, 0, width_, height_}; }

  const Cell& at(int x, int y) const { return cells_[index(x, y)]; }
  Cell& at(int x, int y) { return cells_[index(x, y)]; }

  // Sets the style of every cell of the rectangle (clipped to the buffer).
  void set_style(const Rect& rect, Style style);
  // Writes text from (x, y) on one row, cut at max_x; returns the column after
  // the last cell written. Control characters are shown as blanks.
  int put_text(int x, int y, std::string_view text, int max_x, Style style);

  // One row as UTF-8 (continuation cells skipped), for tests and diagnostics.
  std::string row_text(int y) const;

  friend bool operator==(const CellBuffer&, const CellBuffer&) = default;

 private:
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }

  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

// Columns a character occupies on the terminal: 0, 1 or 2.
int char_width(char32_t ch);
// Columns UTF-8 text occupies.
int text_width(std::string_view text);

enum Borders : unsigned {
  kBorderNone = 0,
  kBorderTop = 1,
  kBorderBottom = 2,
  kBorderLeft = 4,
  kBorderRight = 8,
  kBorderAll = 15,
};

// A frame of plain single lines with an optional title on the top border,
// right after the top-left corner.
struct Block {
  unsigned borders = kBorderAll;
  std::string title;
  Style style;

  Rect inner(const Rect& area) const;
  void render(CellBuffer& buffer, const Rect& area) const;
};

// Lines separated by '\n', left aligned, no wrapping: each line is cut at the
// right edge and lines below the bottom edge are not shown. The style covers
// the whole area. With ellipsis, a cut line ends in "…" so that the cut shows.
struct Paragraph {
  std::string text;
  Style style;
  bool ellipsis = false;

  void render(CellBuffer& buffer, const Rect& area) const;
};

// Renders the block, then the paragraph inside it (both over area).
void render_paragraph_in_block(CellBuffer& buffer, const Rect& area, const Paragraph& paragraph,
                               const Block& block);

}  // namespace vq
