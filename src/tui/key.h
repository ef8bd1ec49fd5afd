// One key press as the dashboard reads it.
#pragma once

namespace vq {

// By key code alone (modifiers are not part of it). A control character is a
// key of its own, never the letter it is typed with: Ctrl+C must stop, not
// open the menu that c opens.
struct Key {
  enum class Code { Char, Enter, Esc, Control, Other };
  Code code = Code::Other;
  char32_t ch = 0;  // for Char; for Control the control byte (3 for Ctrl+C)

  static Key character(char32_t c) { return {Code::Char, c}; }
  static Key enter() { return {Code::Enter, 0}; }
  static Key esc() { return {Code::Esc, 0}; }
  static Key control(char32_t byte) { return {Code::Control, byte}; }
  static Key other() { return {Code::Other, 0}; }
  friend bool operator==(const Key&, const Key&) = default;
};

inline constexpr char32_t kCtrlC = 3;

// A byte read from the terminal in raw mode as a key code: CR and LF are
// Enter, 27 is Esc, Ctrl+letter (bytes 1 to 26 but Tab) is a Control key,
// other control bytes are no key of the table.
Key key_from_char(char32_t ch);

}  // namespace vq
