/*
 * Answers the diagnostic requests with immediate success and matches no HID device by name.
 */
#include "main/modes.h"

namespace vq {

Status run_startup_diagnostics() {
  return ok();
}
Status list_hid_devices() {
  return ok();
}
bool matches_by_name(const HidDeviceInfo& /*entry*/) {
  return false;
}
Status list_gamepads() {
  return ok();
}

}  // namespace vq
