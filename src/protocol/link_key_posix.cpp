#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "protocol/link_key_file.h"

namespace vq::link_key_file {
namespace {

std::string reason(int error_number) {
  return std::generic_category().message(error_number);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that the caller sees the error of the final close.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// A directory that others may write to lets them swap the key file for one
// of their own between two runs; a sticky one (like /tmp) keeps them from
// renaming or removing a file they do not own.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
}

Status check_directory(const std::string& path, bool file_is_ours) {
  const std::string directory = directory_of(path);
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) {
    return fail(
        fmt::format("cannot check the directory of link key file {}: {}", path, reason(errno)));
  }
  const bool foreign_owner = info.st_uid != ::geteuid() && info.st_uid != 0;
  const bool open = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky = (info.st_mode & S_ISVTX) != 0;
  if (foreign_owner || (open && !(sticky && file_is_ours))) {
    return fail(fmt::format(
        "link key file {} is in directory {}, which others may write to; keep the key in a "
        "directory only its owner can change",
        path, directory));
  }
  return ok();
}

// systemd hands a service its credentials (LoadCredential=) as files in the
// directory $CREDENTIALS_DIRECTORY, which nobody but the service's user and
// root can enter. Each file is read-only: mode 0400, owned by root (an
// access-list entry lets the service's user read it, and the group bits then
// show the list's mask: 0440) or by the service's user. Such a file is
// private although its group bits say otherwise; it is accepted only where
// all of that holds: the name itself (not a link) is the file read, it lies
// directly in that directory, the directory grants others nothing and its
// group no write, and the file grants its group read at most.
bool is_service_credential(const std::string& path, const struct stat& file) {
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  if (credentials == nullptr || credentials[0] != '/') return false;
  if ((file.st_mode & (S_IRWXO | S_IWGRP | S_IXGRP)) != 0) return false;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
      named.st_dev != file.st_dev || named.st_ino != file.st_ino) {
    return false;
  }
  struct stat expected {};
  struct stat holder {};
  if (::stat(credentials, &expected) != 0 || ::stat(directory_of(path).c_str(), &holder) != 0) {
    return false;
  }
  return S_ISDIR(holder.st_mode) && holder.st_dev == expected.st_dev &&
         holder.st_ino == expected.st_ino && (holder.st_mode & (S_IRWXO | S_IWGRP)) == 0 &&
         (holder.st_uid == 0 || holder.st_uid == ::geteuid());
}

}  // namespace

Result<std::string> read_private(const std::string& path, std::size_t max_size) {
  // O_NONBLOCK: opening a FIFO given by mistake must not hang; the regular
  // file check below rejects it.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    return fail(fmt::format("cannot read link key file {}: {}", path, reason(errno)));
  }
  // The descriptor, not the name, is checked: what is read is what was checked.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return fail(fmt::format("cannot read link key file {}: {}", path, reason(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(fmt::format("link key file {} is not a regular file", path));
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && !is_service_credential(path, info)) {
    return fail(fmt::format(
        "link key file {} must not be accessible by group or others (chmod 600 {})", path, path));
  }
  // Someone else's file, even with mode 0600, is a key that someone else
  // can change.
  const uid_t self = ::geteuid();
  if (info.st_uid != self && info.st_uid != 0) {
    return fail(fmt::format("link key file {} belongs to another user (uid {}), not to uid {}",
                            path, info.st_uid, self));
  }
  Status directory = check_directory(path, info.st_uid == self);
  if (!directory) return fail(directory.error());
  std::string text;
  char buffer[512];
  while (text.size() <= max_size) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("cannot read link key file {}: {}", path, reason(errno)));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  std::fill(std::begin(buffer), std::end(buffer), '\0');
  if (text.size() > max_size) {
    std::fill(text.begin(), text.end(), '\0');
    return fail(fmt::format("link key file {} is too large to be a key file", path));
  }
  return text;
}

Status create_private(const std::string& path, std::string_view content) {
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) {
      return fail(fmt::format("link key file {} already exists; it is never overwritten", path));
    }
    return fail(fmt::format("cannot create link key file {}: {}", path, reason(errno)));
  }
  // What was created, so that a failure removes this file and never one that
  // replaced it under the same name meanwhile.
  struct stat created {};
  const bool known = ::fstat(fd.get(), &created) == 0;
  int failure = 0;
  // The umask can only clear bits; this restores the owner's read and write
  // should it have cleared one of those.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) failure = errno;
  while (failure == 0 && !content.empty()) {
    const ssize_t written = ::write(fd.get(), content.data(), content.size());
    if (written < 0) {
      if (errno != EINTR) failure = errno;
      continue;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
  if (fd.close() != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    struct stat now {};
    if (known && ::lstat(path.c_str(), &now) == 0 && now.st_dev == created.st_dev &&
        now.st_ino == created.st_ino) {
      ::unlink(path.c_str());
    }
    return fail(fmt::format("cannot create link key file {}: {}", path, reason(failure)));
  }
  return ok();
}

}  // namespace vq::link_key_file
