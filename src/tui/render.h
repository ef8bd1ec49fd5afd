// One frame of the dashboard, drawn into a cell buffer from scratch (pure, no
// terminal; called on the dashboard thread, testable anywhere).
//
// Every terminal size has a view of its own, chosen by dashboard_view:
// the full layout with a "controls" gauges panel where there is room, the
// full layout, the panels with one line of key hints (80x24), a compact
// view of one line per item, and below that only the header and a notice.
// The header always leads with or contains the armed state, and the whole
// screen is red while disarmed, while the link is down, or while the
// machine's live telemetry says its failsafe holds it.
//
// The machine (BridgeState::machine): in the panel views one line on the
// header's rule, in the compact view a part of the link line. Its ages are
// taken against `now`, the time the frame is drawn, from telemetry_at: once
// the telemetry is kTelemetryLostAfter old its values are drawn faint and
// marked stale, and the header says "NO TELEMETRY".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "bridge/bridge_state.h"
#include "tui/dashboard_state.h"
#include "tui/layout.h"
#include "tui/widgets.h"

namespace vq {

// Rows of the fixed areas: header text plus its rule, and the two panel rows
// tall enough for their longest text inside the borders.
inline constexpr int kHeaderRows = 2;
inline constexpr int kFirstPanelRows = 9;
inline constexpr int kSecondPanelRows = 12;
inline constexpr int kMinHelpRows = 4;
// The help panel is shown only whole: the longest help text (the config
// menu's seven lines) inside its borders. Where it would be cut, one line of
// key hints stands in for it.
inline constexpr int kWholeHelpRows = 7 + 2;
inline constexpr int kHintRows = 1;
// The gauges panel: five rows of bars inside its borders.
inline constexpr int kControlsRows = 7;

// The panels need halves with 36 columns inside their borders, the longest
// fixed line ("capture servo min/max: -0.500/+0.000"), so that nothing of the
// four data panels is cut.
inline constexpr int kMinPanelsWidth = 76;
// Below the full layout's height the help panel gives way to one hint line.
inline constexpr int kMinPanelsHeight =
    kHeaderRows + kFirstPanelRows + kSecondPanelRows + kHintRows;
inline constexpr int kFullLayoutHeight =
    kHeaderRows + kFirstPanelRows + kSecondPanelRows + kWholeHelpRows;
// Gauges between the second panel row and the help panel, which stays whole;
// bars of at least 30 cells in each of the panel's two columns.
inline constexpr int kMinGaugesWidth = 100;
inline constexpr int kMinGaugesHeight = kFullLayoutHeight + kControlsRows;
// The compact view: header, rule, its item lines and the last error fit in
// 12 rows with rows to spare; narrower than 40 columns, the servo and motor
// bars side by side would shrink below two cells a side.
inline constexpr int kMinCompactWidth = 40;
inline constexpr int kMinCompactHeight = 12;

// The machine's state the header names beside the armed word.
enum class MachineAlarm {
  None,
  // Telemetry is offered but none is live: the values shown are stale.
  NoTelemetry,
  // The live telemetry says the machine's failsafe is active.
  Failsafe,
};

// None without a machine, or with a feed other than Offered; an Offered feed
// with no telemetry yet is given kTelemetryLostAfter from telemetry_at (when
// set) before it counts as NoTelemetry.
MachineAlarm machine_alarm(const BridgeState& snapshot, MonoTime now);

// The machine's state in at most width columns where it can be: the
// pieces that matter least (the telemetry's age, the round trip, the
// rejected count) are left out first. Empty without a machine. stale: the
// values are the last known ones and are drawn faint.
struct MachineLine {
  std::string text;
  bool stale = false;
};
MachineLine machine_line(const BridgeState& snapshot, MonoTime now, int width,
                         bool compact = false);

// Whether the whole screen is red: disarmed (as sent), the link down, or
// the machine's failsafe active by its live telemetry.
bool screen_red(const BridgeState& snapshot, bool disarmed, MonoTime now);

enum class DashboardView {
  Notice,         // header and the size notice
  Compact,        // one line per item
  PanelsHints,    // the four data panels and one line of key hints
  Full,           // the specified layout with the "keys & controls" panel
  FullWithGauges  // the same with the "controls" panel above the help
};

DashboardView dashboard_view(int width, int height);

// Bars and lamps in Unicode block elements, or in ASCII where the terminal's
// locale is not UTF-8.
enum class Glyphs { Unicode, Ascii };

struct DashboardAreas {
  Rect header;
  Rect decoded_inputs;
  Rect mapped_frame;
  Rect bridge_state;
  Rect transport;
  Rect controls;  // empty without gauges
  Rect help;      // the help panel, or the hint line in PanelsHints
};

// The areas of the panel views (PanelsHints, Full, FullWithGauges).
DashboardAreas dashboard_layout(const Rect& area);

// Red while disarmed, the terminal's default colour while armed.
Style dashboard_style(bool disarmed);

std::string header_line(bool disarmed, DashboardMenu menu, bool link_down = false,
                        MachineAlarm alarm = MachineAlarm::None);
// The header for a terminal width columns wide: header_line where it shows
// the armed word (and the link and machine warnings) whole, else a short
// form that starts with the armed word and the warnings.
std::string header_for_width(bool disarmed, DashboardMenu menu, int width, bool link_down = false,
                             MachineAlarm alarm = MachineAlarm::None);
// Shown instead of the dashboard when the terminal is smaller than the
// compact view needs: the longest of "need 40x12 for the dashboard (now WxH)",
// "need 40x12 (now WxH)" and "need 40x12" that fits width.
std::string size_notice(int width, int height);
// Why the screen is red in the state shown: "controller lost", "link down",
// "disarmed (sent)" or "machine failsafe", followed by " - outputs held
// safe" only where the machine's live telemetry says so (failsafe active or
// not armed); empty while it is not red.
std::string red_reason(const BridgeState& snapshot, bool disarmed, MonoTime now);
std::string decoded_inputs_text(const BridgeState& snapshot);
std::string mapped_frame_text(const BridgeState& snapshot);
// Width is the room inside the panel: the inverts line takes a short form
// (y/n) where its longest form would be cut.
std::string bridge_state_text(const BridgeState& snapshot, std::chrono::nanoseconds update_age,
                              std::chrono::nanoseconds max_update_age, int width = 1000);
std::string transport_text(const BridgeState& snapshot);
// The transport text laid into a panel width x height inside its borders:
// link figure lines too wide are split where their figures are separated by
// two blanks, while lines are left over; with wrap_status (views below the
// full layout) a long status takes a second line the same way.
std::vector<std::string> transport_lines(const BridgeState& snapshot, int width, int height,
                                         bool wrap_status);
// The live menu's text explains the red screen for the state shown, and with
// a machine that reports, what its telemetry says of the outputs.
std::string help_text(DashboardMenu menu, const BridgeState& snapshot, bool disarmed, MonoTime now);
// The one line of key hints standing in for the help panel, width columns
// at most where it can be: the live menu's legend names what red means in
// the state shown, and is left out while nothing is red and it does not fit.
std::string key_hints(DashboardMenu menu, const BridgeState& snapshot, bool disarmed, int width,
                      MonoTime now);

// A bar centred on zero for value in -1..+1 over width cells (brackets
// included), in eighths of a cell with Unicode block elements or in whole
// cells as [----|##--].
void draw_gauge(CellBuffer& frame, int x, int y, int width, float value, Style style,
                Glyphs glyphs);

// The update age is measured against now, the time this frame is drawn.
void render_dashboard(CellBuffer& frame, const BridgeState& snapshot, DashboardMenu menu,
                      bool disarmed, std::chrono::nanoseconds max_update_age, MonoTime now,
                      Glyphs glyphs = Glyphs::Unicode);

}  // namespace vq
