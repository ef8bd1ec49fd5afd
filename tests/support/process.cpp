#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace vqtest {
namespace {

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::unique_ptr<Process> Process::start(const ProcessOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("empty argv");
  std::unique_ptr<Process> process(new Process());
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (options.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.merge_stderr ? out_pipe[1] : err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a test can signal the child and its children.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& extra : options.env_extra) {
    auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env_strings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
    env_strings.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = options.argv;
  std::vector<char*> argv;
  for (auto& s : argv_copy) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (options.pipe_stdin) close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (options.pipe_stdin) close(in_pipe[1]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  process->pid_ = pid;
  process->stdin_fd_ = options.pipe_stdin ? in_pipe[1] : -1;
  Process* raw = process.get();
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  process->out_thread_ = std::thread([raw, out_fd] { raw->reader(out_fd, false); });
  process->err_thread_ = std::thread([raw, err_fd] { raw->reader(err_fd, true); });
  return process;
}

void Process::reader(int fd, bool is_err) {
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    (is_err ? err_ : out_).append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

Process::~Process() {
  close_stdin();
  if (running()) kill_now();
  // Children of the program (if any) share its process group.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

bool Process::wait_for(bool is_err, std::string_view needle, std::size_t count,
                       milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return count_of(is_err ? err_ : out_, needle) >= count;
  });
}

bool Process::wait_for_stdout(std::string_view needle, milliseconds timeout) {
  return wait_for(false, needle, 1, timeout);
}

bool Process::wait_for_stderr(std::string_view needle, milliseconds timeout) {
  return wait_for(true, needle, 1, timeout);
}

bool Process::wait_for_stdout_count(std::string_view needle, std::size_t count,
                                    milliseconds timeout) {
  return wait_for(false, needle, count, timeout);
}

std::string Process::stdout_text() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::optional<int> Process::wait_exit(milliseconds timeout) {
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = decode_status(status);
      // Let the readers see the end of the pipes before the caller reads them.
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

bool Process::running() {
  if (exit_status_) return false;
  return !wait_exit(milliseconds(0)).has_value();
}

void Process::send_signal(int signal) {
  if (!exit_status_) ::kill(pid_, signal);
}

void Process::kill_now() {
  if (exit_status_) return;
  ::kill(pid_, SIGKILL);
  wait_exit(milliseconds(10000));
}

void Process::write_stdin(std::string_view text) {
  if (stdin_fd_ < 0) return;
  while (!text.empty()) {
    ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Process::close_stdin() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

RunResult run_to_end(const ProcessOptions& options, milliseconds timeout) {
  auto process = Process::start(options);
  RunResult result;
  auto status = process->wait_exit(timeout);
  if (!status) {
    process->kill_now();
    result.status = -2;
  } else {
    result.status = *status;
  }
  result.out = process->stdout_text();
  result.err = process->stderr_text();
  return result;
}

std::string probe_binary() { return VQ_PROBE_BIN; }
std::string machine_binary() { return VQ_MACHINE_BIN; }
std::string fake_hid_library() { return VQ_FAKE_HID_LIB; }
std::string source_dir() { return VQ_SOURCE_DIR; }

std::string system_python() {
  if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";
}

TempDir::TempDir() {
  std::string pattern = "/tmp/vqtest-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

PtyPort::PtyPort() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("posix_openpt failed");
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
  slave_path_ = name;
  // Raw mode on the slave side so the line discipline passes bytes unchanged.
  slave_keepalive_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_keepalive_ >= 0) {
    termios tio{};
    tcgetattr(slave_keepalive_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_keepalive_, TCSANOW, &tio);
  }
}

PtyPort::~PtyPort() {
  close_master();
  if (slave_keepalive_ >= 0) close(slave_keepalive_);
}

void PtyPort::close_master() {
  if (master_ >= 0) {
    close(master_);
    master_ = -1;
  }
}

std::string PtyPort::read_bytes(std::size_t n, milliseconds timeout) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (data.size() < n && master_ >= 0) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{master_, POLLIN, 0};
    int rc = poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc <= 0) {
      if (rc < 0 && errno == EINTR) continue;
      break;
    }
    char buffer[4096];
    std::size_t want = std::min(sizeof buffer, n - data.size());
    ssize_t got = ::read(master_, buffer, want);
    if (got <= 0) {
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // EIO: no slave open at the moment; wait a little and try again.
      std::this_thread::sleep_for(milliseconds(2));
      continue;
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

std::string PtyPort::read_available(milliseconds timeout) {
  return read_bytes(static_cast<std::size_t>(-1) / 2, timeout);
}

int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

std::string read_file_or_empty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) text.clear();
      break;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace vqtest
