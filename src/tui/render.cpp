/*
 * Turns a BridgeState snapshot into dashboard text and cells. render_dashboard picks a view from
 * the frame's size, works out one style and one header state, and draws a size notice, a compact
 * list of rows or bordered panels. The words come from functions that return strings; the drawing
 * code places and cuts them. Nothing is kept between calls, and the time is passed in as now, so
 * ages, alarms and legends of one frame agree. Later steps write over earlier ones, so their order
 * matters. The panel bars and transport_lines find rows by position, so they depend on the line
 * order of the panel texts.
 */
#include "tui/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>

namespace vq {
namespace {

std::string capture_text(const CalibrationCapture& capture) {
  // An empty window holds infinities; nothing was captured yet.
  if (capture.samples == 0) return "<none>";
  return fmt::format("{:+.3f}/{:+.3f}", capture.min, capture.max);
}

std::string_view capture_axis_name(CaptureAxis axis) {
  // There is no default case, so a compiler can warn when an enumerator is added without a branch.
  // None, and a value outside the enumerators, reach the return below the switch. The other
  // switches over enums here follow the same pattern.
  switch (axis) {
    case CaptureAxis::Servo:
      return "servo";
    case CaptureAxis::Motor:
      return "motor";
    case CaptureAxis::None:
      break;
  }
  return "<none>";
}

// The two leading blanks set the text off from the bar that header_line and header_for_width put
// before it. Its length is not counted when the header's form is chosen, so it is the part that
// gets cut at the right edge.
std::string_view menu_line(DashboardMenu menu) {
  switch (menu) {
    case DashboardMenu::MenuConfig:
      return "  MENU: config - press 1..5 to invert, k to calibrate, c/esc to cancel";
    case DashboardMenu::MenuCalibration:
      return "  MENU: calibration - 1 servo, 2 motor, Enter apply, r reset, c/esc cancel";
    case DashboardMenu::MenuLive:
      break;
  }
  return "  MENU: live";
}

// These strings are plain ASCII, so size() is also their width in columns: the title takes 41 and
// the longer armed word 10, which makes the threshold below 51. A character of more than one byte
// would break that sum.
constexpr std::string_view kHeaderTitle = "velquarin bridge tui | q or esc to quit |";
constexpr std::string_view kArmedWord = "  ARMED";
constexpr std::string_view kDisarmedWord = "  DISARMED";
constexpr std::string_view kLinkDownMark = " | LINK DOWN";
constexpr std::string_view kNoTelemetryMark = " | NO TELEMETRY";
constexpr std::string_view kMachineFailsafeMark = " | MACHINE FAILSAFE";
// One threshold for both words, so the header does not change form when the
// armed state does.
constexpr int kFullHeaderWidth = static_cast<int>(kHeaderTitle.size() + kDisarmedWord.size());
// The decoded and mapped values end by this column inside their panels; the
// bars of the panel views start there.
constexpr int kInlineGaugeColumn = 17;
// Brackets, centre and two cells a side: anything shorter reads as noise.
constexpr int kMinGaugeWidth = 7;
// The inverts line with every flag false, the longest it gets.
constexpr int kLongInvertsWidth = 52;

// Gives an empty mark for None, so callers can insert it, or add its size to a width, without a
// test of their own.
std::string_view alarm_mark(MachineAlarm alarm) {
  switch (alarm) {
    case MachineAlarm::NoTelemetry:
      return kNoTelemetryMark;
    case MachineAlarm::Failsafe:
      return kMachineFailsafeMark;
    case MachineAlarm::None:
      break;
  }
  return "";
}

// Clamped at zero because then can be later than now when the caller took now before the event was
// recorded; an age on the screen must not be negative.
std::chrono::milliseconds since(MonoTime then, MonoTime now) {
  return std::max(std::chrono::milliseconds{0},
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - then));
}

// The machine's live telemetry at now, if any.
const TelemetryFrame* live_telemetry(const BridgeState& s, MonoTime now) {
  // The dereference below needs machine_telemetry_live to be true only while view.telemetry holds
  // a frame. The returned pointer refers into s, so it must not outlive the snapshot.
  if (!s.machine || !machine_telemetry_live(*s.machine, now)) return nullptr;
  return &*s.machine->view.telemetry;
}

// A piece's place in the vector decides where it stands on the line; rank decides only whether it
// gets a place when the width is short.
struct Piece {
  int rank;  // lower: kept longer
  std::string text;
};

// Joins the pieces in their order, taking them by importance while they fit
// width: a piece too wide leaves room for the less important ones after it.
// The first piece always stays.
std::string fit_pieces(const std::vector<Piece>& pieces, std::string_view sep, int width) {
  // Indices are sorted rather than the pieces themselves, because joined needs the original order
  // again. The stable sort lets the earlier of two pieces with equal rank be tried first.
  std::vector<std::size_t> by_rank(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) by_rank[i] = i;
  std::stable_sort(by_rank.begin(), by_rank.end(),
                   [&](std::size_t a, std::size_t b) { return pieces[a].rank < pieces[b].rank; });
  std::vector<bool> taken(pieces.size(), false);
  auto joined = [&] {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (!taken[i]) continue;
      if (!out.empty()) out += sep;
      out += pieces[i].text;
    }
    return out;
  };
  if (pieces.empty()) return "";
  // Taken before the ranks are looked at and without a width check, so the result can be wider
  // than width when the first piece alone is.
  taken[0] = true;
  int used = text_width(pieces[0].text);
  const int sep_width = text_width(sep);
  // With width 20 and a one-blank separator, "machine: armed" uses 14 columns. "trips 0" would
  // make it 14 + 1 + 7 = 22 and is passed over; "7.40V" makes it 14 + 1 + 5 = 20 and is taken,
  // although its rank is higher.
  for (const std::size_t i : by_rank) {
    if (taken[i]) continue;
    const int grown = used + sep_width + text_width(pieces[i].text);
    if (grown > width) continue;
    taken[i] = true;
    used = grown;
  }
  return joined();
}

