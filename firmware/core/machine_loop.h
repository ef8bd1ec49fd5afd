// service_machine: one pass of a board's main loop over the core, shared by
// every board (the ESP32 sketch, the host program, the emulated chip).
//
// Board is any type with these members (no virtual calls, so no run-time
// support is needed on a bare chip):
//   uint32_t now_ms();                              // monotonic milliseconds
//   size_t read_bytes(uint8_t* into, size_t room);  // what has arrived; never blocks
//   void write_bytes(const uint8_t* bytes, size_t length);
//   void apply_outputs(const MachineOutputs& outputs);
//   uint16_t supply_mv();                           // kSupplyNotMeasured without a sensor
//
// The board's outputs are set at the first pass and then at every change.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "machine.h"

namespace vqfw {

struct MachineLoop {
  bool outputs_applied = false;
  MachineOutputs applied = {};
  uint8_t reported_state = 0;
};

// Returns true when the outputs or the state byte changed in this pass.
template <typename Board>
bool service_machine(Machine& machine, Board& board, MachineLoop& loop) {
  uint8_t chunk[64];
  const uint32_t now = board.now_ms();
  const size_t got = board.read_bytes(chunk, sizeof chunk);
  if (got > 0) {
    machine.receive(chunk, got, now);
  } else {
    machine.update(now);
  }
  bool changed = false;
  if (!loop.outputs_applied || !same_outputs(loop.applied, machine.outputs())) {
    loop.applied = machine.outputs();
    loop.outputs_applied = true;
    board.apply_outputs(loop.applied);
    changed = true;
  }
  if (machine.state() != loop.reported_state) {
    loop.reported_state = machine.state();
    changed = true;
  }
  uint8_t telemetry[kTelemetrySize];
  if (machine.take_telemetry(now, board.supply_mv(), telemetry)) {
    board.write_bytes(telemetry, sizeof telemetry);
  }
  return changed;
}

}  // namespace vqfw
