#include "tui/render.h"

#include <fmt/format.h>

#include <algorithm>

namespace vq {
namespace {

std::string capture_text(const CalibrationCapture& capture) {
  // An empty window holds infinities; nothing was captured yet.
  if (capture.samples == 0) return "<none>";
  return fmt::format("{:+.3f}/{:+.3f}", capture.min, capture.max);
}

std::string_view capture_axis_name(CaptureAxis axis) {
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

constexpr std::string_view kHeaderTitle = "velquarin bridge tui | q or esc to quit |";
constexpr std::string_view kArmedWord = "  ARMED";
constexpr std::string_view kDisarmedWord = "  DISARMED";
// One threshold for both words, so the header does not change form when the
// armed state does.
constexpr int kFullHeaderWidth = static_cast<int>(kHeaderTitle.size() + kDisarmedWord.size());

void render_size_notice(CellBuffer& frame, bool disarmed, DashboardMenu menu, Style style) {
  const Rect area = frame.area();
  // Below three rows the rule would leave no room for the notice.
  const bool rule = area.height > kHeaderRows;
  const Rect header{area.x, area.y, area.width, std::min(area.height, rule ? kHeaderRows : 1)};
  render_paragraph_in_block(frame, header,
                            Paragraph{header_for_width(disarmed, menu, area.width), style},
                            Block{rule ? kBorderBottom : kBorderNone, "", style});
  const Rect rest{area.x, header.bottom(), area.width, area.height - header.height};
  Paragraph{size_notice(area.width, area.height), style}.render(frame, rest);
}

long long whole_ms(std::chrono::nanoseconds d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

DashboardAreas dashboard_layout(const Rect& area) {
  std::vector<Rect> rows =
      split(area, Direction::Vertical,
            {Constraint::length(kHeaderRows), Constraint::length(kFirstPanelRows),
             Constraint::length(kSecondPanelRows), Constraint::min(kMinHelpRows)});
  const std::vector<Constraint> halves{Constraint::percentage(50), Constraint::percentage(50)};
  std::vector<Rect> first = split(rows[1], Direction::Horizontal, halves);
  std::vector<Rect> second = split(rows[2], Direction::Horizontal, halves);
  return {rows[0], first[0], first[1], second[0], second[1], rows[3]};
}

Style dashboard_style(bool disarmed) {
  return Style{disarmed ? Color::Red : Color::Default};
}

std::string header_line(bool disarmed, DashboardMenu menu) {
  return fmt::format("{}{} |{}", kHeaderTitle, disarmed ? kDisarmedWord : kArmedWord,
                     menu_line(menu));
}

std::string header_for_width(bool disarmed, DashboardMenu menu, int width) {
  if (width >= kFullHeaderWidth) return header_line(disarmed, menu);
  return fmt::format("{} | q or esc to quit |{}", disarmed ? "DISARMED" : "ARMED", menu_line(menu));
}

std::string size_notice(int width, int height) {
  // The size needed comes first: it is what survives a narrow terminal.
  return fmt::format("need {}x{} for the panels (now {}x{})", kMinPanelsWidth, kMinPanelsHeight,
                     width, height);
}

std::string decoded_inputs_text(const BridgeState& snapshot) {
  if (!snapshot.last_decoded) return "waiting for first decoded input...";
  const DecodedInput& d = *snapshot.last_decoded;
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
                              std::chrono::nanoseconds max_update_age) {
  return fmt::format(
      "reports: {}\nkeepalive sends: {}\nreconnect attempts: {}\nlast raw armed: {}\ninverts "
      "s/m/a/arm/bkt: {}/{}/{}/{}/{}\ncal active: {}\ncal servo min/max: {:+.3f}/{:+.3f}\ncal "
      "motor min/max: {:+.3f}/{:+.3f}\nlast update age: {} ms\nmax update age: {} ms",
      s.reports, s.keepalive_sends, s.reconnect_attempts, s.last_raw_armed, s.invert_servo,
      s.invert_motor, s.invert_actuator, s.invert_arm, s.invert_bucket_power,
      capture_axis_name(s.capture_axis), s.calibration.servo_min, s.calibration.servo_max,
      s.calibration.motor_min, s.calibration.motor_max, whole_ms(update_age),
      whole_ms(max_update_age));
}

std::string transport_text(const BridgeState& s) {
  std::string text = fmt::format(
      "target: {}\nstatus: {}\nlast error: {}\ncapture servo min/max: {}\ncapture motor min/max: "
      "{}\nlast action: {}",
      s.target, s.status, s.last_error.value_or("<none>"), capture_text(s.servo_capture),
      capture_text(s.motor_capture), s.last_action.value_or("<none>"));
  if (s.link_mode) text += "\n" + *s.link_mode;
  if (s.link_health) text += "\n" + *s.link_health;
  return text;
}

std::string_view help_text(DashboardMenu menu) {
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
  return "q / Esc          quit\n"
         "c                open config menu\n"
         "left stick       throttle -> motor\n"
         "right stick      aileron -> servo\n"
         "red screen       disarmed - outputs held safe\n"
         "esp32 failsafe   triggers after 250 ms without a valid frame";
}

void render_dashboard(CellBuffer& frame, const BridgeState& snapshot, DashboardMenu menu,
                      bool disarmed, std::chrono::nanoseconds max_update_age, MonoTime now) {
  const Style style = dashboard_style(disarmed);
  if (frame.width() < kMinPanelsWidth || frame.height() < kMinPanelsHeight) {
    render_size_notice(frame, disarmed, menu, style);
    return;
  }
  const DashboardAreas areas = dashboard_layout(frame.area());
  auto update_age =
      std::max(std::chrono::nanoseconds{0},
               std::chrono::duration_cast<std::chrono::nanoseconds>(now - snapshot.last_update));

  render_paragraph_in_block(frame, areas.header,
                            Paragraph{header_for_width(disarmed, menu, frame.width()), style},
                            Block{kBorderBottom, "", style});
  auto panel = [&](const Rect& area, std::string_view title, std::string text) {
    render_paragraph_in_block(frame, area, Paragraph{std::move(text), style},
                              Block{kBorderAll, std::string(title), style});
  };
  panel(areas.decoded_inputs, "decoded inputs", decoded_inputs_text(snapshot));
  panel(areas.mapped_frame, "mapped frame", mapped_frame_text(snapshot));
  panel(areas.bridge_state, "bridge state",
        bridge_state_text(snapshot, update_age, max_update_age));
  panel(areas.transport, "transport", transport_text(snapshot));
  panel(areas.help, "keys & controls", std::string(help_text(menu)));
}

}  // namespace vq
