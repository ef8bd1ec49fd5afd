// Platform half of the key file (link_key_posix.cpp, link_key_win32.cpp):
// the owner-only checks and the exclusive creation, with the error texts the
// operator sees. Used only by link_key.cpp.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vq::link_key_file {

// Reads a key file of at most `max_size` bytes after checking that it is a
// regular file that group and others can neither read nor write.
Result<std::string> read_private(const std::string& path, std::size_t max_size);

// Creates `path` exclusively, readable and writable by the owner only, and
// writes `content` to disk. A partly written file is removed again.
Status create_private(const std::string& path, std::string_view content);

}  // namespace vq::link_key_file
