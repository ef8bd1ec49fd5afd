// Declarations of the Arduino-ESP32 functions the sketch calls, written from
// the Arduino-ESP32 3.3.2 documentation (docs.espressif.com/projects/
// arduino-esp32: "LED Control (LEDC)" for ledcAttach/ledcWrite, "ADC" for
// analogReadMilliVolts, "GPIO" for pinMode/digitalWrite, "Serial (UART)" for
// HardwareSerial), plus Arduino's own millis(). Only for checking the
// sketch's syntax and calls on a machine without the ESP32 core
// (scripts/test-firmware.sh); the real build uses the core's Arduino.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define HIGH 0x1
#define LOW 0x0
#define OUTPUT 0x03

unsigned long millis();
void pinMode(uint8_t pin, uint8_t mode);
void digitalWrite(uint8_t pin, uint8_t val);

// LEDC since 3.0: channels are assigned to pins automatically.
bool ledcAttach(uint8_t pin, uint32_t freq, uint8_t resolution);
bool ledcWrite(uint8_t pin, uint32_t duty);

uint32_t analogReadMilliVolts(uint8_t pin);

class HardwareSerial {
 public:
  void begin(unsigned long baud);
  int available();
  int availableForWrite();
  int read();
  size_t write(const uint8_t* buffer, size_t size);
};

extern HardwareSerial Serial;
