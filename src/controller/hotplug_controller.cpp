/*
 * Forwards reads to the device it owns, closes that device once it is lost, and carries on with
 * the next one given to replace.
 */
#include "controller/hotplug_controller.h"

#include <utility>

namespace vq {

HotplugController::HotplugController(std::unique_ptr<ReportSource> device)
    : device_(std::move(device)) {}

Result<std::size_t> HotplugController::read(std::uint8_t* buffer, int timeout_ms) {
  if (device_ == nullptr) {
    return fail(Error("the controller is not connected", ErrorKind::ControllerLost));
  }
  Result<std::size_t> read = device_->read(buffer, timeout_ms);
  // Other errors keep the device, so the next read tries it again.
  if (!read && read.error().kind() == ErrorKind::ControllerLost) device_.reset();
  return read;
}

void HotplugController::replace(std::unique_ptr<ReportSource> device) {
  device_ = std::move(device);
}

}  // namespace vq
