// Reading the machine's telemetry back from the serial port that carries the
// frames to it (--telemetry).
//
// TelemetryPortReader takes, at each pass, what the port has received
// without waiting, at most kTelemetryBytesPerPass bytes, hands it to its
// MachineMonitor and prints one line per event. A pass never blocks and its
// work is bounded, so however much the serial side sends, the frames going
// out keep their time. It is owned by the thread that writes the frames to
// the same link, and reads whichever link it is given: after a serial
// recovery replaced the link, what the new one had queued before its first
// pass is dropped unread (it may be old).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "bridge/bridge_loop.h"
#include "bridge/machine_monitor.h"
#include "transport/serial.h"

namespace vq {

// A pass at least this often: small beside the machine's 100 ms telemetry
// period, and the loss is noticed within this of its kTelemetryLostAfter.
inline constexpr std::chrono::milliseconds kTelemetryPollPeriod{20};
// At 115200 baud a port brings about 230 bytes in 20 ms; a pseudo-terminal
// or a runaway board may bring far more, which then waits for later passes.
inline constexpr std::size_t kTelemetryBytesPerPass = 4096;
// What a new link may have queued before it was ours, dropped unread.
inline constexpr std::size_t kTelemetryStaleBytesMax = 64 * 1024;

class TelemetryPortReader {
 public:
  explicit TelemetryPortReader(MonoTime start) : monitor_(start) {}

  // One pass over `link` (nullptr: none open; only the time is checked).
  void poll(SerialLink* link, MonoTime now);

  MachineView view(MonoTime now) const { return monitor_.view(now); }
  // The machine's state for a summary (machine_summary_line).
  std::string summary_line(MonoTime now) const { return machine_summary_line(view(now)); }

 private:
  void say(const std::vector<MachineEvent>& events);

  MachineMonitor monitor_;
  const SerialLink* link_ = nullptr;
  // A failing read is said once per link.
  bool read_failed_ = false;
};

// The serial bridge's sink with --telemetry: each frame is written first,
// then the port is read; between frames the bridge loop calls service()
// whenever a controller read ends without a frame (at most
// kTelemetryPollPeriod apart), so telemetry is read while the controller is
// idle as well. Runs on the bridge loop's thread.
class TelemetryReadingSink : public OutputSink {
 public:
  TelemetryReadingSink(OutputSink& inner, SerialLink& link, TelemetryPortReader& reader)
      : inner_(inner), link_(link), reader_(reader) {}

  Status send_frame(const EncodedFrame& frame) override;
  std::optional<std::chrono::milliseconds> service_within() const override;
  Status service() override;

 private:
  OutputSink& inner_;
  SerialLink& link_;
  TelemetryPortReader& reader_;
};

// A sleep that goes on reading `link` every kTelemetryPollPeriod, for the
// waits of a sending mode in which no frame goes out (the controller
// unplugged): that is when the machine trips, and the operator must hear it.
std::function<void(std::chrono::milliseconds)> telemetry_reading_sleep(SerialLink& link,
                                                                       TelemetryPortReader& reader);

}  // namespace vq
