#include "transport/receiver_telemetry.h"

#include <algorithm>
#include <utility>

namespace vq {

ReceiverTelemetry::ReceiverTelemetry(boost::asio::io_context& io, std::unique_ptr<SerialLink>& link)
    : link_(link), reader_(MonoClock::now()), timer_(io) {}

void ReceiverTelemetry::start() {
  pass();
  arm();
}

void ReceiverTelemetry::pass() {
  const MonoTime now = MonoClock::now();
  reader_.poll(link_.get(), now);
  const MachineView view = reader_.view(now);
  if (!view.telemetry || (newest_ && view.frames == newest_->sequence)) return;
  newest_ = ReadTelemetry{*view.telemetry, now, view.frames};
  if (on_frame_) on_frame_(*newest_);
}

void ReceiverTelemetry::arm() {
  // From the last deadline, not from now: the passes keep their period
  // whatever a handler before them took.
  timer_.expires_at(std::max(timer_.expiry() + kTelemetryPollPeriod,
                             boost::asio::steady_timer::clock_type::now()));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    pass();
    arm();
  });
}

}  // namespace vq
