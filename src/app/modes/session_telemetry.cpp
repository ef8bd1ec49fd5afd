#include "app/modes/session_telemetry.h"

#include <chrono>
#include <variant>

#include "base/console.h"
#include "protocol/telemetry_frame.h"

namespace vq {
namespace {

constexpr std::chrono::milliseconds kNewArrival{1};

constexpr char kReplayNoTelemetryLine[] =
    "machine: no telemetry in the recorded session (its receiver sent none)";

}  // namespace

SessionTelemetryPublisher::SessionTelemetryPublisher(StatePublisher& inner,
                                                     SessionTelemetrySettings settings)
    : inner_(inner) {
  use(settings);
}

void SessionTelemetryPublisher::use(SessionTelemetrySettings settings) {
  settings_ = settings;
  if (settings_.clock == nullptr) settings_.clock = &steady_clock();
}

bool SessionTelemetryPublisher::publish(const BridgeState& state) {
  if (settings_.recorder == nullptr && settings_.replay == nullptr) return inner_.publish(state);
  const MonoTime now = settings_.clock->now();
  const bool own_telemetry = state.machine && state.machine->feed == MachineFeed::Offered;
  std::optional<MachineReport> replay;
  if (settings_.replay != nullptr) replay = replayed(now, !own_telemetry);
  if (replay && !own_telemetry) {
    // replayed() recorded each line it showed, at its own time.
    BridgeState shown = state;
    shown.machine = std::move(replay);
    return inner_.publish(shown);
  }
  if (settings_.recorder != nullptr && state.machine) record(*state.machine, now);
  return inner_.publish(state);
}

std::optional<MachineReport> SessionTelemetryPublisher::replayed(MonoTime now, bool shown) {
  const bool print = shown && settings_.console_lines;
  auto say = [print](const std::vector<MachineEvent>& events) {
    if (!print) return;
    for (const MachineEvent& event : events) out_line("{}", machine_event_line(event));
  };
  for (const ReplayedTelemetry& item : settings_.replay->take_due_telemetry(now)) {
    if (item.pass != replay_pass_) {
      monitor_.reset();
      replay_pass_ = item.pass;
    }
    switch (item.line.kind) {
      case RecordedTelemetryKind::Frame: {
        const auto decoded = decode_telemetry_frame(item.line.frame.data(), item.line.frame.size());
        // The reader checked the CRC; a frame of a later version is skipped.
        const auto* frame = std::get_if<TelemetryFrame>(&decoded);
        if (frame == nullptr) break;
        if (!monitor_) monitor_.emplace(item.due);
        say(monitor_->observe(*frame, item.due));
        replay_feed_ = MachineFeed::Offered;
        replay_at_ = item.due;
        if (shown) write_frame(item.due, item.line.frame);
        break;
      }
      case RecordedTelemetryKind::FeedOn:
        // From here a silence counts as lost telemetry, as it did live.
        if (!monitor_) monitor_.emplace(item.due);
        replay_feed_ = MachineFeed::Offered;
        if (shown) record_feed(item.due, true);
        break;
      case RecordedTelemetryKind::FeedOff:
        replay_feed_ = MachineFeed::NotOfferedByReceiver;
        monitor_.reset();
        if (print && !replay_off_said_) out_line("{}", kReplayNoTelemetryLine);
        replay_off_said_ = true;
        if (shown) record_feed(item.due, false);
        break;
    }
  }
  if (monitor_) say(monitor_->tick(now));
  if (replay_feed_ == MachineFeed::Unknown) return std::nullopt;
  MachineReport report;
  report.feed = replay_feed_;
  if (monitor_) report.view = monitor_->view(now);
  report.telemetry_at = replay_at_;
  return report;
}

void SessionTelemetryPublisher::record(const MachineReport& machine, MonoTime now) {
  if (machine.feed == MachineFeed::Offered || machine.feed == MachineFeed::NotOfferedByReceiver) {
    record_feed(now, machine.feed == MachineFeed::Offered);
  }
  if (machine.feed != MachineFeed::Offered || !machine.view.telemetry) return;
  // New telemetry: the count of frames taken moved, or the arrival time did
  // by a millisecond or more (a new connection counts from 1 again). An end
  // that gives the arrival as now minus a whole-millisecond age moves it a
  // little at each look without anything new having come.
  const bool counted = recorded_frames_ && machine.view.frames != *recorded_frames_;
  const bool moved = !recorded_at_ || machine.telemetry_at - *recorded_at_ >= kNewArrival ||
                     *recorded_at_ - machine.telemetry_at >= kNewArrival;
  if (!counted && !moved) return;
  recorded_frames_ = machine.view.frames;
  write_frame(machine.telemetry_at, encode_telemetry_frame(*machine.view.telemetry));
}

// A failed write is kept by the tap, whose next read ends the session with it;
// nothing more to do here.
void SessionTelemetryPublisher::write_frame(MonoTime arrived, std::span<const std::uint8_t> frame) {
  if (settings_.recorder == nullptr) return;
  (void)settings_.recorder->record_telemetry(arrived, frame);
  recorded_at_ = arrived;
}

void SessionTelemetryPublisher::record_feed(MonoTime at, bool on) {
  if (settings_.recorder == nullptr || recorded_feed_on_ == on) return;
  (void)settings_.recorder->record_feed(at, on);
  recorded_feed_on_ = on;
}

}  // namespace vq
