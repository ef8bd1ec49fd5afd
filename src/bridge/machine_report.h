// What the operator's end knows of the machine, as a value published with
// every BridgeState: whether telemetry comes at all, the newest telemetry and
// when it arrived, and the freshness figures derived from it.
//
// Copied to the dashboard's thread; ages are taken against the renderer's
// own clock from `telemetry_at`, so a value that stops changing grows old on
// the screen instead of looking current.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "bridge/machine_freshness.h"
#include "bridge/machine_monitor.h"
#include "protocol/telemetry_frame.h"

namespace vq {

enum class MachineFeed : std::uint8_t {
  // Telemetry is read or relayed: the view says how fresh it is.
  Offered = 0,
  // The receiver sends none: started without --telemetry, or a version
  // that has none ("machine: no telemetry (start the receiver with
  // --telemetry)").
  NotOfferedByReceiver = 1,
  // A serial bridge started without --telemetry reads nothing.
  NotRead = 2,
  // A sender between connections: not yet known.
  Unknown = 3,
};

struct MachineReport {
  MachineFeed feed = MachineFeed::Unknown;
  // The newest telemetry (kept after it went stale: shown as stale, never as
  // current) with the counts of the reading, as of publishing; and when that
  // telemetry arrived at this end. Before the first telemetry, telemetry_at
  // may hold when the feed began: the dashboard then waits kTelemetryLostAfter
  // from it before it says "NO TELEMETRY" (left at the epoch, it says so at
  // once).
  MachineView view;
  MonoTime telemetry_at{};
  MachineFreshnessFigures freshness;
};

// Telemetry younger than kTelemetryLostAfter at `now`.
inline bool machine_telemetry_live(const MachineReport& report, MonoTime now) {
  return report.feed == MachineFeed::Offered && report.view.telemetry.has_value() &&
         now - report.telemetry_at < kTelemetryLostAfter;
}

}  // namespace vq