std::string supply_piece(std::uint16_t supply_mv, bool compact) {
  // The marker value has to be tested before the division, or it would be shown as a voltage.
  // Otherwise 7400 becomes "7.40 V", or "7.40V" in the compact form.
  if (supply_mv == kSupplyUnmeasured) return "supply unmeasured";
  return fmt::format("{:.2f}{}V", static_cast<double>(supply_mv) / 1000.0, compact ? "" : " ");
}

// The machine's own state: as it applies it, whatever the controller asks.
// Stale: the flags say what held then, less than the counts and the supply.
void state_pieces(const TelemetryFrame& t, bool compact, bool stale, std::vector<Piece>& pieces) {
  // Live flags come right after the rank 0 pieces. Stale ones drop to 4, behind the trips (2) and
  // the supply (3) but still ahead of the rejected count (5). The ranks share one scale with those
  // machine_line gives its own pieces, so change them together.
  const int flag_rank = stale ? 4 : 1;
  if (t.has(kMachineLatched)) {
    pieces.push_back({flag_rank, compact ? "latched" : "latch: disarm to re-arm"});
  }
  if (t.has(kMachineArmingRefused)) {
    pieces.push_back({flag_rank, compact ? "refused" : "arming refused"});
  }
  pieces.push_back({2, fmt::format("trips {}", t.failsafe_trips)});
  pieces.push_back({3, supply_piece(t.supply_mv, compact)});
  pieces.push_back({5, fmt::format("rejected {}", t.frames_rejected)});
}

std::string_view applied_word(const TelemetryFrame& t) {
  // Failsafe is tested first, so it hides the armed flag when a frame carries both.
  if (t.has(kMachineFailsafe)) return "FAILSAFE";
  return t.has(kMachineArmed) ? "armed" : "disarmed";
}

// What the live telemetry says of the outputs, for the legend: empty while
// it says they are live or nothing is known.
std::string_view held_safe_because(const BridgeState& s, MonoTime now) {
  // The first matching reason wins, so failsafe hides a latch, and a latch hides a refused arming.
  // An empty result has two meanings, outputs live or no live telemetry; help_text asks
  // live_telemetry as well to tell them apart.
  const TelemetryFrame* t = live_telemetry(s, now);
  if (t == nullptr) return "";
  if (t->has(kMachineFailsafe)) return "failsafe active";
  if (t->has(kMachineLatched)) return "latched: disarm to re-arm";
  if (t->has(kMachineArmingRefused)) return "arming refused";
  if (!t->has(kMachineArmed)) return "not armed";
  return "";
}

// Truncates, so 1.9 ms shows as 1. The cast gives the callers one fixed integer type, whatever
// type the platform's chrono counts with.
long long whole_ms(std::chrono::nanoseconds d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Yields one more line than there are newlines: empty text gives one empty line, and a trailing
// newline gives an empty last line. transport_lines counts these lines, so nothing may be dropped
// here. join_lines is the exact inverse.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// Packs the pieces of a line, separated by sep, into at most max_lines lines
// of width columns; what does not fit stays on the last line (to be cut).
std::vector<std::string> pack(const std::vector<std::string>& pieces, std::string_view sep,
                              int width, int max_lines) {
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    // With the pieces aaaa, bbbb, cccc, dddd, a two-blank separator, width 10 and two lines at
    // most, "aaaa  bbbb" is exactly 10 wide and stays together. cccc opens the second line as "
    // cccc". dddd would make that 12 wide, but no third line is allowed, so it is appended anyway.
    if (!out.empty()) {
      std::string joined = out.back() + std::string(sep) + piece;
      if (text_width(joined) <= width || static_cast<int>(out.size()) >= max_lines) {
        out.back() = std::move(joined);
        continue;
      }
    }
    // Continuation lines are indented by two blanks to show that they belong to the line above.
    // The indent is not checked against width, so a long piece can still run over.
    out.push_back(out.empty() ? piece : "  " + piece);
  }
  return out;
}

std::vector<std::string> split_on(std::string_view text, std::string_view sep) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t at = text.find(sep);
    // A separator at the very start gives no piece. When none is found, substr with npos takes all
    // the rest, which is the last piece.
    if (at != 0) pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    // Blanks after the separator are dropped too, so a run of three blanks counts as one two-blank
    // separator and the next piece does not begin with a blank.
    text.remove_prefix(at + sep.size());
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  }
}

// Replaces lines[at] by up to 1 + spare lines, split where sep separates
// its parts; returns the number of lines it added.
int spread(std::vector<std::string>& lines, std::size_t at, std::string_view sep, int width,
           int spare) {
  // A line that already fits is left exactly as it is. This matters because splitting and packing
  // would collapse its runs of blanks.
  if (spare <= 0 || text_width(lines[at]) <= width) return 0;
  // spare + 1 lines include the one being replaced, so the result never adds more than spare rows.
  // The pieces are copies, which lets the original line be erased afterwards. A line with no
  // separator in it packs to one line and stays unchanged.
  const std::vector<std::string> packed = pack(split_on(lines[at], sep), sep, width, spare + 1);
  if (packed.size() < 2) return 0;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), packed.begin(), packed.end());
  return static_cast<int>(packed.size()) - 1;
}

std::string_view lamp_glyph(bool on, Glyphs glyphs) {
  if (glyphs == Glyphs::Ascii) return on ? "[x]" : "[ ]";
  return on ? "●" : "○";
}

std::string lamp(bool on, std::string_view label, Glyphs glyphs) {
  return fmt::format("{} {}", lamp_glyph(on, glyphs), label);
}

std::string input_value(const std::optional<DecodedInput>& d, float DecodedInput::*axis) {
  // As wide as a formatted value such as +0.500, six columns, so the bar beside it keeps its
  // length when the first input arrives.
  if (!d) return "     -";
  return fmt::format("{:+.3f}", (*d).*axis);
}

std::string command_value(const std::optional<CommandFrame>& f, std::int16_t CommandFrame::*field) {
  // Five columns, the width of +1000, for the same steady layout as in input_value.
  if (!f) return "    -";
  return fmt::format("{:>+5}", (*f).*field);
}

// Missing data counts as zero, which draw_gauge shows as an empty bar; the dash from input_value
// is what tells it from a real zero.
float input_fraction(const std::optional<DecodedInput>& d, float DecodedInput::*axis) {
  return d ? (*d).*axis : 0.0f;
}

