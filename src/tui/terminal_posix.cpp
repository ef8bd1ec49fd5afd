// Function-like curses macros (move, timeout, clear, ...) would swallow
// ordinary C++ names; the real functions are used instead.
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <langinfo.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tui/terminal.h"

namespace vq {
namespace {

constexpr std::array<int, 4> kFatalSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// State the signal handler reads. It is filled before the handler is armed and
// the handler only calls async-signal-safe functions (tcsetattr, write,
// sigaction, raise).
struct SignalRestore {
  volatile sig_atomic_t armed = 0;
  termios saved_termios{};
  char sequence[512] = {};
  std::size_t sequence_length = 0;
  std::array<struct sigaction, kFatalSignals.size()> previous{};
  std::array<bool, kFatalSignals.size()> installed{};
};
SignalRestore g_restore;

extern "C" void restore_terminal_on_signal(int sig) {
  int saved_errno = errno;
  if (g_restore.armed != 0) {
    g_restore.armed = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_restore.saved_termios);
    std::size_t written = 0;
    while (written < g_restore.sequence_length) {
      ssize_t n =
          write(STDOUT_FILENO, g_restore.sequence + written, g_restore.sequence_length - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == sig) sigaction(sig, &g_restore.previous[i], nullptr);
  }
  errno = saved_errno;
  // Delivered once this handler returns, with the disposition the program had
  // before the dashboard: normally the default, which ends the process.
  raise(sig);
}

void install_signal_handlers() {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction current {};
    sigaction(kFatalSignals[i], nullptr, &current);
    g_restore.installed[i] = false;
    if (current.sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup
    struct sigaction action {};
    action.sa_handler = restore_terminal_on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(kFatalSignals[i], &action, &g_restore.previous[i]);
    g_restore.installed[i] = true;
  }
}

void remove_signal_handlers() {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (g_restore.installed[i]) sigaction(kFatalSignals[i], &g_restore.previous[i], nullptr);
    g_restore.installed[i] = false;
  }
}

void append_capability(std::string& out, const char* name) {
  char* value = tigetstr(name);
  if (value != nullptr && value != reinterpret_cast<char*>(-1)) out += value;
}

constexpr short kRedPair = 1;

// The environment's locale before prepare_terminal_locale replaced it:
// -1 unknown (not prepared), 0 not UTF-8, 1 UTF-8.
int g_environment_utf8 = -1;

bool codeset_is_utf8() {
  return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

class CursesSession : public TerminalSession {
 public:
  explicit CursesSession(SCREEN* screen) : screen_(screen) {}

  ~CursesSession() override {
    endwin();
    delscreen(screen_);
    g_restore.armed = 0;
    remove_signal_handlers();
    g_open = false;
  }

  CursesSession(const CursesSession&) = delete;
  CursesSession& operator=(const CursesSession&) = delete;

  TerminalSize size() override { return {getmaxx(stdscr), getmaxy(stdscr)}; }

  bool unicode() const override { return unicode_; }

  Status draw(const CellBuffer& frame) override {
    const bool full = frame.width() != previous_.width() || frame.height() != previous_.height();
    if (full && previous_.width() != 0) clearok(stdscr, TRUE);
    for (int y = 0; y < frame.height(); ++y) {
      for (int x = 0; x < frame.width(); ++x) {
        const Cell& cell = frame.at(x, y);
        if (cell.ch == kContinuation) continue;
        if (!full && cell == previous_.at(x, y)) continue;
        wchar_t text[2] = {static_cast<wchar_t>(cell.ch), L'\0'};
        cchar_t cc{};
        const bool red = cell.style.foreground == Color::Red && colors_;
        const attr_t attributes =
            (cell.style.reverse ? A_REVERSE : A_NORMAL) | (cell.style.dim ? A_DIM : A_NORMAL);
        setcchar(&cc, text, attributes, red ? kRedPair : 0, nullptr);
        // Writing the bottom-right cell reports an error (the cursor cannot
        // move past it) although the cell is written.
        mvwadd_wch(stdscr, y, x, &cc);
      }
    }
    previous_ = frame;
    if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR) {
      return fail("could not draw the dashboard");
    }
    return {};
  }

  Result<std::optional<TerminalEvent>> wait_event(int timeout_ms) override {
    wtimeout(stdscr, timeout_ms);
    wint_t ch = 0;
    int kind = wget_wch(stdscr, &ch);
    if (kind == ERR) return std::optional<TerminalEvent>{};
    if (kind == KEY_CODE_YES) {
      if (ch == KEY_RESIZE) return std::optional<TerminalEvent>{{TerminalEvent::Kind::Resize, {}}};
      if (ch == KEY_ENTER) {
        return std::optional<TerminalEvent>{{TerminalEvent::Kind::Key, Key::enter()}};
      }
      return std::optional<TerminalEvent>{{TerminalEvent::Kind::Key, Key::other()}};
    }
    if (ch == 27) return std::optional<TerminalEvent>{{TerminalEvent::Kind::Key, after_escape()}};
    return std::optional<TerminalEvent>{
        {TerminalEvent::Kind::Key, key_from_char(static_cast<char32_t>(ch))}};
  }

  static bool g_open;
  bool colors_ = false;
  bool unicode_ = true;

 private:
  // Esc alone is the Esc key. Esc followed at once by more input is either an
  // escape sequence curses did not know (dropped whole) or Alt with a key,
  // which counts as the key itself.
  Key after_escape() {
    wtimeout(stdscr, 0);
    wint_t next = 0;
    int kind = wget_wch(stdscr, &next);
    if (kind == ERR) return Key::esc();
    if (kind == KEY_CODE_YES) return Key::other();
    if (next == L'[') {
      for (int i = 0; i < 32; ++i) {
        wint_t c = 0;
        if (wget_wch(stdscr, &c) != OK || (c >= 0x40 && c <= 0x7e)) break;
      }
      return Key::other();
    }
    if (next == L'O') {
      wint_t c = 0;
      (void)wget_wch(stdscr, &c);
      return Key::other();
    }
    return key_from_char(static_cast<char32_t>(next));
  }

  SCREEN* screen_;
  CellBuffer previous_;
};

bool CursesSession::g_open = false;

std::string errno_text(int err) {
  return std::strerror(err);
}

}  // namespace

