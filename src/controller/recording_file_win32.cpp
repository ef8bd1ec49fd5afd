// The recording file on Windows: no user-space buffer, each line goes to the
// system in one WriteFile, as in the POSIX file.
#include <fmt/format.h>
#include <windows.h>

#include <algorithm>

#include "base/win32_text.h"
#include "controller/recording.h"

namespace vq {
namespace {

class RecordingFile : public RecordingSink {
 public:
  RecordingFile(std::string path, HANDLE handle) : path_(std::move(path)), handle_(handle) {}
  ~RecordingFile() override { CloseHandle(handle_); }
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  Status write_line(std::string_view line) override {
    while (!line.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(line.size(), 1u << 30));
      if (WriteFile(handle_, line.data(), chunk, &written, nullptr) == 0) {
        return fail(fmt::format("failed to write recording {}: {}", path_,
                                win32_error_text(GetLastError())));
      }
      line.remove_prefix(written);
    }
    return ok();
  }

 private:
  std::string path_;
  HANDLE handle_;
};

}  // namespace

Result<std::unique_ptr<RecordingSink>> create_recording_file(const std::string& path) {
  // Others may read the recording while it grows (a tail, an editor).
  HANDLE handle = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail(
        fmt::format("cannot create recording {}: {}", path, win32_error_text(GetLastError())));
  }
  return std::unique_ptr<RecordingSink>(std::make_unique<RecordingFile>(path, handle));
}

}  // namespace vq
