// Console output.
//
// All program text goes through a Console so that every line is flushed as it
// is written (operators pipe the output into logs, tests read it live) and so
// that the dashboard can keep a worker thread's progress lines off the screen
// it owns. The process-wide console writes to stdout/stderr; a thread may
// install its own console for the time it runs (ScopedThreadConsole).
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

class Console {
 public:
  virtual ~Console() = default;
  // Writes text (normally whole lines ending in '\n') and flushes it.
  virtual void write_out(std::string_view text) = 0;
  virtual void write_err(std::string_view text) = 0;
};

// The console of the calling thread: its own one if installed, else the
// process-wide console.
Console& console();

// Replaces the process-wide console (tests); nullptr restores stdout/stderr.
void set_process_console(Console* console);

// Installs a console for the current thread until destroyed.
class ScopedThreadConsole {
 public:
  explicit ScopedThreadConsole(Console* console);
  ~ScopedThreadConsole();
  ScopedThreadConsole(const ScopedThreadConsole&) = delete;
  ScopedThreadConsole& operator=(const ScopedThreadConsole&) = delete;

 private:
  Console* previous_;
};

// Keeps everything written to it; thread-safe so a test can read while a
// worker writes.
class CapturingConsole : public Console {
 public:
  void write_out(std::string_view text) override;
  void write_err(std::string_view text) override;
  std::string out() const;
  std::string err() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
};

// One line to standard output / standard error, newline appended, flushed.
template <typename... Args>
void out_line(fmt::format_string<Args...> format, Args&&... args) {
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  line.push_back('\n');
  console().write_out(line);
}

template <typename... Args>
void err_line(fmt::format_string<Args...> format, Args&&... args) {
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  line.push_back('\n');
  console().write_err(line);
}

// Text without a newline (prompts), flushed.
void out_text(std::string_view text);

}  // namespace vq
