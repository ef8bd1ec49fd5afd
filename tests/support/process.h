// Running the real program (and real peers) from tests.
//
// A Process owns a child started with posix_spawn; its stdout and stderr are
// collected by reader threads so a test can wait for a line with a bound. The
// destructor kills (SIGKILL) and reaps a child that is still running, so every
// test cleans up on every path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vqtest {

using std::chrono::milliseconds;

struct ProcessOptions {
  std::vector<std::string> argv;       // argv[0] is the program path
  std::vector<std::string> env_extra;  // "NAME=value", added to the test's environment
  std::string cwd;                     // empty: the test's working directory
  bool pipe_stdin = false;             // otherwise stdin is /dev/null
  bool merge_stderr = false;           // stderr into the stdout buffer
};

class Process {
 public:
  static std::unique_ptr<Process> start(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the collected stdout (stderr) contains needle.
  bool wait_for_stdout(std::string_view needle, milliseconds timeout);
  bool wait_for_stderr(std::string_view needle, milliseconds timeout);
  // Waits until needle occurs at least count times in stdout.
  bool wait_for_stdout_count(std::string_view needle, std::size_t count, milliseconds timeout);
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Exit status (or 128+signal) once the child ended within timeout.
  std::optional<int> wait_exit(milliseconds timeout);
  bool running();
  void send_signal(int signal);
  void kill_now();  // SIGKILL and reap

  void write_stdin(std::string_view text);
  void close_stdin();

 private:
  Process() = default;
  void reader(int fd, bool is_err);
  bool wait_for(bool is_err, std::string_view needle, std::size_t count, milliseconds timeout);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::thread out_thread_;
  std::thread err_thread_;
};

// Runs a program to its end (bounded) and returns status, stdout, stderr.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run_to_end(const ProcessOptions& options, milliseconds timeout = milliseconds(20000));

// Paths of the built program and the virtual controller library.
std::string probe_binary();
std::string machine_binary();  // velquarin_machine, the host board
std::string fake_hid_library();
std::string source_dir();  // the repository root

// Debian's python3 (python3-websockets is installed for it), not a pyenv one.
std::string system_python();

// The whole of a small file such as /proc/<pid>/stat, or "" when it cannot be
// opened or read. A /proc file of a process that exits between the open and
// the read fails with ESRCH; a stream iterator would throw there.
std::string read_file_or_empty(const std::string& path);

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A pseudo-terminal standing in for the ESP32's serial port: the program opens
// slave_path(); the test reads what it wrote from the master side.
class PtyPort {
 public:
  PtyPort();
  ~PtyPort();
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;
  const std::string& slave_path() const { return slave_path_; }
  // Reads exactly n bytes, or fewer if the timeout passes first.
  std::string read_bytes(std::size_t n, milliseconds timeout);
  // Reads whatever arrives within the timeout.
  std::string read_available(milliseconds timeout);
  int master_fd() const { return master_; }
  void close_master();  // the far end goes away

 private:
  int master_ = -1;
  int slave_keepalive_ = -1;  // keeps the pty usable before the program opens it
  std::string slave_path_;
};

// A free TCP port on 127.0.0.1 (bound then released).
int free_tcp_port();

// Poll until pred() holds or the timeout passes.
template <typename Pred>
bool eventually(Pred pred, milliseconds timeout, milliseconds step = milliseconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace vqtest
