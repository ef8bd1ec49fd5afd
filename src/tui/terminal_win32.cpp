// The dashboard's terminal on the Windows console (Windows 10 and later):
// virtual-terminal sequences for output (alternate screen, cursor, colour),
// the console input API for keys and resizes.
//
// The console's modes, code page and screen are put back when the session
// ends and, through a console control handler, when the process is ended by
// Ctrl+C, Ctrl+Break, closing the window, logoff or shutdown. The handler runs
// on a thread of its own that Windows starts; it shares with the session only
// the saved state, which is complete before the handler is installed, and an
// atomic flag that lets exactly one of them restore.
#include <windows.h>

#include <atomic>
#include <string>

#include "base/win32_text.h"
#include "tui/terminal.h"

namespace vq {
namespace {

// Alternate screen, hidden cursor; and back: default colours, cursor shown,
// main screen.
constexpr char kEnterSequence[] = "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J";
constexpr char kLeaveSequence[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

struct SavedConsole {
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;
  DWORD input_mode = 0;
  DWORD output_mode = 0;
  UINT output_code_page = 0;
};
SavedConsole g_saved;
std::atomic<bool> g_armed{false};
std::atomic<bool> g_open{false};

void write_console(HANDLE output, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) == 0 ||
        written == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

// Runs once, from the session's destructor or from the control handler,
// whichever comes first.
void restore_console() {
  if (!g_armed.exchange(false)) return;
  write_console(g_saved.output, kLeaveSequence);
  SetConsoleMode(g_saved.output, g_saved.output_mode);
  SetConsoleMode(g_saved.input, g_saved.input_mode);
  if (g_saved.output_code_page != 0) SetConsoleOutputCP(g_saved.output_code_page);
}

// Returning FALSE passes the event on: the default handling ends the process
// as it would have without the dashboard.
BOOL WINAPI restore_on_control_event(DWORD /*event*/) {
  restore_console();
  return FALSE;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

class ConsoleSession : public TerminalSession {
 public:
  ConsoleSession() = default;

  ~ConsoleSession() override {
    restore_console();
    SetConsoleCtrlHandler(restore_on_control_event, FALSE);
    g_open = false;
  }

  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  TerminalSize size() override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(g_saved.output, &info) == 0) return {80, 24};
    return {info.srWindow.Right - info.srWindow.Left + 1,
            info.srWindow.Bottom - info.srWindow.Top + 1};
  }

  Status draw(const CellBuffer& frame) override {
    const bool full = frame.width() != previous_.width() || frame.height() != previous_.height();
    std::string out;
    if (full) out += "\x1b[0m\x1b[2J";
    bool red = false;
    bool reverse = false;
    bool dim = false;
    int cursor_x = -1;
    int cursor_y = -1;
    for (int y = 0; y < frame.height(); ++y) {
      for (int x = 0; x < frame.width(); ++x) {
        const Cell& cell = frame.at(x, y);
        if (cell.ch == kContinuation) continue;
        if (!full && cell == previous_.at(x, y)) continue;
        // Consoles that do not defer the wrap after the last column (wine's)
        // scroll the whole screen up when the bottom-right cell is written;
        // the dashboard's frame leaves that corner blank anyway.
        if (y == frame.height() - 1 && x == frame.width() - 1) continue;
        if (x != cursor_x || y != cursor_y) {
          out += "\x1b[" + std::to_string(y + 1) + ";" + std::to_string(x + 1) + "H";
        }
        const bool want_red = cell.style.foreground == Color::Red;
        if (want_red != red) {
          out += want_red ? "\x1b[31m" : "\x1b[39m";
          red = want_red;
        }
        if (cell.style.reverse != reverse) {
          out += cell.style.reverse ? "\x1b[7m" : "\x1b[27m";
          reverse = cell.style.reverse;
        }
        if (cell.style.dim != dim) {
          out += cell.style.dim ? "\x1b[2m" : "\x1b[22m";
          dim = cell.style.dim;
        }
        append_utf8(out, cell.ch);
        const bool wide = x + 1 < frame.width() && frame.at(x + 1, y).ch == kContinuation;
        cursor_x = x + (wide ? 2 : 1);
        cursor_y = y;
      }
    }
    if (red) out += "\x1b[39m";
    if (reverse) out += "\x1b[27m";
    if (dim) out += "\x1b[22m";
    previous_ = frame;
    if (out.empty()) return {};
    std::string_view rest = out;
    while (!rest.empty()) {
      DWORD written = 0;
      if (WriteFile(g_saved.output, rest.data(), static_cast<DWORD>(rest.size()), &written,
                    nullptr) == 0) {
        return fail("could not draw the dashboard: " + win32_error_text(GetLastError()));
      }
      rest.remove_prefix(written);
    }
    return {};
  }

  Result<std::optional<TerminalEvent>> wait_event(int timeout_ms) override {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max(timeout_ms, 0));
    while (true) {
      const ULONGLONG now = GetTickCount64();
      const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
      const DWORD waited = WaitForSingleObject(g_saved.input, left);
      if (waited == WAIT_TIMEOUT) return std::optional<TerminalEvent>{};
      if (waited != WAIT_OBJECT_0) {
        return fail("could not read the console: " + win32_error_text(GetLastError()));
      }
      INPUT_RECORD record{};
      DWORD count = 0;
      if (ReadConsoleInputW(g_saved.input, &record, 1, &count) == 0) {
        return fail("could not read the console: " + win32_error_text(GetLastError()));
      }
      if (count == 0) continue;
      if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
        return std::optional<TerminalEvent>{{TerminalEvent::Kind::Resize, {}}};
      }
      if (record.EventType != KEY_EVENT) continue;  // mouse, focus, menu
      const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
      if (key.bKeyDown == 0) continue;
      if (std::optional<Key> decoded = decode(key)) {
        return std::optional<TerminalEvent>{{TerminalEvent::Kind::Key, *decoded}};
      }
    }
  }

