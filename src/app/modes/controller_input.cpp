/*
 * Picks one source of controller reports, a recording, a gamepad or a HID controller, and builds
 * the chain the caller reads from. prepare loads what the configuration names, find looks up the
 * device, describe prints the choice, and open hands the finished chain to the caller. After that
 * only raw pointers into the chain remain here (replayed_, hotplug_, tap_), so reopen and
 * session_telemetry depend on the caller keeping that chain alive. A recording takes precedence
 * over a gamepad, and a gamepad over the HID controller.
 */
#include "app/modes/controller_input.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "app/modes/controller_wait.h"
#include "base/console.h"

namespace vq {

Result<std::shared_ptr<ControllerInput>> ControllerInput::prepare(const BridgeConfig& config) {
  auto input = std::make_shared<ControllerInput>();
  // Waiting is switched off for a replay, so open adds no hotplug layer and reopen refuses.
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
  if (config.gamepad) {
    if (!gamepad_support_built_in()) return fail(kNoGamepadSupport);
    GamepadSettings pad;
    pad.choice = *config.gamepad;
    pad.mappings_file = config.gamepad_db;
    if (config.gamepad_map) {
      Result<PadMap> map = load_pad_map(*config.gamepad_map);
      if (!map) return fail(map.error());
      pad.map = *map;
    }
    pad.switches = {.arm_mask = config.arm_mask,
                    .actuator_position_mask = config.actuator_position_mask,
                    .bucket_power_off_mask = config.bucket_power_off_mask,
                    .invert_arm = config.invert_arm,
                    .invert_actuator = config.invert_actuator,
                    .invert_bucket_power = config.invert_bucket_power};
    input->gamepad_ = pad;
  }
  // Created last, so a bad replay file, absent gamepad support or a bad pad map fails before a
  // recording is started.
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
  const std::size_t telemetry = replay_->telemetry_frame_count();
  return fmt::format("Replaying recording {} ({} reports, {:.1f} s{}{})", replay_path_,
                     replay_->report_count(), seconds,
                     telemetry > 0 ? fmt::format(", {} telemetry frames", telemetry) : "",
                     looping_ ? ", looping" : "");
}

// A recording was already opened by prepare, so there is nothing to look up. On failure pad_ and
// device_ keep their values, and open repeats the lookup if they are still empty.
Status ControllerInput::find() {
  if (replay_) return ok();
  if (gamepad_) {
    Result<GamepadInfo> pad = find_gamepad(*gamepad_);
    if (!pad) return fail(pad.error());
    pad_ = *pad;
    return ok();
  }
  Result<HidDeviceInfo> primary = find_primary_controller();
  if (!primary) return fail(primary.error());
  device_ = *primary;
  return ok();
}

// Call before open, which empties replay_ and writer_; afterwards the replay and recording lines
// would be missing.
void ControllerInput::describe() const {
  if (replay_) {
    out_line("{}", replay_summary());
  } else if (pad_) {
    out_line("Opening gamepad {}: {}", pad_->index, pad_->name);
    out_line("  mapping: {}", pad_->mapping_name);
    out_line("  guid: {}", pad_->guid);
  } else if (device_) {
    out_line("Opening primary collection:");
    describe_hid_device(*device_);
  }
  if (writer_) out_line("Recording reports to {}", record_path_);
}

Result<std::unique_ptr<ReportSource>> ControllerInput::open() {
  std::unique_ptr<ReportSource> source;
  // Noted before the move below leaves replay_ null, because the hotplug decision still needs it.
  const bool replayed = replay_ != nullptr;
  if (replay_) {
    replayed_ = replay_.get();
    source = std::move(replay_);
  } else if (gamepad_) {
    if (!pad_) {
      Result<GamepadInfo> pad = find_gamepad(*gamepad_);
      if (!pad) return fail(pad.error());
      pad_ = *pad;
    }
    Result<std::unique_ptr<ReportSource>> opened = open_gamepad(*gamepad_, *pad_);
    if (!opened) {
      pad_.reset();  // looked up again by the next attempt
      return fail(opened.error());
    }
    source = std::move(*opened);
  } else {
    if (!device_) {
      Result<HidDeviceInfo> primary = find_primary_controller();
      if (!primary) return fail(primary.error());
      device_ = *primary;
    }
    Result<std::unique_ptr<HidController>> controller = open_controller(*device_);
    if (!controller) return fail(controller.error());
    source = std::move(*controller);
  }
  if (!replayed && wait_for_controller_) {
    auto hotplug = std::make_unique<HotplugController>(std::move(source));
    hotplug_ = hotplug.get();
    source = std::move(hotplug);
  }
  // The tap goes outside the hotplug layer, so reopen can swap the device through hotplug_ while
  // the same tap and its recording stay in place.
  if (writer_) {
    auto tap = std::make_unique<RecordingTap>(std::move(source), std::move(*writer_));
    tap_ = tap.get();
    source = std::move(tap);
    // Moving from an optional's value leaves the optional engaged, so it is cleared explicitly to
    // show that the writer is gone.
    writer_.reset();
  }
  return source;
}

}  // namespace vq

namespace vq {

// Works only after open has built a hotplug layer. The device is looked up afresh instead of
// reusing pad_ or device_, and those are updated only once opening succeeds, so a failed attempt
// leaves the previous identity readable.
Status ControllerInput::reopen() {
  if (hotplug_ == nullptr) return fail("the controller cannot be opened again");
  if (gamepad_) {
    Result<GamepadInfo> pad = find_gamepad(*gamepad_);
    if (!pad) return fail(pad.error());
    Result<std::unique_ptr<ReportSource>> opened = open_gamepad(*gamepad_, *pad);
    if (!opened) return fail(opened.error());
    pad_ = *pad;
    hotplug_->replace(std::move(*opened));
    return ok();
  }
  Result<HidDeviceInfo> primary = find_primary_controller();
  if (!primary) return fail(primary.error());
  Result<std::unique_ptr<HidController>> controller = open_controller(*primary);
  if (!controller) return fail(controller.error());
  device_ = *primary;
  hotplug_->replace(std::move(*controller));
  return ok();
}

// Empty when neither a gamepad nor a HID device has been found, as in a replay.
std::string ControllerInput::device_path() const {
  if (pad_) return "gamepad " + pad_->name;
  return device_ ? bytes_to_text_lossy(device_->path) : std::string();
}

}  // namespace vq

namespace vq {

std::optional<std::string> ControllerInput::input_name() const {
  if (!pad_) return std::nullopt;
  return "gamepad: " + pad_->name;
}

// Call after open: both pointers are null until then, and each stays null if the run does not
// record or replay.
SessionTelemetrySettings ControllerInput::session_telemetry(bool console_lines) const {
  return {.recorder = tap_, .replay = replayed_, .console_lines = console_lines};
}

// Uses the configured choice, not pad_, so the text is available before any gamepad has been
// found.
std::string ControllerInput::awaited_text() const {
  if (gamepad_)
    return fmt::format("waiting for {} to be plugged in", gamepad_choice_text(gamepad_->choice));
  return controller_awaited_text();
}

}  // namespace vq
