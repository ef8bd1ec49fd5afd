#include "main/modes.h"

namespace vq {

Status run_listen(std::uint64_t /*max_reports*/, std::int32_t /*timeout_ms*/,
                  bool /*changed_only*/) {
  return fail("listen mode is not available yet");
}

}  // namespace vq
