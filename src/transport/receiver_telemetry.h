// The receiver's reading of the machine's telemetry (--telemetry): a pass of
// the TelemetryPortReader every kTelemetryPollPeriod on the receiver's own
// io_context, so it runs between the handlers that forward frames, never in
// their way, and reads whichever link the forwarding uses now (a serial
// recovery may have replaced it).
//
// Each new telemetry frame, with the time of the pass that read it, goes to
// whoever relays it (on_frame); newest() holds the latest one for a session
// that starts later.
//
// Runs on the receiver's thread; must outlive the io_context's run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "transport/beast_headers.h"
#include "transport/serial.h"
#include "transport/telemetry_port_reader.h"

namespace vq {

// One telemetry frame as the receiver read it from the machine.
struct ReadTelemetry {
  TelemetryFrame frame;
  MonoTime read_at;
  // Rises with every frame read (by more than one when a pass found several,
  // of which this is the newest).
  std::uint64_t sequence = 0;
};

class ReceiverTelemetry {
 public:
  // `link` is the receiver's serial output, as the forwarding holds it.
  ReceiverTelemetry(boost::asio::io_context& io, std::unique_ptr<SerialLink>& link);

  void start();
  MachineView view() const { return reader_.view(MonoClock::now()); }
  // The machine's line in the quiet summary.
  std::string summary_line() const { return reader_.summary_line(MonoClock::now()); }
  // The newest telemetry read; none before the first.
  const std::optional<ReadTelemetry>& newest() const { return newest_; }
  // Called on the receiver's thread with each pass's newest frame.
  void on_frame(std::function<void(const ReadTelemetry&)> handler) {
    on_frame_ = std::move(handler);
  }

 private:
  void arm();
  void pass();

  std::unique_ptr<SerialLink>& link_;
  TelemetryPortReader reader_;
  boost::asio::steady_timer timer_;
  std::optional<ReadTelemetry> newest_;
  std::function<void(const ReadTelemetry&)> on_frame_;
};

}  // namespace vq
