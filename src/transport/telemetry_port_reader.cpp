/*
 * Fits reads of the machine's telemetry in between the frames written to the same link. Sending,
 * servicing and the sleep function all lead to poll, which feeds the monitor and prints the events
 * it returns.
 */
#include "transport/telemetry_port_reader.h"

#include <algorithm>
#include <array>
#include <span>
#include <thread>

#include "base/console.h"

namespace vq {

void TelemetryPortReader::poll(SerialLink* link, MonoTime now) {
  std::array<std::uint8_t, kTelemetryBytesPerPass> buffer{};
  // A null link leaves link_ alone, so the same link coming back is not drained again.
  if (link != nullptr && link != link_) {
    link_ = link;
    read_failed_ = false;
    // Bytes the port held before this pass may be seconds old (a
    // pseudo-terminal keeps what its far end wrote while nobody read):
    // telemetry read now must be the machine's state now.
    for (std::size_t dropped = 0; dropped < kTelemetryStaleBytesMax;) {
      Result<std::size_t> read = link->read_available(buffer);
      // Ends on an empty port, an error or 64 KiB (16 full reads), so a port that never runs dry
      // cannot hold up the frames.
      if (!read || *read == 0) break;
      dropped += *read;
    }
  }
  std::size_t taken = 0;
  if (link != nullptr) {
    Result<std::size_t> read = link->read_available(buffer);
    if (read) {
      taken = *read;
    } else if (!read_failed_) {
      read_failed_ = true;
      out_line("machine: reading telemetry from {} failed: {}", link->name(), read.error().text());
    }
  }
  // Fed even with no bytes, because the monitor also needs the time to notice silence.
  say(monitor_.feed(std::span<const std::uint8_t>(buffer.data(), taken), now));
}

void TelemetryPortReader::say(const std::vector<MachineEvent>& events) {
  for (const MachineEvent& event : events) out_line("{}", machine_event_line(event));
}

Status TelemetryReadingSink::send_frame(const EncodedFrame& frame) {
  Status sent = inner_.send_frame(frame);
  // Polled even after a failed send, whose status is returned unchanged.
  reader_.poll(&link_, MonoClock::now());
  return sent;
}

std::optional<std::chrono::milliseconds> TelemetryReadingSink::service_within() const {
  const std::optional<std::chrono::milliseconds> inner = inner_.service_within();
  // An inner wish of 50 ms becomes 20 ms, while one of 5 ms stays.
  return inner ? std::min(*inner, kTelemetryPollPeriod) : kTelemetryPollPeriod;
}

Status TelemetryReadingSink::service() {
  reader_.poll(&link_, MonoClock::now());
  return inner_.service_within() ? inner_.service() : ok();
}

std::function<void(std::chrono::milliseconds)> telemetry_reading_sleep(
    SerialLink& link, TelemetryPortReader& reader) {
  // Captured by reference: link and reader must outlive the returned function.
  return [&link, &reader](std::chrono::milliseconds duration) {
    const MonoTime end = MonoClock::now() + duration;
    for (MonoTime now = MonoClock::now(); now < end; now = MonoClock::now()) {
      reader.poll(&link, now);
      std::this_thread::sleep_until(std::min(end, now + kTelemetryPollPeriod));
    }
  };
}

}  // namespace vq
