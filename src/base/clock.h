// Monotonic time. The bridge loop takes a Clock so tests can drive keepalive
// timing without sleeping; the program uses the steady clock.
#pragma once

#include <chrono>
#include <thread>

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

// Waiting for a point in time of a Clock. Code that paces itself takes a
// Sleeper beside its Clock, so tests pass a fake that moves their fake clock
// instead of waiting.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Returns at or after deadline.
  virtual void sleep_until(MonoTime deadline) = 0;
};

class SteadySleeper : public Sleeper {
 public:
  void sleep_until(MonoTime deadline) override { std::this_thread::sleep_until(deadline); }
};

// The sleeper that goes with steady_clock() (stateless, shared freely).
inline Sleeper& steady_sleeper() {
  static SteadySleeper sleeper;
  return sleeper;
}

}  // namespace vq
