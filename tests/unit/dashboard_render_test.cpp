// Drawing the dashboard into a cell buffer: layout, widgets, panel texts and
// the one style that is red while disarmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tui/layout.h"
#include "tui/render.h"
#include "tui/widgets.h"

namespace vqtest {
namespace {

using std::chrono::milliseconds;
using vq::BridgeState;
using vq::CellBuffer;
using vq::Color;
using vq::Constraint;
using vq::DashboardMenu;
using vq::Direction;
using vq::MonoTime;
using vq::Rect;

// The fixed instant the tests measure from. Rendering takes the time as an argument, so ages come
// out exact: a snapshot made at kStart and drawn at kStart + 77 ms shows 77 ms, however slow the
// test run is.
const MonoTime kStart = MonoTime{} + std::chrono::hours(2);

// Gives each row as UTF-8 text with its trailing blanks kept, so expected strings must be padded
// to the buffer's width. area_lines and panel_lines trim them instead.
std::vector<std::string> rows(const CellBuffer& buffer) {
  std::vector<std::string> out;
  for (int y = 0; y < buffer.height(); ++y) out.push_back(buffer.row_text(y));
  return out;
}

// Text of a rectangle's rows, trailing blanks removed.
std::vector<std::string> area_lines(const CellBuffer& buffer, const Rect& r) {
  std::vector<std::string> out;
  for (int y = r.y; y < r.bottom(); ++y) {
    // Collects the visible characters of one row. The second cell of a wide character holds
    // kContinuation and adds nothing, so a row with wide characters has fewer characters than
    // cells. Trimming byte by byte is sound, since a space byte cannot occur inside a multi-byte
    // UTF-8 character.
    std::string line;
    for (int x = r.x; x < r.right(); ++x) {
      char32_t ch = buffer.at(x, y).ch;
      if (ch != vq::kContinuation) vq::append_utf8(line, ch);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The text inside a panel's borders, trailing blanks removed.
std::vector<std::string> panel_lines(const CellBuffer& buffer, const Rect& r) {
  // Takes one cell off each side: the 60 by 9 area at (0, 2) becomes 58 by 7 at (1, 3), so a panel
  // 9 rows high yields seven lines and one 12 rows high yields ten.
  return area_lines(buffer, {r.x + 1, r.y + 1, r.width - 2, r.height - 2});
}

// Cuts at each newline and keeps empty pieces, so "a\n" gives "a" and "". Text without a newline
// comes back as one piece, and the result has at least one element.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    // On the last piece end is npos, so the count is far larger than what is left; substr stops at
    // the end of the string.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Works on strings because the box-drawing characters repeated here take three bytes each in
// UTF-8, which std::string(n, c) cannot repeat.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Looks at blank cells as well as text, so a single cell drawn without the screen's common style
// makes it false.
bool all_cells(const CellBuffer& buffer, Color color) {
  for (int y = 0; y < buffer.height(); ++y) {
    for (int x = 0; x < buffer.width(); ++x) {
      if (buffer.at(x, y).style.foreground != color) return false;
    }
  }
  return true;
}

// Draws a state the way most tests here need it. The disarmed flag comes from is_disarmed on the
// same state, so the two cannot disagree. With the default arguments the screen is 120 by 45, the
// maximum age is zero and the drawing time is kStart.
CellBuffer draw(const BridgeState& s, DashboardMenu menu, int width = 120, int height = 45,
                std::chrono::nanoseconds max_age = {}, MonoTime now = kStart) {
  CellBuffer buffer(width, height);
  vq::render_dashboard(buffer, s, menu, vq::is_disarmed(s), max_age, now);
  return buffer;
}

// The rows add up as 2 for the header, 9 and 12 for the panel rows, 7 for the controls and at
// least 9 for the help. With controls that needs 2 + 9 + 12 + 7 + 9 = 39 rows, without them 32.
// Below 32 the help shrinks to one row of hints, and rows left over go to the second panel row: at
// 31 rows it gets 31 - 2 - 9 - 1 = 19.
TEST(DashboardLayout, SplitsBySizeWithHelpTakingTheRest) {
  struct Case {
    int width, height;
    Rect header, decoded, frame, bridge, transport, controls, help;
  };
  const std::vector<Case> cases = {
      // Room for the gauges: the "controls" panel sits above the help.
      {120,
       45,
       {0, 0, 120, 2},
       {0, 2, 60, 9},
       {60, 2, 60, 9},
       {0, 11, 60, 12},
       {60, 11, 60, 12},
       {0, 23, 120, 7},
       {0, 30, 120, 15}},
      // The gauges only where the help below them stays whole.
      {100,
       39,
       {0, 0, 100, 2},
       {0, 2, 50, 9},
       {50, 2, 50, 9},
       {0, 11, 50, 12},
       {50, 11, 50, 12},
       {0, 23, 100, 7},
       {0, 30, 100, 9}},
      {100,
       38,
       {0, 0, 100, 2},
       {0, 2, 50, 9},
       {50, 2, 50, 9},
       {0, 11, 50, 12},
       {50, 11, 50, 12},
       {0, 23, 100, 0},
       {0, 23, 100, 15}},
      // One column short of the gauges: the help takes the rest.
      {99,
       39,
       {0, 0, 99, 2},
       {0, 2, 49, 9},
       {49, 2, 50, 9},
       {0, 11, 49, 12},
       {49, 11, 50, 12},
       {0, 23, 99, 0},
       {0, 23, 99, 16}},
      // Odd width: the right half gets the odd column.
      {81,
       34,
       {0, 0, 81, 2},
       {0, 2, 40, 9},
       {40, 2, 41, 9},
       {0, 11, 40, 12},
       {40, 11, 41, 12},
       {0, 23, 81, 0},
       {0, 23, 81, 11}},
      // Exactly tall enough for every fixed row and the whole help.
      {100,
       32,
       {0, 0, 100, 2},
       {0, 2, 50, 9},
       {50, 2, 50, 9},
       {0, 11, 50, 12},
       {50, 11, 50, 12},
       {0, 23, 100, 0},
       {0, 23, 100, 9}},
      // One row short of the whole help: the key hints stand in for it,
      // and the second panel row takes the rows.
      {100,
       31,
       {0, 0, 100, 2},
       {0, 2, 50, 9},
       {50, 2, 50, 9},
       {0, 11, 50, 19},
       {50, 11, 50, 19},
       {0, 30, 100, 0},
       {0, 30, 100, 1}},
      // 80x24: every panel whole, one line of key hints for the help.
      {80,
       24,
       {0, 0, 80, 2},
       {0, 2, 40, 9},
       {40, 2, 40, 9},
       {0, 11, 40, 12},
       {40, 11, 40, 12},
       {0, 23, 80, 0},
       {0, 23, 80, 1}},
      // Rows short of the help minimum go to the second panel row.
      {80,
       26,
       {0, 0, 80, 2},
       {0, 2, 40, 9},
       {40, 2, 40, 9},
       {0, 11, 40, 14},
       {40, 11, 40, 14},
       {0, 25, 80, 0},
       {0, 25, 80, 1}},
  };
  for (const Case& c : cases) {
    vq::DashboardAreas a = vq::dashboard_layout({0, 0, c.width, c.height});
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(a.header, c.header);
    EXPECT_EQ(a.decoded_inputs, c.decoded);
    EXPECT_EQ(a.mapped_frame, c.frame);
    EXPECT_EQ(a.bridge_state, c.bridge);
    EXPECT_EQ(a.transport, c.transport);
    // A controls panel that is left out is still a definite rectangle: height 0, full width,
    // placed where it would have started. Its position is compared too, not just its height.
    EXPECT_EQ(a.controls, c.controls);
    EXPECT_EQ(a.help, c.help);
  }
}

// The area starts at (3, 5) so that pieces placed from the origin would fail. Of 57 columns the
// fixed lengths take 10 and 4 and the percentage 17, which leaves 57 - 31 = 26 for the minimum.
// The pieces start at 3, 13, 30 and 56, and the last ends at 60, the right edge of the area.
TEST(DashboardLayout, SplitCoversTheAreaWithoutGaps) {
  const Rect area{3, 5, 57, 31};
  auto pieces = vq::split(area, Direction::Horizontal,
                          {Constraint::length(10), Constraint::percentage(30), Constraint::min(2),
                           Constraint::length(4)});
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], (Rect{3, 5, 10, 31}));
  EXPECT_EQ(pieces[1], (Rect{13, 5, 17, 31}));  // 30 % of 57, rounded down
  EXPECT_EQ(pieces[2], (Rect{30, 5, 26, 31}));  // the minimum takes the rest
  EXPECT_EQ(pieces[3], (Rect{56, 5, 4, 31}));
  EXPECT_EQ(pieces[3].right(), area.right());
}

// A 12 by 5 block leaves 10 columns and 3 rows inside its border. The long line is cut after ten
// characters, "this line ", rather than wrapped, and the fourth line is dropped.
TEST(DashboardWidgets, BlockWithTitleAndParagraphCutAtTheEdges) {
  CellBuffer buffer(12, 5);
  vq::render_paragraph_in_block(buffer, buffer.area(),
                                vq::Paragraph{"short\nthis line is too long\nthree\nfour", {}},
                                vq::Block{vq::kBorderAll, "title", {}});
  EXPECT_EQ(rows(buffer), (std::vector<std::string>{
                              "┌title─────┐",
                              "│short     │",
                              "│this line │",
                              "│three     │",
                              "└──────────┘",
                          }));
}

// Eight columns less two corners leave six for the title, which is exactly "keys &".
TEST(DashboardWidgets, TitleLongerThanTheBorderStopsBeforeTheCorner) {
  CellBuffer buffer(8, 3);
  vq::Block{vq::kBorderAll, "keys & controls", {}}.render(buffer, buffer.area());
  EXPECT_EQ(buffer.row_text(0), "┌keys &┐");
}

// The text may use 5 of the 6 columns. "ab" takes columns 0 and 1 and the first wide character 2
// and 3; the second would need 4 and 5. It is left out whole, and the returned column is the one
// after the last character written.
TEST(DashboardWidgets, WideCharactersTakeTwoCellsAndAreNotSplit) {
  CellBuffer buffer(6, 1);
  int end = buffer.put_text(0, 0, "ab\xE6\x97\xA5\xE6\x9C\xAC", 5, {});
  EXPECT_EQ(end, 4) << "the second wide character does not fit in the last column";
  EXPECT_EQ(buffer.row_text(0), "ab\xE6\x97\xA5  ");
  EXPECT_EQ(buffer.at(3, 0).ch, vq::kContinuation);
}

// The invalid byte 0xFF is shown as U+FFFD and the tab as one blank, each in one cell. A tab sent
// on to the terminal would move its cursor and shift what follows on the row.
TEST(DashboardWidgets, MalformedUtf8AndControlCharactersStayInTheirCells) {
  CellBuffer buffer(6, 1);
  buffer.put_text(0, 0, "a\xFF\tb", 6, {});
  EXPECT_EQ(buffer.row_text(0), "a\xEF\xBF\xBD b  ");
}

// Pins what the screen says before there is any input or frame: placeholders instead of values,
// full-range calibration, and red because a state without a frame counts as disarmed.
TEST(DashboardRender, FirstFrameBeforeAnySnapshot) {
  vq::DashboardState state = vq::new_dashboard_state(kStart);
  CellBuffer buffer = draw(state.latest, state.menu);
  const auto lines = rows(buffer);
  // The header text is 65 columns wide; the rest of the 120-column row is blank.
  EXPECT_EQ(lines[0], "velquarin bridge tui | q or esc to quit |  DISARMED |  MENU: live" +
                          std::string(120 - 65, ' '));
  EXPECT_EQ(lines[1], repeat("─", 120));
  EXPECT_EQ(lines[2],
            "┌decoded inputs" + repeat("─", 44) + "┐┌mapped frame" + repeat("─", 46) + "┐");

  const vq::DashboardAreas a = vq::dashboard_layout(buffer.area());
  EXPECT_EQ(panel_lines(buffer, a.decoded_inputs)[0], "waiting for first decoded input...");
  EXPECT_EQ(panel_lines(buffer, a.mapped_frame)[0], "waiting for first command frame...");
  const auto bridge = area_lines(buffer, a.bridge_state);
  EXPECT_EQ(bridge[0], "┌bridge state" + repeat("─", 46) + "┐");
  // Taken from area_lines, where index 0 is the top border, so this is the sixth line inside the
  // panel. The 18 characters of text and 40 blanks fill its 58 inner columns. The checks after it
  // use panel_lines, whose indexes are one lower for the same row.
  EXPECT_EQ(bridge[6], "│cal active: <none>" + std::string(40, ' ') + "│");
  const auto bridge_text = panel_lines(buffer, a.bridge_state);
  EXPECT_EQ(bridge_text[6], "cal servo min/max: -1.000/+1.000");
  EXPECT_EQ(bridge_text[7], "cal motor min/max: -1.000/+1.000");
  // The panel has ten inner rows. Comparing all of them also proves that the four after "last
  // action" stay empty when there are no link figures.
  EXPECT_EQ(panel_lines(buffer, a.transport),
            (std::vector<std::string>{"target: starting...", "status: waiting for HID reports",
                                      "last error: <none>", "capture servo min/max: <none>",
                                      "capture motor min/max: <none>", "last action: <none>", "",
                                      "", "", ""}));
  EXPECT_EQ(area_lines(buffer, a.help)[0], "┌keys & controls" + repeat("─", 103) + "┐");
  EXPECT_EQ(lines[44], "└" + repeat("─", 118) + "┘");
  EXPECT_TRUE(all_cells(buffer, Color::Red)) << "everything is red while disarmed";
}

// Colour follows the armed flag of the last frame: set, the screen has the default colour; cleared
// on the same state, it is red again.
TEST(DashboardRender, ArmedFrameTurnsEveryCellToTheDefaultColour) {
  BridgeState s = vq::new_bridge_state("ws://127.0.0.1:8443/", kStart);
  vq::CommandFrame frame;
  frame.armed = true;
  s.last_frame = frame;
  CellBuffer armed = draw(s, DashboardMenu::MenuLive);
  EXPECT_TRUE(all_cells(armed, Color::Default));
  // 62 columns is the 65 of the disarmed header less the three letters by which "ARMED" is shorter
  // than "DISARMED".
  EXPECT_EQ(armed.row_text(0).substr(0, 62),
            "velquarin bridge tui | q or esc to quit |  ARMED |  MENU: live");

  s.last_frame->armed = false;
  EXPECT_TRUE(all_cells(draw(s, DashboardMenu::MenuLive), Color::Red));
}

// Pins the number formats: a sign even on zero, three decimals, and two hex digits for trim and
// switches, so 10 becomes 0x0a. -0.0625 lies exactly between -0.062 and -0.063 and is expected as
// -0.062, the even neighbour.
TEST(DashboardRender, DecodedInputsText) {
  BridgeState s = vq::new_bridge_state("t", kStart);
  vq::DecodedInput d;
  d.aileron = 0.0f;
  d.elevator = -1.0f;
  d.throttle = 0.5f;
  d.knob = 1.0f;
  d.rudder = -0.0625f;
  d.trim = 10;
  d.switches = 0;
  s.last_decoded = d;
  EXPECT_EQ(vq::decoded_inputs_text(s),
            "aileron: +0.000\nelevator: -1.000\nthrottle: +0.500\nknob: +1.000\nrudder: "
            "-0.062\ntrim: 0x0a\nswitches: 0x00");
  // All seven lines fit inside the first panel row.
  CellBuffer buffer = draw(s, DashboardMenu::MenuLive);
  const auto lines = panel_lines(buffer, vq::dashboard_layout(buffer.area()).decoded_inputs);
  EXPECT_EQ(lines[6], "switches: 0x00");
}

TEST(DashboardRender, MappedFrameText) {
  BridgeState s = vq::new_bridge_state("t", kStart);
  // The arguments after the sequence are armed, bucket power, actuator extend, servo and motor.
  // Bucket power and actuator extend get different values, so exchanging them would show. 65535 is
  // the largest 16-bit value and -1000 checks that the sign is printed.
  s.last_frame = vq::make_command_frame(65535, true, false, true, -1000, 250);
  EXPECT_EQ(vq::mapped_frame_text(s),
            "sequence: 65535\narmed: true\nbucket power: false\nactuator extend: true\nservo: "
            "-1000\nmotor: 250");
}

// Neighbouring invert flags hold opposite values, so exchanging two adjacent ones changes the
// text. The four calibration numbers are servo minimum and maximum, then motor minimum and
// maximum.
TEST(DashboardRender, BridgeStateText) {
  BridgeState s = vq::new_bridge_state("t", kStart);
  s.reports = 12;
  s.keepalive_sends = 345;
  s.reconnect_attempts = 2;
  s.last_raw_armed = true;
  s.invert_servo = true;
  s.invert_motor = false;
  s.invert_actuator = true;
  s.invert_arm = false;
  s.invert_bucket_power = true;
  s.capture_axis = vq::CaptureAxis::Motor;
  s.calibration = vq::Calibration{-0.75f, 0.0f, -1.0f, 0.875f};
  // Ages are cut down to whole milliseconds, not rounded: 41999 microseconds reads 41 ms. Called
  // without a panel width, the function spells the inverts as true and false.
  EXPECT_EQ(vq::bridge_state_text(s, std::chrono::microseconds(41999), milliseconds(1234)),
            "reports: 12\nkeepalive sends: 345\nreconnect attempts: 2\nlast raw armed: "
            "true\ninverts s/m/a/arm/bkt: true/false/true/false/true\ncal active: motor\ncal servo "
            "min/max: -0.750/+0.000\ncal motor min/max: -1.000/+0.875\nlast update age: 41 "
            "ms\nmax update age: 1234 ms");
  s.capture_axis = vq::CaptureAxis::Servo;
  EXPECT_NE(vq::bridge_state_text(s, {}, {}).find("cal active: servo\n"), std::string::npos);

  // Every one of the ten lines shows inside the second panel row.
  CellBuffer buffer =
      draw(s, DashboardMenu::MenuLive, 120, 45, milliseconds(1234), kStart + milliseconds(77));
  const auto lines = panel_lines(buffer, vq::dashboard_layout(buffer.area()).bridge_state);
  // The last update age is worked out while drawing, from the drawing time less the snapshot's
  // kStart. The maximum age is handed in and shown unchanged.
  EXPECT_EQ(lines[8], "last update age: 77 ms");
  EXPECT_EQ(lines[9], "max update age: 1234 ms");
}

TEST(DashboardRender, TransportTextWithCapturesAndError) {
  BridgeState s = vq::new_bridge_state("ws://10.0.0.7:8443/", kStart);
  s.status = "wan disconnected; reconnecting";
  s.last_error = "Connection refused (os error 111)";
  s.servo_capture = vq::CalibrationCapture{3, -0.5f, 0.0f};
  // Samples 0 with stored values still shows nothing captured.
  s.motor_capture = vq::CalibrationCapture{0, -0.25f, 0.25f};
  EXPECT_EQ(
      vq::transport_text(s),
      "target: ws://10.0.0.7:8443/\nstatus: wan disconnected; reconnecting\nlast error: "
      "Connection refused (os error 111)\ncapture servo min/max: -0.500/+0.000\ncapture motor "
      "min/max: <none>\nlast action: <none>");
  s.servo_capture = vq::CalibrationCapture{};
  EXPECT_EQ(s.servo_capture.min, std::numeric_limits<float>::infinity());
  EXPECT_NE(vq::transport_text(s).find("capture servo min/max: <none>"), std::string::npos);
}

// The link figures are appended after "last action", so they take index 6, and the six lines above
// keep their places whether or not figures exist.
TEST(DashboardRender, LinkHealthLineEndsTheTransportPanelOnlyWithALink) {
  BridgeState s = vq::new_bridge_state("ws://10.0.0.7:8443/", kStart);
  EXPECT_EQ(vq::transport_text(s).find("round trip"), std::string::npos);
  s.link_health = "round trip: no answer for 3 s";
  CellBuffer buffer = draw(s, DashboardMenu::MenuLive, 140);
  const auto transport = panel_lines(buffer, vq::dashboard_layout(buffer.area()).transport);
  EXPECT_EQ(transport[5], "last action: <none>");
  EXPECT_EQ(transport[6], "round trip: no answer for 3 s");
}

// The status is overwritten by routine events such as a keepalive, so the outcome of a user's
// action has a field and a line of its own.
TEST(DashboardRender, LastActionStaysWhileTheStatusMovesOn) {
  BridgeState s = vq::new_bridge_state("t", kStart);
  s.status = "keepalive sent";
  s.last_error = "Permission denied (os error 13)";
  s.last_action = "calibration reset to defaults, but save failed";
  // The action line is 59 columns long, one more than the 58 inner columns of a panel on a
  // 120-column screen. At 140 columns the panel has 68 and the line shows uncut.
  CellBuffer buffer = draw(s, DashboardMenu::MenuLive, 140);
  const auto transport = panel_lines(buffer, vq::dashboard_layout(buffer.area()).transport);
  EXPECT_EQ(transport[1], "status: keepalive sent");
  EXPECT_EQ(transport[5], "last action: calibration reset to defaults, but save failed");
}

// A snapshot with everything a panel can hold: inputs, a frame, link
// figures on two lines with a warning, long target, status and error.
BridgeState busy_snapshot(bool armed) {
  BridgeState s = vq::new_bridge_state("ws://receiver.example.test:8443/very/long/path/", kStart);
  vq::DecodedInput d;
  d.aileron = -0.75f;
  d.elevator = 0.5f;
  d.throttle = 1.0f;
  d.knob = -1.0f;
  d.rudder = 0.125f;
  d.switches = 0x12;
  s.last_decoded = d;
  // -949 and 1000 are wide values for the number columns, and they also give one output bar that
  // is partly filled and one that is full.
  s.last_frame = vq::make_command_frame(65535, armed, true, false, -949, 1000);
  s.status = "wan reconnected; waiting for HID reports";
  s.last_error = "Connection refused (os error 111) while connecting to the receiver";
  s.last_action = "calibration reset to defaults and saved";
  s.reports = 123456;
  s.keepalive_sends = 9876543;
  s.reconnect_attempts = 42;
  s.link_mode = "link: authenticated (key 1a2b3c4d)";
  // Holds three lines separated by newlines, so the transport panel has to place several figures
  // and a warning, not one line of text.
  s.link_health =
      "round trip 0.1 ms (worst 0.3 ms in 10 s)  loss 0.0%\npath: datagram  age bound 250 ms\n"
      "round trip 620 ms exceeds the 500 ms bound";
  return s;
}

// A machine heard from at kStart: its telemetry with the state bits given.
vq::MachineReport machine_report(std::uint8_t state, std::uint8_t trips = 0) {
  vq::MachineReport m;
  m.feed = vq::MachineFeed::Offered;
  vq::TelemetryFrame t;
  t.state = state;
  t.failsafe_trips = trips;
  t.seq = 7;
  t.supply_mv = 7400;
  t.frames_rejected = 3;
  t.ms_since_frame = 15;
  m.view.telemetry = t;
  m.view.live = true;
  m.view.frames = 10;
  // The arrival time is the reference for the telemetry's age. Tests make the same report stale by
  // drawing it later, with m.view.live still true, so the age at drawing time must decide.
  m.telemetry_at = kStart;
  m.freshness.round_trip = milliseconds{62};
  m.freshness.round_trip_worst = milliseconds{80};
  // The bound as it stood on arrival. It is set on its own and not derived from the round trip or
  // ms_since_frame above. Drawn 40 ms later it reads 95 + 40 = 135 ms.
  m.freshness.command_age_bound = milliseconds{95};
  return m;
}

// Ends each row with a newline, so a search of the whole screen cannot match text that runs from
// one row into the next.
std::string screen_text(const CellBuffer& buffer) {
  std::string screen;
  for (const std::string& row : rows(buffer)) screen += row + "\n";
  return screen;
}

// Every size a terminal can plausibly have, each with its own layout: the
// armed state (and a dropped link) is whole in the header, every cell is in
// the one style, red while disarmed or while the link is down, and each view
// fits: panels whole with every line of the four data panels uncut from 76
// columns, the compact view's lines in their rows, the notice below that.
TEST(DashboardRender, EveryViewShowsTheArmedStateAndFitsAtEverySize) {
  // Each width from 20 to 110 is tried because the limits between views, 40, 76 and 100 columns,
  // lie there. Beyond that steps of seven are enough. Heights follow the same idea: each one up to
  // 40, which takes in the limits at 12, 24, 32 and 39 rows, then steps of five.
  std::vector<int> widths;
  for (int w = 20; w <= 110; ++w) widths.push_back(w);
  for (int w = 117; w <= 250; w += 7) widths.push_back(w);
  widths.push_back(250);
  std::vector<int> heights;
  for (int h = 5; h <= 40; ++h) heights.push_back(h);
  for (int h = 45; h <= 80; h += 5) heights.push_back(h);

  struct Scenario {
    std::string name;
    BridgeState state;
  };
  // Two of the scenarios are armed and yet red, one because the link is down and one because the
  // machine reports a failsafe. They separate the word in the header from the colour of the
  // screen.
  std::vector<Scenario> scenarios;
  scenarios.push_back({"first frame", vq::new_bridge_state("t", kStart)});
  scenarios.push_back({"busy armed", busy_snapshot(true)});
  scenarios.push_back({"busy disarmed", busy_snapshot(false)});
  BridgeState down = busy_snapshot(true);
  down.link_down = true;
  down.status = "wan connect failed; retrying";
  scenarios.push_back({"armed, link down", down});
  BridgeState tripped = busy_snapshot(true);
  tripped.machine = machine_report(vq::kMachineFailsafe | vq::kMachineLatched, 2);
  scenarios.push_back({"armed, machine failsafe", tripped});

  // Counts the sizes drawn in each view. The check after the loops uses it to prove that no view's
  // branch went untested.
  std::map<vq::DashboardView, int> seen;
  for (const Scenario& sc : scenarios) {
    const BridgeState& s = sc.state;
    const bool disarmed = vq::is_disarmed(s);
    for (DashboardMenu menu :
         {DashboardMenu::MenuLive, DashboardMenu::MenuConfig, DashboardMenu::MenuCalibration}) {
      for (int w : widths) {
        for (int h : heights) {
          SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + sc.name);
          const CellBuffer buffer = draw(s, menu, w, h);
          const vq::DashboardView view = vq::dashboard_view(w, h);
          ++seen[view];
          const std::string header = buffer.row_text(0);
          const std::string word = disarmed ? "DISARMED" : "ARMED";
          ASSERT_NE(header.find(word), std::string::npos) << header;
          // "ARMED" is also part of "DISARMED", so the search above would accept the wrong header
          // for an armed state. This second search rules that out.
          if (!disarmed) {
            ASSERT_EQ(header.find("DISARMED"), std::string::npos) << header;
          }
          // "ARMED | LINK DOWN" takes 17 columns, so the mark has to be whole even at the
          // narrowest width tried, 20.
          if (s.link_down) {
            ASSERT_NE(header.find(word + " | LINK DOWN"), std::string::npos) << header;
          }
          const bool failsafe = s.machine.has_value();
          // "ARMED | MACHINE FAILSAFE" takes 24 columns. Narrower screens cannot hold the mark
          // whole, so it is looked for from 25 columns on.
          if (failsafe && w >= 25) {
            ASSERT_NE(header.find(word + " | MACHINE FAILSAFE"), std::string::npos) << header;
          }
          // The condition groups as (disarmed || link down || failsafe) ? Red : Default, so any
          // one of the three causes is enough for red.
          ASSERT_TRUE(
              all_cells(buffer, disarmed || s.link_down || failsafe ? Color::Red : Color::Default));

          const std::string screen = screen_text(buffer);
          if (view == vq::DashboardView::Notice) {
            EXPECT_TRUE(w < vq::kMinCompactWidth || h < vq::kMinCompactHeight);
            EXPECT_EQ(screen.find("┌"), std::string::npos) << "no cut panels\n" << screen;
            if (h > 2) {
              EXPECT_EQ(buffer.row_text(1), repeat("─", w));
            }
            // No room for the machine's line: the header's mark says it.
            const std::string notice = vq::size_notice(w, h);
            // Shortened to fit rather than cut, down to "need 40x12".
            EXPECT_LE(vq::text_width(notice), std::max(w, 10)) << notice;
            const std::string shown = buffer.row_text(h > 2 ? 2 : 1);
            // The row is padded with blanks to the screen's width, so the comparison covers just
            // the length the two strings share.
            const std::size_t n = std::min(shown.size(), notice.size());
            EXPECT_EQ(shown.substr(0, n), notice.substr(0, n)) << shown;
            continue;
          }
          EXPECT_EQ(screen.find("need "), std::string::npos);
          if (view == vq::DashboardView::Compact) {
            EXPECT_EQ(screen.find("┌"), std::string::npos) << "no cut panels\n" << screen;
            EXPECT_EQ(buffer.row_text(1), repeat("─", w));
            // Of these scenarios, the one with a machine report is the one in failsafe, which is
            // why a report being present stands for failsafe throughout this loop.
            if (failsafe) {
              // The machine shares the link line, after the age.
              EXPECT_NE(buffer.row_text(4).find("  machine: FAILSAFE latched"), std::string::npos)
                  << screen;
            }
            const std::string lamps = disarmed ? "○ armed" : "● armed";
            // rfind with position 0 can match at the start of the string alone, so comparing it
            // with 0 is a "starts with" test. The same form is used in the rest of the tests.
            EXPECT_EQ(buffer.row_text(2).rfind(lamps, 0), 0u) << screen;
            EXPECT_EQ(buffer.row_text(3).rfind("status: ", 0), 0u) << screen;
            EXPECT_EQ(buffer.row_text(5).rfind("servo ", 0), 0u) << screen;
            EXPECT_NE(buffer.row_text(5).find("motor "), std::string::npos) << screen;
            EXPECT_EQ(buffer.row_text(6).rfind("last action: ", 0), 0u) << screen;
            const std::string hints = vq::key_hints(menu, s, disarmed, w, kStart);
            const std::string last = buffer.row_text(h - 1);
            // Checks the hints up to their own length, or up to one column short of the screen if
            // they are longer.
            const std::size_t n = std::min<std::size_t>(hints.size(), w - 1);
            EXPECT_EQ(last.substr(0, n), hints.substr(0, n)) << screen;
            continue;
          }
          // A panel view: every panel's four corners, and the data panels'
          // lines whole (the free texts may end in "…").
          const vq::DashboardAreas a = vq::dashboard_layout(buffer.area());
          if (failsafe) {
            // On the header's rule, one line, the rule going on after it.
            const std::string rule = buffer.row_text(1);
            EXPECT_EQ(rule.rfind("machine: FAILSAFE  latch: disarm to re-arm  trips 2  7.40 V", 0),
                      0u)
                << rule;
            // The rule character takes three bytes in UTF-8, so the last three bytes of the row
            // are its last cell. This shows that the rule goes on to the right edge after the
            // machine's text.
            EXPECT_EQ(rule.substr(rule.size() - 3), "─") << rule;
          } else {
            EXPECT_EQ(buffer.row_text(1), repeat("─", w));
          }
          for (const Rect& r : {a.decoded_inputs, a.mapped_frame, a.bridge_state, a.transport}) {
            // Nine rows are two borders and the seven lines of decoded inputs. The assertion stops
            // the test before corners are read from a panel that is too small.
            ASSERT_GE(r.height, 9);
            EXPECT_EQ(buffer.at(r.x, r.y).ch, U'┌');
            EXPECT_EQ(buffer.at(r.right() - 1, r.y).ch, U'┐');
            EXPECT_EQ(buffer.at(r.x, r.bottom() - 1).ch, U'└');
            EXPECT_EQ(buffer.at(r.right() - 1, r.bottom() - 1).ch, U'┘');
          }
          const int inner = a.bridge_state.width - 2;
          struct Panel {
            Rect area;
            std::string text;
          };
          // The expected text comes from the functions that produce the panel texts. The bridge
          // text also gets the inner width, because in narrow panels it writes the inverts in a
          // shorter form.
          for (const Panel& p : {Panel{a.decoded_inputs, vq::decoded_inputs_text(s)},
                                 Panel{a.mapped_frame, vq::mapped_frame_text(s)},
                                 Panel{a.bridge_state, vq::bridge_state_text(s, {}, {}, inner)}}) {
            const std::vector<std::string> shown = panel_lines(buffer, p.area);
            std::size_t i = 0;
            for (const std::string& line : split(p.text)) {
              // If the text has more lines than the panel shows, the test stops here, before it
              // reads past the end of shown.
              ASSERT_LT(i, shown.size());
              // Update ages differ with the drawing time; their label stays.
              const std::string whole = line.find("update age") != std::string::npos
                                            ? line.substr(0, line.find(':') + 1)
                                            : line;
              // Tests the start of the line, not the whole of it, because a bar may follow the
              // value in the same row.
              EXPECT_EQ(shown[i].rfind(whole, 0), 0u) << shown[i] << " / " << whole;
              ++i;
            }
          }
          const std::vector<std::string> transport = panel_lines(buffer, a.transport);
          // These two lines must appear whole; unlike the free texts they may not be shortened
          // with an ellipsis.
          for (const char* fixed :
               {"capture servo min/max: <none>", "capture motor min/max: <none>"}) {
            EXPECT_NE(std::find(transport.begin(), transport.end(), fixed), transport.end())
                << fixed;
          }
          // A line either ends where its text does (or where the text
          // breaks between words), or ends in "…" to show the cut.
          const std::string full = vq::transport_text(s);
          for (std::string line : transport) {
            const std::size_t lead = line.find_first_not_of(' ');
            if (lead == std::string::npos) continue;
            // Wrapped lines are indented, as in "  HID reports", so leading blanks go before the
            // line is looked up in the full text. Empty rows have been skipped by then, which
            // keeps lead a valid position.
            line = line.substr(lead);
            const std::string ellipsis = "…";
            const bool cut =
                line.size() >= ellipsis.size() &&
                line.compare(line.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0;
            // Takes the three bytes of the ellipsis off. "last error: Connection refused (os er…"
            // is then looked up as "last error: Connection refused (os er", which must occur in
            // the full text.
            if (cut) line.resize(line.size() - ellipsis.size());
            const std::size_t at = full.find(line);
            ASSERT_NE(at, std::string::npos) << line;
            const std::size_t after = at + line.size();
            // A line without an ellipsis must stop at the end of the text, at a newline or at a
            // blank. Ending in mid-word without the mark would let a shortened value pass for a
            // complete one.
            if (!cut) {
              EXPECT_TRUE(after == full.size() || full[after] == '\n' || full[after] == ' ')
                  << "cut without a mark: " << line;
            }
          }
          const bool gauges = view == vq::DashboardView::FullWithGauges;
          // Compares two booleans, so the controls panel must be on screen in the gauge view and
          // missing from the other panel views.
          EXPECT_EQ(gauges, screen.find("┌controls") != std::string::npos);
          if (view == vq::DashboardView::PanelsHints) {
            EXPECT_EQ(screen.find("┌keys & controls"), std::string::npos);
            const std::string hints = vq::key_hints(menu, s, disarmed, w, kStart);
            EXPECT_EQ(buffer.row_text(h - 1).substr(0, std::min<std::size_t>(hints.size(), w - 1)),
                      hints.substr(0, std::min<std::size_t>(hints.size(), w - 1)));
          } else {
            EXPECT_NE(screen.find("┌keys & controls"), std::string::npos) << screen;
            EXPECT_GE(a.help.height, vq::kMinHelpRows);
            EXPECT_EQ(a.help.bottom(), h);
            // The help panel only ever shows its whole text.
            const std::vector<std::string> help = panel_lines(buffer, a.help);
            // Asks for the help text with the same state and time as the drawing, since its
            // wording depends on both. The size check that follows keeps the loop inside help and
            // fails if even one help line has no row.
            const std::vector<std::string> text = split(vq::help_text(menu, s, disarmed, kStart));
            ASSERT_GE(help.size(), text.size()) << screen;
            for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(help[i], text[i]);
          }
        }
      }
    }
  }
  for (vq::DashboardView view :
       {vq::DashboardView::Notice, vq::DashboardView::Compact, vq::DashboardView::PanelsHints,
        vq::DashboardView::Full, vq::DashboardView::FullWithGauges}) {
    // operator[] inserts a zero for a view that was not reached, so such a view fails here.
    EXPECT_GT(seen[view], 0) << static_cast<int>(view);
  }
}

// Below the compact view the notice says what size is needed, in the longest
// form that fits, never cut mid-word.
TEST(DashboardRender, SizeNoticeShortensToFit) {
  struct Case {
    int width, height;
    std::string notice;
  };
  // The longest form is exactly 40 columns, so it appears at width 40 and gives way at 39. "need
  // 40x12 (now 21x8)" is 21 columns and just fits at 21; at 20 the part in brackets goes too. The
  // shortest form needs 10 columns, the smallest width tried.
  const std::vector<Case> cases = {
      {40, 11, "need 40x12 for the dashboard (now 40x11)"},
      {39, 40, "need 40x12 (now 39x40)"},
      {30, 10, "need 40x12 (now 30x10)"},
      {21, 8, "need 40x12 (now 21x8)"},
      {20, 8, "need 40x12"},
      {10, 3, "need 40x12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vq::size_notice(c.width, c.height), c.notice) << c.width << "x" << c.height;
    const CellBuffer buffer =
        draw(vq::new_bridge_state("t", kStart), DashboardMenu::MenuLive, c.width, c.height);
    // The notice is ASCII, so its byte count equals its columns. The subtraction is unsigned and
    // relies on the notice being no wider than the screen.
    EXPECT_EQ(buffer.row_text(2), c.notice + std::string(c.width - c.notice.size(), ' '));
  }
}

// The sizes sit on both sides of each limit: compact from 40 by 12, panels with hints from 76 by
// 24, the full view from 32 rows, and gauges from 100 by 39. Both dimensions must be met: 75 by 50
// is tall enough for panels but stays compact, and 99 by 60 gets no gauges.
TEST(DashboardRender, ViewsByTerminalSize) {
  struct Case {
    int width, height;
    vq::DashboardView view;
  };
  using V = vq::DashboardView;
  const std::vector<Case> cases = {
      {20, 5, V::Notice},
      {39, 40, V::Notice},
      {40, 11, V::Notice},
      {40, 12, V::Compact},
      {60, 20, V::Compact},
      {75, 50, V::Compact},
      {80, 23, V::Compact},
      {76, 24, V::PanelsHints},
      {80, 24, V::PanelsHints},
      {200, 26, V::PanelsHints},
      {80, 31, V::PanelsHints},
      {80, 32, V::Full},
      {99, 60, V::Full},
      {100, 35, V::Full},
      {100, 38, V::Full},
      {100, 39, V::FullWithGauges},
      {250, 80, V::FullWithGauges},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vq::dashboard_view(c.width, c.height), c.view) << c.width << "x" << c.height;
  }
}

// Bars centred on zero: eighths of a cell in Unicode (a right-aligned part on
// the negative side is the inverse of a left-aligned block), whole cells in
// ASCII; out-of-range and non-numbers stay on the scale.
TEST(DashboardGauge, CentredBarsInEighthsOrWholeCells) {
  struct Case {
    float value;
    vq::Glyphs glyphs;
    int width;
    std::string bar;
    // Counted from the bar's own first cell, not from the buffer's edge.
    int reversed_at;  // -1: no cell reversed
  };
  using G = vq::Glyphs;
  // A bar gives three cells to its ends and centre. Width 11 leaves four cells a side, so 0.5
  // fills two. Width 7 leaves two cells, or 16 eighths, a side: 0.3125 is 5 eighths, and -0.8125
  // is 13, one full cell and 5 eighths. The block characters fill from the left, so those 5 are
  // drawn as a 3-eighths block with its colours reversed. 3.0 is held at full scale and a
  // non-number draws as zero.
  const std::vector<Case> cases = {
      {0.0f, G::Ascii, 11, "[----|----]", -1},
      {0.5f, G::Ascii, 11, "[----|##--]", -1},
      {-0.25f, G::Ascii, 11, "[---#|----]", -1},
      {-1.0f, G::Ascii, 11, "[####|----]", -1},
      {3.0f, G::Ascii, 11, "[----|####]", -1},
      {std::numeric_limits<float>::quiet_NaN(), G::Ascii, 11, "[----|----]", -1},
      // Two cells a side: sixteen steps.
      {0.0f, G::Unicode, 7, "▕  │  ▏", -1},
      {0.5f, G::Unicode, 7, "▕  │█ ▏", -1},
      {0.3125f, G::Unicode, 7, "▕  │▋ ▏", -1},
      {1.0f, G::Unicode, 7, "▕  │██▏", -1},
      {0.0625f, G::Unicode, 7, "▕  │▏ ▏", -1},
      // Five eighths right-aligned: three eighths, reversed.
      {-0.3125f, G::Unicode, 7, "▕ ▍│  ▏", 2},
      {-0.8125f, G::Unicode, 7, "▕▍█│  ▏", 1},
      {-1.0f, G::Unicode, 7, "▕██│  ▏", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + (c.glyphs == G::Ascii ? " ascii" : " unicode"));
    // The buffer has one spare column on each side of the bar. Both must stay blank, which shows
    // that drawing keeps within the width it was given.
    CellBuffer buffer(c.width + 2, 1);
    vq::draw_gauge(buffer, 1, 0, c.width, c.value, vq::Style{Color::Red}, c.glyphs);
    EXPECT_EQ(buffer.row_text(0), " " + c.bar + " ");
    for (int x = 1; x <= c.width; ++x) {
      // The bar starts at column 1, so one is subtracted before comparing with reversed_at. With
      // -1 no column matches, and no cell may be reversed.
      EXPECT_EQ(buffer.at(x, 0).style.reverse, x - 1 == c.reversed_at) << x;
      EXPECT_EQ(buffer.at(x, 0).style.foreground, Color::Red);
    }
  }
}

// 80x24, the size most terminals open at: both panel rows whole, bars beside
// the sticks and outputs, link figures shared out over the transport panel's
// free lines, and the key hints on the last row.
TEST(DashboardRender, EightyByTwentyFourShowsEveryPanelWhole) {
  BridgeState s = busy_snapshot(true);
  s.link_health =
      "round trip 0.1 ms (worst 0.3 ms in 10 s)  loss 0.0%\npath: datagram  age bound 250 ms";
  // Without the mode line, and with the warning left out of the figures above, the panel has two
  // lines of figures to place.
  s.link_mode.reset();
  const CellBuffer buffer = draw(s, DashboardMenu::MenuLive, 80, 24);
  // Each panel is 38 columns by 10 rows inside for transport. Its six standard lines and two lines
  // of figures leave two rows free: one takes the rest of the status, the other the loss figure.
  // The target, the error and the last action remain one row each and end in an ellipsis.
  const vq::DashboardAreas a = vq::dashboard_layout(buffer.area());
  const auto decoded = panel_lines(buffer, a.decoded_inputs);
  // The bars in both upper panels start at column 17, whatever the length of the label and value,
  // so that they line up.
  EXPECT_EQ(decoded[0].rfind("aileron: -0.750  ▕", 0), 0u) << decoded[0];
  EXPECT_NE(decoded[0].find("│"), std::string::npos);
  EXPECT_EQ(decoded[6], "switches: 0x12");
  const auto frame = panel_lines(buffer, a.mapped_frame);
  EXPECT_EQ(frame[4].rfind("servo: -949      ▕", 0), 0u) << frame[4];
  EXPECT_EQ(frame[5].rfind("motor: 1000      ▕", 0), 0u) << frame[5];
  const auto bridge = panel_lines(buffer, a.bridge_state);
  // Written out as five times "false" this line would take 52 columns, more than the 38 inside the
  // panel, so each flag is shortened to one letter.
  EXPECT_EQ(bridge[4], "inverts s/m/a/arm/bkt: n/n/n/n/n");
  EXPECT_EQ(bridge[9].rfind("max update age: ", 0), 0u);
  // The first figure is too wide on its own and ends in "…"; the loss
  // figure takes a line of its own.
  EXPECT_EQ(panel_lines(buffer, a.transport),
            (std::vector<std::string>{
                "target: ws://receiver.example.test:84…", "status: wan reconnected; waiting for",
                "  HID reports", "last error: Connection refused (os er…",
                "capture servo min/max: <none>", "capture motor min/max: <none>",
                "last action: calibration reset to def…", "round trip 0.1 ms (worst 0.3 ms in 10…",
                "  loss 0.0%", "path: datagram  age bound 250 ms"}));
  const std::string legend = "q quit  c config  red = disarmed or link down";
  EXPECT_EQ(buffer.row_text(23), legend + std::string(80 - legend.size(), ' '));
}

TEST(DashboardRender, CompactViewHasOneLineEach) {
  BridgeState s = busy_snapshot(true);
  s.link_mode.reset();
  s.link_health = "round trip 0.1 ms  path: datagram";
  s.status = "frame sent";
  // With this target the status line is exactly 40 columns and fits uncut, while the link figures,
  // last action and last error are too long and end in an ellipsis.
  s.target = "ws://10.0.0.7:8443/";
  const CellBuffer small = draw(s, DashboardMenu::MenuLive, 40, 12, {}, kStart);
  std::vector<std::string> lines;
  for (int y = 0; y < 12; ++y) {
    std::string row = small.row_text(y);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    lines.push_back(row);
  }
  // The servo bar shows a scaled value: -949 of 1000 on two cells is 15.2 of 16 eighths, drawn as
  // 15. That is one full cell and 7 eighths, the latter shown as a reversed one-eighth block. The
  // three blank rows before the hints are too few for the stick bars.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ARMED | q or esc to quit |  MENU: live",
                       repeat("─", 40),
                       "● armed  ● bucket power  ○ actuator",
                       "status: frame sent | ws://10.0.0.7:8443/",
                       "age 0 ms  round trip 0.1 ms  path: data…",
                       "servo ▕▏█│  ▏  -949 motor ▕  │██▏  +1000",
                       "last action: calibration reset to defau…",
                       "last error: Connection refused (os erro…",
                       "",
                       "",
                       "",
                       "q quit  c config",
                   }));
  // Taller: the sticks get their bars too.
  const CellBuffer tall = draw(s, DashboardMenu::MenuConfig, 60, 20);
  // The five sticks take rows 8 to 12, with the knob last, and the hints stay on the last row, 19.
  EXPECT_EQ(tall.row_text(8).rfind("aileron  ▕", 0), 0u) << tall.row_text(8);
  EXPECT_EQ(tall.row_text(12).rfind("knob     ▕", 0), 0u) << tall.row_text(12);
  EXPECT_EQ(tall.row_text(19).rfind("1..5 invert  k calibrate  c/esc close", 0), 0u);
}