// Scales the frame's integers to the -1 to 1 range that draw_gauge expects: -500 becomes -0.5.
float command_fraction(const std::optional<CommandFrame>& f, std::int16_t CommandFrame::*field) {
  return f ? static_cast<float>((*f).*field) / 1000.0f : 0.0f;
}

// Pairs a label with a pointer to member, so one loop can draw all the inputs. The table has
// rudder before knob, while the decoded inputs panel lists knob first, so it can't be used to find
// that panel's rows.
struct Axis {
  std::string_view label;
  float DecodedInput::*member;
};
constexpr Axis kAxes[] = {{"aileron", &DecodedInput::aileron},
                          {"elevator", &DecodedInput::elevator},
                          {"throttle", &DecodedInput::throttle},
                          {"rudder", &DecodedInput::rudder},
                          {"knob", &DecodedInput::knob}};

struct Output {
  std::string_view label;
  std::int16_t CommandFrame::*member;
};
constexpr Output kOutputs[] = {{"servo", &CommandFrame::servo}, {"motor", &CommandFrame::motor}};

// One labelled bar with its number: "{label:<w} [bar] {number}".
void labelled_gauge(CellBuffer& frame, int x, int y, int width, int label_width,
                    std::string_view label, float value, std::string_view number, Style style,
                    Glyphs glyphs) {
  const int number_width = text_width(number);
  // The bar gets what the label column, one blank and the number leave over. A width of 37 with a
  // label column of 9 and a six-column number gives 37 - 9 - 1 - 6 = 21. Below kMinGaugeWidth the
  // bar is dropped and the number moves up to the label.
  const int bar = width - label_width - 1 - number_width;
  frame.put_text(x, y, label, x + label_width, style);
  if (bar >= kMinGaugeWidth) {
    draw_gauge(frame, x + label_width, y, bar, value, style, glyphs);
    frame.put_text(x + label_width + bar + 1, y, number, x + width, style);
  } else {
    frame.put_text(x + label_width, y, number, x + width, style);
  }
}

void put_line(CellBuffer& frame, const Rect& area, int y, std::string text, Style style) {
  // Lets callers keep counting y past the end of the area: a row outside it is skipped instead of
  // being written over whatever lies there.
  if (y < area.y || y >= area.bottom()) return;
  Paragraph{std::move(text), style, true}.render(frame, {area.x, y, area.width, 1});
}

std::string link_line(const BridgeState& s) {
  // The most detailed source wins: the health figures, then the mode, then a fixed text for the
  // kind of output. The lines of a health text are joined by two blanks, since the compact view
  // has one row for them.
  if (s.link_health) {
    std::vector<std::string> lines = split_lines(*s.link_health);
    std::string joined;
    for (const std::string& line : lines) {
      if (!joined.empty()) joined += "  ";
      joined += line;
    }
    return joined;
  }
  if (s.link_mode) return *s.link_mode;
  switch (s.output) {
    case OutputKind::Serial:
      return "link: serial port";
    case OutputKind::Preview:
      return "link: none (preview only)";
    case OutputKind::Network:
      break;
  }
  return "link: -";
}

// The facts the header shows, worked out once per frame in header_state, so the views draw the
// same header and need not ask the state again.
struct HeaderState {
  bool disarmed = false;
  bool link_down = false;
  MachineAlarm alarm = MachineAlarm::None;
  DashboardMenu menu = DashboardMenu::MenuLive;
};

HeaderState header_state(const BridgeState& s, bool disarmed, DashboardMenu menu, MonoTime now) {
  return {disarmed, s.link_down, machine_alarm(s, now), menu};
}

void render_header(CellBuffer& frame, const Rect& area, const HeaderState& h, Style style) {
  // With too few rows the border is left out, so the text keeps the row that the rule would take.
  const bool rule = area.height >= kHeaderRows;
  render_paragraph_in_block(
      frame, area,
      Paragraph{header_for_width(h.disarmed, h.menu, frame.width(), h.link_down, h.alarm), style},
      Block{rule ? kBorderBottom : kBorderNone, "", style});
}

// The machine's line written over the header's rule, from its left end, as
// a panel's title sits on its top border; faint when its values are stale.
void render_machine_on_rule(CellBuffer& frame, const Rect& header, const BridgeState& s,
                            MonoTime now, Style style) {
  // Has to run after render_header, whose rule it writes over. This is the same height test that
  // decides there whether a rule is drawn, so the two must change together.
  if (header.height < kHeaderRows) return;
  // Room for a blank and the rule's end after it.
  const MachineLine line = machine_line(s, now, header.width - 2);
  // An empty text means that the state holds no machine; the rule is then left whole.
  if (line.text.empty()) return;
  Style text_style = style;
  text_style.dim = line.stale;
  const int y = header.bottom() - 1;
  const int end = frame.put_text(header.x, y, line.text, header.right(), text_style);
  // One blank between the text and the rest of the rule.
  if (end < header.right()) frame.at(end, y) = Cell{U' ', style};
}

void render_size_notice(CellBuffer& frame, const HeaderState& h, Style style) {
  const Rect area = frame.area();
  // Below three rows the rule would leave no room for the notice.
  const bool rule = area.height > kHeaderRows;
  // The header takes its full rows only when at least one is left below them, and otherwise a
  // single row. The min keeps it inside a frame that has no rows at all.
  const Rect header{area.x, area.y, area.width, std::min(area.height, rule ? kHeaderRows : 1)};
  render_header(frame, header, h, style);
  const Rect rest{area.x, header.bottom(), area.width, area.height - header.height};
  Paragraph{size_notice(area.width, area.height), style}.render(frame, rest);
}

