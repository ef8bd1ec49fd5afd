/*
 * Routes program text to a console chosen on each call: the calling thread's own pointer if set,
 * else the shared process pointer, which starts at the stdio console. Neither pointer owns its
 * target, so an installed console must outlive its installation. The process's steady clock is
 * defined here too.
 */
#include "base/console.h"

#include <atomic>
#include <cstdio>

namespace vq {
namespace {

class StdioConsole : public Console {
 public:
  void write_out(std::string_view text) override { write(stdout, text); }
  void write_err(std::string_view text) override { write(stderr, text); }

 private:
  static void write(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
  }
};

StdioConsole g_stdio;
std::atomic<Console*> g_process{&g_stdio};
thread_local Console* t_console = nullptr;

}  // namespace

Console& console() {
  if (t_console != nullptr) return *t_console;
  return *g_process.load(std::memory_order_acquire);
}

void set_process_console(Console* replacement) {
  // Release pairs with the acquire load in console(), so a thread that sees the new pointer also
  // sees the object behind it fully built.
  g_process.store(replacement != nullptr ? replacement : &g_stdio, std::memory_order_release);
}

// Saving the previous pointer lets scopes nest, provided they end in reverse order on the thread
// that made them. Null sends this thread to the process console.
ScopedThreadConsole::ScopedThreadConsole(Console* replacement) : previous_(t_console) {
  t_console = replacement;
}

ScopedThreadConsole::~ScopedThreadConsole() { t_console = previous_; }

void CapturingConsole::write_out(std::string_view text) {
  std::lock_guard lock(mutex_);
  out_.append(text);
}

void CapturingConsole::write_err(std::string_view text) {
  std::lock_guard lock(mutex_);
  err_.append(text);
}

std::string CapturingConsole::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string CapturingConsole::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

void CapturingConsole::clear() {
  std::lock_guard lock(mutex_);
  out_.clear();
  err_.clear();
}

void out_text(std::string_view text) { console().write_out(text); }

}  // namespace vq

#include "base/clock.h"

namespace vq {
Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}
}  // namespace vq