TEST(DashboardRender, ControlsPanelShowsBarsAndLamps) {
  for (vq::Glyphs glyphs : {vq::Glyphs::Unicode, vq::Glyphs::Ascii}) {
    const bool ascii = glyphs == vq::Glyphs::Ascii;
    BridgeState s = busy_snapshot(true);
    CellBuffer buffer(120, 40);
    // Calls the renderer directly because draw has no parameter for the glyph set. The disarmed
    // flag is passed as false by hand and has to match the armed snapshot.
    vq::render_dashboard(buffer, s, DashboardMenu::MenuLive, false, {}, kStart, glyphs);
    const vq::DashboardAreas a = vq::dashboard_layout(buffer.area());
    const auto lines = area_lines(buffer, a.controls);
    EXPECT_EQ(lines[0].rfind("┌controls─", 0), 0u) << lines[0];
    const auto inner = panel_lines(buffer, a.controls);
    // The order is that of the controls panel, with the rudder before the knob; the decoded inputs
    // text puts the knob first.
    const std::vector<std::string> left = {"aileron", "elevator", "throttle", "rudder", "knob"};
    const std::vector<std::string> values = {"-0.750", "+0.500", "+1.000", "+0.125", "-1.000"};
    for (std::size_t i = 0; i < left.size(); ++i) {
      EXPECT_EQ(inner[i].rfind(left[i], 0), 0u) << inner[i];
      EXPECT_NE(inner[i].find(ascii ? "[" : "▕"), std::string::npos) << inner[i];
      EXPECT_NE(inner[i].find(values[i] + "  "), std::string::npos) << inner[i];
    }
    EXPECT_NE(inner[0].find("servo"), std::string::npos);
    EXPECT_NE(inner[0].find("  -949"), std::string::npos) << inner[0];
    EXPECT_NE(inner[1].find(" +1000"), std::string::npos) << inner[1];
    EXPECT_NE(inner[2].find(ascii ? "[x] armed" : "● armed"), std::string::npos) << inner[2];
    EXPECT_NE(inner[3].find(ascii ? "[x] bucket power" : "● bucket power"), std::string::npos);
    EXPECT_NE(inner[4].find(ascii ? "[ ] actuator extend" : "○ actuator extend"),
              std::string::npos);
    if (ascii) {
      // The throttle bar has 19 cells a side, 41 columns with its brackets and centre. At +1.000
      // the right side is full and the left side empty.
      EXPECT_NE(inner[2].find("[" + std::string(19, '-') + "|" + std::string(19, '#') + "]"),
                std::string::npos)
          << "throttle full: " << inner[2];
    }
    // The help panel keeps its lines below.
    EXPECT_EQ(area_lines(buffer, a.help)[0].rfind("┌keys & controls", 0), 0u);
  }
}

