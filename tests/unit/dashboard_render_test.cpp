// Drawing the dashboard into a cell buffer: layout, widgets, panel texts and
// the one style that is red while disarmed.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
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

const MonoTime kStart = MonoTime{} + std::chrono::hours(2);

std::vector<std::string> rows(const CellBuffer& buffer) {
  std::vector<std::string> out;
  for (int y = 0; y < buffer.height(); ++y) out.push_back(buffer.row_text(y));
  return out;
}

// Text of a rectangle's rows, trailing blanks removed.
std::vector<std::string> area_lines(const CellBuffer& buffer, const Rect& r) {
  std::vector<std::string> out;
  for (int y = r.y; y < r.bottom(); ++y) {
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
  return area_lines(buffer, {r.x + 1, r.y + 1, r.width - 2, r.height - 2});
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

bool all_cells(const CellBuffer& buffer, Color color) {
  for (int y = 0; y < buffer.height(); ++y) {
    for (int x = 0; x < buffer.width(); ++x) {
      if (buffer.at(x, y).style.foreground != color) return false;
    }
  }
  return true;
}

CellBuffer draw(const BridgeState& s, DashboardMenu menu, int width = 120, int height = 45,
                std::chrono::nanoseconds max_age = {}, MonoTime now = kStart) {
  CellBuffer buffer(width, height);
  vq::render_dashboard(buffer, s, menu, vq::is_disarmed(s), max_age, now);
  return buffer;
}

TEST(DashboardLayout, SplitsBySizeWithHelpTakingTheRest) {
  struct Case {
    int width, height;
    Rect header, decoded, frame, bridge, transport, help;
  };
  const std::vector<Case> cases = {
      {120,
       45,
       {0, 0, 120, 2},
       {0, 2, 60, 9},
       {60, 2, 60, 9},
       {0, 11, 60, 12},
       {60, 11, 60, 12},
       {0, 23, 120, 22}},
      // Odd width: the right half gets the odd column.
      {81,
       30,
       {0, 0, 81, 2},
       {0, 2, 40, 9},
       {40, 2, 41, 9},
       {0, 11, 40, 12},
       {40, 11, 41, 12},
       {0, 23, 81, 7}},
      // Exactly tall enough for every fixed row and the help minimum.
      {100,
       27,
       {0, 0, 100, 2},
       {0, 2, 50, 9},
       {50, 2, 50, 9},
       {0, 11, 50, 12},
       {50, 11, 50, 12},
       {0, 23, 100, 4}},
      // Too short: help keeps its 4 rows, the lower panel row shrinks first.
      {80,
       24,
       {0, 0, 80, 2},
       {0, 2, 40, 9},
       {40, 2, 40, 9},
       {0, 11, 40, 9},
       {40, 11, 40, 9},
       {0, 20, 80, 4}},
      {40,
       3,
       {0, 0, 40, 0},
       {0, 0, 20, 0},
       {20, 0, 20, 0},
       {0, 0, 20, 0},
       {20, 0, 20, 0},
       {0, 0, 40, 3}},
  };
  for (const Case& c : cases) {
    vq::DashboardAreas a = vq::dashboard_layout({0, 0, c.width, c.height});
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(a.header, c.header);
    EXPECT_EQ(a.decoded_inputs, c.decoded);
    EXPECT_EQ(a.mapped_frame, c.frame);
    EXPECT_EQ(a.bridge_state, c.bridge);
    EXPECT_EQ(a.transport, c.transport);
    EXPECT_EQ(a.help, c.help);
  }
}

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

TEST(DashboardWidgets, TitleLongerThanTheBorderStopsBeforeTheCorner) {
  CellBuffer buffer(8, 3);
  vq::Block{vq::kBorderAll, "keys & controls", {}}.render(buffer, buffer.area());
  EXPECT_EQ(buffer.row_text(0), "┌keys &┐");
}

TEST(DashboardWidgets, WideCharactersTakeTwoCellsAndAreNotSplit) {
  CellBuffer buffer(6, 1);
  int end = buffer.put_text(0, 0, "ab\xE6\x97\xA5\xE6\x9C\xAC", 5, {});
  EXPECT_EQ(end, 4) << "the second wide character does not fit in the last column";
  EXPECT_EQ(buffer.row_text(0), "ab\xE6\x97\xA5  ");
  EXPECT_EQ(buffer.at(3, 0).ch, vq::kContinuation);
}

TEST(DashboardWidgets, MalformedUtf8AndControlCharactersStayInTheirCells) {
  CellBuffer buffer(6, 1);
  buffer.put_text(0, 0, "a\xFF\tb", 6, {});
  EXPECT_EQ(buffer.row_text(0), "a\xEF\xBF\xBD b  ");
}

TEST(DashboardRender, FirstFrameBeforeAnySnapshot) {
  vq::DashboardState state = vq::new_dashboard_state(kStart);
  CellBuffer buffer = draw(state.latest, state.menu);
  const auto lines = rows(buffer);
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
  EXPECT_EQ(bridge[6], "│cal active: <none>" + std::string(40, ' ') + "│");
  const auto bridge_text = panel_lines(buffer, a.bridge_state);
  EXPECT_EQ(bridge_text[6], "cal servo min/max: -1.000/+1.000");
  EXPECT_EQ(bridge_text[7], "cal motor min/max: -1.000/+1.000");
  EXPECT_EQ(panel_lines(buffer, a.transport),
            (std::vector<std::string>{"target: starting...", "status: waiting for HID reports",
                                      "last error: <none>", "capture servo min/max: <none>",
                                      "capture motor min/max: <none>", "last action: <none>", "",
                                      "", "", ""}));
  EXPECT_EQ(area_lines(buffer, a.help)[0], "┌keys & controls" + repeat("─", 103) + "┐");
  EXPECT_EQ(lines[44], "└" + repeat("─", 118) + "┘");
  EXPECT_TRUE(all_cells(buffer, Color::Red)) << "everything is red while disarmed";
}

TEST(DashboardRender, ArmedFrameTurnsEveryCellToTheDefaultColour) {
  BridgeState s = vq::new_bridge_state("ws://127.0.0.1:8443/", kStart);
  vq::CommandFrame frame;
  frame.armed = true;
  s.last_frame = frame;
  CellBuffer armed = draw(s, DashboardMenu::MenuLive);
  EXPECT_TRUE(all_cells(armed, Color::Default));
  EXPECT_EQ(armed.row_text(0).substr(0, 62),
            "velquarin bridge tui | q or esc to quit |  ARMED |  MENU: live");

  s.last_frame->armed = false;
  EXPECT_TRUE(all_cells(draw(s, DashboardMenu::MenuLive), Color::Red));
}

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
  s.last_frame = vq::make_command_frame(65535, true, false, true, -1000, 250);
  EXPECT_EQ(vq::mapped_frame_text(s),
            "sequence: 65535\narmed: true\nbucket power: false\nactuator extend: true\nservo: "
            "-1000\nmotor: 250");
}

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

TEST(DashboardRender, LinkHealthLineEndsTheTransportPanelOnlyWithALink) {
  BridgeState s = vq::new_bridge_state("ws://10.0.0.7:8443/", kStart);
  EXPECT_EQ(vq::transport_text(s).find("link rtt"), std::string::npos);
  s.link_health = "link rtt: no answer for 3 s";
  CellBuffer buffer = draw(s, DashboardMenu::MenuLive, 140);
  const auto transport = panel_lines(buffer, vq::dashboard_layout(buffer.area()).transport);
  EXPECT_EQ(transport[5], "last action: <none>");
  EXPECT_EQ(transport[6], "link rtt: no answer for 3 s");
}

TEST(DashboardRender, LastActionStaysWhileTheStatusMovesOn) {
  BridgeState s = vq::new_bridge_state("t", kStart);
  s.status = "keepalive sent";
  s.last_error = "Permission denied (os error 13)";
  s.last_action = "calibration reset to defaults, but save failed";
  CellBuffer buffer = draw(s, DashboardMenu::MenuLive, 140);
  const auto transport = panel_lines(buffer, vq::dashboard_layout(buffer.area()).transport);
  EXPECT_EQ(transport[1], "status: keepalive sent");
  EXPECT_EQ(transport[5], "last action: calibration reset to defaults, but save failed");
}

// Every size a terminal can plausibly have: the armed word is whole on screen,
// and a terminal too small for the panels gets the notice instead of cut
// panels, in the dashboard's one style.
TEST(DashboardRender, ArmedStateIsReadableAtEverySize) {
  std::vector<int> widths;
  for (int w = 20; w <= 60; ++w) widths.push_back(w);
  for (int w = 67; w <= 200; w += 7) widths.push_back(w);
  widths.push_back(200);
  std::vector<int> heights;
  for (int h = 5; h <= 30; ++h) heights.push_back(h);
  for (int h = 35; h <= 60; h += 5) heights.push_back(h);

  BridgeState disarmed = vq::new_bridge_state("t", kStart);
  BridgeState armed = disarmed;
  vq::CommandFrame frame;
  frame.armed = true;
  armed.last_frame = frame;

  for (const BridgeState* s : {&disarmed, &armed}) {
    const bool is_disarmed = vq::is_disarmed(*s);
    for (DashboardMenu menu : {DashboardMenu::MenuLive, DashboardMenu::MenuCalibration}) {
      for (int w : widths) {
        for (int h : heights) {
          SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) +
                       (is_disarmed ? " disarmed" : " armed"));
          const CellBuffer buffer = draw(*s, menu, w, h);
          const std::string header = buffer.row_text(0);
          if (is_disarmed) {
            EXPECT_NE(header.find("DISARMED"), std::string::npos) << header;
          } else {
            EXPECT_NE(header.find("ARMED"), std::string::npos) << header;
            EXPECT_EQ(header.find("DISARMED"), std::string::npos) << header;
          }
          EXPECT_TRUE(all_cells(buffer, is_disarmed ? Color::Red : Color::Default));

          const bool panels = w >= vq::kMinPanelsWidth && h >= vq::kMinPanelsHeight;
          std::string screen;
          for (const std::string& row : rows(buffer)) screen += row + "\n";
          const std::string notice = vq::size_notice(w, h);
          if (panels) {
            EXPECT_EQ(screen.find("need "), std::string::npos);
            EXPECT_NE(screen.find("┌mapped frame"), std::string::npos) << screen;
            EXPECT_NE(screen.find("┌keys & controls"), std::string::npos) << screen;
          } else {
            EXPECT_EQ(screen.find("┌"), std::string::npos) << "no cut panels\n" << screen;
            EXPECT_EQ(buffer.row_text(1), repeat("─", w));
            const std::string shown = buffer.row_text(2);
            EXPECT_EQ(shown.substr(0, std::min<std::size_t>(shown.size(), notice.size())),
                      notice.substr(0, std::min<std::size_t>(shown.size(), notice.size())))
                << shown;
          }
        }
      }
    }
  }
  EXPECT_EQ(vq::size_notice(40, 20), "need 48x27 for the panels (now 40x20)");
}

