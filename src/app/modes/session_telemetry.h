// The machine's telemetry of a session and the recording file: --record keeps
// the telemetry the run received beside the reports, --replay shows the
// telemetry it holds as the machine's state.
//
// SessionTelemetryPublisher sits between the bridge loop's publishes and the
// publisher the mode would use, so it sees every state with the machine
// report the run's link filled in. Runs on the loop's thread, the thread that
// reads the controller, so the tap and the replayed source it reaches are
// used on their own thread.
//
// - Recording: whenever the published machine report names a telemetry
//   frame not recorded yet (its count of frames or its arrival time moved),
//   one telemetry line at that arrival time; whenever the feed turns on
//   (telemetry offered) or off (the receiver sends none), one feed line.
// - Replay: the recording's telemetry lines fall due on the replay's clock;
//   each goes to a MachineMonitor at its due time, and the state goes on with
//   `machine` as a live run would have it (feed Offered, `telemetry_at` the
//   due time, so ages and staleness run as live). The run's own telemetry
//   wins: while the state's report has feed Offered it goes on unchanged.
//   On the console the monitor's event lines are printed as they come. A
//   replay recorded again (--replay with --record) records each line it
//   shows at its due time, so the copy holds the same telemetry. Each
//   pass of a looped replay starts with a new monitor: the machine of the
//   recording did not restart between them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "bridge/bridge_loop.h"
#include "bridge/machine_monitor.h"
#include "bridge/machine_report.h"
#include "controller/recording.h"

namespace vq {

struct SessionTelemetrySettings {
  // Where the received telemetry is recorded; nullptr: not recorded.
  RecordingTap* recorder = nullptr;
  // The replay whose telemetry is shown; nullptr: none.
  RecordingReportSource* replay = nullptr;
  // Print the replayed machine's event lines (the console modes).
  bool console_lines = false;
  // The clock of the replay and the arrival times; nullptr: steady clock.
  Clock* clock = nullptr;
};

class SessionTelemetryPublisher : public StatePublisher {
 public:
  SessionTelemetryPublisher(StatePublisher& inner, SessionTelemetrySettings settings = {});

  // Settings known only later (the tap and the replay exist once the input
  // is open), before the first publish they concern.
  void use(SessionTelemetrySettings settings);

  bool publish(const BridgeState& state) override;

 private:
  // Takes the replay's due lines; the report to show, once any came.
  std::optional<MachineReport> replayed(MonoTime now, bool shown);
  void record(const MachineReport& machine, MonoTime now);
  void write_frame(MonoTime arrived, std::span<const std::uint8_t> frame);
  void record_feed(MonoTime at, bool on);

  StatePublisher& inner_;
  SessionTelemetrySettings settings_;
  // Replay.
  std::optional<MachineMonitor> monitor_;
  MachineFeed replay_feed_ = MachineFeed::Unknown;
  MonoTime replay_at_{};
  std::uint64_t replay_pass_ = 0;
  bool replay_off_said_ = false;
  // Recording.
  std::optional<bool> recorded_feed_on_;
  std::optional<MonoTime> recorded_at_;
  std::optional<std::uint64_t> recorded_frames_;
};

}  // namespace vq