// One line per item, the key hints on the last row; the last error and the
// stick gauges fill the rows in between where there are enough.
void render_compact(CellBuffer& frame, const BridgeState& s, const HeaderState& h,
                    std::chrono::nanoseconds update_age, MonoTime now, Style style, Glyphs glyphs) {
  const DashboardMenu menu = h.menu;
  const bool disarmed = h.disarmed;
  const Rect area = frame.area();
  frame.set_style(area, style);
  render_header(frame, {area.x, area.y, area.width, kHeaderRows}, h, style);
  // The body leaves out the last row, which is kept for the key hints. Five rows are always asked
  // for: lamps, status, age with link, outputs and last action. The error makes six and the five
  // input bars eleven.
  const Rect body{area.x, area.y + kHeaderRows, area.width, area.height - kHeaderRows - 1};
  int y = body.y;
  // Before the first frame both lamps show off, since there is no command to report.
  const bool bucket = s.last_frame && s.last_frame->bucket_power;
  const bool actuator = s.last_frame && s.last_frame->actuator_extend;
  put_line(frame, body, y++,
           fmt::format("{}  {}  {}", lamp(!disarmed, "armed", glyphs),
                       lamp(bucket, "bucket power", glyphs), lamp(actuator, "actuator", glyphs)),
           style);
  put_line(frame, body, y++, fmt::format("status: {} | {}", s.status, s.target), style);
  // The age first: how fresh the commands are is what a narrow screen keeps;
  // then the machine's state, before the link's figures.
  const std::string age = fmt::format("age {} ms  ", whole_ms(update_age));
  const MachineLine machine = machine_line(s, now, area.width - text_width(age), true);
  if (machine.text.empty()) {
    put_line(frame, body, y++, age + link_line(s), style);
  } else {
    put_line(frame, body, y, fmt::format("{}{}  {}", age, machine.text, link_line(s)), style);
    if (machine.stale) {
      Style faint = style;
      faint.dim = true;
      // Runs after the row is written and recolours the machine's own columns alone, so the age
      // before it and the link text after it keep the normal brightness.
      frame.set_style({area.x + text_width(age), y, text_width(machine.text), 1}, faint);
    }
    ++y;
  }
  const int half = area.width / 2;
  for (int i = 0; i < 2; ++i) {
    const Output& out = kOutputs[i];
    const int x = area.x + i * half;
    // The left half gives up one column as a gap before the right one. An odd width gives its
    // extra column to the right: 81 columns make widths of 39 and 41.
    const int w = i == 0 ? half - 1 : area.width - half;
    labelled_gauge(frame, x, y, w, 6, out.label, command_fraction(s.last_frame, out.member),
                   command_value(s.last_frame, out.member), style, glyphs);
  }
  ++y;
  put_line(frame, body, y++, "last action: " + s.last_action.value_or("<none>"), style);
  if (y < body.bottom()) {
    put_line(frame, body, y++, "last error: " + s.last_error.value_or("<none>"), style);
  }
  // The input bars are drawn all together or not at all, so a short screen doesn't show some of
  // the inputs as if they were the full set.
  if (body.bottom() - y >= static_cast<int>(std::size(kAxes))) {
    for (const Axis& axis : kAxes) {
      labelled_gauge(frame, area.x, y++, area.width, 9, axis.label,
                     input_fraction(s.last_decoded, axis.member),
                     input_value(s.last_decoded, axis.member), style, glyphs);
    }
  }
  // Uses the whole area instead of body, because put_line would drop this row as lying outside the
  // body.
  put_line(frame, area, area.bottom() - 1, key_hints(menu, s, disarmed, area.width, now), style);
}

void render_controls(CellBuffer& frame, const Rect& area, const BridgeState& s, bool disarmed,
                     Style style, Glyphs glyphs) {
  const Block block{kBorderAll, "controls", style};
  frame.set_style(area, style);
  block.render(frame, area);
  const Rect inner = block.inner(area);
  const int column = inner.width / 2;
  // Two columns less than half, so the numbers of the left side don't touch the labels of the
  // right one.
  const int left_width = column - 2;
  int y = inner.y;
  for (const Axis& axis : kAxes) {
    if (y >= inner.bottom()) break;
    labelled_gauge(frame, inner.x, y++, left_width, 9, axis.label,
                   input_fraction(s.last_decoded, axis.member),
                   input_value(s.last_decoded, axis.member), style, glyphs);
  }
  const int right = inner.x + column;
  // Bars of the same length on both sides, so the scales match.
  const int right_width = left_width;
  y = inner.y;
  for (const Output& out : kOutputs) {
    // The extra blank makes the five-column command number as wide as the six-column input value.
    // With equal widths and label columns, labelled_gauge then gives both sides bars of the same
    // length.
    labelled_gauge(frame, right, y++, right_width, 9, out.label,
                   command_fraction(s.last_frame, out.member),
                   " " + command_value(s.last_frame, out.member), style, glyphs);
  }
  const bool bucket = s.last_frame && s.last_frame->bucket_power;
  const bool actuator = s.last_frame && s.last_frame->actuator_extend;
  for (const std::string& line :
       {lamp(!disarmed, "armed", glyphs), lamp(bucket, "bucket power", glyphs),
        lamp(actuator, "actuator extend", glyphs)}) {
    if (y >= inner.bottom()) break;
    frame.put_text(right, y++, line, right + right_width, style);
  }
}

// Bars beside the values of the decoded inputs and of the frame's servo and
// motor, where the panels have room to the right of their text.
void render_inline_gauges(CellBuffer& frame, const DashboardAreas& areas, const BridgeState& s,
                          Style style, Glyphs glyphs) {
  const Block block{kBorderAll, "", style};
  if (s.last_decoded) {
    const Rect inner = block.inner(areas.decoded_inputs);
    const int width = inner.width - kInlineGaugeColumn;
    // In the order of the panel's lines.
    float DecodedInput::*const rows[] = {&DecodedInput::aileron, &DecodedInput::elevator,
                                         &DecodedInput::throttle, &DecodedInput::knob,
                                         &DecodedInput::rudder};
    // Row i of the panel has to be line i of decoded_inputs_text; reordering that text without
    // this table would put bars beside the wrong values. The longest of these lines, such as
    // "throttle: +1.000", takes 16 columns, which leaves one blank before column 17.
    for (int i = 0; i < 5 && i < inner.height && width >= kMinGaugeWidth; ++i) {
      draw_gauge(frame, inner.x + kInlineGaugeColumn, inner.y + i, width,
                 (*s.last_decoded).*rows[i], style, glyphs);
    }
  }
  if (s.last_frame) {
    const Rect inner = block.inner(areas.mapped_frame);
    const int width = inner.width - kInlineGaugeColumn;
    // The 4 skips the sequence, armed, bucket power and actuator lines of mapped_frame_text, so
    // servo and motor sit at rows 4 and 5. A line added above them there has to be counted here.
    for (int i = 0; i < 2 && 4 + i < inner.height && width >= kMinGaugeWidth; ++i) {
      draw_gauge(frame, inner.x + kInlineGaugeColumn, inner.y + 4 + i, width,
                 command_fraction(s.last_frame, kOutputs[i].member), style, glyphs);
    }
  }
}

}  // namespace

