// A game controller as the input (--gamepad), through SDL's game controller
// layer: find the chosen pad, open it as a ReportSource that delivers pad
// reports (pad_report.h), so the bridge loop, listen mode, recordings and
// the wait for an unplugged controller take it as they take the HID
// controller.
//
// SDL's joystick and game controller subsystems are initialised once per
// process by the first find or open (without SDL's own signal handlers, so
// Ctrl+C still ends a console mode) and stay up. An open pad belongs to the
// thread that reads it; SDL's event queue is shared, and a pad source takes
// from it every event, so one pad is open at a time. A pad that goes away
// fails its read with ErrorKind::ControllerLost; a missing one is
// ErrorKind::ControllerMissing.
//
// The Windows build has no SDL (gamepad_win32.cpp): every call there fails
// with kNoGamepadSupport.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "controller/pad_map.h"
#include "controller/pad_report.h"
#include "controller/report_source.h"

namespace vq {

inline constexpr char kNoGamepadSupport[] =
    "--gamepad: this build has no gamepad support (no SDL2 for its toolchain)";

// Which pad --gamepad takes: the one at `index`, else the first whose name
// contains `name_part` (ASCII case ignored), else the first SDL maps as a
// game controller.
struct GamepadChoice {
  std::optional<int> index = std::nullopt;
  std::string name_part = {};

  friend bool operator==(const GamepadChoice&, const GamepadChoice&) = default;
};

struct GamepadSettings {
  GamepadChoice choice;
  // SDL's text format, one mapping per line (--gamepad-db); added to SDL's
  // own and to SDL_GAMECONTROLLERCONFIG.
  std::optional<std::string> mappings_file;
  PadMap map = default_pad_map();
  PadSwitchBits switches;

  friend bool operator==(const GamepadSettings&, const GamepadSettings&) = default;
};

// One joystick SDL lists.
struct GamepadCandidate {
  std::string name;
  bool mapped = false;  // SDL has a game controller mapping for it
};

// The pad found: SDL's device index, its name, the name of its mapping and
// its GUID (32 hex digits, as SDL's mapping lines begin).
struct GamepadInfo {
  int index = 0;
  std::string name;
  std::string mapping_name;
  std::string guid;
};

// The position of the chosen pad among SDL's joysticks, or
// ErrorKind::ControllerMissing. Without index or name an unmapped joystick is
// taken only when no mapped one exists, so that its missing mapping is named.
Result<std::size_t> choose_gamepad(const GamepadChoice& choice,
                                   const std::vector<GamepadCandidate>& candidates);
// "SDL gamepad", "SDL gamepad at index 1", "SDL gamepad whose name contains 'pad'"
std::string gamepad_choice_text(const GamepadChoice& choice);

bool gamepad_support_built_in();
// Initialises SDL (once) and adds the mappings file; both may fail.
Status prepare_gamepads(const std::optional<std::string>& mappings_file);
// Finds the chosen pad; a pad without a mapping is an error naming its GUID.
Result<GamepadInfo> find_gamepad(const GamepadSettings& settings);
// Opens the pad find_gamepad found.
Result<std::unique_ptr<ReportSource>> open_gamepad(const GamepadSettings& settings,
                                                   const GamepadInfo& pad);

}  // namespace vq
