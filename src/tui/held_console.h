// A console that holds a thread's output while the dashboard owns the screen.
//
// The dashboard worker installs it as its thread console, so the progress
// lines it prints (WAN connect lines on a reconnection, "Serial output enabled
// ...") cannot scribble over the full-screen view. The newest lines are kept
// (bounded) and written to the real console, in order, once the terminal has
// been restored; from then on everything passes straight through. Thread-safe:
// the worker writes while the dashboard thread may release.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/console.h"

namespace vq {

class HeldConsole : public Console {
 public:
  static constexpr std::size_t kDefaultKeptLines = 200;

  explicit HeldConsole(Console& target, std::size_t kept_lines = kDefaultKeptLines);

  void write_out(std::string_view text) override;
  void write_err(std::string_view text) override;

  // Writes what was kept to the target, then passes everything through.
  void release();

 private:
  struct Entry {
    bool is_err;
    std::string text;
  };
  void write(bool is_err, std::string_view text);

  Console& target_;
  const std::size_t kept_lines_;
  mutable std::mutex mutex_;
  std::deque<Entry> held_;
  std::size_t dropped_ = 0;
  bool released_ = false;
};

}  // namespace vq
