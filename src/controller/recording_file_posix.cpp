#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "controller/recording.h"

namespace vq {
namespace {

std::string errno_text(int error_number) {
  return std::generic_category().message(error_number);
}

class RecordingFile : public RecordingSink {
 public:
  RecordingFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~RecordingFile() override { ::close(fd_); }
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  // No user-space buffer: each line goes to the kernel in one write (more
  // only if the kernel takes part of it), so a crash of the program loses
  // nothing already returned from here.
  Status write_line(std::string_view line) override {
    while (!line.empty()) {
      const ssize_t written = ::write(fd_, line.data(), line.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("failed to write recording {}: {}", path_, errno_text(errno)));
      }
      line.remove_prefix(static_cast<std::size_t>(written));
    }
    return ok();
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

Result<std::unique_ptr<RecordingSink>> create_recording_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return fail(fmt::format("cannot create recording {}: {}", path, errno_text(errno)));
  }
  return std::unique_ptr<RecordingSink>(std::make_unique<RecordingFile>(path, fd));
}

}  // namespace vq
