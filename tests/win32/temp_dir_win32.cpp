// The part of the test support that the portable unit tests use, for the
// Windows test binary: temporary directories and the repository's folder.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/process.h"

namespace vqtest {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        base / ("vqtest-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(counter.fetch_add(1)) + "-" + std::to_string(GetTickCount64()));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.generic_string();
      return;
    }
  }
  throw std::runtime_error("could not create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Wine maps the Linux root to a drive, so the repository's path works as is.
std::string source_dir() {
  return VQ_SOURCE_DIR;
}

}  // namespace vqtest
