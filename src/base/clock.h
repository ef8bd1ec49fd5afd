// Monotonic time. The bridge loop takes a Clock so tests can drive keepalive
// timing without sleeping; the program uses the steady clock.
#pragma once

#include <chrono>

namespace vq {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() = 0;
};

class SteadyClock : public Clock {
 public:
  MonoTime now() override { return MonoClock::now(); }
};

// The process's steady clock (stateless, shared freely between threads).
Clock& steady_clock();

}  // namespace vq
