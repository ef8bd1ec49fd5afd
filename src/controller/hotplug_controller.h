// The controller as a source that outlives its device handle, for modes that
// wait for an unplugged controller to come back.
//
// A read that fails with ErrorKind::ControllerLost closes the handle at once
// (a dead hidraw node fails every later read too) and returns the error
// unchanged; until replace() hands over a newly opened device, every read
// fails the same way without touching any device. Owned and used by one
// thread at a time.
#pragma once

#include <memory>

#include "base/error.h"
#include "controller/report_source.h"

namespace vq {

class HotplugController : public ReportSource {
 public:
  explicit HotplugController(std::unique_ptr<ReportSource> device);

  Result<std::size_t> read(std::uint8_t* buffer, int timeout_ms) override;

  bool is_open() const { return device_ != nullptr; }
  // Takes a newly opened device in place of the lost one.
  void replace(std::unique_ptr<ReportSource> device);

 private:
  std::unique_ptr<ReportSource> device_;
};

}  // namespace vq
