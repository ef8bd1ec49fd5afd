/*
 * Sorts the receiver's messages into accepted telemetry and counted drops, and feeds what is
 * accepted to the monitor and the freshness figures. The reader exists only with the feed Offered,
 * and its absence is what makes take() refuse a message. Times come from the caller, and the
 * events from observe() and tick() leave through say().
 */
#include "transport/sender_telemetry.h"

#include <fmt/format.h>

#include <variant>

#include "base/console.h"

namespace vq {

SenderTelemetry::SenderTelemetry(const SenderTelemetrySettings& settings, MonoTime start)
    : settings_(settings), monitor_(start), freshness_(settings.freshness) {
  if (settings_.feed != MachineFeed::Offered) return;
  if (settings_.session_key) {
    reader_.emplace(*settings_.session_key);
  } else {
    reader_.emplace();
  }
}

void SenderTelemetry::take(std::span<const std::uint8_t> message, MonoTime arrived) {
  if (!reader_) {
    ++counts_.unasked;
    return;
  }
  const std::variant<TakenTelemetry, RelayedDrop> read = reader_->read(message);
  if (const auto* dropped = std::get_if<RelayedDrop>(&read)) {
    switch (*dropped) {
      case RelayedDrop::WrongSize:
        ++counts_.wrong_size;
        return;
      case RelayedDrop::BadTag:
        ++counts_.bad_tag;
        return;
      case RelayedDrop::NumberNotRising:
        ++counts_.not_rising;
        return;
      case RelayedDrop::BadTelemetry:
        ++counts_.bad_telemetry;
        return;
    }
    return;
  }
  const TelemetryFrame& frame = std::get<TakenTelemetry>(read).frame;
  ++counts_.taken;
  telemetry_at_ = arrived;
  freshness_.telemetry_arrived(frame, arrived);
  say(monitor_.observe(frame, arrived));
}

void SenderTelemetry::frame_sent(const EncodedFrame& frame, MonoTime at) {
  // The seq sits low byte first: bytes 34 12 give 0x34 | (0x12 << 8) = 0x1234.
  const auto seq =
      static_cast<std::uint16_t>(frame[kFrameOffsetSeq] | (frame[kFrameOffsetSeq + 1] << 8));
  freshness_.frame_sent(seq, at);
}

void SenderTelemetry::tick(MonoTime now) {
  // Without an offer there is nothing to lose, so the monitor is not asked and no loss is
  // announced.
  if (settings_.feed != MachineFeed::Offered) return;
  say(monitor_.tick(now));
}

MachineReport SenderTelemetry::report(MonoTime now) const {
  MachineReport report;
  report.feed = settings_.feed;
  // Only the feed is filled in then; the view, the time and the figures keep their defaults.
  if (settings_.feed != MachineFeed::Offered) return report;
  report.view = monitor_.view(now);
  report.telemetry_at = telemetry_at_;
  report.freshness = freshness_.figures(now);
  return report;
}

std::string sender_machine_line(const MachineReport& report) {
  if (report.feed != MachineFeed::Offered) return kNoTelemetryLine;
  // Nothing relayed yet: the receiver's port has brought no telemetry.
  if (!report.view.telemetry) return "machine: no telemetry relayed yet";
  std::string line = machine_summary_line(report.view);
  // A figure not yet known is left out of the line, not shown as zero.
  if (report.freshness.round_trip) {
    line += fmt::format(", round trip {} ms", report.freshness.round_trip->count());
  }
  if (report.freshness.command_age_bound) {
    line += fmt::format(", command at most {} ms old", report.freshness.command_age_bound->count());
  }
  return line;
}

void SenderTelemetry::say(const std::vector<MachineEvent>& events) const {
  // Only the printing is skipped: observe() and tick() have already updated the monitor by the
  // time their events arrive here.
  if (!settings_.print_events) return;
  for (const MachineEvent& event : events) out_line("{}", machine_event_line(event));
}

}  // namespace vq
