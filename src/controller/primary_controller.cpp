/*
 * Finds the primary controller among the listed HID devices and opens it, passing on the error of
 * the step that failed.
 */
#include <memory>

#include "controller/hid.h"

namespace vq {

Result<HidDeviceInfo> find_primary_controller() {
  Result<std::vector<HidDeviceInfo>> devices = enumerate_hid_devices();
  if (!devices) return fail(devices.error());
  Result<const HidDeviceInfo*> primary = find_primary_collection(*devices);
  if (!primary) return fail(primary.error());
  // Returned as a copy, so the result does not depend on the local device list.
  return **primary;
}

Result<std::unique_ptr<HidController>> open_primary_controller() {
  Result<HidDeviceInfo> primary = find_primary_controller();
  if (!primary) return fail(primary.error());
  return open_controller(*primary);
}

}  // namespace vq
