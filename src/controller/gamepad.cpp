/*
 * Picks one pad from a list of candidates and words the same choice for messages. It works on
 * plain values and makes no SDL call itself.
 */
#include "controller/gamepad.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vq {

Result<std::size_t> choose_gamepad(const GamepadChoice& choice,
                                   const std::vector<GamepadCandidate>& candidates) {
  // An index outranks a name. One out of range, such as 2 with two candidates, goes to the error
  // below and never falls back to another pad.
  if (choice.index) {
    if (*choice.index >= 0 && static_cast<std::size_t>(*choice.index) < candidates.size()) {
      return static_cast<std::size_t>(*choice.index);
    }
  } else if (!choice.name_part.empty()) {
    const std::string wanted = ascii_lower(choice.name_part);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (ascii_lower(candidates[i].name).find(wanted) != std::string::npos) return i;
    }
  } else {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].mapped) return i;
    }
    if (!candidates.empty()) return std::size_t{0};
  }
  return fail(Error(fmt::format("no {} is connected", gamepad_choice_text(choice)),
                    ErrorKind::ControllerMissing));
}

// Tests index before name_part, as choose_gamepad does, so the error names the rule that was
// applied.
std::string gamepad_choice_text(const GamepadChoice& choice) {
  if (choice.index) return fmt::format("SDL gamepad at index {}", *choice.index);
  if (!choice.name_part.empty()) {
    return fmt::format("SDL gamepad whose name contains '{}'", choice.name_part);
  }
  return "SDL gamepad";
}

}  // namespace vq