 private:
  // Enter and Esc by their virtual keys; text keys by their character, with
  // surrogate pairs joined; keys without a character (arrows, function keys)
  // are no key of the table. Shift, Ctrl and Alt alone give nothing.
  std::optional<Key> decode(const KEY_EVENT_RECORD& key) {
    switch (key.wVirtualKeyCode) {
      case VK_RETURN:
        return Key::enter();
      case VK_ESCAPE:
        return Key::esc();
      case VK_SHIFT:
      case VK_CONTROL:
      case VK_MENU:
      case VK_CAPITAL:
        return std::nullopt;
      default:
        break;
    }
    const auto unit = static_cast<char32_t>(key.uChar.UnicodeChar);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate_ = unit;
      return std::nullopt;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      const char32_t high = high_surrogate_;
      high_surrogate_ = 0;
      if (high == 0) return Key::other();
      return key_from_char(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
    }
    high_surrogate_ = 0;
    if (unit == 0) return Key::other();
    return key_from_char(unit);
  }

  CellBuffer previous_;
  char32_t high_surrogate_ = 0;
};

}  // namespace

// The console takes UTF-8 directly (its code page is switched for the
// session), so the C locale plays no part.
void prepare_terminal_locale() {}

Result<std::unique_ptr<TerminalSession>> open_terminal() {
  if (g_open) return fail("the terminal is already in use by the dashboard");
  SavedConsole saved;
  saved.input = GetStdHandle(STD_INPUT_HANDLE);
  saved.output = GetStdHandle(STD_OUTPUT_HANDLE);
  // Without a console on both ends there is nothing to draw on.
  if (GetConsoleMode(saved.input, &saved.input_mode) == 0) {
    return fail(Error("could not enable raw mode: " + win32_error_text(GetLastError()),
                      ErrorKind::NoTerminal));
  }
  if (GetConsoleMode(saved.output, &saved.output_mode) == 0) {
    return fail(Error("could not enter the alternate screen: " + win32_error_text(GetLastError()),
                      ErrorKind::NoTerminal));
  }
  saved.output_code_page = GetConsoleOutputCP();
  g_saved = saved;
  g_open = true;
  g_armed = true;
  auto session = std::make_unique<ConsoleSession>();
  SetConsoleCtrlHandler(restore_on_control_event, TRUE);

  if (SetConsoleMode(saved.output, saved.output_mode | ENABLE_PROCESSED_OUTPUT |
                                       ENABLE_VIRTUAL_TERMINAL_PROCESSING |
                                       DISABLE_NEWLINE_AUTO_RETURN) == 0) {
    return fail("could not enter the alternate screen: " + win32_error_text(GetLastError()));
  }
  // Raw keys: no line editing, no echo, Ctrl+C as a key (as in a POSIX
  // terminal's raw mode); resize events; no mouse selection (quick edit).
  if (SetConsoleMode(saved.input, ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS) == 0) {
    return fail("could not enable raw mode: " + win32_error_text(GetLastError()));
  }
  SetConsoleOutputCP(CP_UTF8);
  FlushConsoleInputBuffer(saved.input);
  write_console(saved.output, kEnterSequence);
  return std::unique_ptr<TerminalSession>(std::move(session));
}

// Windows delivers console control events on a thread of their own, so there
// is nothing to keep away from the threads the dashboard starts.
struct ScopedSignalShield::Saved {};

ScopedSignalShield::ScopedSignalShield() : saved_(std::make_unique<Saved>()) {}

ScopedSignalShield::~ScopedSignalShield() = default;

}  // namespace vq