DashboardView dashboard_view(int width, int height) {
  // Tried from the richest view down. A frame that is wide enough for panels but too low for the
  // full layout gets them with a hint line, and one too small for panels can still be Compact.
  if (width >= kMinPanelsWidth && height >= kMinPanelsHeight) {
    if (height < kFullLayoutHeight) return DashboardView::PanelsHints;
    if (width >= kMinGaugesWidth && height >= kMinGaugesHeight) {
      return DashboardView::FullWithGauges;
    }
    return DashboardView::Full;
  }
  if (width >= kMinCompactWidth && height >= kMinCompactHeight) return DashboardView::Compact;
  return DashboardView::Notice;
}

DashboardAreas dashboard_layout(const Rect& area) {
  // Meant for the three panel views; render_dashboard returns before this for Compact and Notice.
  // The row that takes a min constraint absorbs spare height: the transport row in PanelsHints,
  // the help row otherwise.
  const DashboardView view = dashboard_view(area.width, area.height);
  std::vector<Constraint> heights{Constraint::length(kHeaderRows),
                                  Constraint::length(kFirstPanelRows)};
  if (view == DashboardView::PanelsHints) {
    // Rows beyond the hint line's minimum give the transport panel room.
    heights.push_back(Constraint::min(kSecondPanelRows));
    heights.push_back(Constraint::length(kHintRows));
  } else {
    heights.push_back(Constraint::length(kSecondPanelRows));
    if (view == DashboardView::FullWithGauges) heights.push_back(Constraint::length(kControlsRows));
    heights.push_back(Constraint::min(kMinHelpRows));
  }
  std::vector<Rect> rows = split(area, Direction::Vertical, heights);
  const std::vector<Constraint> halves{Constraint::percentage(50), Constraint::percentage(50)};
  std::vector<Rect> first = split(rows[1], Direction::Horizontal, halves);
  std::vector<Rect> second = split(rows[2], Direction::Horizontal, halves);
  const bool gauges = view == DashboardView::FullWithGauges;
  // Without the controls row the area is an empty rectangle below the second row of panels.
  // rows[3] is then the hints or the help, which is also why the last area is taken with back()
  // and not by index.
  const Rect controls = gauges ? rows[3] : Rect{area.x, rows[2].bottom(), area.width, 0};
  return {rows[0], first[0], first[1], second[0], second[1], controls, rows.back()};
}

Style dashboard_style(bool disarmed) {
  return Style{disarmed ? Color::Red : Color::Default};
}

std::string header_line(bool disarmed, DashboardMenu menu, bool link_down, MachineAlarm alarm) {
  return fmt::format("{}{}{}{} |{}", kHeaderTitle, disarmed ? kDisarmedWord : kArmedWord,
                     link_down ? kLinkDownMark : "", alarm_mark(alarm), menu_line(menu));
}

std::string header_for_width(bool disarmed, DashboardMenu menu, int width, bool link_down,
                             MachineAlarm alarm) {
  // The marks are counted but the menu text is not. Link down with a machine failsafe needs 51 +
  // 12 + 19 = 82 columns, so an 80-column frame uses the short form, which puts the armed word and
  // the marks first, where a cut at the right reaches them last.
  const int full = kFullHeaderWidth + (link_down ? static_cast<int>(kLinkDownMark.size()) : 0) +
                   static_cast<int>(alarm_mark(alarm).size());
  if (width >= full) return header_line(disarmed, menu, link_down, alarm);
  return fmt::format("{}{}{} | q or esc to quit |{}", disarmed ? "DISARMED" : "ARMED",
                     link_down ? kLinkDownMark : "", alarm_mark(alarm), menu_line(menu));
}

MachineAlarm machine_alarm(const BridgeState& s, MonoTime now) {
  // A missing telemetry feed is an alarm only where telemetry was offered; a machine whose feed is
  // in another state stays quiet here and is explained by machine_line.
  if (!s.machine || s.machine->feed != MachineFeed::Offered) return MachineAlarm::None;
  const MachineReport& m = *s.machine;
  if (machine_telemetry_live(m, now)) {
    return m.view.telemetry->has(kMachineFailsafe) ? MachineAlarm::Failsafe : MachineAlarm::None;
  }
  // Before the first telemetry the machine gets as long as a live one would
  // to be heard from.
  const bool waiting = !m.view.telemetry && m.telemetry_at != MonoTime{} &&
                       now - m.telemetry_at < kTelemetryLostAfter;
  return waiting ? MachineAlarm::None : MachineAlarm::NoTelemetry;
}

