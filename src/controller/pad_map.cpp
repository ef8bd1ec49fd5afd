/*
 * Turns the text of a gamepad map into a PadMap and applies such a map to raw pad readings.
 * Parsing starts from default_pad_map and lets apply_line overwrite one setting per line;
 * check_buttons then judges the finished map as a whole. In use, map_pad_axes picks the raw value
 * for each slot and passes it through shape_pad_axis. The name tables tie the text to the enums:
 * parsing turns a name into its position in the table, and the name functions go the other way.
 */
#include "controller/pad_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/files.h"
#include "base/text.h"

namespace vq {
namespace {

// A name's position is its PadInput value, because both lookups cast between index and enum. An
// entry moved or inserted here needs the same change in the enum.
constexpr std::array<std::string_view, 8> kInputNames = {
    "leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger", "triggers", "none"};
// Ordered like PadButton in the same way; the extra last entry is PadButton::None at index
// kPadButtonCount (15).
constexpr std::array<std::string_view, kPadButtonCount + 1> kButtonNames = {"a",
                                                                            "b",
                                                                            "x",
                                                                            "y",
                                                                            "back",
                                                                            "guide",
                                                                            "start",
                                                                            "leftstick",
                                                                            "rightstick",
                                                                            "leftshoulder",
                                                                            "rightshoulder",
                                                                            "dpup",
                                                                            "dpdown",
                                                                            "dpleft",
                                                                            "dpright",
                                                                            "none"};
// Indexed by PadAxisSlot. The names are also the prefixes of the per-axis keys, so none may
// contain an underscore: apply_line cuts a key at its first one.
constexpr std::array<std::string_view, kPadSlotCount> kSlotNames = {"aileron", "elevator",
                                                                    "throttle", "knob", "rudder"};

std::optional<PadAxisSlot> parse_slot(std::string_view name) {
  for (std::size_t i = 0; i < kSlotNames.size(); ++i) {
    if (kSlotNames[i] == name) return static_cast<PadAxisSlot>(i);
  }
  return std::nullopt;
}

// Plain decimals only ("0.08", ".5", "1"): no signs, exponents or words.
std::optional<float> parse_fraction(std::string_view text) {
  // Needed ahead of from_chars, which by itself accepts a leading minus as well as "inf" and
  // "nan".
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) {
    return std::nullopt;
  }
  float value = 0.0f;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // from_chars stops at the first character it cannot use, so the end has to be compared too:
  // "0.1.2" yields 0.1 and stops at the second dot. A lone "." fails with an error code.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// One `key = value` line applied to the map, or the reason it is wrong.
Status apply_line(PadMap& map, std::string_view key, std::string_view value) {
  // Whole keys are tested before the split at the underscore; otherwise "bucket_power" would be
  // looked up as an axis called "bucket".
  if (key == "arm" || key == "disarm" || key == "bucket_power" || key == "actuator") {
    const std::optional<PadButton> button = parse_pad_button(value);
    if (!button) {
      return fail(
          fmt::format("unknown button '{}' for {} (a, b, x, y, back, guide, start, "
                      "leftstick, rightstick, leftshoulder, rightshoulder, dpup, "
                      "dpdown, dpleft, dpright, none)",
                      value, key));
    }
    if (key == "arm") {
      map.arm = *button;
    } else if (key == "disarm") {
      map.disarm = *button;
    } else if (key == "bucket_power") {
      map.bucket_power = *button;
    } else {
      map.actuator = *button;
    }
    return ok();
  }
  // Without an underscore this is npos, and substr(0, npos) is the whole key, so "rudder" and
  // "rudder_expo" find their slot through the same call.
  const std::size_t underscore = key.find('_');
  const std::optional<PadAxisSlot> slot = parse_slot(key.substr(0, underscore));
  if (!slot) return fail(fmt::format("unknown key '{}'", key));
  PadAxisMap& axis = map.axis(*slot);
  if (underscore == std::string_view::npos) {
    const std::optional<PadInput> input = parse_pad_input(value);
    if (!input) {
      return fail(
          fmt::format("unknown input '{}' for {} (leftx, lefty, rightx, righty, "
                      "lefttrigger, righttrigger, triggers, none)",
                      value, key));
    }
    axis.input = *input;
    return ok();
  }
  const std::string_view setting = key.substr(underscore + 1);
  if (setting == "invert") {
    const std::optional<bool> invert = parse_bool(value);
    if (!invert) return fail(fmt::format("{} must be true or false, not '{}'", key, value));
    axis.invert = *invert;
  } else if (setting == "deadzone") {
    const std::optional<float> deadzone = parse_fraction(value);
    // No lower bound is tested because parse_fraction admits no sign. The upper bound keeps 1 -
    // deadzone at about 0.05 or more, and shape_pad_axis divides by that.
    if (!deadzone || *deadzone > kMaxPadDeadzone) {
      return fail(fmt::format("{} must be a number from 0 to {:.2f}, not '{}'", key,
                              kMaxPadDeadzone, value));
    }
    axis.deadzone = *deadzone;
  } else if (setting == "expo") {
    const std::optional<float> expo = parse_fraction(value);
    // Within 0..1 the expo curve is a blend of x and x^3, so full travel still gives exactly full
    // output.
    if (!expo || *expo > 1.0f) {
      return fail(fmt::format("{} must be a number from 0 to 1, not '{}'", key, value));
    }
    axis.expo = *expo;
  } else {
    return fail(fmt::format("unknown key '{}'", key));
  }
  return ok();
}

// Two switches on one button would toggle, arm or disarm together.
Status check_buttons(const PadMap& map) {
  const std::array<std::pair<std::string_view, PadButton>, 4> uses = {{
      {"arm", map.arm},
      {"disarm", map.disarm},
      {"bucket_power", map.bucket_power},
      {"actuator", map.actuator},
  }};
  for (std::size_t i = 0; i < uses.size(); ++i) {
    // Starting at i + 1 compares each pair once and no use with itself: four uses make six
    // comparisons.
    for (std::size_t k = i + 1; k < uses.size(); ++k) {
      // None means no button, so several uses may share it.
      if (uses[i].second != PadButton::None && uses[i].second == uses[k].second) {
        return fail(fmt::format("{} and {} use the same button '{}'", uses[i].first, uses[k].first,
                                pad_button_name(uses[i].second)));
      }
    }
  }
  // Without a disarm button nothing but a lost pad ends an armed run.
  if (map.arm != PadButton::None && map.disarm == PadButton::None) {
    // Defaults count as well: a file holding nothing but `disarm = none` ends here, because arm is
    // still Start.
    return fail("arm needs a disarm button");
  }
  return ok();
}

}  // namespace

// Fields left out of the braces take PadAxisMap's own defaults, so each slot starts with a
// deadzone of 0.08 and no expo.
PadMap default_pad_map() {
  PadMap map;
  map.axis(PadAxisSlot::Aileron) = {.input = PadInput::RightX, .invert = true};
  map.axis(PadAxisSlot::Elevator) = {.input = PadInput::RightY};
  map.axis(PadAxisSlot::Throttle) = {.input = PadInput::LeftY};
  map.axis(PadAxisSlot::Knob) = {.input = PadInput::Triggers, .invert = true};
  map.axis(PadAxisSlot::Rudder) = {.input = PadInput::LeftX, .invert = true};
  return map;
}

std::string_view pad_input_name(PadInput input) {
  // The cap turns a value beyond the enum into "none" instead of an index past the table.
  return kInputNames[std::min<std::size_t>(static_cast<std::size_t>(input), 7)];
}

std::string_view pad_button_name(PadButton button) {
  return kButtonNames[std::min<std::size_t>(static_cast<std::size_t>(button), kPadButtonCount)];
}

// The match is exact and case-sensitive: "leftx" is found, "LeftX" is not.
std::optional<PadInput> parse_pad_input(std::string_view name) {
  for (std::size_t i = 0; i < kInputNames.size(); ++i) {
    if (kInputNames[i] == name) return static_cast<PadInput>(i);
  }
  return std::nullopt;
}

std::optional<PadButton> parse_pad_button(std::string_view name) {
  for (std::size_t i = 0; i < kButtonNames.size(); ++i) {
    if (kButtonNames[i] == name) return static_cast<PadButton>(i);
  }
  return std::nullopt;
}

// Stops at the first bad line and returns no partly filled map. A key given twice is no error; the
// later line wins.
Result<PadMap> parse_pad_map(std::string_view text, std::string_view name) {
  if (!is_valid_utf8(text)) return fail(fmt::format("{}: not UTF-8 text", name));
  PadMap map = default_pad_map();
  std::size_t line_number = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so errors give the line's true position
    // in the file.
    ++line_number;
    std::string_view line;
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) {
      line = text;
      text = {};
    } else {
      line = text.substr(0, newline);
      text.remove_prefix(newline + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Only a '#' at the start of a line makes a comment. In "aileron = leftx # stick" everything
    // after the '=' is the value, which is then refused as an unknown input.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      return fail(fmt::format("{}:{}: expected key = value", name, line_number));
    }
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    Status applied = apply_line(map, key, value);
    if (!applied) return fail(fmt::format("{}:{}: {}", name, line_number, applied.error().text()));
  }
  // Checked after the last line so that two buttons can be swapped: `arm = back` followed by
  // `disarm = start` is valid, although both use back in between. The error has no line number
  // because it concerns the settings together.
  Status buttons = check_buttons(map);
  if (!buttons) return fail(fmt::format("{}: {}", name, buttons.error().text()));
  return map;
}

