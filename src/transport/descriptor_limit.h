// The process's limit on open descriptors, which bounds how many connections
// the receiver can hold at once.
//
// Called once from the receiver's entry, before the listener opens.
#pragma once

#include <cstdint>
#include <optional>

namespace vq {

struct DescriptorLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t now = 0;     // the soft limit in force afterwards
};

// Raises the soft limit on open descriptors to the hard limit (Linux starts
// services at 1024 however high the hard limit is). nullopt where the system
// has no such limit (Windows); a limit that cannot be raised stays as found.
std::optional<DescriptorLimit> raise_descriptor_limit();

}  // namespace vq
