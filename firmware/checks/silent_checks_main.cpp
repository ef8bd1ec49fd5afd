// The core's checks with no console: the exit status is the number of checks
// that failed. Linked for chips without an emulator here (xtensa-lx106), to
// prove the core and its checks build and link for them.
#include "core_checks.h"

namespace {

void count_only(void*, const char*, int, const char*, long) {}

}  // namespace

int main() {
  int failed = 0;
  for (size_t i = 0; i < vqfw::kCoreCheckCount; ++i) {
    vqfw::CheckLog log{count_only, nullptr};
    log.check = vqfw::kCoreChecks[i].name;
    vqfw::kCoreChecks[i].run(log);
    if (log.failures != 0) ++failed;
  }
  return failed;
}
