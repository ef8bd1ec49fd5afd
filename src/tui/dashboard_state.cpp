/*
 * Turns raw characters into keys, keys into menu moves, commands and quit requests, and tracks the
 * newest worker snapshot with its age. The key table keeps no state: it gets the current menu and
 * returns the next one, which the caller must store. Snapshots are taken before ages are updated,
 * because the age is read from the latest snapshot.
 */
#include "tui/dashboard_state.h"

#include <algorithm>

namespace vq {

Key key_from_char(char32_t ch) {
  if (ch == U'\n' || ch == U'\r') return Key::enter();
  if (ch == 27) return Key::esc();
  // LF (10) and CR (13) also lie in 1 to 26, so the Enter test has to come first. Tab falls
  // through to other().
  if (ch >= 1 && ch <= 26 && ch != U'\t') return Key::control(ch);
  if (ch < 0x20 || ch == 0x7f) return Key::other();
  return Key::character(ch);
}

KeyOutcome handle_dashboard_key(DashboardMenu menu, Key key) {
  const bool is_char = key.code == Key::Code::Char;
  auto is = [&](char32_t c) { return is_char && key.ch == c; };
  const bool esc = key.code == Key::Code::Esc;
  const bool enter = key.code == Key::Code::Enter;
  using C = DashboardCommand;
  using M = DashboardMenu;

  // The terminal is raw, so Ctrl+C never becomes SIGINT: it is the stop key
  // in every menu. A capture in progress ends with the worker.
  if (key.code == Key::Code::Control) {
    return {menu, std::nullopt, key.ch == kCtrlC};
  }

  switch (menu) {
    case M::MenuLive:
      if (is(U'c')) return {M::MenuConfig, std::nullopt, false};
      if (is(U'q') || esc) return {M::MenuLive, std::nullopt, true};
      return {M::MenuLive, std::nullopt, false};
    case M::MenuConfig:
      // A toggle goes back to the live menu, so a second one needs c again.
      if (is(U'1')) return {M::MenuLive, C::ToggleServoInvert, false};
      if (is(U'2')) return {M::MenuLive, C::ToggleMotorInvert, false};
      if (is(U'3')) return {M::MenuLive, C::ToggleActuatorInvert, false};
      if (is(U'4')) return {M::MenuLive, C::ToggleArmInvert, false};
      if (is(U'5')) return {M::MenuLive, C::ToggleBucketPowerInvert, false};
      if (is(U'k')) return {M::MenuCalibration, std::nullopt, false};
      if (is(U'c') || is(U'q') || esc) return {M::MenuLive, std::nullopt, false};
      return {M::MenuConfig, std::nullopt, false};
    case M::MenuCalibration:
      if (enter) return {M::MenuLive, C::ApplyCalibration, false};
      if (is(U'1')) return {M::MenuCalibration, C::StartServoCapture, false};
      if (is(U'2')) return {M::MenuCalibration, C::StartMotorCapture, false};
      if (is(U'r')) return {M::MenuCalibration, C::ResetCalibration, false};
      // Leaving without Enter sends CancelCalibration. Here q only goes back; it quits from the
      // live menu alone.
      if (is(U'c') || is(U'q') || esc) return {M::MenuLive, C::CancelCalibration, false};
      return {M::MenuCalibration, std::nullopt, false};
  }
  // Reached only when menu holds a value outside the enumerators.
  return {menu, std::nullopt, false};
}

DashboardState new_dashboard_state(MonoTime now) {
  return DashboardState{new_bridge_state(kStartingTarget, now), DashboardMenu::MenuLive,
                        std::chrono::nanoseconds{0}, false};
}

void take_snapshots(DashboardState& state, Inbox<BridgeState>& snapshots) {
  while (true) {
    Received<BridgeState> received = snapshots.try_receive();
    if (received.status == ReceiveStatus::Value) {
      state.latest = std::move(*received.value);
      continue;
    }
    // Empty and closed both end the loop, but only closed is remembered; latest keeps the last
    // snapshot taken.
    if (received.status == ReceiveStatus::Closed) state.channel_closed = true;
    return;
  }
}

std::chrono::nanoseconds update_ages(DashboardState& state, MonoTime now) {
  auto age = std::max(
      std::chrono::nanoseconds{0},
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - state.latest.last_update));
  // After ages of 30, 80 and 20 ms the maximum stays 80 while the call returns 20.
  state.max_update_age = std::max(state.max_update_age, age);
  return age;
}

bool is_disarmed(const BridgeState& snapshot) {
  // While the controller is lost nothing is sent and the machine's failsafe
  // holds it safe, whatever the last frame said.
  return snapshot.controller_lost || !snapshot.last_frame.has_value() ||
         !snapshot.last_frame->armed;
}

}  // namespace vq
