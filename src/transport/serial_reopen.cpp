#include "transport/serial_reopen.h"

#include <algorithm>
#include <thread>

namespace vq {

Result<std::unique_ptr<SerialLink>> reopen_within(const SerialOpener& open,
                                                  std::chrono::milliseconds window,
                                                  std::chrono::milliseconds step) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + window;
  while (true) {
    Result<std::unique_ptr<SerialLink>> opened = open();
    const Steady::time_point now = Steady::now();
    if (opened || now >= deadline) return opened;
    std::this_thread::sleep_for(
        std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
  }
}

}  // namespace vq
