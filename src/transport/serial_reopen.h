// Reopening a serial port that was just lost.
//
// A USB serial adapter that re-enumerates disappears for a moment and comes
// back under the same name, so one open attempt right after a failure is
// often too early. Runs on the calling thread and blocks it for at most the
// window plus one attempt.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "transport/serial.h"

namespace vq {

inline constexpr std::chrono::milliseconds kSerialReopenWindow{1000};
inline constexpr std::chrono::milliseconds kSerialReopenStep{100};

using SerialOpener = std::function<Result<std::unique_ptr<SerialLink>>()>;

// Calls open until it succeeds or `window` has passed since the first call,
// pausing `step` between attempts; returns the last attempt's result.
Result<std::unique_ptr<SerialLink>> reopen_within(const SerialOpener& open,
                                                  std::chrono::milliseconds window,
                                                  std::chrono::milliseconds step);

// The USB serial number of the port `name` names (links resolved, as for a
// /dev/serial/by-id name), as `lister` reports it; nullopt for a port without
// one (a pseudo-terminal, an adapter that carries none) or not listed.
std::optional<std::string> usb_serial_number_of(const std::string& name, const PortLister& lister);

// `open`, accepting only the device `first` was: when the first port carried
// a USB serial number, a port opened again without the same one (another
// board under the same name) is closed and refused with an error naming
// both. Without one at first, whatever opens is accepted.
SerialOpener same_device_opener(SerialOpener open, const SerialLink& first,
                                const PortLister& lister = list_serial_ports);

}  // namespace vq
