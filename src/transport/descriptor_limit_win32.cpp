#include "transport/descriptor_limit.h"

namespace vq {

// Windows sockets are handles with no per-process soft limit to raise.
std::optional<DescriptorLimit> raise_descriptor_limit() {
  return std::nullopt;
}

}  // namespace vq
