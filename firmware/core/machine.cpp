/*
 * Runs the path from received bytes to output pulses and telemetry. receive() feeds the parser,
 * and each valid frame goes first to the failsafe and then to apply(), which decides arming;
 * refresh_outputs() derives the outputs from armed_ and last_. update() needs calls of its own,
 * since silence delivers no bytes that would trip the failsafe. take_telemetry() packs the
 * resulting state, and ms_until_due() tells how long the caller may wait.
 */
#include "machine.h"

namespace vqfw {
namespace {

uint16_t saturate_u16(uint32_t value) {
  return value > 0xFFFF ? static_cast<uint16_t>(0xFFFF) : static_cast<uint16_t>(value);
}

}  // namespace

Machine::Machine(const MachineSettings& settings)
    : error_(validate_machine_settings(settings)),
      // Invalid settings are replaced by the defaults for the safe outputs,
      // which are all the machine will ever drive then.
      settings_(error_ == SettingsError::None ? settings : MachineSettings{}),
      failsafe_(settings_),
      held_servo_us_(settings_.servo.centre_us),
      outputs_(safe_outputs(settings_, held_servo_us_)) {}

void Machine::receive(const uint8_t* bytes, size_t length, uint32_t now_ms) {
  update(now_ms);
  // With invalid settings no byte is parsed, so the failsafe sees no first frame and
  // outputs_allowed() stays false.
  if (error_ != SettingsError::None) return;
  for (size_t i = 0; i < length; ++i) {
    MachineCommand command;
    if (!parser_.feed(bytes[i], &command)) continue;
    failsafe_.on_valid_frame(now_ms, command.armed);
    apply(command);
  }
}

void Machine::update(uint32_t now_ms) {
  failsafe_.update(now_ms);
  if (!failsafe_.outputs_allowed()) {
    // Disarming here means that after a recovery the motor value must pass the near-zero test in
    // apply() again.
    armed_ = false;
    refused_ = false;
  }
  refresh_outputs();
}

void Machine::apply(const MachineCommand& command) {
  last_ = command;
  if (!failsafe_.outputs_allowed() || !command.armed) {
    armed_ = false;
    refused_ = false;
  } else if (!armed_) {
    const int32_t motor = command.motor;
    // With a band of 50, motor 50 or -50 arms and 51 is refused. Only a disarmed machine is
    // tested, so an armed one may use the full range.
    const bool near_zero = motor <= settings_.arming_band && -motor <= settings_.arming_band;
    armed_ = near_zero;
    refused_ = !near_zero;
  }
  refresh_outputs();
}

void Machine::refresh_outputs() {
  if (!armed_) {
    outputs_ = safe_outputs(settings_, held_servo_us_);
    return;
  }
  outputs_.servo_us = command_to_pulse(last_.servo, settings_.servo);
  outputs_.motor_us = command_to_pulse(last_.motor, settings_.motor);
  outputs_.armed = true;
  outputs_.bucket_power = last_.bucket_power;
  outputs_.actuator_extend = last_.actuator_extend;
  // Kept while armed, so that safe_outputs() is given the last driven servo pulse after disarming.
  held_servo_us_ = outputs_.servo_us;
}

uint8_t Machine::state() const {
  uint8_t state = 0;
  if (outputs_.armed) state |= kStateArmed;
  if (failsafe_.active()) state |= kStateFailsafe;
  if (outputs_.bucket_power) state |= kStateBucketPower;
  if (outputs_.actuator_extend) state |= kStateActuatorExtended;
  if (failsafe_.latched()) state |= kStateLatched;
  if (refused_) state |= kStateArmingRefused;
  if (!failsafe_.seen_frame()) state |= kStateNoFrameYet;
  return state;
}

TelemetryReport Machine::report(uint32_t now_ms, uint16_t supply_mv) const {
  TelemetryReport report;
  report.state = state();
  report.trips = static_cast<uint8_t>(failsafe_.trips() & 0xFF);
  report.seq = last_.seq;
  report.supply_mv = supply_mv;
  report.rejected = static_cast<uint16_t>(parser_.rejected_total() & 0xFFFF);
  // Saturates because a wrapped value would look recent: 70000 ms reports 65535, not 4464.
  report.ms_since_frame = failsafe_.seen_frame() ? saturate_u16(now_ms - failsafe_.last_valid_ms())
                                                 : static_cast<uint16_t>(0xFFFF);
  report.uptime_s = static_cast<uint16_t>((now_ms / 1000) & 0xFFFF);
  return report;
}

bool Machine::take_telemetry(uint32_t now_ms, uint16_t supply_mv, uint8_t out[kTelemetrySize]) {
  const uint8_t now_state = state();
  // A changed state is sent at once; an unchanged one waits for the period.
  if (telemetry_sent_ && now_state == telemetry_state_ &&
      now_ms - telemetry_at_ms_ < kTelemetryPeriodMs) {
    return false;
  }
  encode_telemetry_report(report(now_ms, supply_mv), out);
  telemetry_sent_ = true;
  telemetry_at_ms_ = now_ms;
  telemetry_state_ = now_state;
  return true;
}

uint32_t Machine::ms_until_due(uint32_t now_ms) const {
  uint32_t due = failsafe_.ms_until_trip(now_ms);
  if (!telemetry_sent_) return 0;
  const uint32_t since = now_ms - telemetry_at_ms_;
  const uint32_t telemetry = since >= kTelemetryPeriodMs ? 0 : kTelemetryPeriodMs - since;
  // kNoDeadline is the largest uint32_t, so the plain minimum then yields the telemetry time.
  return telemetry < due ? telemetry : due;
}

}  // namespace vqfw
