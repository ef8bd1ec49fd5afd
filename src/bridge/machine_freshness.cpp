/*
 * Times how long a sequence number takes to come back in telemetry and derives from that a bound
 * on the age of the applied command. Sends are stored in a table indexed by sequence number, and
 * arriving telemetry looks its number up there to make a sample. figures() only reads what those
 * calls left behind.
 */
#include "bridge/machine_freshness.h"

#include <algorithm>

namespace vq {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

void MachineFreshness::frame_sent(std::uint16_t seq, MonoTime now) {
  // A repeated send must not overwrite the first send time, or the round trip would come out too
  // short.
  if (last_sent_seq_ == seq) return;
  last_sent_seq_ = seq;
  sent_[seq % sent_.size()] = Sent{seq, now, true};
}

void MachineFreshness::forget_sends() {
  sent_.fill(Sent{});
  last_sent_seq_.reset();
  last_named_seq_.reset();
}

void MachineFreshness::telemetry_arrived(const TelemetryFrame& telemetry, MonoTime arrived) {
  newest_ = telemetry;
  newest_at_ = arrived;
  // The newest sample stays past the window: a stick held still brings no
  // new seq, and the bound must not vanish while the machine holds it.
  while (samples_.size() > 1 && arrived - samples_.front().at > settings_.window) {
    samples_.pop_front();
  }
  if (telemetry.has(kMachineNoFrameYet) || last_named_seq_ == telemetry.seq) return;
  last_named_seq_ = telemetry.seq;
  const Sent& sent = sent_[telemetry.seq % sent_.size()];
  // Numbers 1024 apart share a slot, such as 5 and 1029, so the stored number must match too.
  if (!sent.valid || sent.seq != telemetry.seq || arrived < sent.at ||
      arrived - sent.at > settings_.match_within) {
    return;
  }
  samples_.push_back(Sample{arrived, duration_cast<milliseconds>(arrived - sent.at)});
}

MachineFreshnessFigures MachineFreshness::figures(MonoTime now) const {
  MachineFreshnessFigures out;
  std::optional<milliseconds> worst;
  for (const Sample& sample : samples_) {
    if (now - sample.at > settings_.window) continue;
    worst = std::max(worst.value_or(milliseconds{0}), sample.round_trip);
  }
  if (!samples_.empty()) {
    out.round_trip = samples_.back().round_trip;
    // With each sample older than the window, the newest one stands in.
    if (!worst) worst = samples_.back().round_trip;
  }
  out.round_trip_worst = worst;
  if (newest_ && worst && !newest_->has(kMachineFailsafe) && !newest_->has(kMachineNoFrameYet)) {
    out.command_age_bound = duration_cast<milliseconds>(now - newest_at_) +
                            milliseconds{newest_->ms_since_frame} + *worst;
  }
  return out;
}

}  // namespace vq
