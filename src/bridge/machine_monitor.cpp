/*
 * Follows the machine through its telemetry and turns differences between successive frames into
 * events, then words events and views as single lines of text. Bytes go through the stream reader
 * in feed(), while observe() takes frames already found; both end in take(), which compares the
 * new frame with the previous one. Silence is noticed only when tick() runs, so the owner must
 * keep calling it, or feed(), while nothing arrives. live_ and lost_said_ connect the two paths:
 * tick() sets them at a loss, and the next frame clears that state and reports telemetry as back.
 */
#include "bridge/machine_monitor.h"

#include <fmt/format.h>

namespace vq {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Uptime is whole seconds and the two clocks tick apart: a step back of more
// than this against the time that passed here is a restart, not jitter.
constexpr std::uint32_t kUptimeSlackSeconds = 2;
// A trip count that moved this far (u8, wrapping) is not trips but a count
// that started again.
constexpr unsigned kMaxTripStep = 127;

std::string seconds_text(milliseconds gap) {
  return fmt::format("{:.1f} s", static_cast<double>(gap.count()) / 1000.0);
}

std::string supply_text(std::uint16_t supply_mv) {
  if (supply_mv == kSupplyUnmeasured) return "supply=unmeasured";
  return fmt::format("supply={:.2f}V", static_cast<double>(supply_mv) / 1000.0);
}

std::string state_text(const TelemetryFrame& frame) {
  return fmt::format("armed={} failsafe={} latch={} refused={} trips={} {} rejected={}",
                     int{frame.has(kMachineArmed)}, int{frame.has(kMachineFailsafe)},
                     int{frame.has(kMachineLatched)}, int{frame.has(kMachineArmingRefused)},
                     frame.failsafe_trips, supply_text(frame.supply_mv), frame.frames_rejected);
}

bool restarted(const TelemetryFrame& before, const TelemetryFrame& now, milliseconds between) {
  // Once a machine has reported receiving a frame, seeing this flag again means it started over,
  // whatever its uptime says.
  if (now.has(kMachineNoFrameYet) && !before.has(kMachineNoFrameYet)) return true;
  // The 16-bit difference copes with uptime wrapping: 65535 to 1 is an advance of 2. A real step
  // back turns into a huge advance: from 100 to 3 within 5 s gives 65439, far above 5 + 2, and
  // counts as a restart.
  const auto advanced = static_cast<std::uint16_t>(now.uptime_s - before.uptime_s);
  const auto passed =
      static_cast<std::uint32_t>(duration_cast<std::chrono::seconds>(between).count());
  return advanced > passed + kUptimeSlackSeconds;
}

}  // namespace

MachineEvent MachineMonitor::event(MachineEvent::Kind kind) const {
  MachineEvent out;
  out.kind = kind;
  out.telemetry = newest_;
  out.bytes = bytes_;
  out.skipped_bytes = reader_.skipped_bytes();
  out.crc_failures = reader_.crc_failures();
  return out;
}

std::vector<MachineEvent> MachineMonitor::feed(std::span<const std::uint8_t> bytes, MonoTime now) {
  std::vector<MachineEvent> events;
  bytes_ += bytes.size();
  for (const std::uint8_t byte : bytes) {
    // One read can hold several frames, and each is compared with the one before it, so no change
    // between them is skipped.
    if (const std::optional<TelemetryFrame> frame = reader_.feed(byte)) take(*frame, now, events);
  }
  // Reports a loss even when the read held only noise. If a frame was taken just now, last_heard_
  // equals now and this adds nothing.
  for (MachineEvent& lost : tick(now)) events.push_back(std::move(lost));
  return events;
}

std::vector<MachineEvent> MachineMonitor::observe(const TelemetryFrame& frame, MonoTime now) {
  std::vector<MachineEvent> events;
  take(frame, now, events);
  return events;
}

void MachineMonitor::take(const TelemetryFrame& frame, MonoTime now,
                          std::vector<MachineEvent>& events) {
  ++frames_;
  // Must be taken, like before and was_live, ahead of the assignments below, which overwrite the
  // old state.
  const milliseconds gap = duration_cast<milliseconds>(now - last_heard_);
  const std::optional<TelemetryFrame> before = newest_;
  const bool was_live = live_;
  newest_ = frame;
  last_heard_ = now;
  live_ = true;
  lost_said_ = false;
  if (!before || !was_live) {
    MachineEvent up = event(MachineEvent::Kind::TelemetryUp);
    // Set only if telemetry came earlier; machine_event_line() reads a zero gap as the first
    // telemetry ever.
    if (before) up.gap = gap;
    events.push_back(std::move(up));
  }
  // The first frame has nothing to be compared with, so trips it already counts raise no event.
  if (!before) return;

  unsigned trips = 0;
  bool failsafe_before = before->has(kMachineFailsafe);
  if (restarted(*before, frame, gap)) {
    events.push_back(event(MachineEvent::Kind::Restarted));
    // After a restart the machine's count began again, so the whole count is new and the old
    // failsafe state no longer applies.
    trips = frame.failsafe_trips;
    failsafe_before = false;
  } else {
    // The 8-bit difference survives wrapping: 255 to 1 is 2 trips. A count falling from 5 to 0
    // gives 251, above 127, and is treated as no trips.
    trips = static_cast<std::uint8_t>(frame.failsafe_trips - before->failsafe_trips);
    if (trips > kMaxTripStep) trips = 0;
  }
  const bool failsafe_now = frame.has(kMachineFailsafe);
  // Either sign is enough: a higher count shows a trip that began and ended between two frames,
  // and the flag shows one the count did not reveal, reported as 1.
  if (trips > 0 || (failsafe_now && !failsafe_before)) {
    MachineEvent trip = event(MachineEvent::Kind::FailsafeTrip);
    trip.trips = trips > 0 ? trips : 1;
    events.push_back(std::move(trip));
    // Lets the test below also report the recovery of a trip that is already over: trips going
    // from 1 to 2 with the flag clear in both frames gives a trip and then a recovery.
    failsafe_before = true;
  }
  if (failsafe_before && !failsafe_now) {
    events.push_back(event(MachineEvent::Kind::FailsafeRecovered));
  }
}

