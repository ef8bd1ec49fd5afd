// The telemetry frame the machine sends back, and its encoder.
//
// Telemetry frame, 16 bytes, little-endian:
//   offset size field
//   0      1    magic 0x5A
//   1      1    version 0x01
//   2      1    state: bit0 armed (outputs live), bit1 failsafe active, bit2 bucket
//               power on, bit3 actuator extended, bit4 waiting for a disarmed frame
//               (latch), bit5 arming refused (motor not near zero), bit6 no valid
//               frame since power-on; bit7 zero
//   3      1    failsafe trips since power-on (u8, wraps)
//   4      2    seq of the last applied frame (u16)
//   6      2    supply voltage in mV (u16; 0xFFFF = not measured)
//   8      2    frames rejected since power-on (u16, wraps)
//   10     2    ms since the last valid frame (u16, saturates at 65535)
//   12     2    uptime in seconds (u16, wraps)
//   14     2    CRC-16/CCITT-FALSE of bytes 0..13, low byte first
//
// Freestanding; pure function.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vqfw {

constexpr size_t kTelemetrySize = 16;
constexpr uint8_t kTelemetryMagic = 0x5A;
constexpr uint8_t kTelemetryVersion = 0x01;
constexpr uint16_t kSupplyNotMeasured = 0xFFFF;

constexpr uint8_t kStateArmed = 0x01;
constexpr uint8_t kStateFailsafe = 0x02;
constexpr uint8_t kStateBucketPower = 0x04;
constexpr uint8_t kStateActuatorExtended = 0x08;
constexpr uint8_t kStateLatched = 0x10;
constexpr uint8_t kStateArmingRefused = 0x20;
constexpr uint8_t kStateNoFrameYet = 0x40;

struct TelemetryReport {
  uint8_t state = 0;
  uint8_t trips = 0;
  uint16_t seq = 0;
  uint16_t supply_mv = kSupplyNotMeasured;
  uint16_t rejected = 0;
  uint16_t ms_since_frame = 0;
  uint16_t uptime_s = 0;
};

void encode_telemetry_report(const TelemetryReport& report, uint8_t out[kTelemetrySize]);

}  // namespace vqfw
