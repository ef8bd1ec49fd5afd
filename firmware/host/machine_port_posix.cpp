/*
 * Opens the byte stream the machine host talks through: a serial device, or a pseudo-terminal made
 * here and published under a symlink. Both routes put a terminal into raw mode and end in the same
 * descriptor owner, which polls before it reads and removes the link when destroyed. Until that
 * owner exists, the error paths close the descriptor by hand. A read of zero bytes means nothing
 * has come yet; a failed port is reported as an error.
 */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "host/machine_port.h"

namespace vq {
namespace {

std::string errno_text() {
  return std::strerror(errno);
}

Result<speed_t> baud_constant(unsigned baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      return fail("unsupported baud rate " + std::to_string(baud) +
                  " (9600, 19200, 38400, 57600, 115200, 230400, 460800 or 921600)");
  }
}

// Starts from the current settings, so fields not touched here survive. cfmakeraw turns off echo,
// line editing and character translation and selects 8 data bits without parity, so binary frames
// pass unchanged. The descriptor stays the caller's, also on failure.
Status make_raw(int fd, speed_t speed) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return fail("cannot read the port's settings: " + errno_text());
  cfmakeraw(&tio);
  // CLOCAL ignores the modem control lines, so an adapter without carrier detect still works;
  // CREAD turns the receiver on.
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    return fail("cannot set the port's settings: " + errno_text());
  }
  return ok();
}

class FdPort : public MachinePort {
 public:
  // Takes ownership of fd. An empty link means the destructor has no symlink to remove.
  FdPort(int fd, bool is_pty, std::string description, std::string link)
      : fd_(fd), is_pty_(is_pty), description_(std::move(description)), link_(std::move(link)) {}
  ~FdPort() override {
    if (!link_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(link_, ignored);
    }
    ::close(fd_);
  }
  // A copy would close the same descriptor number twice, by then perhaps belonging to another
  // file.
  FdPort(const FdPort&) = delete;
  FdPort& operator=(const FdPort&) = delete;

  Result<std::size_t> read(std::uint8_t* into, std::size_t room, int wait_ms) override {
    pollfd watch{fd_, POLLIN, 0};
    const int ready = ::poll(&watch, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) return std::size_t{0};
      return fail("waiting on " + description_ + " failed: " + errno_text());
    }
    if (ready == 0) return std::size_t{0};
    // A pseudo-terminal whose far end nobody holds open hangs up: the peer
    // (a receiver that restarts) may come back, so wait out the time instead.
    if (is_pty_ && (watch.revents & POLLIN) == 0 && (watch.revents & POLLHUP) != 0) {
      ::poll(nullptr, 0, wait_ms);
      return std::size_t{0};
    }
    const ssize_t got = ::read(fd_, into, room);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return std::size_t{0};
    if (got < 0 && errno == EIO && is_pty_) return std::size_t{0};  // hung up just now
    // Zero bytes after poll reported the descriptor ready is end of file, which sets no errno, so
    // the text leaves the reason out.
    return fail(description_ + " is gone" + (got < 0 ? ": " + errno_text() : std::string()));
  }

  // The descriptor is non-blocking, so a full buffer gives false at once. A partial write also
  // gives false although its first bytes have gone out.
  bool write(const std::uint8_t* bytes, std::size_t length) override {
    const ssize_t put = ::write(fd_, bytes, length);
    return put == static_cast<ssize_t>(length);
  }

  std::string describe() const override { return description_; }

 private:
  int fd_;
  bool is_pty_;  // our end of a pseudo-terminal we made
  std::string description_;
  std::string link_;
};

Result<std::unique_ptr<MachinePort>> open_serial(const MachineHostSettings& settings) {
  const auto speed = baud_constant(settings.baud_rate);
  if (!speed) return fail(speed.error());
  // O_NONBLOCK keeps the open from waiting for a carrier; O_NOCTTY keeps the device from becoming
  // the process's controlling terminal.
  const int fd = ::open(settings.serial_port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + settings.serial_port + ": " + errno_text());
  if (const Status raw = make_raw(fd, *speed); !raw) {
    ::close(fd);
    return fail(settings.serial_port + ": " + raw.error().text());
  }
  return std::unique_ptr<MachinePort>(std::make_unique<FdPort>(
      fd, false, settings.serial_port + " at " + std::to_string(settings.baud_rate) + " baud",
      std::string()));
}

Result<std::unique_ptr<MachinePort>> open_pty(const MachineHostSettings& settings) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) return fail("cannot make a pseudo-terminal: " + errno_text());
  const char* far_name =
      (::grantpt(master) == 0 && ::unlockpt(master) == 0) ? ::ptsname(master) : nullptr;
  if (far_name == nullptr) {
    ::close(master);
    return fail("cannot make a pseudo-terminal: " + errno_text());
  }
  // Copied because ptsname returns a static buffer that a later call may overwrite.
  const std::string far_end = far_name;
  // The far end raw from the start (the setting stays with the terminal):
  // otherwise its line discipline would echo our telemetry back to us before
  // the peer sets it up.
  const int far = ::open(far_end.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const bool raw = far >= 0 && make_raw(far, B115200).has_value();
  if (far >= 0) ::close(far);
  if (!raw) {
    ::close(master);
    return fail("cannot set up the pseudo-terminal " + far_end);
  }
  std::error_code error;
  // Replaces a link left by an earlier run. Anything else at that path is kept, and create_symlink
  // then fails because the name exists.
  if (std::filesystem::is_symlink(settings.pty_link, error)) {
    std::filesystem::remove(settings.pty_link, error);
  }
  std::filesystem::create_symlink(far_end, settings.pty_link, error);
  if (error) {
    ::close(master);
    return fail("cannot link " + settings.pty_link + ": " + error.message());
  }
  return std::unique_ptr<MachinePort>(std::make_unique<FdPort>(
      master, true, "pseudo-terminal " + settings.pty_link + " (" + far_end + ")",
      settings.pty_link));
}

}  // namespace

Result<std::unique_ptr<MachinePort>> open_machine_port(const MachineHostSettings& settings) {
  // A pty link takes precedence: the serial port and baud rate are then not looked at.
  if (!settings.pty_link.empty()) return open_pty(settings);
  return open_serial(settings);
}

}  // namespace vq
