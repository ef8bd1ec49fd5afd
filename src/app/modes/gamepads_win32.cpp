// The gamepad listing of the start-up diagnostics. The Windows build has no
// SDL (none for mingw in the package sources it is built from), so it says so
// and leaves the controller to the HID listing.
#include "app/modes/modes.h"
#include "base/console.h"

namespace vq {

Status list_gamepads(const GamepadSettings*) {
  out_line("SDL gamepad listing is not available in this build.");
  return ok();
}

}  // namespace vq
