// A pseudo-terminal whose master side is read all the time, as the ESP32
// would read its port, so the program's writes never wait for room; what was
// written is kept for the test. Destroying it closes the master: the port is
// gone for the program.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.h"

namespace vqtest {

class SerialCapture {
 public:
  SerialCapture() : thread_([this] { drain(); }) {}
  ~SerialCapture() {
    stop_ = true;
    thread_.join();
  }
  SerialCapture(const SerialCapture&) = delete;
  SerialCapture& operator=(const SerialCapture&) = delete;

  const std::string& port() const { return pty_.slave_path(); }
  std::string bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  bool wait_size(std::size_t size, std::chrono::milliseconds timeout) const {
    return eventually([&] { return bytes().size() >= size; }, timeout);
  }

 private:
  void drain() {
    while (!stop_) {
      std::string chunk = pty_.read_available(std::chrono::milliseconds(20));
      if (chunk.empty()) continue;
      std::lock_guard lock(mutex_);
      bytes_ += chunk;
    }
  }

  PtyPort pty_;
  mutable std::mutex mutex_;
  std::string bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How often needle occurs in text (overlapping occurrences count).
inline std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace vqtest
