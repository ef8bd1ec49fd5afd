#include "support/virtual_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "fake_hidapi/fake_protocol.h"
#include "support/process.h"

namespace vqtest {

namespace {

std::string encode_bytes(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::string encode_optional(const std::optional<std::string>& text) {
  return text ? encode_bytes(*text) : std::string("-");
}

std::string frame(char type, const std::string& payload) {
  auto length = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.push_back(type);
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  out += payload;
  return out;
}

// Sends what the socket takes without blocking; returns the rest. A broken
// connection takes everything (the program is gone; nothing is left to feed).
std::string send_some(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return {};
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::string(data);
}

struct Connection {
  int fd = -1;
  std::string inbox;
  std::string outbox;  // what the socket did not take yet, flushed on POLLOUT
};

}  // namespace

struct VirtualController::Impl {
  std::string dir;
  std::string config_path;
  std::string socket_path;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<FakeHidDevice> devices;
  std::optional<std::string> init_failure;
  std::vector<Connection> connections;  // open ones only; touched by the thread
  int current_fd = -1;                  // newest open connection
  std::deque<std::string> pending;      // frames waiting for a connection
  std::uint64_t opens = 0;
  std::vector<std::string> opened_paths;
  std::uint64_t closes = 0;
  std::uint64_t reads = 0;
  std::optional<int> last_timeout;
  bool stopping = false;

  void write_config() {
    std::string text = "# virtual controller device list\n";
    if (init_failure) text += "init_fail " + encode_bytes(*init_failure) + "\n";
    for (const FakeHidDevice& d : devices) {
      std::string open = "ok";
      if (d.fail_open) {
        open = d.open_error ? "fail:" + encode_bytes(*d.open_error) : "fail";
      } else if (d.open_as_file) {
        open = "file";
      }
      text += "device " + encode_bytes(d.path) + " " + std::to_string(d.vendor_id) + " " +
              std::to_string(d.product_id) + " " + encode_optional(d.serial_number) + " " +
              encode_optional(d.manufacturer) + " " + encode_optional(d.product) + " " +
              std::to_string(d.release_number) + " " + std::to_string(d.usage_page) + " " +
              std::to_string(d.usage) + " " + std::to_string(d.interface_number) + " " +
              std::to_string(d.bus_type) + " " + open + "\n";
    }
    // Replace atomically: the program may enumerate at any moment.
    std::string temporary = config_path + ".new";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << text;
      if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
    }
    std::filesystem::rename(temporary, config_path);
  }

  // Never blocks, so a program that stops reading cannot stall the test or
  // this thread; mutex held.
  void queue_to(Connection& connection, const std::string& message) {
    if (connection.outbox.empty()) {
      connection.outbox = send_some(connection.fd, message);
    } else {
      connection.outbox += message;
    }
    if (!connection.outbox.empty()) wake_thread();
  }

  Connection* find(int fd) {
    auto it = std::find_if(connections.begin(), connections.end(),
                           [&](const Connection& c) { return c.fd == fd; });
    return it == connections.end() ? nullptr : &*it;
  }

  void wake_thread() {
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(wake[1], &byte, 1);
  }

  void send(char type, const std::string& payload) {
    std::string message = frame(type, payload);
    std::lock_guard lock(mutex);
    if (Connection* connection = find(current_fd)) {
      queue_to(*connection, message);
    } else {
      pending.push_back(std::move(message));
    }
  }

  // Handles the fake's messages in the connection's inbox; mutex held.
  void parse_inbox(Connection& connection) {
    std::string& inbox = connection.inbox;
    while (inbox.size() >= 5) {
      std::uint32_t length = 0;
      for (int i = 0; i < 4; ++i) {
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(inbox[1 + i])) << (8 * i);
      }
      if (inbox.size() < 5 + length) return;
      char type = inbox[0];
      std::string payload = inbox.substr(5, length);
      inbox.erase(0, 5 + length);
      if (type == vqfake::kMsgOpened) opened_paths.push_back(payload);
      if (type == vqfake::kMsgReadStarted && payload.size() == 4) {
        std::uint32_t timeout = 0;
        for (int i = 0; i < 4; ++i) {
          timeout |= static_cast<std::uint32_t>(static_cast<unsigned char>(payload[i])) << (8 * i);
        }
        ++reads;
        last_timeout = static_cast<int>(static_cast<std::int32_t>(timeout));
      }
    }
  }

