// The core's checks on the emulated chip. Each failure is printed by
// semihosting; the exit code (the number of failed checks, at most 1 per
// entry) reaches the host's shell as qemu's own.
#include <stdio.h>

#include "checks/core_checks.h"

namespace {

void print_failure(void*, const char* check, int line, const char* what, long detail) {
  printf("FAILED %s (line %d): %s [case %ld]\n", check, line, what, detail);
}

}  // namespace

int main() {
  int failed = 0;
  for (size_t i = 0; i < vqfw::kCoreCheckCount; ++i) {
    vqfw::CheckLog log{print_failure, nullptr};
    log.check = vqfw::kCoreChecks[i].name;
    vqfw::kCoreChecks[i].run(log);
    printf("%s %s\n", log.failures == 0 ? "ok    " : "FAILED", log.check);
    if (log.failures != 0) ++failed;
  }
  printf("%u checks on rv32imc, %d failed\n", static_cast<unsigned>(vqfw::kCoreCheckCount), failed);
  return failed;
}
