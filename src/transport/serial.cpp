/*
 * Finds and opens the serial port and writes frames to it, either plainly or under an age limit.
 * For the age limit, the link keeps a running byte total and a queue of frames with the total at
 * which each ends; comparing these with what the port still holds shows which frames have left.
 * write_fresh_frame() settles that queue first, then drops stale output, then writes.
 */
#include "transport/serial.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/console.h"
#include "base/text.h"

namespace vq {
namespace {

constexpr std::uint16_t kEspressifVendorId = 0x303a;
constexpr std::uint16_t kEspressifUsbSerialJtagProductId = 0x1001;

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

Status write_frame(SerialLink& link, const EncodedFrame& frame) {
  // write_all flushes after the last byte; a failed write never reaches the
  // flush.
  return link.write_all(frame.data(), frame.size());
}

namespace {

// Forgets the frames whose bytes the port's count shows sent. A port that
// cannot count keeps none: nothing can be known about them.
void settle_queued_frames(SerialLink& link) {
  std::deque<SerialLink::QueuedFrame>& frames = link.queued_frames();
  if (frames.empty()) return;
  const std::optional<std::size_t> queued = link.queued_output();
  if (!queued) {
    frames.clear();
    return;
  }
  const std::uint64_t written = link.bytes_written();
  // With 48 bytes written and 20 still queued, 28 have gone: a frame ending at 16 is forgotten,
  // one ending at 32 is only partly out and stays. The min stops the subtraction from wrapping if
  // the port reports more than was counted.
  const std::uint64_t sent = written - std::min<std::uint64_t>(*queued, written);
  while (!frames.empty() && frames.front().end <= sent) frames.pop_front();
}

}  // namespace

Result<FreshWrite> write_fresh_frame(SerialLink& link, const EncodedFrame& frame,
                                     const FrameAgeLimit& limit, MonoTime now) {
  FreshWrite outcome;
  settle_queued_frames(link);
  std::deque<SerialLink::QueuedFrame>& frames = link.queued_frames();
  // Frames are appended in writing order, so the front one is the next to leave the port. An age
  // exactly at the bound still passes.
  if (!frames.empty() && now - frames.front().taken_in > limit.bound) {
    // Whatever waits behind the stale bytes is dropped with them: the port
    // can only discard its whole queue.
    Status discarded = link.discard_output();
    if (!discarded) return fail(std::move(discarded).error());
    outcome.flushed = frames.size();
    frames.clear();
  }
  // The new frame can be too old itself. That is no error: the outcome has written false but still
  // tells how many frames were flushed.
  if (now - limit.taken_in > limit.bound) return outcome;
  // The write gets only what is left of the frame's age: taken in 70 ms ago with a bound of 100
  // ms, it has 30 ms.
  Status written = link.write_all_until(frame.data(), frame.size(), limit.taken_in + limit.bound);
  if (!written) {
    // How much of the frame went out is not known here, so the recorded byte positions can no
    // longer be relied on.
    frames.clear();
    return fail(std::move(written).error());
  }
  // The total must grow first, because the entry's end is the total including this frame.
  link.bytes_written() += frame.size();
  frames.push_back({limit.taken_in, link.bytes_written()});
  outcome.written = true;
  return outcome;
}

bool is_esp32_usb_port(const PortListEntry& entry) {
  if (!entry.usb) return false;
  if (entry.vid == kEspressifVendorId && entry.pid == kEspressifUsbSerialJtagProductId) {
    return true;
  }
  // Other product ids of this vendor count only when both texts agree; a missing text becomes
  // empty and matches nothing.
  if (entry.vid != kEspressifVendorId) return false;
  const std::string product = ascii_lower(entry.product.value_or(""));
  const std::string manufacturer = ascii_lower(entry.manufacturer.value_or(""));
  return (contains(product, "usb serial") || contains(product, "jtag")) &&
         contains(manufacturer, "espressif");
}

std::string describe_serial_port(const PortListEntry& entry) {
  return fmt::format("{} (VID={:04x}, PID={:04x}, manufacturer={}, product={})", entry.name,
                     entry.vid, entry.pid, entry.manufacturer.value_or("?"),
                     entry.product.value_or("?"));
}

void announce_serial_output(const std::string& name, std::uint32_t baud_rate, bool auto_detected) {
  if (auto_detected) {
    out_line("Serial output enabled on {} @ {} (auto-detected ESP32 USB serial)", name, baud_rate);
  } else {
    out_line("Serial output enabled on {} @ {}", name, baud_rate);
  }
}

Result<std::unique_ptr<SerialLink>> open_serial_output(const SerialSettings& settings,
                                                       const PortLister& lister) {
  if (settings.port.has_value()) {
    const std::string& name = *settings.port;
    auto link = open_serial_port(name, settings.baud_rate, settings.timeout_ms);
    if (!link) return link;
    announce_serial_output(name, settings.baud_rate);
    return link;
  }

  Result<std::vector<PortListEntry>> ports = lister();
  if (!ports) return fail(ports.error());
  // These point into *ports, which must therefore stay unchanged until the chosen name has been
  // used.
  std::vector<const PortListEntry*> matches;
  for (const PortListEntry& entry : *ports) {
    if (is_esp32_usb_port(entry)) matches.push_back(&entry);
  }
  if (matches.empty()) {
    return fail(
        Error("could not auto-detect an ESP32 USB serial port; use --serial-port COMx to override",
              ErrorKind::SerialPortNotDetected));
  }
  if (matches.size() > 1) {
    std::string described;
    for (const PortListEntry* entry : matches) {
      if (!described.empty()) described += ", ";
      described += describe_serial_port(*entry);
    }
    return fail("multiple ESP32 USB serial ports matched; use --serial-port COMx to choose one: " +
                described);
  }
  const std::string& name = matches.front()->name;
  auto link = open_serial_port(name, settings.baud_rate, settings.timeout_ms);
  if (!link) return link;
  announce_serial_output(name, settings.baud_rate, true);
  return link;
}

}  // namespace vq
