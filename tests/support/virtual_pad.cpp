/*
 * Plays the gamepad for a program under test: it keeps the pad's state, serves it over a Unix
 * socket and counts what comes back. The setters change the state and send the change under one
 * mutex. The thread in run() takes the same mutex to hand a new program the whole state, so a
 * change is either in that first text or follows it as a line of its own. The same thread reads
 * the "attached" and "detached" lines and counts them for the wait functions. The constructor
 * listens before it starts the thread; the destructor joins the thread before it closes the
 * listening socket.
 */
#include "support/virtual_pad.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fake_sdl_pad/fake_sdl_pad.h"
#include "support/process.h"

namespace vqtest {

// The mutex guards connection, axes, buttons and plugged. The stop flag and the two counters are
// atomics, read and written without it.
struct VirtualPad::Impl {
  VirtualPadOptions options;
  TempDir dir;
  std::string socket_path;
  int listen_fd = -1;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  // An older program that is still running gets no more changes, but run() keeps reading its
  // socket, so its "detached" line still counts.
  int connection = -1;  // the newest program's
  std::array<int, vqfakepad::kAxes> axes{};
  std::array<int, vqfakepad::kButtons> buttons{};
  bool plugged = true;
  std::atomic<std::uint64_t> attaches{0};
  std::atomic<std::uint64_t> detaches{0};
  std::thread thread;

  // The caller holds the mutex. With no program connected the line is dropped, which loses
  // nothing: the state was stored already and state_lines() delivers it on connect. A failed send
  // is ignored; MSG_NOSIGNAL keeps a program that has gone from killing the test with SIGPIPE.
  void send_locked(const std::string& line) {
    if (connection < 0) return;
    const std::string text = line + "\n";
    (void)!::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
  }

  // The caller holds the mutex. The axes and buttons come before the plug line, and "ready" ends
  // the text.
  std::string state_lines() const {
    std::string text;
    for (std::size_t i = 0; i < axes.size(); ++i) {
      text += "axis " + std::to_string(i) + " " + std::to_string(axes[i]) + "\n";
    }
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      text += "button " + std::to_string(i) + " " + std::to_string(buttons[i]) + "\n";
    }
    text += plugged ? "plug\n" : "unplug\n";
    return text + "ready\n";
  }

  void run() {
    std::vector<int> readers;
    std::string pending;
    while (!stop) {
      // Built anew each round because readers changes. Index 0 is the listening socket, the
      // programs start at 1.
      std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};
      for (int fd : readers) fds.push_back({fd, POLLIN, 0});
      // The 50 ms limit bounds how long the destructor waits for the thread to notice stop.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard lock(mutex);
          connection = fd;
          const std::string text = state_lines();
          (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
          readers.push_back(fd);
        }
      }
      // A program accepted just now is not in fds yet and is read from the next round on. Erasing
      // from readers below does not disturb this loop for the same reason: it walks the copy.
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char chunk[256];
        const ssize_t got = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
          // Closed under the mutex, and forgotten first if it was the newest, so that no setter
          // sends to a descriptor number that may already belong to something else.
          std::lock_guard lock(mutex);
          if (connection == fds[i].fd) connection = -1;
          ::close(fds[i].fd);
          std::erase(readers, fds[i].fd);
          continue;
        }
        pending.append(chunk, static_cast<std::size_t>(got));
        for (auto newline = pending.find('\n'); newline != std::string::npos;
             newline = pending.find('\n')) {
          const std::string line = pending.substr(0, newline);
          pending.erase(0, newline + 1);
          if (line == "attached") ++attaches;
          if (line == "detached") ++detaches;
        }
      }
    }
    for (int fd : readers) ::close(fd);
  }
};

VirtualPad::VirtualPad(VirtualPadOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->socket_path = impl_->dir.file("pad.sock");
  impl_->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", impl_->socket_path.c_str());
  if (impl_->listen_fd < 0 ||
      ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listen_fd, 8) != 0) {
    throw std::runtime_error("virtual pad: cannot listen on " + impl_->socket_path);
  }
  // Last, because the thread uses listen_fd at once and a throw with the thread running would end
  // the process.
  impl_->thread = std::thread([this] { impl_->run(); });
}

VirtualPad::~VirtualPad() {
  impl_->stop = true;
  impl_->thread.join();
  ::close(impl_->listen_fd);
}

std::vector<std::string> VirtualPad::env() const {
  std::vector<std::string> env = {
      "LD_PRELOAD=" + fake_hid_library() + ":" + fake_pad_library(),
      std::string(vqfakepad::kSocketVariable) + "=" + impl_->socket_path,
      std::string(vqfakepad::kNameVariable) + "=" + impl_->options.name,
      // No display, no sound: SDL's game controller layer needs neither.
      "SDL_VIDEODRIVER=dummy",
      "SDL_AUDIODRIVER=dummy",
  };
  if (!impl_->options.mapped) env.push_back(std::string(vqfakepad::kUnmappedVariable) + "=1");
  // A sanitizer build wants its runtime first in the library list; the fakes
  // come first on purpose.
  std::string asan = "verify_asan_link_order=0";
  // Options the caller already set are kept and ours is appended: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  if (const char* existing = std::getenv("ASAN_OPTIONS");
      existing != nullptr && *existing != '\0') {
    asan = std::string(existing) + ":" + asan;
  }
  env.push_back("ASAN_OPTIONS=" + asan);
  return env;
}

// Stored and sent under one lock, so lines leave in the order the values were stored. The value is
// passed on as it is, without a range check.
void VirtualPad::set_axis(PadAxisId axis, int value) {
  std::lock_guard lock(impl_->mutex);
  impl_->axes[static_cast<std::size_t>(axis)] = value;
  impl_->send_locked("axis " + std::to_string(static_cast<int>(axis)) + " " +
                     std::to_string(value));
}

void VirtualPad::set_button(PadButtonId button, bool down) {
  std::lock_guard lock(impl_->mutex);
  impl_->buttons[static_cast<std::size_t>(button)] = down ? 1 : 0;
  impl_->send_locked("button " + std::to_string(static_cast<int>(button)) + " " +
                     (down ? "1" : "0"));
}

// The socket stays open and the axis and button values stay stored; only the plugged state
// changes.
void VirtualPad::unplug() {
  std::lock_guard lock(impl_->mutex);
  impl_->plugged = false;
  impl_->send_locked("unplug");
}

void VirtualPad::plug() {
  std::lock_guard lock(impl_->mutex);
  impl_->plugged = true;
  impl_->send_locked("plug");
}

std::uint64_t VirtualPad::attaches() const {
  return impl_->attaches;
}

std::uint64_t VirtualPad::detaches() const {
  return impl_->detaches;
}

// count is a total since construction, not a number of new attaches: to wait for one more, pass
// attaches() + 1 as read before the action.
bool VirtualPad::wait_attaches(std::uint64_t count, std::chrono::milliseconds timeout) const {
  return eventually([&] { return attaches() >= count; }, timeout);
}

bool VirtualPad::wait_detaches(std::uint64_t count, std::chrono::milliseconds timeout) const {
  return eventually([&] { return detaches() >= count; }, timeout);
}

std::string fake_pad_library() {
  return VQ_FAKE_PAD_LIB;
}

}  // namespace vqtest