MachineLine machine_line(const BridgeState& s, MonoTime now, int width, bool compact) {
  if (!s.machine) return {};
  const MachineReport& m = *s.machine;
  // These texts are returned whole, without regard to width; the callers cut them when they draw.
  switch (m.feed) {
    case MachineFeed::NotOfferedByReceiver:
      return {"machine: no telemetry (start the receiver with --telemetry)", false};
    case MachineFeed::NotRead:
      return {"machine: no telemetry (start with --telemetry)", false};
    case MachineFeed::Unknown:
      return {"machine: not known yet", false};
    case MachineFeed::Offered:
      break;
  }
  const std::string_view sep = compact ? " " : "  ";
  std::vector<Piece> pieces;
  if (!m.view.telemetry) {
    // Asks machine_alarm instead of testing the time again, so this line and the header's mark
    // change from waiting to missing in the same frame.
    if (machine_alarm(s, now) == MachineAlarm::None)
      return {"machine: waiting for telemetry", false};
    return {"machine: NO TELEMETRY (none received)", false};
  }
  const TelemetryFrame& t = *m.view.telemetry;
  const std::chrono::milliseconds age = since(m.telemetry_at, now);
  if (!machine_telemetry_live(m, now)) {
    // Both first pieces have rank 0. This one stays at any width, and the last known state is the
    // first to be tried after it, so old values don't easily appear without the word stale.
    pieces.push_back({0, fmt::format("machine: NO TELEMETRY {}{:.1f} s", compact ? "" : "for ",
                                     static_cast<double>(age.count()) / 1000.0)});
    pieces.push_back({0, fmt::format("last known (stale): {}", applied_word(t))});
    state_pieces(t, compact, true, pieces);
    return {fit_pieces(pieces, sep, width), true};
  }
  pieces.push_back({0, fmt::format("machine: {}", applied_word(t))});
  state_pieces(t, compact, false, pieces);
  const MachineFreshnessFigures& f = m.freshness;
  // Ranks 6 and 7 make the round trip and the telemetry's age the first to go on a narrow screen,
  // after all that state_pieces adds.
  if (f.round_trip) pieces.push_back({6, fmt::format("rtt {} ms", f.round_trip->count())});
  // The bound grows with the time since the telemetry arrived, to this
  // frame's own time: the machine's time since its last valid frame, plus
  // the worst round trip, plus the telemetry's age.
  if (f.command_age_bound && f.round_trip_worst && !t.has(kMachineFailsafe) &&
      !t.has(kMachineNoFrameYet)) {
    // With 20 ms since the machine's last frame, a worst round trip of 35 ms and telemetry 15 ms
    // old, the line says "command <= 70 ms old". It is left out in failsafe and before the
    // machine's first frame. command_age_bound only says whether a bound exists; its own value is
    // not shown.
    const auto bound = std::chrono::milliseconds{t.ms_since_frame} + *f.round_trip_worst + age;
    pieces.push_back({4, fmt::format("command <= {} ms old", bound.count())});
  }
  pieces.push_back({7, fmt::format("telemetry {} ms old", age.count())});
  return {fit_pieces(pieces, sep, width), false};
}

bool screen_red(const BridgeState& s, bool disarmed, MonoTime now) {
  // Missing telemetry does not turn the screen red; it is shown by the header's mark and the
  // machine's line alone.
  return disarmed || s.link_down || machine_alarm(s, now) == MachineAlarm::Failsafe;
}

std::string size_notice(int width, int height) {
  // The size needed comes first; the rest goes where it would be cut.
  const std::string needed = fmt::format("need {}x{}", kMinCompactWidth, kMinCompactHeight);
  // The longer wording is tried first. If neither fits, the bare size is returned even when it is
  // too wide, so the numbers needed are what remains after a cut.
  for (std::string notice : {fmt::format("{} for the dashboard (now {}x{})", needed, width, height),
                             fmt::format("{} (now {}x{})", needed, width, height)}) {
    if (text_width(notice) <= width) return notice;
  }
  return needed;
}

std::string red_reason(const BridgeState& s, bool disarmed, MonoTime now) {
  std::string reason;
  // Only one reason is given, and the order settles which: a lost controller or link is named
  // before the disarmed state, and the machine's failsafe comes last. An empty result tells
  // key_hints to show its general legend.
  if (s.controller_lost) {
    reason = "controller lost";
  } else if (s.link_down) {
    reason = "link down";
  } else if (disarmed) {
    reason = "disarmed (sent)";
  } else if (machine_alarm(s, now) == MachineAlarm::Failsafe) {
    reason = "machine failsafe";
  } else {
    return "";
  }
  // Only the machine can say its outputs are safe.
  if (!held_safe_because(s, now).empty()) reason += " - outputs held safe";
  return reason;
}

std::string decoded_inputs_text(const BridgeState& snapshot) {
  if (!snapshot.last_decoded) return "waiting for first decoded input...";
  const DecodedInput& d = *snapshot.last_decoded;
  // The order of the first five lines is fixed by the rows table in render_inline_gauges.
  return fmt::format(
      "aileron: {:+.3f}\nelevator: {:+.3f}\nthrottle: {:+.3f}\nknob: {:+.3f}\nrudder: "
      "{:+.3f}\ntrim: 0x{:02x}\nswitches: 0x{:02x}",
      d.aileron, d.elevator, d.throttle, d.knob, d.rudder, d.trim, d.switches);
}

std::string mapped_frame_text(const BridgeState& snapshot) {
  if (!snapshot.last_frame) return "waiting for first command frame...";
  const CommandFrame& f = *snapshot.last_frame;
  return fmt::format(
      "sequence: {}\narmed: {}\nbucket power: {}\nactuator extend: {}\nservo: {}\nmotor: {}", f.seq,
      f.armed, f.bucket_power, f.actuator_extend, f.servo, f.motor);
}

std::string bridge_state_text(const BridgeState& s, std::chrono::nanoseconds update_age,
                              std::chrono::nanoseconds max_update_age, int width) {
  // The short form keeps every flag in sight in a half of 80 columns.
  const bool short_form = width < kLongInvertsWidth;
  // With the long words the inverts line is up to 52 columns wide; with single letters it is
  // always 23 + 9 = 32, which fits the 38 columns inside a 40-column panel.
  auto flag = [short_form](bool on) -> std::string_view {
    if (short_form) return on ? "y" : "n";
    return on ? "true" : "false";
  };
  return fmt::format(
      "reports: {}\nkeepalive sends: {}\nreconnect attempts: {}\nlast raw armed: {}\ninverts "
      "s/m/a/arm/bkt: {}/{}/{}/{}/{}\ncal active: {}\ncal servo min/max: {:+.3f}/{:+.3f}\ncal "
      "motor min/max: {:+.3f}/{:+.3f}\nlast update age: {} ms\nmax update age: {} ms",
      s.reports, s.keepalive_sends, s.reconnect_attempts, s.last_raw_armed, flag(s.invert_servo),
      flag(s.invert_motor), flag(s.invert_actuator), flag(s.invert_arm),
      flag(s.invert_bucket_power), capture_axis_name(s.capture_axis), s.calibration.servo_min,
      s.calibration.servo_max, s.calibration.motor_min, s.calibration.motor_max,
      whole_ms(update_age), whole_ms(max_update_age));
}

