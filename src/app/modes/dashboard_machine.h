// What the dashboard of a serial bridge knows of the machine: with
// --telemetry, the telemetry read back from the port the frames go to, and
// the freshness figures from the seq it names; without, that nothing is read.
//
// DashboardMachine and its sink run on the dashboard worker, the thread that
// writes the frames to the port; the report it gives is a copy that goes to
// the screen with the state (BridgeState::machine).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "bridge/bridge_loop.h"
#include "bridge/machine_freshness.h"
#include "bridge/machine_report.h"
#include "transport/serial.h"
#include "transport/telemetry_port_reader.h"

namespace vq {

class DashboardMachine {
 public:
  // Feed NotRead: a port that nobody reads (no --telemetry).
  DashboardMachine() = default;
  // Feed Offered: the telemetry on `link`, read from `start`.
  DashboardMachine(SerialLink& link, MonoTime start);

  bool reads() const { return reader_.has_value(); }
  // A frame left for the machine at `now`: new frames and keepalives alike.
  void frame_sent(const EncodedFrame& frame, MonoTime now);
  // One pass of the reader (between frames, and in waits without frames).
  void poll(MonoTime now);
  // The telemetry the reader took since the last look goes to the freshness
  // figures (called after every pass).
  void take_telemetry(MonoTime now);
  MachineReport report(MonoTime now) const;

  SerialLink* link() const { return link_; }
  TelemetryPortReader* reader() { return reader_ ? &*reader_ : nullptr; }

 private:
  SerialLink* link_ = nullptr;
  std::optional<TelemetryPortReader> reader_;
  MachineFreshness freshness_;
  MonoTime start_{};
  std::uint64_t frames_seen_ = 0;
};

// The serial sink of a dashboard with --telemetry: every frame it writes
// goes to the freshness figures, and the port is read after each frame and
// between them (TelemetryReadingSink).
class DashboardMachineSink : public OutputSink {
 public:
  DashboardMachineSink(OutputSink& serial, DashboardMachine& machine);

  Status send_frame(const EncodedFrame& frame) override;
  std::optional<std::chrono::milliseconds> service_within() const override;
  Status service() override;

 private:
  DashboardMachine& machine_;
  TelemetryReadingSink reading_;
};

}  // namespace vq
