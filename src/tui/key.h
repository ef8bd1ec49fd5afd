// One key press as the dashboard reads it.
#pragma once

namespace vq {

// By key code alone (modifiers are not part of it).
struct Key {
  enum class Code { Char, Enter, Esc, Other };
  Code code = Code::Other;
  char32_t ch = 0;  // for Char

  static Key character(char32_t c) { return {Code::Char, c}; }
  static Key enter() { return {Code::Enter, 0}; }
  static Key esc() { return {Code::Esc, 0}; }
  static Key other() { return {Code::Other, 0}; }
  friend bool operator==(const Key&, const Key&) = default;
};

// A byte read from the terminal in raw mode as a key code: CR and LF are
// Enter, 27 is Esc, Ctrl+letter is that letter (modifiers are ignored), other
// control bytes are no key of the table.
Key key_from_char(char32_t ch);

}  // namespace vq