Result<PadMap> load_pad_map(const std::string& path) {
  const std::optional<std::string> text = read_text_file(path);
  if (!text) return fail(fmt::format("cannot read gamepad map {}", path));
  return parse_pad_map(*text, path);
}

float shape_pad_axis(float value, const PadAxisMap& map) {
  const float magnitude = std::fabs(value);
  // Written as a negated "greater than" so that NaN also lands here and gives 0; a plain "<="
  // would let it through.
  if (!(magnitude > map.deadzone)) return 0.0f;
  // Subtracting the deadzone makes the output rise from 0 at its edge without a jump. With
  // deadzone 0.08, a magnitude of 0.54 gives 0.46 / 0.92 = 0.5.
  float x = std::min(1.0f, (magnitude - map.deadzone) / (1.0f - map.deadzone));
  // Expo softens the centre and leaves the ends alone: with expo 0.5, x = 0.5 becomes 0.25 +
  // 0.0625 = 0.3125, while x = 1 stays 1.
  x = (1.0f - map.expo) * x + map.expo * x * x * x;
  // The curve ran on the magnitude, so both directions are shaped alike; the sign comes back here,
  // before invert flips it.
  if (value < 0.0f) x = -x;
  if (map.invert) x = -x;
  return std::clamp(x, -1.0f, 1.0f);
}

std::array<float, kPadSlotCount> map_pad_axes(const std::array<float, kPadAxisCount>& raw,
                                              const PadMap& map) {
  std::array<float, kPadSlotCount> out{};
  for (std::size_t slot = 0; slot < kPadSlotCount; ++slot) {
    const PadAxisMap& axis = map.axes[slot];
    float value = 0.0f;
    // Triggers needs its own branch because its value, 6, is no index into the six raw axes. Right
    // 0.75 and left 0.25 give 0.5, and two equal pulls cancel to 0. The deadzone then applies to
    // the difference, not to each trigger.
    if (axis.input == PadInput::Triggers) {
      value = raw[static_cast<std::size_t>(PadInput::RightTrigger)] -
              raw[static_cast<std::size_t>(PadInput::LeftTrigger)];
    } else if (axis.input != PadInput::None) {
      value = raw[static_cast<std::size_t>(axis.input)];
    }
    out[slot] = shape_pad_axis(value, axis);
  }
  return out;
}

}  // namespace vq
