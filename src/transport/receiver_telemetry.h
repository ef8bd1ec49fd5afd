// The receiver's reading of the machine's telemetry (--telemetry): a pass of
// the TelemetryPortReader every kTelemetryPollPeriod on the receiver's own
// io_context, so it runs between the handlers that forward frames, never in
// their way, and reads whichever link the forwarding uses now (a serial
// recovery may have replaced it).
//
// Runs on the receiver's thread; must outlive the io_context's run.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "transport/beast_headers.h"
#include "transport/serial.h"
#include "transport/telemetry_port_reader.h"

namespace vq {

class ReceiverTelemetry {
 public:
  // `link` is the receiver's serial output, as the forwarding holds it.
  ReceiverTelemetry(boost::asio::io_context& io, std::unique_ptr<SerialLink>& link);

  void start();
  MachineView view() const { return reader_.view(MonoClock::now()); }
  // The machine's line in the quiet summary.
  std::string summary_line() const { return reader_.summary_line(MonoClock::now()); }

 private:
  void arm();

  std::unique_ptr<SerialLink>& link_;
  TelemetryPortReader reader_;
  boost::asio::steady_timer timer_;
};

}  // namespace vq
