// What the program knows of the machine: the newest telemetry frame it sent,
// how old that is, and the changes an operator must hear of (a failsafe trip,
// the recovery, telemetry lost and back).
//
// Plain value fed bytes (or frames) and the time by its owner, on the owner's
// one thread; it reads no clock and no port. The receiver and the serial
// bridge feed it what the serial port brings; the newest state is there for
// anyone on that thread to read as a MachineView.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "protocol/telemetry_frame.h"

namespace vq {

// A port that brings no valid telemetry for this long (silent, or sending
// only text or noise) counts as "no telemetry": the old values are no longer
// the machine's state.
inline constexpr std::chrono::milliseconds kTelemetryLostAfter{1000};

struct MachineEvent {
  enum class Kind {
    // The first valid telemetry, or the first after a loss.
    TelemetryUp,
    // No valid telemetry for kTelemetryLostAfter (also when none ever came).
    TelemetryLost,
    FailsafeTrip,
    FailsafeRecovered,
    // The machine's uptime went back: it was reset or powered again.
    Restarted,
  };
  Kind kind = Kind::TelemetryUp;
  // The newest telemetry at the event; for TelemetryLost the last one
  // received (none when nothing valid ever came).
  std::optional<TelemetryFrame> telemetry;
  // TelemetryUp: how long there was none (none: the first ever).
  // TelemetryLost: how long there has been none.
  std::chrono::milliseconds gap{0};
  // FailsafeTrip: trips counted by the machine since the telemetry before
  // (at least 1).
  unsigned trips = 0;
  // What the port brought since the monitor started.
  std::uint64_t bytes = 0;
  std::uint64_t skipped_bytes = 0;
  std::uint64_t crc_failures = 0;
};

// The newest telemetry, as a value that can be copied to another thread.
struct MachineView {
  std::optional<TelemetryFrame> telemetry;
  // Age of `telemetry` when the view was taken.
  std::chrono::milliseconds age{0};
  // Telemetry younger than kTelemetryLostAfter; false before the first.
  bool live = false;
  // Since the start: bytes read, frames found, bytes given up (boot text,
  // noise, broken frames) and candidates that failed their CRC.
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t skipped_bytes = 0;
  std::uint64_t crc_failures = 0;
};

class MachineMonitor {
 public:
  explicit MachineMonitor(MonoTime start) : last_heard_(start) {}

  // Bytes the serial port brought at `now`: frames are found in them as the
  // machine's own parser finds them, whatever boot text or noise comes
  // between. Returns the events, oldest first.
  std::vector<MachineEvent> feed(std::span<const std::uint8_t> bytes, MonoTime now);
  // One frame found elsewhere, received at `now`.
  std::vector<MachineEvent> observe(const TelemetryFrame& frame, MonoTime now);
  // The time passing without telemetry: TelemetryLost once it has been
  // kTelemetryLostAfter.
  std::vector<MachineEvent> tick(MonoTime now);

  MachineView view(MonoTime now) const;

 private:
  void take(const TelemetryFrame& frame, MonoTime now, std::vector<MachineEvent>& events);
  MachineEvent event(MachineEvent::Kind kind) const;

  TelemetryStreamReader reader_;
  std::uint64_t bytes_ = 0;
  std::uint64_t frames_ = 0;
  std::optional<TelemetryFrame> newest_;
  // When the newest frame came, or the start while none came.
  MonoTime last_heard_;
  bool live_ = false;
  bool lost_said_ = false;
};

// "machine: failsafe TRIPPED (trip 2): no valid frame for 260 ms; outputs
// safe", and the like: one line per event for the console and the journal.
std::string machine_event_line(const MachineEvent& event);

// The machine's state in one line for a summary: "machine: armed=1
// failsafe=0 latch=0 refused=0 trips=1 supply=7.40V rejected=0 telemetry
// 40 ms old", or "machine: no telemetry (...)".
std::string machine_summary_line(const MachineView& view);

}  // namespace vq
