// Fuzz target for the quick-connect target: any typed text must normalise or
// fail without a crash, and a normalised target must normalise to itself (it
// is saved and offered again as the next default).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/modes/modes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const vq::Result<std::string> target = vq::normalize_target(input);
  if (!target) {
    if (target.error().text().empty()) std::abort();
    return 0;
  }
  if (!target->starts_with("ws://")) std::abort();
  const vq::Result<std::string> again = vq::normalize_target(*target);
  if (!again || *again != *target) std::abort();
  return 0;
}
