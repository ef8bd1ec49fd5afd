// The serial port on POSIX systems: Boost.Asio's serial_port for the line
// settings, the descriptor itself for what Asio does not offer (exclusive
// access, modem lines, HUPCL) and for writes bounded in time.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "transport/serial.h"

// Asio's scheduler trips GCC's -Wnull-dereference when optimising (a false
// positive inside the library); keep the check for our own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/system/error_code.hpp>
#pragma GCC diagnostic pop

namespace vq {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::string errno_text(int error) {
  return std::system_category().message(error);
}

// A terminal without modem lines (a pseudo-terminal, some USB bridges) rejects
// the modem-line requests with one of these: there is nothing to hold down.
bool no_modem_lines(int error) {
  return error == ENOTTY || error == EINVAL || error == ENOSYS;
}

ErrorKind open_error_kind(int error) {
  return error == EACCES || error == EPERM ? ErrorKind::PermissionDenied : ErrorKind::Other;
}

int remaining_ms(SteadyTime deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

class PosixSerialLink : public SerialLink {
 public:
  PosixSerialLink(std::string name, std::int32_t timeout_ms)
      : name_(std::move(name)), timeout_(timeout_ms), port_(io_) {}

  // Bytes already handed to the port still go out after the close.
  ~PosixSerialLink() override { close_port(false); }

  PosixSerialLink(const PosixSerialLink&) = delete;
  PosixSerialLink& operator=(const PosixSerialLink&) = delete;

  Status open(std::uint32_t baud_rate) {
    // Opened by hand rather than by serial_port::open, which reconfigures the
    // line before we could find out that another process owns the port.
    // O_NONBLOCK: no wait for carrier now, and writes that can be bounded.
    const int fd = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      return fail(Error(name_ + ": " + errno_text(error), open_error_kind(error)));
    }
    boost::system::error_code ec;
    port_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return fail(name_ + ": " + ec.message());
    }
    fd_ = fd;

    // TIOCEXCL keeps other processes out, but not root; the advisory lock
    // also stops a second copy of this program running as root.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      return fail(
          name_ + ": " +
          (error == EWOULDBLOCK ? errno_text(EBUSY) + " (port in use)" : errno_text(error)));
    }
    // From here on the port is ours: release() may reset what we set on it.
    owned_ = true;
    // Linux raises DTR and RTS when the port opens; ESP32 boards wire them to
    // EN and GPIO0, so drop both in one request before anything else: two
    // separate changes could pass through the reset or boot-mode combination.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd_, TIOCMBIC, &lines) != 0 && !no_modem_lines(errno)) {
      return fail(name_ + ": " + errno_text(errno));
    }
    if (::ioctl(fd_, TIOCEXCL) != 0 && !no_modem_lines(errno)) {
      return fail(name_ + ": " + errno_text(errno));
    }
    // Raw bytes both ways, receiver on, modem status ignored; without HUPCL
    // the lines are not pulsed again when the port closes.
    termios settings{};
    if (::tcgetattr(fd_, &settings) != 0) return fail(name_ + ": " + errno_text(errno));
    ::cfmakeraw(&settings);
    settings.c_cflag |= static_cast<tcflag_t>(CLOCAL | CREAD);
    settings.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    if (::tcsetattr(fd_, TCSANOW, &settings) != 0) return fail(name_ + ": " + errno_text(errno));

    using Base = boost::asio::serial_port_base;
    port_.set_option(Base::baud_rate(baud_rate), ec);
    if (ec) return fail(fmt::format("{}: baud rate {}: {}", name_, baud_rate, ec.message()));
    port_.set_option(Base::character_size(8), ec);
    if (!ec) port_.set_option(Base::parity(Base::parity::none), ec);
    if (!ec) port_.set_option(Base::stop_bits(Base::stop_bits::one), ec);
    if (!ec) port_.set_option(Base::flow_control(Base::flow_control::none), ec);
    if (ec) return fail(name_ + ": " + ec.message());
    return ok();
  }

  // Frames still queued after a failed write are stale by now; the machine
  // must not act on them later.
  void release() override { close_port(true); }

  Status write_all(const std::uint8_t* bytes, std::size_t length) override {
    return write_all_until(bytes, length, SteadyTime::max());
  }

  Status write_all_until(const std::uint8_t* bytes, std::size_t length,
                         SteadyTime drain_until) override {
    if (fd_ < 0) return fail(fmt::format("serial port {} was released", name_));
    const SteadyTime write_deadline = std::chrono::steady_clock::now() + timeout_;
    std::size_t written = 0;
    while (written < length) {
      // Asio opened the descriptor non-blocking: a full output queue gives
      // EAGAIN and poll() waits for room no longer than the time left.
      const ssize_t n = ::write(fd_, bytes + written, length - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return fail(fmt::format("serial write to {} failed: {}", name_, errno_text(errno)));
      }
      Status ready = wait_writable(write_deadline);
      if (!ready) return ready;
    }
    return drain(std::chrono::steady_clock::now() + timeout_, drain_until);
  }

  std::optional<std::size_t> queued_output() override {
    int queued = 0;
    if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &queued) != 0) return std::nullopt;
    return static_cast<std::size_t>(std::max(queued, 0));
  }

  Status discard_output() override {
    if (fd_ < 0) return fail(fmt::format("serial port {} was released", name_));
    if (::tcflush(fd_, TCOFLUSH) != 0) {
      return fail(fmt::format("serial flush of {} failed: {}", name_, errno_text(errno)));
    }
    return ok();
  }

  Result<std::size_t> read_available(std::span<std::uint8_t> into) override {
    if (fd_ < 0) return fail(fmt::format("serial port {} was released", name_));
    while (true) {
      const ssize_t n = ::read(fd_, into.data(), into.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::size_t{0};
      // A terminal whose far end hung up reads as the end of the file.
      if (n == 0) return fail(fmt::format("serial read from {} failed: port hung up", name_));
      return fail(fmt::format("serial read from {} failed: {}", name_, errno_text(errno)));
    }
  }

  const std::string& name() const override { return name_; }

 private:
  void close_port(bool drop_queued) {
    if (fd_ >= 0 && owned_) {
      if (drop_queued) ::tcflush(fd_, TCOFLUSH);
      // TIOCEXCL outlives our descriptor while anything else holds the
      // terminal open; lift it so that the name can be opened again.
      ::ioctl(fd_, TIOCNXCL);
    }
    fd_ = -1;
    owned_ = false;
    boost::system::error_code ignored;
    port_.close(ignored);
  }

  Status wait_writable(SteadyTime deadline) {
    while (true) {
      const int left = remaining_ms(deadline);
      if (left == 0) return timed_out("write");
      pollfd entry{fd_, POLLOUT, 0};
      const int ready = ::poll(&entry, 1, left);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("serial write to {} failed: {}", name_, errno_text(errno)));
      }
      if (ready == 0) continue;  // the deadline check above ends it
      if ((entry.revents & POLLOUT) == 0) {
        return fail(fmt::format("serial write to {} failed: port hung up", name_));
      }
      return ok();
    }
  }

  // tcdrain() may wait for ever (a far end that stops taking data, or a
  // pseudo-terminal whose master does not read), so watch the output queue
  // instead and give up at the deadline. At `leave_queued` the bytes may
  // stay queued: the caller checks their age before its next write.
  Status drain(SteadyTime deadline, SteadyTime leave_queued) {
    auto pause = std::chrono::microseconds(50);
    while (true) {
      int queued = 0;
      if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) {
        if (no_modem_lines(errno)) return ok();  // the driver cannot tell: nothing to wait for
        return fail(fmt::format("serial flush of {} failed: {}", name_, errno_text(errno)));
      }
      if (queued <= 0) return ok();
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
  boost::asio::io_context io_;
  boost::asio::serial_port port_;
  int fd_ = -1;
  bool owned_ = false;
};

}  // namespace

Result<std::unique_ptr<SerialLink>> open_serial_port(const std::string& name,
                                                     std::uint32_t baud_rate,
                                                     std::int32_t timeout_ms) {
  auto link = std::make_unique<PosixSerialLink>(name, timeout_ms);
  Status opened = link->open(baud_rate);
  if (!opened) return fail(std::move(opened).error());
  return std::unique_ptr<SerialLink>(std::move(link));
}

}  // namespace vq
