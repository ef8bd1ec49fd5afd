// The record the bridge loop keeps and publishes, and the dashboard commands.
//
// BridgeState is owned by the thread running the loop (main thread, or the
// dashboard worker); the dashboard only ever sees copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "bridge/calibration_capture.h"
#include "bridge/machine_report.h"
#include "controller/report.h"
#include "protocol/frame.h"

namespace vq {

inline constexpr char kPreviewOnlyTarget[] = "preview-only (no serial port configured)";
// Status of a failed send; the error text is in last_error.
inline constexpr char kSendFailedStatus[] = "send failed";
// How long the receiver may leave a question unanswered before the link
// counts as down.
inline constexpr int kLinkDownAfterMs = 1000;

// What the frames are written to; set by the mode, read by the console report.
enum class OutputKind : std::uint8_t {
  Serial = 0,
  Preview = 1,
  Network = 2,
};

enum class BridgeEvent : std::uint8_t {
  Waiting = 0,
  FrameSent = 1,
  KeepaliveSent = 2,
  UnknownReport = 3,
  Stopped = 4,
};

enum class DashboardCommand : std::uint8_t {
  ToggleServoInvert = 0,
  ToggleMotorInvert = 1,
  ToggleActuatorInvert = 2,
  ToggleArmInvert = 3,
  ToggleBucketPowerInvert = 4,
  StartServoCapture = 5,
  StartMotorCapture = 6,
  ApplyCalibration = 7,
  CancelCalibration = 8,
  ResetCalibration = 9,
};

struct BridgeState {
  std::string target;
  std::string status = "waiting for HID reports";
  std::string report_hex = "<none>";
  std::string changed_bytes = "<none>";
  std::optional<std::string> last_error;
  // The result of the operator's latest dashboard command; unlike status it
  // stays until the next command.
  std::optional<std::string> last_action;
  // The WebSocket link's round trips as the dashboard shows them; only while
  // a dashboard sender has a connection.
  std::optional<std::string> link_health;
  // ErrorKind::SendFailed in the state published right before the loop
  // returns a failed send; cleared when the loop is entered.
  std::optional<ErrorKind> failure;
  MonoTime last_update{};
  Calibration calibration;
  CalibrationCapture servo_capture;
  CalibrationCapture motor_capture;
  CaptureAxis capture_axis = CaptureAxis::None;
  std::uint64_t reports = 0;
  std::uint64_t keepalive_sends = 0;
  std::uint64_t reconnect_attempts = 0;
  std::optional<DecodedInput> last_decoded;
  std::optional<CommandFrame> last_frame;
  bool last_raw_armed = false;
  bool invert_servo = false;
  bool invert_motor = false;
  bool invert_actuator = false;
  bool invert_arm = false;
  bool invert_bucket_power = false;
  BridgeEvent last_event = BridgeEvent::Waiting;
  OutputKind output = OutputKind::Serial;
  // What the input is when it is not the HID controller ("gamepad: NAME").
  std::optional<std::string> input_name;
  // "link: authenticated (key 1a2b3c4d)" for a keyed WAN link; unset otherwise.
  std::optional<std::string> link_mode;
  // Set by a mode that waits for its unplugged controller to return; nothing
  // is sent meanwhile. The next frame sent clears it.
  bool controller_lost = false;
  // Set by the WAN sender while its link is down: retrying, or the receiver
  // has not answered for more than kLinkDownAfterMs. Nothing reaches the
  // machine meanwhile, and its failsafe holds it whatever the last frame said.
  bool link_down = false;
  // What the machine reports of itself; unset in a mode that has no machine
  // (preview, listen).
  std::optional<MachineReport> machine;
};

BridgeState new_bridge_state(std::string target, MonoTime now = MonoClock::now());

}  // namespace vq
