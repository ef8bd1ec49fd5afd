// The machine end on an ESP32 (classic, S3 or C3): the portable core
// (firmware/core, built as the library velquarin_machine_core) does all the
// work; this sketch only moves bytes, time and outputs between it and the
// chip. Pins are in board_pins.h. Not run on a real board in this project.
#include <Arduino.h>
#include <machine.h>
#include <machine_loop.h>

#include "board_pins.h"

namespace {

using namespace vqboard;

uint32_t pulse_duty(uint16_t pulse_us) {
  return static_cast<uint32_t>(pulse_us) * ((1u << kPulseResolutionBits) - 1) / kPulsePeriodUs;
}

struct Esp32Board {
  uint32_t now_ms() { return millis(); }

  size_t read_bytes(uint8_t* into, size_t room) {
    size_t got = 0;
    while (got < room && VQ_LINK.available() > 0)
      into[got++] = static_cast<uint8_t>(VQ_LINK.read());
    return got;
  }

  // Telemetry is dropped rather than waited for when the link is backed up.
  void write_bytes(const uint8_t* bytes, size_t length) {
    if (VQ_LINK.availableForWrite() >= static_cast<int>(length)) VQ_LINK.write(bytes, length);
  }

  void apply_outputs(const vqfw::MachineOutputs& outputs) {
    ledcWrite(kServoPin, pulse_duty(outputs.servo_us));
    ledcWrite(kMotorPin, pulse_duty(outputs.motor_us));
    digitalWrite(kBucketPowerPin, outputs.bucket_power ? HIGH : LOW);
    digitalWrite(kActuatorPin, outputs.actuator_extend ? HIGH : LOW);
  }

  uint16_t supply_mv() {
    if (kSupplyAdcPin < 0) return vqfw::kSupplyNotMeasured;
    return static_cast<uint16_t>(analogReadMilliVolts(static_cast<uint8_t>(kSupplyAdcPin)) *
                                 kSupplyDividerRatio);
  }
};

Esp32Board board;
vqfw::Machine machine{vqfw::MachineSettings{}};
vqfw::MachineLoop loop_state;

}  // namespace

void setup() {
  // Outputs first, at their safe values, before anything else can take time.
  pinMode(kBucketPowerPin, OUTPUT);
  pinMode(kActuatorPin, OUTPUT);
  ledcAttach(kServoPin, kPulseFrequencyHz, kPulseResolutionBits);
  ledcAttach(kMotorPin, kPulseFrequencyHz, kPulseResolutionBits);
  vqfw::service_machine(machine, board, loop_state);
  VQ_LINK.begin(kLinkBaud);
}

void loop() {
  vqfw::service_machine(machine, board, loop_state);
}