// The link is down: the header says so beside the armed word, and the whole
// screen is red even though the last frame armed the machine.
TEST(DashboardRender, LinkDownTurnsTheScreenRedAndTheHeaderSaysSo) {
  BridgeState s = busy_snapshot(true);
  s.link_down = true;
  for (int width : {160, 80, 40, 25}) {
    SCOPED_TRACE(width);
    const CellBuffer buffer = draw(s, DashboardMenu::MenuLive, width, 24);
    EXPECT_TRUE(all_cells(buffer, Color::Red));
    const std::string header = buffer.row_text(0);
    // The text up to the longer word "DISARMED" takes 51 columns, and " | LINK DOWN" adds 12,
    // which makes 63. The limit counts the longer word, so it applies to this armed header as
    // well. Narrower headers begin with the armed word and the mark, which keeps both visible at
    // 25 columns.
    if (width >= 63) {
      EXPECT_EQ(header.rfind("velquarin bridge tui | q or esc to quit |  ARMED | LINK DOWN |  "
                             "MENU: live",
                             0),
                0u)
          << header;
    } else {
      EXPECT_EQ(header.rfind("ARMED | LINK DOWN | q or", 0), 0u) << header;
    }
  }
  // Clearing the flag alone brings the default colour back, so the red above came from the link
  // and not from the frame.
  s.link_down = false;
  EXPECT_TRUE(all_cells(draw(s, DashboardMenu::MenuLive, 80, 24), Color::Default));
}

