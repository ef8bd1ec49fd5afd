// Where a mode's reports come from: the connected controller or, with
// --gamepad, an SDL game controller (either recorded to a file with --record),
// or a recording played back with --replay, in which case no device is
// touched. A pad delivers pad reports (controller/pad_report.h), which every
// reader decodes like the controller's, so nothing after this class tells
// the two apart. Prepared on the main thread before the mode
// starts, so that a recording that cannot be created or read ends the run
// first; then owned by the thread that opens it.
//
// With --wait-for-controller the real controller (or pad) is opened as a
// HotplugController, and reopen() puts a newly found one in its place after
// it was unplugged; a --record file goes on across the gap. A pad opened
// again starts disarmed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/bridge_config.h"
#include "app/modes/session_telemetry.h"
#include "base/error.h"
#include "controller/gamepad.h"
#include "controller/hid.h"
#include "controller/hotplug_controller.h"
#include "controller/recording.h"
#include "controller/report_source.h"

namespace vq {

class ControllerInput {
 public:
  // Loads the replayed recording or creates the recording file, and reads the
  // gamepad map; nothing else. --gamepad fails here where the build has no
  // gamepad support.
  static Result<std::shared_ptr<ControllerInput>> prepare(const BridgeConfig& config);

  bool replaying() const { return replay_ != nullptr; }
  // The pad's settings with --gamepad; nullptr otherwise.
  const GamepadSettings* gamepad() const { return gamepad_ ? &*gamepad_ : nullptr; }

  // "Replaying recording FILE (N reports, S s)", with ", M telemetry frames"
  // when it holds any and ", looping" when looped.
  std::string replay_summary() const;

  // The real controller: finds its primary collection (the error of a missing
  // one comes here). A replay has nothing to find.
  Status find();
  // The lines naming what will be opened, after find().
  void describe() const;
  // The source to read. Call once (again only after it failed); without
  // find() the real controller is looked up here.
  Result<std::unique_ptr<ReportSource>> open();

  // Whether the mode waits for a missing or unplugged controller.
  bool waits_for_controller() const { return wait_for_controller_; }
  // Finds the controller anew and opens it in place of the lost one (after
  // open(), with waits_for_controller()).
  Status reopen();
  // The path of the controller found or opened last, as text; for a pad
  // "gamepad NAME".
  std::string device_path() const;
  // "gamepad: NAME" once a pad was found; nothing for the HID controller.
  std::optional<std::string> input_name() const;
  // What a wait for the missing input says: controller_awaited_text(), or
  // "waiting for SDL gamepad to be plugged in".
  std::string awaited_text() const;

  // What a SessionTelemetryPublisher needs to record the telemetry the run
  // receives (--record) and to show the replayed one (--replay), after
  // open(), on the thread that reads the source; console_lines as the mode.
  SessionTelemetrySettings session_telemetry(bool console_lines) const;

 private:
  std::string replay_path_;
  std::unique_ptr<RecordingReportSource> replay_;
  bool looping_ = false;
  std::string record_path_;
  std::optional<RecordingWriter> writer_;
  std::optional<HidDeviceInfo> device_;
  std::optional<GamepadSettings> gamepad_;
  std::optional<GamepadInfo> pad_;
  bool wait_for_controller_ = false;
  // Owned by the source open() returned, which the same thread keeps.
  HotplugController* hotplug_ = nullptr;
  RecordingTap* tap_ = nullptr;
  RecordingReportSource* replayed_ = nullptr;
};

}  // namespace vq
