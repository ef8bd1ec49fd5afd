// What the dashboard thread keeps between cycles, and the key table.
//
// Everything here belongs to the dashboard thread. The worker is reached only
// through the snapshot channel (BridgeState copies in) and the command channel
// (DashboardCommand values out).
#pragma once

#include <chrono>
#include <optional>

#include "base/clock.h"
#include "bridge/bridge_state.h"
#include "base/channel.h"

namespace vq {

enum class DashboardMenu : std::uint8_t {
  MenuLive = 0,
  MenuConfig = 1,
  MenuCalibration = 2,
};

// One key press, by key code alone (modifiers are not part of it).
struct Key {
  enum class Code { Char, Enter, Esc, Other };
  Code code = Code::Other;
  char32_t ch = 0;  // for Char

  static Key character(char32_t c) { return {Code::Char, c}; }
  static Key enter() { return {Code::Enter, 0}; }
  static Key esc() { return {Code::Esc, 0}; }
  static Key other() { return {Code::Other, 0}; }
  friend bool operator==(const Key&, const Key&) = default;
};

// A byte read from the terminal in raw mode as a key code: CR and LF are
// Enter, 27 is Esc, Ctrl+letter is that letter (modifiers are ignored), other
// control bytes are no key of the table.
Key key_from_char(char32_t ch);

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

// Drains the snapshot channel without waiting; the last message wins.
void take_snapshots(DashboardState& state, Receiver<BridgeState>& snapshots);

// The age of the latest snapshot at now (zero if its time lies ahead);
// max_update_age grows to it.
std::chrono::nanoseconds update_ages(DashboardState& state, MonoTime now);

// True unless the last frame sent had its armed flag set.
bool is_disarmed(const BridgeState& snapshot);

}  // namespace vq
