#include "app/modes/controller_input.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/console.h"

namespace vq {

Result<std::shared_ptr<ControllerInput>> ControllerInput::prepare(const BridgeConfig& config) {
  auto input = std::make_shared<ControllerInput>();
  input->wait_for_controller_ = config.wait_for_controller && !config.replay_path;
  if (config.replay_path) {
    ReplayOptions options;
    options.loop = config.replay_loop;
    auto opened = open_recording(*config.replay_path, options);
    if (!opened) return fail(opened.error());
    input->replay_ = std::move(*opened);
    input->replay_path_ = *config.replay_path;
    input->looping_ = config.replay_loop;
  }
  if (config.record_path) {
    auto writer = RecordingWriter::create(*config.record_path);
    if (!writer) return fail(writer.error());
    input->writer_.emplace(std::move(*writer));
    input->record_path_ = *config.record_path;
  }
  return input;
}

std::string ControllerInput::replay_summary() const {
  if (!replay_) return {};
  const double seconds =
      std::chrono::duration_cast<std::chrono::duration<double>>(replay_->duration()).count();
  return fmt::format("Replaying recording {} ({} reports, {:.1f} s{})", replay_path_,
                     replay_->report_count(), seconds, looping_ ? ", looping" : "");
}

Status ControllerInput::find() {
  if (replay_) return ok();
  Result<HidDeviceInfo> primary = find_primary_controller();
  if (!primary) return fail(primary.error());
  device_ = *primary;
  return ok();
}

void ControllerInput::describe() const {
  if (replay_) {
    out_line("{}", replay_summary());
  } else if (device_) {
    out_line("Opening primary collection:");
    describe_hid_device(*device_);
  }
  if (writer_) out_line("Recording reports to {}", record_path_);
}

Result<std::unique_ptr<ReportSource>> ControllerInput::open() {
  std::unique_ptr<ReportSource> source;
  if (replay_) {
    source = std::move(replay_);
  } else {
    if (!device_) {
      Result<HidDeviceInfo> primary = find_primary_controller();
      if (!primary) return fail(primary.error());
      device_ = *primary;
    }
    Result<std::unique_ptr<HidController>> controller = open_controller(*device_);
    if (!controller) return fail(controller.error());
    source = std::move(*controller);
    if (wait_for_controller_) {
      auto hotplug = std::make_unique<HotplugController>(std::move(source));
      hotplug_ = hotplug.get();
      source = std::move(hotplug);
    }
  }
  if (writer_) {
    source = std::make_unique<RecordingTap>(std::move(source), std::move(*writer_));
    writer_.reset();
  }
  return source;
}

}  // namespace vq

namespace vq {

Status ControllerInput::reopen() {
  if (hotplug_ == nullptr) return fail("the controller cannot be opened again");
  Result<HidDeviceInfo> primary = find_primary_controller();
  if (!primary) return fail(primary.error());
  Result<std::unique_ptr<HidController>> controller = open_controller(*primary);
  if (!controller) return fail(controller.error());
  device_ = *primary;
  hotplug_->replace(std::move(*controller));
  return ok();
}

std::string ControllerInput::device_path() const {
  return device_ ? bytes_to_text_lossy(device_->path) : std::string();
}

}  // namespace vq
