// The parsed command line. Created once by parse_args, read by every mode and
// copied whole where a mode needs its own copy (quick connect, dashboard
// worker). Plain value; no thread shares a BridgeConfig without copying it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "controller/gamepad.h"
#include "protocol/control_source.h"

namespace vq {

inline constexpr char kDefaultWanRecvBind[] = "0.0.0.0:8443";

struct BridgeConfig {
  std::optional<std::string> wan_send_url;   // as typed; validated as a ws URL
  std::optional<std::string> wan_recv_bind;  // "0.0.0.0:8443" when given without value
  std::optional<std::string> serial_port;    // used as typed; "" is a real (empty) name
  std::optional<std::string> record_path;    // --record: every report read goes there
  std::optional<std::string> replay_path;    // --replay: reports come from there, not HID
  bool replay_loop = false;                  // --replay-loop: start the replay again at its end
  bool wait_for_controller = false;          // sender modes: a lost controller is waited for
  std::optional<GamepadChoice> gamepad;      // --gamepad: an SDL game controller is the input
  std::optional<std::string> gamepad_db;     // --gamepad-db: SDL mappings file
  std::optional<std::string> gamepad_map;    // --gamepad-map: axes, buttons, deadzone, expo
  std::uint64_t max_reports = 20;            // 0 = no limit
  std::int32_t timeout_ms = 1000;            // >= 1
  std::uint32_t baud_rate = 115200;          // >= 1
  bool listen = false;
  bool bridge = false;
  bool tui = false;
  bool changed_only = true;
  bool invert_servo = true;
  bool invert_motor = true;
  bool invert_actuator = true;
  bool invert_arm = true;
  bool invert_bucket_power = true;
  bool force_armed = false;
  bool quiet = false;  // receiver: a summary every 10 s instead of a line per frame
  // --bridge (with a port) and --wan-recv: read the machine's telemetry back.
  bool telemetry = false;
  // Authenticated link: the key file of both ends; without it the link is open.
  std::optional<std::string> link_key_file;
  // Writes a new key file and exits; no mode runs.
  std::optional<std::string> gen_link_key_file;
  // Keyed receiver: frames later than this are dropped (default 200 ms).
  std::optional<std::uint32_t> max_frame_age_ms;
  // Keyed receiver: the absolute age bound, a frame's token at most this old
  // (default kDefaultMaxRoundTrip).
  std::optional<std::uint32_t> max_round_trip_ms;
  // Keyed link: frames stay on the WebSocket; no UDP socket at either end.
  bool no_datagram = false;
  ControlSource servo_source = ControlSource::Aileron;
  ControlSource motor_source = ControlSource::Throttle;
  std::uint8_t actuator_position_mask = 0x02;
  std::uint8_t bucket_power_off_mask = 0x10;
  std::uint8_t arm_mask = 0x01;

  friend bool operator==(const BridgeConfig&, const BridgeConfig&) = default;
};

}  // namespace vq
