// The terminal as the dashboard uses it: a full-screen session that draws cell
// buffers and delivers key presses and resizes.
//
// A TerminalSession belongs to the dashboard thread. Opening it puts the
// terminal in raw mode on the alternate screen with the cursor hidden;
// destroying it puts everything back. While a session is open, SIGINT,
// SIGTERM, SIGHUP and SIGQUIT first restore the terminal and then end the
// process as they would have.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "tui/key.h"
#include "tui/widgets.h"

namespace vq {

struct TerminalSize {
  int width = 0;
  int height = 0;
};

struct TerminalEvent {
  enum class Kind { Key, Resize, Other };
  Kind kind = Kind::Other;
  Key key;
};

class TerminalSession {
 public:
  virtual ~TerminalSession() = default;
  virtual TerminalSize size() = 0;
  // Writes the cells that differ from the previous frame and flushes.
  virtual Status draw(const CellBuffer& frame) = 0;
  // Waits at most timeout_ms; nullopt when nothing happened.
  virtual Result<std::optional<TerminalEvent>> wait_event(int timeout_ms) = 0;
  // Whether the operator's locale is UTF-8, so that block elements and lamps
  // show as such; otherwise the dashboard draws them in ASCII.
  virtual bool unicode() const { return true; }
};

using TerminalOpener = std::function<Result<std::unique_ptr<TerminalSession>>()>;

// The real terminal on standard input and output (ncursesw).
Result<std::unique_ptr<TerminalSession>> open_terminal();

// Makes the character type locale UTF-8 (the environment's if it is UTF-8,
// else C.UTF-8) so that the border symbols reach the terminal, and notes
// which of the two it was for TerminalSession::unicode. Process-wide: call
// before other threads start.
void prepare_terminal_locale();

// Keeps terminal signals away from threads started while it is alive, so
// that they are handled by the thread that owns the terminal.
class ScopedSignalShield {
 public:
  ScopedSignalShield();
  ~ScopedSignalShield();
  ScopedSignalShield(const ScopedSignalShield&) = delete;
  ScopedSignalShield& operator=(const ScopedSignalShield&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;  // the caller's signal mask
};

}  // namespace vq