  void run() {
    while (true) {
      std::vector<pollfd> fds;
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({listen_fd, POLLIN, 0});
      {
        std::lock_guard lock(mutex);
        for (const Connection& c : connections) {
          auto events = static_cast<short>(POLLIN | (c.outbox.empty() ? 0 : POLLOUT));
          fds.push_back({c.fd, events, 0});
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) {
        char drain[64];
        while (read(wake[0], drain, sizeof drain) > 0) {
        }
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      if (fds[1].revents & POLLIN) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard lock(mutex);
          connections.push_back({fd, {}, {}});
          current_fd = fd;
          ++opens;
          while (!pending.empty()) {
            queue_to(connections.back(), pending.front());
            pending.pop_front();
          }
          changed.notify_all();
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        std::lock_guard lock(mutex);
        Connection* connection = find(fds[i].fd);
        if (connection == nullptr) continue;
        if ((fds[i].revents & POLLOUT) && !connection->outbox.empty()) {
          connection->outbox = send_some(connection->fd, connection->outbox);
        }
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        ssize_t n = recv(connection->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n > 0) {
          connection->inbox.append(buffer, static_cast<std::size_t>(n));
          parse_inbox(*connection);
        } else {
          if (current_fd == connection->fd) current_fd = -1;
          close(connection->fd);
          connections.erase(connections.begin() + (connection - connections.data()));
          ++closes;
        }
        changed.notify_all();
      }
    }
  }
};

VirtualController::VirtualController(std::vector<FakeHidDevice> devices)
    : impl_(std::make_unique<Impl>()) {
  std::string pattern = "/tmp/vqvc-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  impl_->dir = pattern;
  impl_->config_path = impl_->dir + "/devices.conf";
  impl_->socket_path = impl_->dir + "/hid.sock";
  impl_->devices = std::move(devices);
  impl_->write_config();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, impl_->socket_path.c_str(), sizeof address.sun_path - 1);
  impl_->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0 ||
      bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(impl_->listen_fd, 16) != 0 || pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("virtual controller: cannot listen on " + impl_->socket_path);
  }
  impl_->thread = std::thread([this] { impl_->run(); });
}

VirtualController::~VirtualController() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake_thread();
  if (impl_->thread.joinable()) impl_->thread.join();
  for (const Connection& c : impl_->connections) close(c.fd);
  close(impl_->listen_fd);
  close(impl_->wake[0]);
  close(impl_->wake[1]);
  std::error_code error;
  std::filesystem::remove_all(impl_->dir, error);
}

std::vector<std::string> VirtualController::env() const {
  std::string preload = fake_hid_library();
  if (const char* existing = std::getenv("LD_PRELOAD"); existing != nullptr && *existing != '\0') {
    preload += ":" + std::string(existing);
  }
  std::vector<std::string> env = {"LD_PRELOAD=" + preload,
                                  "VQ_FAKE_HID_CONFIG=" + impl_->config_path,
                                  "VQ_FAKE_HID_SOCKET=" + impl_->socket_path};
  // A sanitizer build wants its runtime first in the library list; the fake
  // comes first on purpose.
  std::string asan = "verify_asan_link_order=0";
  if (const char* existing = std::getenv("ASAN_OPTIONS");
      existing != nullptr && *existing != '\0') {
    asan = std::string(existing) + ":" + asan;
  }
  env.push_back("ASAN_OPTIONS=" + asan);
  return env;
}

bool VirtualController::wait_opened(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->opens > 0; });
}

std::uint64_t VirtualController::opens() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->opens;
}

bool VirtualController::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout,
                                 [&] { return impl_->opens > 0 && impl_->closes == impl_->opens; });
}

std::vector<std::string> VirtualController::opened_paths() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->opened_paths;
}

std::uint64_t VirtualController::closes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closes;
}

void VirtualController::set_devices(const std::vector<FakeHidDevice>& devices) {
  std::lock_guard lock(impl_->mutex);
  impl_->devices = devices;
  impl_->write_config();
}

void VirtualController::fail_init(const std::string& text) {
  std::lock_guard lock(impl_->mutex);
  impl_->init_failure = text;
  impl_->write_config();
}

void VirtualController::send_report(const std::vector<std::uint8_t>& report) {
  impl_->send(vqfake::kMsgReport, std::string(report.begin(), report.end()));
}

void VirtualController::send_reports_paced(const std::vector<std::vector<std::uint8_t>>& reports) {
  for (const auto& report : reports) {
    send_report(report);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

void VirtualController::send_read_error(const std::string& text) {
  impl_->send(vqfake::kMsgReadError, text);
}

void VirtualController::send_read_error_without_text() {
  impl_->send(vqfake::kMsgReadErrorNoText, "");
}

void VirtualController::send_timeout() {
  impl_->send(vqfake::kMsgTimeout, "");
}

void VirtualController::disconnect() {
  std::lock_guard lock(impl_->mutex);
  // The thread sees the end of the stream and closes the descriptor.
  if (impl_->current_fd >= 0) shutdown(impl_->current_fd, SHUT_RDWR);
  impl_->current_fd = -1;
}

void VirtualController::unplug() {
  set_devices({});
  disconnect();
}

void VirtualController::plug_in(const std::vector<FakeHidDevice>& devices) {
  set_devices(devices);
}

std::uint64_t VirtualController::reads_started() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->reads;
}

bool VirtualController::wait_reads(std::uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->reads >= count; });
}

std::optional<int> VirtualController::last_read_timeout_ms() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_timeout;
}

std::uint64_t VirtualController::hid_init_calls() const {
  std::ifstream in(impl_->config_path + ".calls");
  std::uint64_t count = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "hid_init") ++count;
  }
  return count;
}

const std::string& VirtualController::config_path() const {
  return impl_->config_path;
}
const std::string& VirtualController::socket_path() const {
  return impl_->socket_path;
}

std::vector<std::uint8_t> VirtualController::report(std::uint8_t aileron, std::uint8_t elevator,
                                                    std::uint8_t throttle, std::uint8_t knob,
                                                    std::uint8_t rudder, std::uint8_t trim,
                                                    std::uint8_t switches) {
  return {5, aileron, elevator, throttle, knob, rudder, trim, switches};
}

}  // namespace vqtest
