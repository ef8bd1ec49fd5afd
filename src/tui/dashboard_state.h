// What the dashboard thread keeps between cycles, and the key table.
//
// Everything here belongs to the dashboard thread. The worker is reached only
// through the snapshot mailbox (BridgeState copies in) and the command channel
// (DashboardCommand values out).
#pragma once

#include <chrono>
#include <optional>

#include "base/channel.h"
#include "base/clock.h"
#include "bridge/bridge_state.h"
#include "tui/key.h"

namespace vq {

enum class DashboardMenu : std::uint8_t {
  MenuLive = 0,
  MenuConfig = 1,
  MenuCalibration = 2,
};

struct KeyOutcome {
  DashboardMenu menu = DashboardMenu::MenuLive;
  std::optional<DashboardCommand> command;
  bool quit = false;

  friend bool operator==(const KeyOutcome&, const KeyOutcome&) = default;
};

KeyOutcome handle_dashboard_key(DashboardMenu menu, Key key);

struct DashboardState {
  BridgeState latest;
  DashboardMenu menu = DashboardMenu::MenuLive;
  std::chrono::nanoseconds max_update_age{0};
  bool channel_closed = false;
};

inline constexpr char kStartingTarget[] = "starting...";

DashboardState new_dashboard_state(MonoTime now = MonoClock::now());

// Takes what the snapshot inbox holds without waiting; the last message wins.
void take_snapshots(DashboardState& state, Inbox<BridgeState>& snapshots);

// The age of the latest snapshot at now (zero if its time lies ahead);
// max_update_age grows to it.
std::chrono::nanoseconds update_ages(DashboardState& state, MonoTime now);

// True unless the last frame sent had its armed flag set and the controller
// is not lost.
bool is_disarmed(const BridgeState& snapshot);

}  // namespace vq
