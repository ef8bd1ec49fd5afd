/*
 * Draws styled text and line frames into a grid of character cells. The widgets clip their area to
 * the buffer first, then write cells directly or through put_text, which advances a column counter
 * by each character's width. char_width is the common measure for put_text and text_width, so the
 * decision to show an ellipsis agrees with what is drawn. Later drawing overwrites earlier cells,
 * so the order of calls decides what shows.
 */
#include "tui/widgets.h"

#include <algorithm>
#include <cstdint>

namespace vq {
namespace {

// An empty intersection comes back with zero width and height, never negative ones, so callers can
// test for 0. Example: x -2 with width 5 in an 80-column buffer gives x0 0, x1 3 and width 3.
Rect clip(const Rect& rect, const Rect& bounds) {
  int x0 = std::max(rect.x, bounds.x);
  int y0 = std::max(rect.y, bounds.y);
  int x1 = std::min(rect.right(), bounds.right());
  int y1 = std::min(rect.bottom(), bounds.bottom());
  if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// cells_ is sized from the clamped members, which are declared before it and so already set; a
// negative parameter would turn into a huge size_t.
CellBuffer::CellBuffer(int width, int height)
    : width_(std::max(0, width)),
      height_(std::max(0, height)),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

void CellBuffer::set_style(const Rect& rect, Style style) {
  Rect r = clip(rect, area());
  for (int y = r.y; y < r.bottom(); ++y) {
    for (int x = r.x; x < r.right(); ++x) at(x, y).style = style;
  }
}

int CellBuffer::put_text(int x, int y, std::string_view text, int max_x, Style style) {
  if (y < 0 || y >= height_) return x;
  max_x = std::min(max_x, width_);
  for (char32_t ch : decode_utf8(text)) {
    if (ch < 0x20 || (ch >= 0x7f && ch < 0xa0)) ch = U' ';
    int w = char_width(ch);
    if (w == 0) continue;
    // A wide character that would cross max_x ends the text: at x 9 with max_x 10 the sum is 11,
    // so neither half is written and 9 is returned.
    if (x + w > max_x) break;
    // Text may start left of the buffer: hidden characters still advance x but are not written.
    if (x >= 0) {
      at(x, y) = Cell{ch, style};
      if (w == 2) at(x + 1, y) = Cell{kContinuation, style};
    }
    x += w;
  }
  return x;
}

std::string CellBuffer::row_text(int y) const {
  std::string row;
  for (int x = 0; x < width_; ++x) {
    char32_t ch = at(x, y).ch;
    if (ch != kContinuation) append_utf8(row, ch);
  }
  return row;
}

int char_width(char32_t ch) {
  // Combining marks and zero-width format characters.
  if ((ch >= 0x0300 && ch <= 0x036F) || (ch >= 0x200B && ch <= 0x200F) ||
      (ch >= 0xFE00 && ch <= 0xFE0F)) {
    return 0;
  }
  // East Asian wide and fullwidth ranges, and the common emoji blocks.
  if ((ch >= 0x1100 && ch <= 0x115F) || (ch >= 0x2E80 && ch <= 0x303E) ||
      (ch >= 0x3041 && ch <= 0x33FF) || (ch >= 0x3400 && ch <= 0x4DBF) ||
      (ch >= 0x4E00 && ch <= 0x9FFF) || (ch >= 0xA000 && ch <= 0xA4CF) ||
      (ch >= 0xAC00 && ch <= 0xD7A3) || (ch >= 0xF900 && ch <= 0xFAFF) ||
      (ch >= 0xFE30 && ch <= 0xFE4F) || (ch >= 0xFF00 && ch <= 0xFF60) ||
      (ch >= 0xFFE0 && ch <= 0xFFE6) || (ch >= 0x1F300 && ch <= 0x1F64F) ||
      (ch >= 0x1F900 && ch <= 0x1F9FF) || (ch >= 0x20000 && ch <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

int text_width(std::string_view text) {
  int width = 0;
  for (char32_t ch : decode_utf8(text)) width += char_width(ch < 0x20 ? U' ' : ch);
  return width;
}

Rect Block::inner(const Rect& area) const {
  Rect r = area;
  // A side takes a column or row only while one is left, so the size never goes negative; 10x3
  // with all borders gives 8x1.
  if ((borders & kBorderLeft) != 0 && r.width > 0) ++r.x, --r.width;
  if ((borders & kBorderRight) != 0 && r.width > 0) --r.width;
  if ((borders & kBorderTop) != 0 && r.height > 0) ++r.y, --r.height;
  if ((borders & kBorderBottom) != 0 && r.height > 0) --r.height;
  return r;
}

void Block::render(CellBuffer& buffer, const Rect& area) const {
  Rect r = clip(area, buffer.area());
  // With an empty rectangle, right or bottom would lie before left or top, and the writes below
  // would miss the rectangle.
  if (r.width == 0 || r.height == 0) return;
  auto put = [&](int x, int y, char32_t ch) { buffer.at(x, y) = Cell{ch, style}; };
  const int left = r.x;
  const int right = r.right() - 1;
  const int top = r.y;
  const int bottom = r.bottom() - 1;
  if ((borders & kBorderTop) != 0) {
    for (int x = left; x <= right; ++x) put(x, top, U'─');
  }
  if ((borders & kBorderBottom) != 0) {
    for (int x = left; x <= right; ++x) put(x, bottom, U'─');
  }
  if ((borders & kBorderLeft) != 0) {
    for (int y = top; y <= bottom; ++y) put(left, y, U'│');
  }
  if ((borders & kBorderRight) != 0) {
    for (int y = top; y <= bottom; ++y) put(right, y, U'│');
  }
  // Corners replace the line ends drawn above, and only where both sides are present, hence the
  // comparison with the full mask.
  if ((borders & (kBorderTop | kBorderLeft)) == (kBorderTop | kBorderLeft)) put(left, top, U'┌');
  if ((borders & (kBorderTop | kBorderRight)) == (kBorderTop | kBorderRight)) put(right, top, U'┐');
  if ((borders & (kBorderBottom | kBorderLeft)) == (kBorderBottom | kBorderLeft)) {
    put(left, bottom, U'└');
  }
  if ((borders & (kBorderBottom | kBorderRight)) == (kBorderBottom | kBorderRight)) {
    put(right, bottom, U'┘');
  }
  if (!title.empty()) {
    // The title sits between the corners and never covers them.
    int start = left + ((borders & kBorderLeft) != 0 ? 1 : 0);
    int end = r.right() - ((borders & kBorderRight) != 0 ? 1 : 0);
    buffer.put_text(start, top, title, end, style);
  }
}

void Paragraph::render(CellBuffer& buffer, const Rect& area) const {
  Rect r = clip(area, buffer.area());
  buffer.set_style(r, style);
  if (r.width == 0 || r.height == 0) return;
  int y = r.y;
  std::string_view rest = text;
  while (y < r.bottom()) {
    std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The last column is held back for the ellipsis: "abcdef" in width 5 gives "abcd…". If a wide
    // character does not fit, stop is smaller and the ellipsis moves left with it.
    if (ellipsis && text_width(line) > r.width) {
      const int stop = buffer.put_text(r.x, y, line, r.right() - 1, style);
      buffer.put_text(stop, y, "…", r.right(), style);
    } else {
      buffer.put_text(r.x, y, line, r.right(), style);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
    ++y;
  }
}

void render_paragraph_in_block(CellBuffer& buffer, const Rect& area, const Paragraph& paragraph,
                               const Block& block) {
  // The block's style replaces the paragraph's on the border cells because the block is drawn
  // second.
  buffer.set_style(area, paragraph.style);
  block.render(buffer, area);
  paragraph.render(buffer, block.inner(area));
}

}  // namespace vq
