// The Windows build has no SDL2 (none for mingw-w64 in the package sources it
// is built from): --gamepad ends the run with one line saying so.
#include "controller/gamepad.h"

namespace vq {

bool gamepad_support_built_in() {
  return false;
}

Status prepare_gamepads(const std::optional<std::string>&) {
  return fail(kNoGamepadSupport);
}

Result<GamepadInfo> find_gamepad(const GamepadSettings&) {
  return fail(kNoGamepadSupport);
}

Result<std::unique_ptr<ReportSource>> open_gamepad(const GamepadSettings&, const GamepadInfo&) {
  return fail(kNoGamepadSupport);
}

}  // namespace vq
