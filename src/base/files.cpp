/*
 * Reads a whole file in binary mode, 4096 bytes at a time, and gives either its bytes or the C
 * library's reason; the optional form drops that reason.
 */
#include "base/files.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace vq {

Result<std::string> read_file_or_reason(const std::string& path) {
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail(std::generic_category().message(errno));
  std::string text;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  // A directory opens on some platforms and then fails to read (EISDIR).
  const int read_error = std::ferror(file) != 0 ? (errno != 0 ? errno : EIO) : 0;
  // The read error is worked out before this call because fclose may change errno.
  std::fclose(file);
  // Text read before the error is discarded, so partial content is not returned.
  if (read_error != 0) return fail(std::generic_category().message(read_error));
  return text;
}

std::optional<std::string> read_text_file(const std::string& path) {
  Result<std::string> text = read_file_or_reason(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace vq
