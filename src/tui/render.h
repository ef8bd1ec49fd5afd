// One frame of the dashboard, drawn into a cell buffer from scratch (pure, no
// terminal; called on the dashboard thread, testable anywhere).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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

// The smallest terminal that gets the panels: every fixed row at its height
// plus the help minimum, and halves wide enough to show every line of
// "mapped frame" whole. Anything smaller gets the header and a notice.
inline constexpr int kMinPanelsWidth = 48;
inline constexpr int kMinPanelsHeight =
    kHeaderRows + kFirstPanelRows + kSecondPanelRows + kMinHelpRows;

struct DashboardAreas {
  Rect header;
  Rect decoded_inputs;
  Rect mapped_frame;
  Rect bridge_state;
  Rect transport;
  Rect help;
};

DashboardAreas dashboard_layout(const Rect& area);

// Red while disarmed, the terminal's default colour while armed.
Style dashboard_style(bool disarmed);

std::string header_line(bool disarmed, DashboardMenu menu);
// The header for a terminal width columns wide: header_line where it shows
// the armed word whole, else a short form that starts with the armed word.
std::string header_for_width(bool disarmed, DashboardMenu menu, int width);
// Shown instead of the panels when the terminal is smaller than they need.
std::string size_notice(int width, int height);
std::string decoded_inputs_text(const BridgeState& snapshot);
std::string mapped_frame_text(const BridgeState& snapshot);
std::string bridge_state_text(const BridgeState& snapshot, std::chrono::nanoseconds update_age,
                              std::chrono::nanoseconds max_update_age);
std::string transport_text(const BridgeState& snapshot);
std::string_view help_text(DashboardMenu menu);

// The update age is measured against now, the time this frame is drawn.
void render_dashboard(CellBuffer& frame, const BridgeState& snapshot, DashboardMenu menu,
                      bool disarmed, std::chrono::nanoseconds max_update_age, MonoTime now);

}  // namespace vq