std::vector<MachineEvent> MachineMonitor::tick(MonoTime now) {
  std::vector<MachineEvent> events;
  // lost_said_ limits this to one event per silence, until take() clears it. Before the first
  // frame last_heard_ is the start time, so a machine that never speaks is reported too.
  if (lost_said_ || now - last_heard_ < kTelemetryLostAfter) return events;
  live_ = false;
  lost_said_ = true;
  MachineEvent lost = event(MachineEvent::Kind::TelemetryLost);
  lost.gap = duration_cast<milliseconds>(now - last_heard_);
  events.push_back(std::move(lost));
  return events;
}

MachineView MachineMonitor::view(MonoTime now) const {
  MachineView view;
  view.telemetry = newest_;
  if (newest_) view.age = duration_cast<milliseconds>(now - last_heard_);
  // Checks the age as well as live_, so the view is not live after the limit even if tick() has
  // not run yet.
  view.live = newest_.has_value() && live_ && now - last_heard_ < kTelemetryLostAfter;
  view.bytes = bytes_;
  view.frames = frames_;
  view.skipped_bytes = reader_.skipped_bytes();
  view.crc_failures = reader_.crc_failures();
  return view;
}

std::string machine_event_line(const MachineEvent& event) {
  using Kind = MachineEvent::Kind;
  const std::string state = event.telemetry ? state_text(*event.telemetry) : std::string();
  switch (event.kind) {
    case Kind::TelemetryUp:
      if (event.gap == milliseconds::zero()) return "machine: telemetry received: " + state;
      return fmt::format("machine: telemetry back after {}: {}", seconds_text(event.gap), state);
    case Kind::TelemetryLost:
      if (!event.telemetry) {
        // Tells a silent port from one that sends bytes without a valid frame, since the two point
        // the operator to different causes.
        if (event.bytes == 0) {
          return fmt::format(
              "machine: no telemetry: the port sent nothing in {} (does the firmware send "
              "telemetry?)",
              seconds_text(event.gap));
        }
        return fmt::format(
            "machine: no telemetry: {} bytes in {}, none a valid telemetry frame ({} skipped, "
            "{} CRC failures)",
            event.bytes, seconds_text(event.gap), event.skipped_bytes, event.crc_failures);
      }
      return fmt::format(
          "machine: telemetry LOST: none for {}; last known (stale): {} ({} bytes skipped, {} CRC "
          "failures)",
          seconds_text(event.gap), state, event.skipped_bytes, event.crc_failures);
    case Kind::FailsafeTrip: {
      const std::uint16_t since = event.telemetry ? event.telemetry->ms_since_frame : 0;
      // 0xFFFF is the largest value the 16-bit field can hold, so it is printed with ">" as a
      // lower limit.
      return fmt::format(
          "machine: failsafe TRIPPED ({} trip{}): no valid frame for {}{} ms, outputs safe; {}",
          event.trips, event.trips == 1 ? "" : "s", since == 0xFFFF ? ">" : "", since, state);
    }
    case Kind::FailsafeRecovered: {
      // With the latch set, recovery alone does not free the outputs, so the line tells the
      // operator that a disarmed frame is needed.
      const bool latched = event.telemetry && event.telemetry->has(kMachineLatched);
      return fmt::format("machine: failsafe recovered: valid frames again{}; {}",
                         latched ? ", outputs held safe until a disarmed frame (latch)" : "",
                         state);
    }
    case Kind::Restarted:
      return fmt::format("machine: restarted (uptime {} s); {}",
                         event.telemetry ? event.telemetry->uptime_s : 0, state);
  }
  return "machine: " + state;
}

std::string machine_summary_line(const MachineView& view) {
  if (view.live && view.telemetry) {
    // Telemetry that came as whole frames (relayed by the receiver) had no
    // bytes to skip.
    if (view.bytes == 0) {
      return fmt::format("machine: {} telemetry {} ms old", state_text(*view.telemetry),
                         view.age.count());
    }
    return fmt::format("machine: {} telemetry {} ms old, {} bytes skipped",
                       state_text(*view.telemetry), view.age.count(), view.skipped_bytes);
  }
  // Old values are still shown, but marked as stale and with their age, so they are not taken for
  // the current state.
  if (view.telemetry) {
    return fmt::format("machine: no telemetry for {}; last known (stale): {}",
                       seconds_text(view.age), state_text(*view.telemetry));
  }
  if (view.bytes == 0) return "machine: no telemetry (the port sent nothing)";
  return fmt::format("machine: no telemetry ({} bytes read, none a valid telemetry frame)",
                     view.bytes);
}

}  // namespace vq
