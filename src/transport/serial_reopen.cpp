/*
 * Retries a serial open until a deadline and can restrict it to the device that was open before.
 * The restriction wraps one SerialOpener in another, so the result fits reopen_within, where a
 * refused device counts as a failed attempt and is tried again until the window ends.
 */
#include "transport/serial_reopen.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace vq {

Result<std::unique_ptr<SerialLink>> reopen_within(const SerialOpener& open,
                                                  std::chrono::milliseconds window,
                                                  std::chrono::milliseconds step) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + window;
  while (true) {
    Result<std::unique_ptr<SerialLink>> opened = open();
    // Read after the attempt, so a slow open uses up the window, and even a zero window gets one
    // attempt.
    const Steady::time_point now = Steady::now();
    if (opened || now >= deadline) return opened;
    // With a 100 ms step and 40 ms left the pause is 40 ms, so a last attempt falls at about the
    // deadline.
    std::this_thread::sleep_for(
        std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
  }
}

std::optional<std::string> usb_serial_number_of(const std::string& name, const PortLister& lister) {
  Result<std::vector<PortListEntry>> ports = lister();
  if (!ports) return std::nullopt;
  // Names the system cannot resolve (COM ports) are compared as they stand.
  std::error_code unresolved;
  const std::filesystem::path resolved = std::filesystem::canonical(name, unresolved);
  for (const PortListEntry& entry : *ports) {
    bool same = entry.name == name;
    if (!same && !unresolved) {
      std::error_code error;
      // canonical sets error before && reads it, so an entry that cannot be resolved never
      // matches.
      same = std::filesystem::canonical(entry.name, error) == resolved && !error;
    }
    if (same) return entry.usb ? entry.serial_number : std::nullopt;
  }
  return std::nullopt;
}

SerialOpener same_device_opener(SerialOpener open, const SerialLink& first,
                                const PortLister& lister) {
  // Looked up once, here: a first port no longer listed yields no number, and open goes back
  // unchecked.
  std::optional<std::string> expected = usb_serial_number_of(first.name(), lister);
  if (!expected) return open;
  return [open = std::move(open), expected = *expected,
          lister]() -> Result<std::unique_ptr<SerialLink>> {
    Result<std::unique_ptr<SerialLink>> opened = open();
    if (!opened) return opened;
    const std::string& name = (*opened)->name();
    const std::optional<std::string> found = usb_serial_number_of(name, lister);
    if (found == expected) return opened;
    return fail(fmt::format("{} is another device now (USB serial number {}, expected {})", name,
                            found.value_or("none"), expected));
  };
}

}  // namespace vq
