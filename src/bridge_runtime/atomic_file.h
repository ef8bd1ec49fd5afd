// Whole-file replacement that never leaves a half-written file behind.
//
// The content goes to a new temporary file beside `path`, is flushed to disk
// and then renamed over `path`; on any failure the temporary file is removed
// and the previous content of `path` is untouched. The error text is
// "failed to write <path>: <reason from the platform>". Safe to call from any
// thread; concurrent writers of the same path each produce one whole file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vq {

Status write_file_atomically(const std::string& path, std::string_view content);

}  // namespace vq
