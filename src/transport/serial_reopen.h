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

}  // namespace vq
