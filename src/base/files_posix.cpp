/*
 * Replaces a file by writing a temporary one in the same directory, flushing it and renaming it
 * over the target. The first errno met is kept through the remaining steps and becomes the error's
 * reason. The directory is synced last, once the rename has succeeded.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/files.h"

namespace vq {
namespace {

Error error_text(const std::string& path, int error_number) {
  std::string reason = std::generic_category().message(error_number);
  return Error(ErrorKind::FileWrite, fmt::format("failed to write {}: {}", path, reason), reason);
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    // write may take fewer bytes than asked: if 3 of 10 go out, the loop carries on with the other
    // 7.
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// "a/b.txt" gives "a", "/b.txt" gives "/" and "b.txt" gives ".".
std::string directory_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the rename itself durable; a failure here loses no data, so it is
// not reported.
void sync_directory(const std::string& path) {
  const int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status write_file_atomically(const std::string& path, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  // O_EXCL on a per-process, per-call name: a stale file from a crashed run
  // only costs one more attempt.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // With process 42 and counter 7, "p" becomes "p.tmp-42-7"; the shared counter keeps threads of
    // one process apart.
    temp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(error_text(path, errno));
  }
  if (fd < 0) return fail(error_text(path, EEXIST));

  int failure = 0;
  // A failed write skips fsync, so errno is still the one write set.
  if (!write_all(fd, content) || ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  // Renaming only after the flush and close have succeeded keeps incomplete data from replacing
  // the old content.
  if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temp.c_str());
    return fail(error_text(path, failure));
  }
  sync_directory(path);
  return ok();
}

}  // namespace vq
