// Error values and results.
//
// Every fallible operation returns Result<T> (or Status when there is no
// value). An Error carries one line of display text; callers pass it up
// unchanged until the entry point prints "bridge failed: <text>". Exceptions
// thrown by libraries are caught at the call site and turned into an Error.
// Where the program itself decides on an error of its own making, it branches
// on the error's kind, never on its text; such an error may also carry its
// cause on its own (the text without the context the program added).
//
// Result mirrors the part of std::expected the program needs; it is our own so
// that the same code builds with g++ 12 and with clang 14 (used for the
// libFuzzer targets), neither of which offers std::expected in C++20 mode.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vq {

enum class ErrorKind : std::uint8_t {
  Other = 0,
  // A frame could not be written to the output (serial port or link).
  SendFailed = 1,
  // A file could not be written; cause() is the platform's reason.
  FileWrite = 2,
  // The OS refused this user access to a device.
  PermissionDenied = 3,
  // The controller's primary collection is not among the HID devices.
  ControllerMissing = 4,
  // A read of the open controller failed: it was unplugged or went away.
  ControllerLost = 5,
  // No serial port looked like the ESP32, and none was named.
  SerialPortNotDetected = 6,
  // The dashboard was asked for where standard input or output is no
  // terminal.
  NoTerminal = 7,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : text_(std::move(text)), kind_(kind) {}
  Error(ErrorKind kind, std::string text, std::string cause)
      : text_(std::move(text)), cause_(std::move(cause)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The reason alone; the whole text when no separate cause was given.
  const std::string& cause() const { return cause_.empty() ? text_ : cause_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  std::string cause_;
  ErrorKind kind_ = ErrorKind::Other;
};

// The failure half of a Result, as returned by fail().
struct Failure {
  Error error;
};

inline Failure fail(std::string text) {
  return Failure{Error(std::move(text))};
}
inline Failure fail(Error error) {
  return Failure{std::move(error)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : state_(std::in_place_index<0>, value) {}        // NOLINT
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Result> && !std::is_same_v<std::decay_t<U>, Failure>)
      Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}                        // NOLINT
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}  // NOLINT

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Failure failure) : error_(std::move(failure.error)), failed_(true) {}  // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  void value() const { assert(!failed_); }

  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok() {
  return {};
}

}  // namespace vq
