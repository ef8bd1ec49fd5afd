// The gamepad listing of the start-up diagnostics. The Windows build has no
// SDL (none for mingw in the package sources it is built from), so it says so
// and leaves the controller to the HID listing.
#include "base/console.h"
#include "app/modes/modes.h"

namespace vq {

Status list_gamepads() {
  out_line("SDL gamepad listing is not available in this build.");
  return ok();
}

}  // namespace vq
