#include "transport/receiver_telemetry.h"

#include <algorithm>

namespace vq {

ReceiverTelemetry::ReceiverTelemetry(boost::asio::io_context& io, std::unique_ptr<SerialLink>& link)
    : link_(link), reader_(MonoClock::now()), timer_(io) {}

void ReceiverTelemetry::start() {
  reader_.poll(link_.get(), MonoClock::now());
  arm();
}

void ReceiverTelemetry::arm() {
  // From the last deadline, not from now: the passes keep their period
  // whatever a handler before them took.
  timer_.expires_at(std::max(timer_.expiry() + kTelemetryPollPeriod,
                             boost::asio::steady_timer::clock_type::now()));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    reader_.poll(link_.get(), MonoClock::now());
    arm();
  });
}

}  // namespace vq