std::string transport_text(const BridgeState& s) {
  std::string text = fmt::format(
      "target: {}\nstatus: {}\nlast error: {}\ncapture servo min/max: {}\ncapture motor min/max: "
      "{}\nlast action: {}",
      s.target, s.status, s.last_error.value_or("<none>"), capture_text(s.servo_capture),
      capture_text(s.motor_capture), s.last_action.value_or("<none>"));
  if (s.input_name) text += "\n" + *s.input_name;
  if (s.link_mode) text += "\n" + *s.link_mode;
  if (s.link_health) text += "\n" + *s.link_health;
  return text;
}

std::string help_text(DashboardMenu menu, const BridgeState& s, bool disarmed, MonoTime now) {
  switch (menu) {
    case DashboardMenu::MenuConfig:
      return "1                toggle servo invert\n"
             "2                toggle motor invert\n"
             "3                toggle actuator invert\n"
             "4                toggle arm invert\n"
             "5                toggle bucket power invert\n"
             "k                start steering/throttle calibration\n"
             "c / Esc / q      close config menu";
    case DashboardMenu::MenuCalibration:
      return "1                start servo-source calibration capture\n"
             "2                start motor-source calibration capture\n"
             "move active axis  sweep selected control through full range\n"
             "Enter            apply captured min/max calibration\n"
             "r                reset saved calibration to defaults\n"
             "c / Esc / q      cancel calibration";
    case DashboardMenu::MenuLive:
      break;
  }
  // What red means here, for the state on the screen. Whether the machine's
  // outputs are safe is said on its own line, and only from what the
  // machine's live telemetry says.
  const MachineAlarm alarm = machine_alarm(s, now);
  std::string_view red = "disarmed, link down or controller lost";
  // The most specific cause comes first. Before any frame was sent the text can't speak of a last
  // frame, so that case is tested ahead of the disarmed ones. The general lists are left for a
  // state in which no cause holds.
  if (s.controller_lost) {
    red = "controller lost - nothing is sent";
  } else if (s.link_down) {
    red = "link down - nothing reaches the machine";
  } else if (!s.last_frame) {
    red = "disarmed - no frame sent yet";
  } else if (disarmed && s.invert_arm && s.last_raw_armed) {
    red = "disarmed - raw armed, inverted by the arm invert";
  } else if (disarmed) {
    red = "disarmed - the last frame sent has armed=false";
  } else if (alarm == MachineAlarm::Failsafe) {
    red = "machine failsafe - no valid frame reached it in time";
  } else if (s.machine && s.machine->feed == MachineFeed::Offered) {
    red = "disarmed, link down, controller lost or machine failsafe";
  }
  std::string text = fmt::format(
      "q / Esc          quit\n"
      "c                open config menu\n"
      "left stick       throttle -> motor\n"
      "right stick      aileron -> servo\n"
      "red screen       {}\n"
      "esp32 failsafe   triggers after 250 ms without a valid frame",
      red);
  if (!s.machine || s.machine->feed != MachineFeed::Offered) return text;
  const std::string_view held = held_safe_because(s, now);
  // Each line rests on what the telemetry says now. While the first telemetry is still awaited
  // none of the three conditions holds and nothing is added, so the text claims neither safe nor
  // live outputs.
  if (!held.empty()) {
    text += fmt::format("\nmachine says     outputs held safe ({})", held);
  } else if (live_telemetry(s, now) != nullptr) {
    text += "\nmachine says     armed - outputs live";
  } else if (alarm == MachineAlarm::NoTelemetry) {
    text += "\nmachine says     nothing: no telemetry, its state is unknown";
  }
  return text;
}

std::vector<std::string> transport_lines(const BridgeState& s, int width, int height,
                                         bool wrap_status) {
  std::vector<std::string> lines = split_lines(transport_text(s));
  constexpr std::size_t kStatusLine = 1;
  // Index of the first link health line: 6, 7 or 8, depending on the input name and link mode.
  // Without health figures it equals the number of lines and the loop does not run.
  const std::size_t first_link = 6 + (s.input_name ? 1 : 0) + (s.link_mode ? 1 : 0);
  // Negative when the text is already taller than the panel; no line is split then.
  int spare = height - static_cast<int>(lines.size());
  // The link figures are separated by two blanks; a line of them too wide
  // shares its figures out over the rows the panel has left.
  for (std::size_t i = first_link; i < lines.size() && spare > 0; ++i) {
    const int added = spread(lines, i, "  ", width, spare);
    spare -= added;
    // Steps over the rows just inserted, so a continuation is not split again.
    i += static_cast<std::size_t>(added);
  }
  // The status is split last. Doing it earlier would push the link lines down and make first_link
  // wrong, and this way it gets a row only if the link figures left one. The 1 limits it to a
  // single extra row.
  if (wrap_status && spare > 0) spread(lines, kStatusLine, " ", width, 1);
  return lines;
}

std::string key_hints(DashboardMenu menu, const BridgeState& s, bool disarmed, int width,
                      MonoTime now) {
  switch (menu) {
    case DashboardMenu::MenuConfig:
      return "1..5 invert  k calibrate  c/esc close";
    case DashboardMenu::MenuCalibration:
      return "1 servo  2 motor  Enter apply  r reset  c/esc cancel";
    case DashboardMenu::MenuLive:
      break;
  }
  constexpr std::string_view keys = "q quit  c config";
  const std::string reason = red_reason(s, disarmed, now);
  // A current reason is returned even when it is wider than the row, since the start of it is
  // still worth showing. The general legend below is optional and gives way to the bare keys: with
  // a machine it takes 16 + 8 + 31 = 55 columns.
  if (!reason.empty()) return fmt::format("{}  red = {}", keys, reason);
  const bool machine = s.machine && s.machine->feed == MachineFeed::Offered;
  const std::string legend = fmt::format(
      "{}  red = {}", keys, machine ? "disarmed, link down or failsafe" : "disarmed or link down");
  return text_width(legend) <= width ? legend : std::string(keys);
}

