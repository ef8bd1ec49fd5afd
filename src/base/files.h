// Small files in the working directory (calibration profile, saved target).
//
// read_text_file returns the whole content, or nothing when the file cannot be
// opened or read; read_file_or_reason the same with the C library's reason
// ("No such file or directory") as the error text. write_file_atomically never leaves a
// half-written file behind: the content goes to a new temporary file beside `path`, is flushed to
// disk and then renamed over `path`; on any failure the temporary file is removed and the previous
// content of `path` is untouched. The error text is "failed to write <path>: <reason from the
// platform>", of kind ErrorKind::FileWrite with the platform's reason as its cause. Safe to call
// from any thread; concurrent writers of the same path each produce one whole file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vq {

std::optional<std::string> read_text_file(const std::string& path);
Result<std::string> read_file_or_reason(const std::string& path);

Status write_file_atomically(const std::string& path, std::string_view content);

}  // namespace vq
