/*
 * Turns the kernel's running TCP counters into growth, adds it to the same loss total that settled
 * datagrams feed, and hands that total to the meter. Datagram counts reach the meter only with the
 * next accepted TCP sample, as tcp_sampled alone passes the total on.
 */
#include "transport/sender_link_figures.h"

#include <algorithm>

#include "base/console.h"

namespace vq {

void SenderLinkFigures::tcp_sampled(Steady::time_point now, const TcpFigures& figures,
                                    bool stream_carries) {
  if (last_sample_at_ && now - *last_sample_at_ < settings_.sample_period) return;
  last_sample_at_ = now;
  if (stream_carries && figures.round_trip.count() > 0) {
    health_.round_trip_measured(now, figures.round_trip);
  }
  const LossTotals kernel{figures.sent, figures.resent, figures.resent_spurious};
  if (last_tcp_totals_ && stream_carries) {
    const auto grown = [](std::uint64_t now_total, std::uint64_t before) {
      // A counter that went down adds 0 instead of wrapping the unsigned subtraction: 5 after 8
      // gives 5 - min(5, 8) = 0.
      return now_total - std::min(now_total, before);
    };
    loss_.sent += grown(kernel.sent, last_tcp_totals_->sent);
    loss_.lost += grown(kernel.lost, last_tcp_totals_->lost);
    loss_.spurious += grown(kernel.spurious, last_tcp_totals_->spurious);
  }
  // Stored even while the stream does not carry the frames, so growth seen then is not added once
  // it does.
  last_tcp_totals_ = kernel;
  health_.totals(now, loss_);
}

void SenderLinkFigures::datagrams_settled(std::uint64_t sent, std::uint64_t lost) {
  loss_.sent += sent;
  loss_.lost += lost;
}

void SenderLinkFigures::set_age_bound(std::chrono::milliseconds bound) {
  age_bound_ = bound;
  health_.set_age_bound(bound);
}

void SenderLinkFigures::watch_round_trip(Steady::time_point now) {
  if (!age_bound_) return;
  const LinkHealth health = health_.health(now);
  if (!health.last_rtt) return;
  const bool over = *health.last_rtt > *age_bound_;
  if (over == over_bound_) return;
  over_bound_ = over;
  if (over) {
    out_line("{}; the receiver drops every frame",
             round_trip_warning(*health.last_rtt, *age_bound_));
  } else {
    out_line("round trip back within the {} ms bound", age_bound_->count());
  }
}

}  // namespace vq
