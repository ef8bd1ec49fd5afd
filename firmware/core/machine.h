// Machine: the machine end of the link in one object. It takes the bytes the
// board read and the board's time, and gives the outputs to drive and the
// telemetry frames to send back. Parser, failsafe, arming rule and pulse
// mapping live in their own files; this ties them together.
//
// Arming rule: a frame asking armed = 1 arms the outputs only while its
// motor command lies within +-arming_band; outside it arming is refused (the
// state byte says so) until a frame inside the band comes, so nobody arms
// into a running motor. Once armed, the motor follows the frames freely.
//
// Settings are validated once, here. With invalid settings the machine never
// goes live (the board should report settings_error() and stop).
//
// Freestanding C++17: no heap, exceptions, RTTI or clock. One Machine belongs
// to the board's main loop; nothing in it is safe to call from an interrupt.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "failsafe.h"
#include "frame_parser.h"
#include "machine_settings.h"
#include "pulse_outputs.h"
#include "telemetry_encoder.h"

namespace vqfw {

class Machine {
 public:
  explicit Machine(const MachineSettings& settings);

  SettingsError settings_error() const { return error_; }

  // Bytes read at now_ms, oldest first.
  void receive(const uint8_t* bytes, size_t length, uint32_t now_ms);
  // The clock alone: trips the failsafe when it is due.
  void update(uint32_t now_ms);

  const MachineOutputs& outputs() const { return outputs_; }
  // The telemetry state byte (kState* bits).
  uint8_t state() const;
  uint16_t last_seq() const { return last_.seq; }
  const FrameParser& parser() const { return parser_; }
  const Failsafe& failsafe() const { return failsafe_; }

  // The report as it stands at now_ms.
  TelemetryReport report(uint32_t now_ms, uint16_t supply_mv) const;
  // Writes a telemetry frame to out and returns true when one is due: none
  // sent yet, kTelemetryPeriodMs passed since the last, or the state byte
  // changed since.
  bool take_telemetry(uint32_t now_ms, uint16_t supply_mv, uint8_t out[kTelemetrySize]);
  // Milliseconds until update() or take_telemetry() may act without new
  // bytes: how long a board may sleep waiting for input.
  uint32_t ms_until_due(uint32_t now_ms) const;

 private:
  void apply(const MachineCommand& command);
  void refresh_outputs();

  SettingsError error_;
  MachineSettings settings_;
  FrameParser parser_;
  Failsafe failsafe_;
  MachineCommand last_;
  bool armed_ = false;
  bool refused_ = false;
  uint16_t held_servo_us_;
  MachineOutputs outputs_;
  bool telemetry_sent_ = false;
  uint32_t telemetry_at_ms_ = 0;
  uint8_t telemetry_state_ = 0;
};

}  // namespace vqfw
