// Every pin and board constant of the ESP32 sketch, in one place. The
// defaults suit an ESP32 DevKit; change them for an S3 or C3 board.
#pragma once

#include <stdint.h>

namespace vqboard {

// The link to the receiver: Serial is UART0 on the classic ESP32, and the
// USB-CDC port on S3/C3 boards built with "USB CDC On Boot" enabled.
#define VQ_LINK Serial
constexpr unsigned long kLinkBaud = 115200;

// Servo and motor (ESC) pulses: 50 Hz frames, 14-bit duty (the widest every
// one of ESP32, S3 and C3 supports at 50 Hz).
constexpr uint8_t kServoPin = 18;
constexpr uint8_t kMotorPin = 19;
constexpr uint32_t kPulseFrequencyHz = 50;
constexpr uint8_t kPulseResolutionBits = 14;
constexpr uint32_t kPulsePeriodUs = 1000000 / kPulseFrequencyHz;

// Switch outputs, active high (pull-downs on the board keep them off before
// the sketch runs).
constexpr uint8_t kBucketPowerPin = 21;
constexpr uint8_t kActuatorPin = 22;

// Supply voltage through a divider on an ADC pin; -1: not measured.
constexpr int kSupplyAdcPin = -1;
constexpr uint32_t kSupplyDividerRatio = 4;  // supply mV = pin mV * ratio

}  // namespace vqboard
