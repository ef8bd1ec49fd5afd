// HostMachine: the machine core on this computer. Each step waits for bytes
// on the port (no longer than the core's next deadline), feeds them to the
// core with this computer's monotonic clock, writes the telemetry it asks for
// and prints one console line per change of outputs or state:
//
//   machine: t=1234 ms seq=57 armed=1 failsafe=0 latch=0 refused=0 trips=0 servo=1750us
//   motor=1500us bucket_power=1 actuator_extend=0
//
// (one line; t counts from the start). Owned by one thread.
//
// A chip stamps each byte as it arrives; this process stamps bytes when it
// gets to read them. When it was itself held back (a loaded computer: the
// pass took well over the time it asked to wait), a trip it sees then may
// stem from its own lateness; it still trips, as the core must, but the
// summary counts such trips apart.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/machine.h"
#include "core/machine_loop.h"
#include "host/machine_options.h"
#include "host/machine_port.h"

namespace vq {

class HostMachine {
 public:
  HostMachine(const MachineHostSettings& settings, MachinePort& port, Clock& clock);

  // One pass; waits at most max_wait_ms. An error when the port is gone.
  Status step(int max_wait_ms);

  const vqfw::Machine& machine() const { return machine_; }
  // "machine (final): N frames applied, N rejected (...), N bytes skipped, N failsafe trips
  // (N seen while this process was held back), N telemetry frames sent, N dropped"
  std::string summary() const;

  // The console line of the current outputs and state.
  std::string state_line() const;

  // Deaf: the bytes read from the port are dropped unseen, as if the wire
  // to the board were cut; telemetry still goes out, so the failsafe can
  // be watched tripping while everything upstream keeps running.
  void set_deaf(bool deaf) { deaf_ = deaf; }
  bool deaf() const { return deaf_; }

 private:
  struct Board;
  std::uint32_t now_ms() const;

  std::uint16_t supply_mv_;
  MachinePort& port_;
  Clock& clock_;
  MonoTime started_;
  vqfw::Machine machine_;
  vqfw::MachineLoop loop_;
  std::uint64_t telemetry_sent_ = 0;
  std::uint64_t telemetry_dropped_ = 0;
  std::uint32_t held_back_trips_ = 0;
  bool deaf_ = false;
  std::uint64_t unheard_bytes_ = 0;
};

}  // namespace vq
