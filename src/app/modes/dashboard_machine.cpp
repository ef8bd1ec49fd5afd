#include "app/modes/dashboard_machine.h"

namespace vq {

DashboardMachine::DashboardMachine(SerialLink& link, MonoTime start) : link_(&link), start_(start) {
  reader_.emplace(start);
}

void DashboardMachine::frame_sent(const EncodedFrame& frame, MonoTime now) {
  // The seq as the machine names it back: bytes 4..5, little-endian.
  const auto seq = static_cast<std::uint16_t>(frame[4] | (frame[5] << 8));
  freshness_.frame_sent(seq, now);
}

void DashboardMachine::poll(MonoTime now) {
  if (!reader_) return;
  reader_->poll(link_, now);
  take_telemetry(now);
}

void DashboardMachine::take_telemetry(MonoTime now) {
  if (!reader_) return;
  const MachineView view = reader_->view(now);
  if (view.frames == frames_seen_ || !view.telemetry) return;
  frames_seen_ = view.frames;
  // A pass that found several takes the newest: only the first telemetry
  // naming a seq gives a round trip, and the newest names the newest seq.
  freshness_.telemetry_arrived(*view.telemetry, now - view.age);
}

MachineReport DashboardMachine::report(MonoTime now) const {
  MachineReport report;
  if (!reader_) {
    report.feed = MachineFeed::NotRead;
    return report;
  }
  report.feed = MachineFeed::Offered;
  report.view = reader_->view(now);
  // Before the first telemetry: when the reading began, from which the
  // screen counts the wait for it.
  report.telemetry_at = report.view.telemetry ? now - report.view.age : start_;
  report.freshness = freshness_.figures(now);
  return report;
}

DashboardMachineSink::DashboardMachineSink(OutputSink& serial, DashboardMachine& machine)
    : machine_(machine), reading_(serial, *machine.link(), *machine.reader()) {}

Status DashboardMachineSink::send_frame(const EncodedFrame& frame) {
  machine_.frame_sent(frame, MonoClock::now());
  Status sent = reading_.send_frame(frame);
  machine_.take_telemetry(MonoClock::now());
  return sent;
}

std::optional<std::chrono::milliseconds> DashboardMachineSink::service_within() const {
  return reading_.service_within();
}

Status DashboardMachineSink::service() {
  Status served = reading_.service();
  machine_.take_telemetry(MonoClock::now());
  return served;
}

}  // namespace vq
