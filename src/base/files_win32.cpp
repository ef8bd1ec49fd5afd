// Atomic replacement on Windows: a new file beside the target, flushed, then
// moved over it with MoveFileEx (replace, write through).
#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "base/files.h"
#include "base/win32_text.h"

namespace vq {
namespace {

std::string error_text(const std::string& path, DWORD code) {
  return fmt::format("failed to write {}: {}", path, win32_error_text(code));
}

bool write_all(HANDLE file, std::string_view content) {
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (WriteFile(file, content.data(), chunk, &written, nullptr) == 0) return false;
    content.remove_prefix(written);
  }
  return true;
}

}  // namespace

Status write_file_atomically(const std::string& path, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  std::wstring temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  // CREATE_NEW on a per-process, per-call name: a stale file from a crashed
  // run only costs one more attempt.
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = widen(fmt::format("{}.tmp-{}-{}", path, GetCurrentProcessId(), counter.fetch_add(1)));
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return fail(error_text(path, GetLastError()));
    }
  }
  if (file == INVALID_HANDLE_VALUE) return fail(error_text(path, ERROR_FILE_EXISTS));

  DWORD failure = 0;
  if (!write_all(file, content) || FlushFileBuffers(file) == 0) failure = GetLastError();
  if (CloseHandle(file) == 0 && failure == 0) failure = GetLastError();
  if (failure == 0 && MoveFileExW(temp.c_str(), widen(path).c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    failure = GetLastError();
  }
  if (failure != 0) {
    DeleteFileW(temp.c_str());
    return fail(error_text(path, failure));
  }
  return ok();
}

}  // namespace vq
