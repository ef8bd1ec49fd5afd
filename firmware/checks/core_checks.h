// The machine core's own checks: parser, failsafe on a simulated clock,
// arming rule, pulse mapping, settings and telemetry. Freestanding like the
// core, so the same table runs in the host's test binary (one GoogleTest case
// per entry) and on the emulated chip (qemu_main.cpp, by semihosting).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vqfw {

// Collects the failures of one check. `detail` is a number that tells the
// failing case of a table apart (a bit index, a split position, a time).
struct CheckLog {
  void (*report)(void* context, const char* check, int line, const char* what, long detail);
  void* context;
  const char* check = "";
  int failures = 0;
};

struct CoreCheck {
  const char* name;
  void (*run)(CheckLog& log);
};

extern const CoreCheck kCoreChecks[];
extern const size_t kCoreCheckCount;

}  // namespace vqfw
