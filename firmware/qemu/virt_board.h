// The board of qemu's riscv32 "virt" machine, for running the machine core on
// the ESP32-C3's instruction set (rv32imc): its 16550 UART at 0x10000000, the
// CLINT's 10 MHz mtime as the clock, and the instruction counter.
//
// Bare metal in machine mode, one thread. Interrupts stay globally off: the
// UART's (through the PLIC) and the timer's only wake the hart from wfi, so
// the emulator sleeps between events instead of spinning, and is scheduled
// at once when a byte comes even on a busy host.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/pulse_outputs.h"

namespace vqfw {

class VirtBoard {
 public:
  VirtBoard();

  // Milliseconds since power-on, from mtime (10 MHz on this machine).
  uint32_t now_ms();
  size_t read_bytes(uint8_t* into, size_t room);
  void write_bytes(const uint8_t* bytes, size_t length);
  // No pins here: the main loop prints each change instead.
  void apply_outputs(const MachineOutputs&) {}
  uint16_t supply_mv();

  // Sleeps until a byte arrives or ms milliseconds pass.
  void wait_for_event(uint32_t ms);
};

// The retired-instruction counter; counts instructions under qemu -icount.
uint64_t instructions_retired();

}  // namespace vqfw