TEST(DashboardRender, HeaderKeepsItsFullFormWhereTheArmedWordFits) {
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
    EXPECT_EQ(draw(s, DashboardMenu::MenuLive, c.width, 45).row_text(0).substr(0, c.start.size()),
              c.start);
  }
}

TEST(DashboardRender, LongStatusIsCutAtTheInnerEdge) {
  BridgeState s = vq::new_bridge_state("t", kStart);
  s.status = "status " + std::string(200, 'x');
  s.last_error = std::string(200, 'e');
  CellBuffer buffer = draw(s, DashboardMenu::MenuLive, 80, 30);
  const Rect t = vq::dashboard_layout(buffer.area()).transport;
  const auto lines = area_lines(buffer, t);
  EXPECT_EQ(lines[2], "│status: status " + std::string(23, 'x') + "│");
  EXPECT_EQ(lines[3], "│last error: " + std::string(26, 'e') + "│");
  EXPECT_EQ(panel_lines(buffer, t)[3], "capture servo min/max: <none>") << "not wrapped";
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
        "red screen       disarmed - outputs held safe",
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
    CellBuffer buffer = draw(s, c.menu, 160, 45);
    EXPECT_EQ(area_lines(buffer, {0, 0, 160, 1})[0],
              "velquarin bridge tui | q or esc to quit |  DISARMED |" + c.menu_line);
    const Rect help = vq::dashboard_layout(buffer.area()).help;
    const auto lines = area_lines(buffer, {help.x + 1, help.y + 1, help.width - 2, 8});
    for (std::size_t i = 0; i < c.help.size(); ++i) EXPECT_EQ(lines[i], c.help[i]);
    EXPECT_EQ(lines[c.help.size()], "") << "nothing after the last help line";
  }
}

}  // namespace
}  // namespace vqtest
