// The machine monitor on any byte stream, cut into reads at any points and
// fed at any pace: no crash, every event has its console line, a loss is said
// once until telemetry is back, a trip counts at least one, and the view
// never calls telemetry live that is older than the loss bound.
//
// Input: pairs of a control byte and data. The control byte's low 5 bits are
// the next read's size, its high 3 bits the time that passes before it, in
// steps of 200 ms; the read's bytes follow.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "bridge/machine_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = vq::MachineEvent::Kind;
  const vq::MonoTime start{};
  vq::MachineMonitor monitor(start);
  vq::MonoTime now = start;
  bool lost = false;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t control = data[at++];
    now += std::chrono::milliseconds(200 * (control >> 5));
    const std::size_t length = std::min<std::size_t>(control & 0x1F, size - at);
    const std::vector<vq::MachineEvent> events =
        monitor.feed(std::span<const std::uint8_t>(data + at, length), now);
    at += length;
    for (const vq::MachineEvent& event : events) {
      if (vq::machine_event_line(event).rfind("machine: ", 0) != 0) std::abort();
      if (event.kind == Kind::TelemetryLost) {
        if (lost) std::abort();
        lost = true;
      }
      if (event.kind == Kind::TelemetryUp) lost = false;
      if (event.kind == Kind::FailsafeTrip && event.trips == 0) std::abort();
    }
    const vq::MachineView view = monitor.view(now);
    if (view.live && (!view.telemetry || view.age >= vq::kTelemetryLostAfter)) std::abort();
    if (vq::machine_summary_line(view).rfind("machine: ", 0) != 0) std::abort();
  }
  return 0;
}