void prepare_terminal_locale() {
  const bool utf8 = std::setlocale(LC_CTYPE, "") != nullptr && codeset_is_utf8();
  g_environment_utf8 = utf8 ? 1 : 0;
  if (utf8) return;
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

Result<std::unique_ptr<TerminalSession>> open_terminal() {
  if (CursesSession::g_open) return fail("the terminal is already in use by the dashboard");
  // Without a terminal on both ends there is nothing to draw on.
  if (tcgetattr(STDIN_FILENO, &g_restore.saved_termios) != 0) {
    return fail(Error("could not enable raw mode: " + errno_text(errno), ErrorKind::NoTerminal));
  }
  if (isatty(STDOUT_FILENO) == 0) {
    return fail(Error("could not enter the alternate screen: " + errno_text(ENOTTY),
                      ErrorKind::NoTerminal));
  }
  // Installed before curses starts so that it keeps its own handlers for
  // these signals out of the way.
  install_signal_handlers();
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (screen == nullptr) {
    remove_signal_handlers();
    const char* term = std::getenv("TERM");
    return fail(std::string("could not set up the terminal: unknown terminal type ") +
                (term != nullptr ? term : "<unset>"));
  }
  set_term(screen);
  auto session = std::make_unique<CursesSession>(screen);
  CursesSession::g_open = true;
  session->unicode_ = g_environment_utf8 >= 0 ? g_environment_utf8 == 1 : codeset_is_utf8();

  std::string restore;
  append_capability(restore, "sgr0");
  append_capability(restore, "cnorm");
  append_capability(restore, "rmkx");
  append_capability(restore, "rmcup");
  if (restore.size() < sizeof(g_restore.sequence)) {
    std::memcpy(g_restore.sequence, restore.data(), restore.size());
    g_restore.sequence_length = restore.size();
  }
  g_restore.armed = 1;

  if (raw() == ERR) return fail("could not enable raw mode: " + errno_text(errno));
  noecho();
  keypad(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  if (has_colors()) {
    start_color();
    use_default_colors();
    session->colors_ = init_pair(kRedPair, COLOR_RED, -1) != ERR;
  }
  return std::unique_ptr<TerminalSession>(std::move(session));
}

struct ScopedSignalShield::Saved {
  sigset_t mask;
};

ScopedSignalShield::ScopedSignalShield() : saved_(std::make_unique<Saved>()) {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : kFatalSignals) sigaddset(&block, sig);
  sigaddset(&block, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &block, &saved_->mask);
}

ScopedSignalShield::~ScopedSignalShield() {
  pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
}

}  // namespace vq