TEST(DashboardRender, HeaderKeepsItsFullFormWhereTheArmedWordFits) {
  // The long form is kept from 51 columns, the exact width up to the end of "DISARMED". The armed
  // header would still fit its word at 50 but changes form there too.
  struct Case {
    int width;
    bool disarmed;
    std::string start;
  };
  const std::vector<Case> cases = {
      {120, true, "velquarin bridge tui | q or esc to quit |  DISARMED |  MENU: live"},
      {51, true, "velquarin bridge tui | q or esc to quit |  DISARMED"},
      {51, false, "velquarin bridge tui | q or esc to quit |  ARMED |"},
      // Narrower: the same header for both states, so the form never flips
      // with the armed state.
      {50, true, "DISARMED | q or esc to quit |  MENU: live"},
      {50, false, "ARMED | q or esc to quit |  MENU: live"},
      {20, true, "DISARMED | q or esc "},
      {20, false, "ARMED | q or esc to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + (c.disarmed ? " disarmed" : " armed"));
    const std::string header = vq::header_for_width(c.disarmed, DashboardMenu::MenuLive, c.width);
    EXPECT_EQ(header.substr(0, c.start.size()), c.start);
    BridgeState s = vq::new_bridge_state("t", kStart);
    if (!c.disarmed) {
      s.last_frame = vq::CommandFrame{};
      s.last_frame->armed = true;
    }
    // Repeats the check on the drawn screen, so the renderer has to use the same header that
    // header_for_width returns.
    EXPECT_EQ(draw(s, DashboardMenu::MenuLive, c.width, 45).row_text(0).substr(0, c.start.size()),
              c.start);
  }
}

// The panel is 38 columns wide inside. The status row holds 15 columns of label and text, 22
// letters and the ellipsis; the error row holds 12, 25 and the ellipsis. The capture line then
// follows at index 3, so each of the two long texts took one row.
TEST(DashboardRender, LongStatusIsCutAtTheInnerEdge) {
  BridgeState s = vq::new_bridge_state("t", kStart);
  s.status = "status " + std::string(200, 'x');
  s.last_error = std::string(200, 'e');
  CellBuffer buffer = draw(s, DashboardMenu::MenuLive, 80, 32);
  const Rect t = vq::dashboard_layout(buffer.area()).transport;
  const auto lines = area_lines(buffer, t);
  EXPECT_EQ(lines[2], "│status: status " + std::string(22, 'x') + "…│");
  EXPECT_EQ(lines[3], "│last error: " + std::string(25, 'e') + "…│");
  EXPECT_EQ(panel_lines(buffer, t)[3], "capture servo min/max: <none>") << "not wrapped";
}

// The red screen has several causes; the legend (the key hints' and the help
// panel's) names the one in the state shown, and never claims the outputs
// are safe: only the machine could confirm that.
TEST(DashboardRender, LegendSaysWhatRedMeansInTheStateShown) {
  struct Case {
    std::string name;
    std::function<void(BridgeState&)> setup;
    std::string hint_wide;    // 80 columns
    std::string hint_narrow;  // 40 columns
    std::string help_line;
  };
  // Returns a setup function that stores a sent frame and the raw switch position. The flags are
  // captured by value because the returned function outlives this call.
  auto frame = [](bool armed, bool raw_armed) {
    return [armed, raw_armed](BridgeState& s) {
      s.last_frame = vq::make_command_frame(1, armed, false, false, 0, 0);
      s.last_raw_armed = raw_armed;
    };
  };
  const std::string keys = "q quit  c config";
  const std::vector<Case> cases = {
      {"no frame yet", [](BridgeState&) {}, keys + "  red = disarmed (sent)",
       keys + "  red = disarmed (sent)", "disarmed - no frame sent yet"},
      {"armed", frame(true, false), keys + "  red = disarmed or link down", keys,
       "disarmed, link down or controller lost"},
      {"armed, link down",
       [&](BridgeState& s) {
         frame(true, false)(s);
         s.link_down = true;
       },
       keys + "  red = link down", keys + "  red = link down",
       "link down - nothing reaches the machine"},
      {"disarmed, link down",
       [&](BridgeState& s) {
         // Two causes of red hold here at once. The legend names the link, because while it is
         // down no frame reaches the machine, whatever its armed flag says.
         frame(false, false)(s);
         s.link_down = true;
       },
       keys + "  red = link down", keys + "  red = link down",
       "link down - nothing reaches the machine"},
      {"raw armed, inverted", frame(false, true), keys + "  red = disarmed (sent)",
       keys + "  red = disarmed (sent)", "disarmed - raw armed, inverted by the arm invert"},
      {"switch off", frame(false, false), keys + "  red = disarmed (sent)",
       keys + "  red = disarmed (sent)", "disarmed - the last frame sent has armed=false"},
      {"controller lost",
       [&](BridgeState& s) {
         frame(true, false)(s);
         s.controller_lost = true;
       },
       keys + "  red = controller lost", keys + "  red = controller lost",
       "controller lost - nothing is sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeState s = vq::new_bridge_state("t", kStart);
    // Set in each case, yet the arm invert is named only where the raw switch is armed and the
    // frame sent is not. With raw and sent both disarmed the legend gives the frame as the cause.
    s.invert_arm = true;
    c.setup(s);
    const bool disarmed = vq::is_disarmed(s);
    EXPECT_EQ(vq::key_hints(DashboardMenu::MenuLive, s, disarmed, 80, kStart), c.hint_wide);
    // The narrow hints leave the legend out when it does not fit: "red = disarmed or link down"
    // would bring the line to 45 columns. With "red = disarmed (sent)" it is 39 and stays.
    EXPECT_EQ(vq::key_hints(DashboardMenu::MenuLive, s, disarmed, 40, kStart), c.hint_narrow);
    EXPECT_LE(vq::text_width(c.hint_narrow), 40);
    const std::string help = vq::help_text(DashboardMenu::MenuLive, s, disarmed, kStart);
    EXPECT_NE(help.find("\nred screen       " + c.help_line + "\n"), std::string::npos) << help;
    // None of these states has telemetry, so nothing on the screen may say that the outputs are
    // held safe.
    EXPECT_EQ(help.find("held safe"), std::string::npos) << help;
    // As drawn: the hint line at 80x24, the help panel at 120x45.
    const std::string row = draw(s, DashboardMenu::MenuLive, 80, 24).row_text(23);
    EXPECT_EQ(row.substr(0, c.hint_wide.size()), c.hint_wide);
    EXPECT_NE(screen_text(draw(s, DashboardMenu::MenuLive)).find("red screen       " + c.help_line),
              std::string::npos);
  }
}

// The machine as its telemetry says, at 80x24 (one line, on the header's
// rule) and in the compact view (on the link line): what it applies, its
// flags and figures, the age of them, and what the header and the legend
// say of it. Values older than 1 s are faint and marked stale, never shown as
// current; only live telemetry lets the legend say the outputs are held safe.
TEST(DashboardRender, MachineLineHeaderAndLegendFollowTheTelemetry) {
  using vq::MachineFeed;
  struct Case {
    std::string name;
    vq::MachineReport machine;
    bool armed_sent;
    milliseconds drawn_after;  // since the telemetry arrived
    std::string line;          // row 1 at 80x24, up to the rest of the rule
    std::string header_mark;   // after the armed word; "" for none
    bool red;
    std::string legend;   // the hint line at 80x24
    std::string compact;  // the compact view's link line at 40x12
  };
  // Makes a report with a feed state and no telemetry, for the cases in which there are no machine
  // values to show.
  auto feed = [](MachineFeed f) {
    vq::MachineReport m;
    m.feed = f;
    return m;
  };
  vq::MachineReport waiting = feed(MachineFeed::Offered);
  // With no telemetry yet, this is the moment the wait began. 300 ms later the line says waiting;
  // at 1000 ms it says that none was received, so the limit itself already counts as too long.
  waiting.telemetry_at = kStart;
  const std::string keys = "q quit  c config  red = ";
  const std::vector<Case> cases = {
      {"live, armed", machine_report(vq::kMachineArmed), true, milliseconds{40},
       "machine: armed  trips 0  7.40 V  rejected 3  rtt 62 ms  command <= 135 ms old", "", false,
       keys + "disarmed, link down or failsafe", "machine: armed trips 0 7.40V …"},
      {"live, failsafe with trips", machine_report(vq::kMachineFailsafe, 2), true, milliseconds{40},
       "machine: FAILSAFE  trips 2  7.40 V  rejected 3  rtt 62 ms  telemetry 40 ms old",
       " | MACHINE FAILSAFE", true, keys + "machine failsafe - outputs held safe",
       "machine: FAILSAFE trips 2  li…"},
      {"live, latched, disarm sent", machine_report(vq::kMachineLatched, 1), false,
       milliseconds{40}, "machine: disarmed  latch: disarm to re-arm  trips 1  7.40 V  rejected 3",
       "", true, keys + "disarmed (sent) - outputs held safe", "machine: disarmed latched  li…"},
      {"live, arming refused", machine_report(vq::kMachineArmingRefused), true, milliseconds{40},
       "machine: disarmed  arming refused  trips 0  7.40 V  command <= 135 ms old", "", false,
       keys + "disarmed, link down or failsafe", "machine: disarmed refused  li…"},
      {"stale after 1 s", machine_report(vq::kMachineArmed), true, milliseconds{1500},
       "machine: NO TELEMETRY for 1.5 s  last known (stale): armed  trips 0  7.40 V",
       " | NO TELEMETRY", false, keys + "disarmed, link down or failsafe",
       "machine: NO TELEMETRY 1.5 s  …"},
      {"stale failsafe: no longer claimed", machine_report(vq::kMachineFailsafe, 1), false,
       milliseconds{2000},
       "machine: NO TELEMETRY for 2.0 s  last known (stale): FAILSAFE  trips 1  7.40 V",
       " | NO TELEMETRY", true, keys + "disarmed (sent)", "machine: NO TELEMETRY 2.0 s  …"},
      {"offered, none yet", waiting, true, milliseconds{300}, "machine: waiting for telemetry", "",
       false, keys + "disarmed, link down or failsafe", "machine: waiting for telemetr…"},
      {"offered, none for 1 s", waiting, true, milliseconds{1000},
       "machine: NO TELEMETRY (none received)", " | NO TELEMETRY", false,
       keys + "disarmed, link down or failsafe", "machine: NO TELEMETRY (none r…"},
      {"receiver without --telemetry", feed(MachineFeed::NotOfferedByReceiver), true,
       milliseconds{0}, "machine: no telemetry (start the receiver with --telemetry)", "", false,
       keys + "disarmed or link down", "machine: no telemetry (start …"},
      {"serial bridge without --telemetry", feed(MachineFeed::NotRead), true, milliseconds{0},
       "machine: no telemetry (start with --telemetry)", "", false, keys + "disarmed or link down",
       "machine: no telemetry (start …"},
      {"sender between connections", feed(MachineFeed::Unknown), true, milliseconds{0},
       "machine: not known yet", "", false, keys + "disarmed or link down",
       "machine: not known yet  link:…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeState s = vq::new_bridge_state("/dev/ttyUSB0", kStart);
    s.last_frame = vq::make_command_frame(7, c.armed_sent, false, false, 0, 0);
    s.machine = c.machine;
    const MonoTime now = kStart + c.drawn_after;
    // Moves the last update to the drawing time, so the compact row begins with "age 0 ms" in each
    // case. The machine's age can then be varied without changing that prefix.
    s.last_update = now;
    const CellBuffer big = draw(s, DashboardMenu::MenuLive, 80, 24, {}, now);
    const std::string header = big.row_text(0);
    const std::string word = c.armed_sent ? "ARMED" : "DISARMED";
    EXPECT_NE(header.find(word + c.header_mark + " |"), std::string::npos) << header;
    // Checks that a mark the case does not expect is missing. The search for the expected mark
    // above would not notice an extra one elsewhere in the header.
    for (const char* mark : {"NO TELEMETRY", "MACHINE FAILSAFE"}) {
      if (c.header_mark.find(mark) == std::string::npos) {
        EXPECT_EQ(header.find(mark), std::string::npos) << header;
      }
    }
    EXPECT_TRUE(all_cells(big, c.red ? Color::Red : Color::Default));
    const std::string rule = big.row_text(1);
    EXPECT_EQ(rule.rfind(c.line + " ─", 0), 0u) << rule;
    // The first and the last "machine:" on the screen must be at the same place, so the line is
    // drawn once and not repeated in a panel.
    const std::string screen = screen_text(big);
    // Said once, on its one line.
    EXPECT_EQ(screen.find("machine:"), screen.rfind("machine:")) << screen;
    // Values are faint when they are shown although outdated. "NO TELEMETRY (none received)" has
    // no old values to show and keeps the normal style.
    const bool stale = c.line.find("(stale)") != std::string::npos;
    EXPECT_EQ(big.at(0, 1).style.dim, stale);
    EXPECT_FALSE(big.at(0, 0).style.dim);
    EXPECT_EQ(big.row_text(23).rfind(c.legend, 0), 0u) << big.row_text(23);
    // On a red screen the hint line and the help panel must agree on whether the outputs are held
    // safe; one making the claim without the other fails.
    if (c.red) {
      EXPECT_EQ(
          c.legend.find("held safe") != std::string::npos,
          vq::help_text(DashboardMenu::MenuLive, s, vq::is_disarmed(s), now).find("held safe") !=
              std::string::npos);
    }

    const CellBuffer small = draw(s, DashboardMenu::MenuLive, 40, 12, {}, now);
    const std::string age = "age 0 ms  ";
    EXPECT_EQ(small.row_text(4), age + c.compact) << screen_text(small);
    // The prefix is ASCII, so its size is also the column where the machine's part begins. That
    // part is faint when its values are stale.
    EXPECT_EQ(small.at(static_cast<int>(age.size()), 4).style.dim, stale);
    EXPECT_NE(small.row_text(0).find(word + c.header_mark), std::string::npos) << small.row_text(0);
  }
  // The help panel names what the machine says of its outputs, from live
  // telemetry only.
  BridgeState s = vq::new_bridge_state("/dev/ttyUSB0", kStart);
  s.last_frame = vq::make_command_frame(7, false, false, false, 0, 0);
  s.machine = machine_report(vq::kMachineLatched, 1);
  const std::string live = vq::help_text(DashboardMenu::MenuLive, s, true, kStart);
  EXPECT_NE(live.find("\nmachine says     outputs held safe (latched: disarm to re-arm)"),
            std::string::npos)
      << live;
  // The same report drawn exactly 1000 ms after it arrived. That already counts as stale, so the
  // help must give up the claim made from the live report and call the state unknown.
  const std::string stale =
      vq::help_text(DashboardMenu::MenuLive, s, true, kStart + milliseconds{1000});
  EXPECT_NE(stale.find("\nmachine says     nothing: no telemetry, its state is unknown"),
            std::string::npos)
      << stale;
}

TEST(DashboardRender, MenuLineAndHelpFollowTheMenu) {
  struct Case {
    DashboardMenu menu;
    std::string menu_line;
    std::vector<std::string> help;
  };
  const std::vector<Case> cases = {
      {DashboardMenu::MenuLive,
       "  MENU: live",
       {"q / Esc          quit", "c                open config menu",
        "left stick       throttle -> motor", "right stick      aileron -> servo",
        "red screen       disarmed - no frame sent yet",
        "esp32 failsafe   triggers after 250 ms without a valid frame"}},
      {DashboardMenu::MenuConfig,
       "  MENU: config - press 1..5 to invert, k to calibrate, c/esc to cancel",
       {"1                toggle servo invert", "2                toggle motor invert",
        "3                toggle actuator invert", "4                toggle arm invert",
        "5                toggle bucket power invert",
        "k                start steering/throttle calibration",
        "c / Esc / q      close config menu"}},
      {DashboardMenu::MenuCalibration,
       "  MENU: calibration - 1 servo, 2 motor, Enter apply, r reset, c/esc cancel",
       {"1                start servo-source calibration capture",
        "2                start motor-source calibration capture",
        "move active axis  sweep selected control through full range",
        "Enter            apply captured min/max calibration",
        "r                reset saved calibration to defaults",
        "c / Esc / q      cancel calibration"}},
  };
  BridgeState s = vq::new_bridge_state("t", kStart);
  for (const Case& c : cases) {
    // The calibration header is 127 columns long, so the usual 120 would cut it; 160 holds each
    // menu's line whole.
    CellBuffer buffer = draw(s, c.menu, 160, 45);
    EXPECT_EQ(area_lines(buffer, {0, 0, 160, 1})[0],
              "velquarin bridge tui | q or esc to quit |  DISARMED |" + c.menu_line);
    const Rect help = vq::dashboard_layout(buffer.area()).help;
    // Reads eight rows: the longest help text has seven lines, and one more is needed to see that
    // nothing follows it.
    const auto lines = area_lines(buffer, {help.x + 1, help.y + 1, help.width - 2, 8});
    for (std::size_t i = 0; i < c.help.size(); ++i) EXPECT_EQ(lines[i], c.help[i]);
    EXPECT_EQ(lines[c.help.size()], "") << "nothing after the last help line";
  }
}

}  // namespace
}  // namespace vqtest