void draw_gauge(CellBuffer& frame, int x, int y, int width, float value, Style style,
                Glyphs glyphs) {
  const bool ascii = glyphs == Glyphs::Ascii;
  // Brackets at both ends and the centre mark between two equal halves.
  const int side = (width - 3) / 2;
  if (side < 1) return;
  // A NaN or an infinity is drawn as an empty bar; lround has no usable result for them.
  const float v = std::isfinite(value) ? std::clamp(value, -1.0f, 1.0f) : 0.0f;
  const int steps_per_cell = ascii ? 1 : 8;
  // Length in steps, eighths of a cell with blocks and whole cells in ASCII. A value of 0.5 with
  // nine cells a side gives 36 steps: four full cells and a fifth filled by four eighths.
  const int filled = static_cast<int>(
      std::lround(std::fabs(v) * static_cast<float>(side) * static_cast<float>(steps_per_cell)));
  auto put = [&](int cx, char32_t ch, bool reverse = false) {
    // Cells are written directly, so each one is checked against the frame here; a bar that sticks
    // out is clipped and not written out of bounds.
    if (cx < 0 || cx >= frame.width() || y < 0 || y >= frame.height()) return;
    Style cell_style = style;
    cell_style.reverse = reverse;
    frame.at(cx, y) = Cell{ch, cell_style};
  };
  const int centre = x + 1 + side;
  put(x, ascii ? U'[' : U'▕');
  put(centre, ascii ? U'|' : U'│');
  put(centre + side + 1, ascii ? U']' : U'▏');
  // Left-aligned blocks of one to seven eighths.
  constexpr char32_t kEighths[] = {U' ', U'▏', U'▎', U'▍', U'▌', U'▋', U'▊', U'▉'};
  for (int i = 0; i < side; ++i) {
    // What is left for this cell after those nearer the centre. A fill of 3 on the negative side
    // uses the block of five eighths with reverse set, which leaves the three eighths next to the
    // centre looking filled.
    const int fill = std::clamp(filled - i * steps_per_cell, 0, steps_per_cell);
    const bool positive = v > 0;
    // Positive values grow right of the centre, negative ones left of it.
    const int cx = positive ? centre + 1 + i : centre - 1 - i;
    // At exactly zero neither side counts as filled, and the negative branch simply clears both.
    const bool on_side = positive ? true : v < 0;
    if (ascii) {
      put(cx, fill > 0 && on_side ? U'#' : U'-');
      put(positive ? centre - 1 - i : centre + 1 + i, U'-');
      continue;
    }
    // The opposite side is cleared cell by cell as well, so a bar drawn over old content leaves
    // nothing of it behind.
    put(positive ? centre - 1 - i : centre + 1 + i, U' ');
    if (fill == 0 || !on_side) {
      put(cx, U' ');
    } else if (fill == 8) {
      put(cx, U'█');
    } else if (positive) {
      put(cx, kEighths[fill]);
    } else {
      // A right-aligned part: the inverse of the left-aligned rest.
      put(cx, kEighths[8 - fill], true);
    }
  }
}

void render_dashboard(CellBuffer& frame, const BridgeState& snapshot, DashboardMenu menu,
                      bool disarmed, std::chrono::nanoseconds max_update_age, MonoTime now,
                      Glyphs glyphs) {
  // While the link is down nothing reaches the machine: its failsafe holds
  // it, whatever the last frame said.
  const Style style = dashboard_style(screen_red(snapshot, disarmed, now));
  const HeaderState header = header_state(snapshot, disarmed, menu, now);
  const DashboardView view = dashboard_view(frame.width(), frame.height());
  if (view == DashboardView::Notice) {
    render_size_notice(frame, header, style);
    return;
  }
  // Clamped for the same reason as in since: an update stamped after now was taken must show as 0
  // ms old.
  const auto update_age =
      std::max(std::chrono::nanoseconds{0},
               std::chrono::duration_cast<std::chrono::nanoseconds>(now - snapshot.last_update));
  if (view == DashboardView::Compact) {
    render_compact(frame, snapshot, header, update_age, now, style, glyphs);
    return;
  }
  const DashboardAreas areas = dashboard_layout(frame.area());

  // The rule has to be on the frame before the machine's line is written over it.
  render_header(frame, areas.header, header, style);
  render_machine_on_rule(frame, areas.header, snapshot, now, style);
  auto panel = [&](const Rect& area, std::string_view title, std::string text) {
    render_paragraph_in_block(frame, area, Paragraph{std::move(text), style, true},
                              Block{kBorderAll, std::string(title), style});
  };
  const Block border{kBorderAll, "", style};
  panel(areas.decoded_inputs, "decoded inputs", decoded_inputs_text(snapshot));
  panel(areas.mapped_frame, "mapped frame", mapped_frame_text(snapshot));
  panel(areas.bridge_state, "bridge state",
        bridge_state_text(snapshot, update_age, max_update_age,
                          border.inner(areas.bridge_state).width));
  // The text is laid out for the space inside the border; with the panel's outer size, lines would
  // count as fitting that the border then cuts. Only the view with a single hint row asks for the
  // status to be wrapped.
  const Rect transport = border.inner(areas.transport);
  panel(areas.transport, "transport",
        join_lines(transport_lines(snapshot, transport.width, transport.height,
                                   view == DashboardView::PanelsHints)));
  // The controls row already shows every bar, so the inline bars are drawn only without it. They
  // come after the panels because they are written into cells the panels have filled.
  if (view == DashboardView::FullWithGauges) {
    render_controls(frame, areas.controls, snapshot, disarmed, style, glyphs);
  } else {
    render_inline_gauges(frame, areas, snapshot, style, glyphs);
  }
  if (view == DashboardView::PanelsHints) {
    // Colours the whole row first, so the part to the right of a short hint matches the rest of
    // the screen.
    frame.set_style(areas.help, style);
    put_line(frame, areas.help, areas.help.y,
             key_hints(menu, snapshot, disarmed, areas.help.width, now), style);
  } else {
    panel(areas.help, "keys & controls", help_text(menu, snapshot, disarmed, now));
  }
}

}  // namespace vq
