// How a game controller drives the five axes and the three switches: which
// stick or trigger feeds each axis (with invert, deadzone and expo), and which
// buttons arm, disarm and toggle. Pure values and functions; the map file is
// read once on the main thread before any mode output.
//
// Map file (--gamepad-map FILE): UTF-8 text, one `key = value` per line,
// blank lines and lines starting with '#' ignored; a key left out keeps its
// default. Keys:
//   aileron | elevator | throttle | knob | rudder = INPUT
//       INPUT: leftx, lefty, rightx, righty (sticks, -1..+1, SDL's signs:
//       right and down positive), lefttrigger, righttrigger (0..+1),
//       triggers (right trigger minus left trigger), none (always 0)
//   <axis>_invert = true | false
//   <axis>_deadzone = 0 .. 0.95 (default 0.08)
//   <axis>_expo = 0 .. 1 (default 0: linear)
//   arm | disarm | bucket_power | actuator = BUTTON
//       BUTTON: SDL's names a, b, x, y, back, guide, start, leftstick,
//       rightstick, leftshoulder, rightshoulder, dpup, dpdown, dpleft,
//       dpright, or none
// Errors name the file and line: "FILE:LINE: reason".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vq {

// The values match SDL_GameControllerAxis up to RightTrigger.
enum class PadInput : std::uint8_t {
  LeftX = 0,
  LeftY = 1,
  RightX = 2,
  RightY = 3,
  LeftTrigger = 4,
  RightTrigger = 5,
  Triggers = 6,  // right trigger minus left trigger
  None = 7,
};
inline constexpr std::size_t kPadAxisCount = 6;  // the SDL axes, LeftX..RightTrigger

// The values match SDL_GameControllerButton up to DpadRight.
enum class PadButton : std::uint8_t {
  A = 0,
  B,
  X,
  Y,
  Back,
  Guide,
  Start,
  LeftStick,
  RightStick,
  LeftShoulder,
  RightShoulder,
  DpadUp,
  DpadDown,
  DpadLeft,
  DpadRight,
  None,
};
inline constexpr std::size_t kPadButtonCount = 15;  // A..DpadRight

inline constexpr float kDefaultPadDeadzone = 0.08f;
inline constexpr float kMaxPadDeadzone = 0.95f;

struct PadAxisMap {
  PadInput input = PadInput::None;
  bool invert = false;
  float deadzone = kDefaultPadDeadzone;
  float expo = 0.0f;

  friend bool operator==(const PadAxisMap&, const PadAxisMap&) = default;
};

// The five axes in DecodedInput's order.
enum class PadAxisSlot : std::uint8_t { Aileron = 0, Elevator, Throttle, Knob, Rudder };
inline constexpr std::size_t kPadSlotCount = 5;

struct PadMap {
  std::array<PadAxisMap, kPadSlotCount> axes{};
  PadButton arm = PadButton::Start;
  PadButton disarm = PadButton::Back;
  PadButton bucket_power = PadButton::A;
  PadButton actuator = PadButton::Y;

  const PadAxisMap& axis(PadAxisSlot slot) const { return axes[static_cast<std::size_t>(slot)]; }
  PadAxisMap& axis(PadAxisSlot slot) { return axes[static_cast<std::size_t>(slot)]; }

  friend bool operator==(const PadMap&, const PadMap&) = default;
};

// The map without a file. It is set up for the default inverts (servo and
// motor commands have the opposite sign of their source), so that through
// them right, up and the right trigger give positive commands: aileron
// rightx inverted, elevator righty, throttle lefty (up is negative in SDL),
// rudder leftx inverted, knob triggers inverted; START arms, BACK disarms, A
// toggles bucket power, Y toggles actuator extend.
PadMap default_pad_map();

// `name` is what errors call the file.
Result<PadMap> parse_pad_map(std::string_view text, std::string_view name);
// Reads and parses the file; a missing or unreadable file is an error too.
Result<PadMap> load_pad_map(const std::string& path);

std::string_view pad_input_name(PadInput input);
std::string_view pad_button_name(PadButton button);
std::optional<PadInput> parse_pad_input(std::string_view name);
std::optional<PadButton> parse_pad_button(std::string_view name);

// Deadzone, expo and invert of one value (-1..+1, or 0..+1 for a trigger):
// inside the deadzone 0; outside it the rest of the travel is stretched back
// to the full range, then shaped by (1 - expo) * x + expo * x^3, then negated
// when inverted. The result is clamped to -1..+1.
float shape_pad_axis(float value, const PadAxisMap& map);

// The five axis values of one pad reading: raw SDL axes normalised (sticks
// -1..+1, triggers 0..+1), in PadInput order.
std::array<float, kPadSlotCount> map_pad_axes(const std::array<float, kPadAxisCount>& raw,
                                              const PadMap& map);

}  // namespace vq
