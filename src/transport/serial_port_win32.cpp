// The serial port on Windows, through the Win32 communications API.
//
// The line is set up with one SetCommState call rather than Asio's
// serial_port options: Asio's "no flow control" turns RTS on, and ESP32 boards
// wire RTS (with DTR) to reset and boot mode. Opening without sharing gives
// the exclusive access that Linux needs TIOCEXCL and flock for. Writes are
// bounded by the write time-outs of the port; the drain watches the output
// queue up to a deadline.
#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "base/win32_text.h"
#include "transport/serial.h"

namespace vq {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// "COM10" and above open only through the device namespace; the prefix does
// no harm to lower numbers, and a name that already has a path is left alone.
std::wstring device_path(const std::string& name) {
  if (name.find('\\') != std::string::npos) return widen(name);
  return L"\\\\.\\" + widen(name);
}

// A port without modem lines (a virtual port, some USB bridges) refuses the
// line requests with one of these: there is nothing to hold down.
bool no_modem_lines(DWORD error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_PARAMETER || error == ERROR_GEN_FAILURE;
}

class Win32SerialLink : public SerialLink {
 public:
  Win32SerialLink(std::string name, std::int32_t timeout_ms)
      : name_(std::move(name)), timeout_(timeout_ms) {}

  ~Win32SerialLink() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  Win32SerialLink(const Win32SerialLink&) = delete;
  Win32SerialLink& operator=(const Win32SerialLink&) = delete;

  Status open(std::uint32_t baud_rate) {
    handle_ = CreateFileW(device_path(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        return fail(name_ + ": " + win32_error_text(error) + " (port in use)");
      }
      return fail(name_ + ": " + win32_error_text(error));
    }
    // The driver may raise DTR and RTS as the port opens; drop both at once
    // with the rest of the line settings, then once more one by one for
    // drivers that apply the control modes only on the next change.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(handle_, &dcb) == 0) return line_failure("line settings");
    dcb.BaudRate = baud_rate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (SetCommState(handle_, &dcb) == 0) {
      return fail(
          fmt::format("{}: baud rate {}: {}", name_, baud_rate, win32_error_text(GetLastError())));
    }
    for (DWORD function : {CLRDTR, CLRRTS}) {
      if (EscapeCommFunction(handle_, function) == 0 && !no_modem_lines(GetLastError())) {
        return line_failure("modem lines");
      }
    }
    // Reads return at once with what is there; a write gives up when
    // the port has not taken the bytes within the time-out.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant =
        static_cast<DWORD>(std::max<std::int64_t>(timeout_.count(), 1));
    if (SetCommTimeouts(handle_, &timeouts) == 0) return line_failure("time-outs");
    return ok();
  }

  // Frames still queued after a failed write are stale by now; the machine
  // must not act on them later. Closing the handle ends the exclusive access.
  void release() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    PurgeComm(handle_, PURGE_TXABORT | PURGE_TXCLEAR);
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

  Status write_all(const std::uint8_t* bytes, std::size_t length) override {
    return write_all_until(bytes, length, SteadyTime::max());
  }

  Status write_all_until(const std::uint8_t* bytes, std::size_t length,
                         SteadyTime drain_until) override {
    if (handle_ == INVALID_HANDLE_VALUE) {
      return fail(fmt::format("serial port {} was released", name_));
    }
    std::size_t written = 0;
    while (written < length) {
      DWORD count = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length - written, 1u << 20));
      if (WriteFile(handle_, bytes + written, chunk, &count, nullptr) == 0) {
        return fail(
            fmt::format("serial write to {} failed: {}", name_, win32_error_text(GetLastError())));
      }
      written += count;
      if (count < chunk) return timed_out("write");  // the time-out ended the call
    }
    return drain(std::chrono::steady_clock::now() + timeout_, drain_until);
  }

  std::optional<std::size_t> queued_output() override {
    COMSTAT status{};
    DWORD errors = 0;
    if (handle_ == INVALID_HANDLE_VALUE || ClearCommError(handle_, &errors, &status) == 0) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(status.cbOutQue);
  }

  Status discard_output() override {
    if (handle_ == INVALID_HANDLE_VALUE) {
      return fail(fmt::format("serial port {} was released", name_));
    }
    if (PurgeComm(handle_, PURGE_TXCLEAR) == 0) {
      return fail(
          fmt::format("serial flush of {} failed: {}", name_, win32_error_text(GetLastError())));
    }
    return ok();
  }

  // The read time-outs make ReadFile return at once with what is there.
  Result<std::size_t> read_available(std::span<std::uint8_t> into) override {
    if (handle_ == INVALID_HANDLE_VALUE) {
      return fail(fmt::format("serial port {} was released", name_));
    }
    DWORD count = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 20));
    if (ReadFile(handle_, into.data(), size, &count, nullptr) == 0) {
      return fail(
          fmt::format("serial read from {} failed: {}", name_, win32_error_text(GetLastError())));
    }
    return static_cast<std::size_t>(count);
  }

  const std::string& name() const override { return name_; }

 private:
  Failure line_failure(std::string_view what) {
    return fail(fmt::format("{}: {}: {}", name_, what, win32_error_text(GetLastError())));
  }

  // FlushFileBuffers may wait for ever on a far end that stops taking data,
  // so watch the output queue instead and give up at the deadline. At
  // `leave_queued` the bytes may stay queued: the caller checks their age
  // before its next write.
  Status drain(SteadyTime deadline, SteadyTime leave_queued) {
    auto pause = std::chrono::microseconds(50);
    while (true) {
      COMSTAT status{};
      DWORD errors = 0;
      if (ClearCommError(handle_, &errors, &status) == 0) {
        const DWORD error = GetLastError();
        if (no_modem_lines(error)) return ok();  // the driver cannot tell: nothing to wait for
        return fail(fmt::format("serial flush of {} failed: {}", name_, win32_error_text(error)));
      }
      if (status.cbOutQue == 0) return ok();
      const SteadyTime now = std::chrono::steady_clock::now();
      if (now >= leave_queued && leave_queued < deadline) return ok();
      if (now >= deadline) return timed_out("flush");
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::microseconds(1000));
    }
  }

  Failure timed_out(std::string_view what) {
    return fail(
        fmt::format("serial {} to {} timed out after {} ms", what, name_, timeout_.count()));
  }

  std::string name_;
  std::chrono::milliseconds timeout_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace

Result<std::unique_ptr<SerialLink>> open_serial_port(const std::string& name,
                                                     std::uint32_t baud_rate,
                                                     std::int32_t timeout_ms) {
  auto link = std::make_unique<Win32SerialLink>(name, timeout_ms);
  Status opened = link->open(baud_rate);
  if (!opened) return fail(std::move(opened).error());
  return std::unique_ptr<SerialLink>(std::move(link));
}

}  // namespace vq
