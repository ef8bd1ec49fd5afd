// Pseudo-terminals whose master side is read all the time, as the ESP32
// would read its port, so the program's writes never wait for room; what was
// written is kept for the test. Destroying one closes the master: the port is
// gone for the program.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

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

// One 16-byte frame as it reached the port, with the time its last byte was
// read.
struct TimedFrame {
  std::chrono::steady_clock::time_point at;
  std::string bytes;
};

// Like SerialCapture, but each read is stamped as it happens (no batching),
// and the bytes are cut into frames of frame_size: the port's frame timeline.
class FrameTimeline {
 public:
  explicit FrameTimeline(std::size_t frame_size = 16)
      : frame_size_(frame_size), thread_([this] { drain(); }) {}
  ~FrameTimeline() {
    stop_ = true;
    thread_.join();
  }
  FrameTimeline(const FrameTimeline&) = delete;
  FrameTimeline& operator=(const FrameTimeline&) = delete;

  const std::string& port() const { return pty_.slave_path(); }
  std::vector<TimedFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  // Real-time scheduling (SCHED_FIFO) for the reading thread, where allowed,
  // so that arrival times carry no delays of a busy CPU; false where not.
  bool read_in_real_time() {
    sched_param realtime{};
    realtime.sched_priority = 10;
    return pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &realtime) == 0;
  }
  // Waits until a frame after the first `after` ones satisfies pred.
  template <typename Pred>
  bool wait_frame(Pred pred, std::size_t after, std::chrono::milliseconds timeout) const {
    return eventually(
        [&] {
          std::lock_guard lock(mutex_);
          for (std::size_t i = after; i < frames_.size(); ++i) {
            if (pred(frames_[i])) return true;
          }
          return false;
        },
        timeout, std::chrono::milliseconds(5));
  }

 private:
  void drain() {
    while (!stop_) {
      pollfd ready{pty_.master_fd(), POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(pty_.master_fd(), buffer, sizeof buffer);
      if (got <= 0) {
        // EIO: no slave open at the moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      pending_.append(buffer, static_cast<std::size_t>(got));
      while (pending_.size() >= frame_size_) {
        frames_.push_back({now, pending_.substr(0, frame_size_)});
        pending_.erase(0, frame_size_);
      }
    }
  }

  std::size_t frame_size_;
  PtyPort pty_;
  mutable std::mutex mutex_;
  std::string pending_;
  std::vector<TimedFrame> frames_;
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
