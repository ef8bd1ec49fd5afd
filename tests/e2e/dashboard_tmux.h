// A private tmux server running one command in a pane of fixed size, for the
// dashboard's end-to-end tests: what the pane shows is read with
// capture-pane, keys go in with send-keys. Each instance has its own server
// socket and kills it on destruction, so no test sees another's panes.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/process.h"

namespace vqtest {

// Single-quoted for sh.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

class TmuxPane {
 public:
  // Runs argv in cwd with env added, then prints "EXIT=<status>".
  TmuxPane(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           const std::string& cwd, int width = 120, int height = 45) {
    static std::atomic<int> counter{0};
    socket_ = "vqdash-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::string command = "cd " + shell_quote(cwd) + " && env";
    for (const std::string& e : env) command += " " + shell_quote(e);
    command += " LANG=C.UTF-8";
    for (const std::string& a : argv) command += " " + shell_quote(a);
    // The shell stays so the pane stays alive: tmux reports a dead pane's
    // cursor as hidden, whatever the program left behind.
    command += "; echo EXIT=$?; exec sleep 3600";
    RunResult started = tmux({"start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";",
                              "set-option", "-g", "default-terminal", "tmux-256color", ";",
                              "new-session", "-d", "-x", std::to_string(width), "-y",
                              std::to_string(height), "sh -c " + shell_quote(command)});
    ok_ = started.status == 0;
    start_error_ = started.err;
  }

  // The pane's programs are gone when this returns: kill-server only hangs
  // up on them, and a program still running after its test could hold, or
  // open again, a pseudo-terminal whose number the next test gets.
  ~TmuxPane() {
    const std::string shell = format("#{pane_pid}");
    tmux({"kill-server"});
    if (shell.empty()) return;
    // The pane's shell leads its own session and process group; the program
    // runs in that group.
    const pid_t group = static_cast<pid_t>(std::stol(shell));
    if (!eventually([&] { return !group_has_live_process(group); },
                    std::chrono::milliseconds(5000))) {
      ::kill(-group, SIGKILL);
      eventually([&] { return !group_has_live_process(group); }, std::chrono::milliseconds(5000));
    }
  }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  bool ok() const { return ok_; }
  const std::string& start_error() const { return start_error_; }

  // The visible screen; with escapes, the SGR sequences (colours) too.
  std::string capture(bool escapes = false) {
    std::vector<std::string> args = {"capture-pane", "-p"};
    if (escapes) args.push_back("-e");
    return tmux(args).out;
  }

  // The visible screen and the scrollback above it.
  std::string capture_history() { return tmux({"capture-pane", "-p", "-S", "-"}).out; }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(capture());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  bool wait_until(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout, bool escapes = false) {
    return eventually([&] { return pred(capture(escapes)); }, timeout,
                      std::chrono::milliseconds(50));
  }

  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
    return wait_until(
        [&](const std::string& screen) { return screen.find(needle) != std::string::npos; },
        timeout);
  }

  // Literal text (each character one key press).
  void type(const std::string& text) { tmux({"send-keys", "-l", text}); }
  // A named key: Enter, Escape, ...
  void press(const std::string& key) { tmux({"send-keys", key}); }

  void resize(int width, int height) {
    tmux({"resize-window", "-x", std::to_string(width), "-y", std::to_string(height)});
  }

  // A pane format value, e.g. "#{alternate_on}" or "#{cursor_flag}".
  std::string format(const std::string& spec) {
    std::string out = tmux({"display-message", "-p", spec}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // The program's process: the one child of the pane's shell, if running.
  std::optional<pid_t> program_pid() {
    std::string shell = format("#{pane_pid}");
    if (shell.empty()) return std::nullopt;
    std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
    long pid = 0;
    if (children >> pid) return static_cast<pid_t>(pid);
    return std::nullopt;
  }

 private:
  // A member of the group that is not a zombie (its parent, after the tmux
  // server ended, may never reap it).
  static bool group_has_live_process(pid_t group) {
    // Called from the destructor: nothing here may throw, so the iterator
    // advances with an error code too.
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
      const std::filesystem::directory_entry& entry = *it;
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // The process may exit while it is read.
      const std::string stat = read_file_or_empty((entry.path() / "stat").string());
      // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
      const std::size_t after_comm = stat.rfind(')');
      if (after_comm == std::string::npos) continue;
      std::istringstream fields(stat.substr(after_comm + 1));
      char state = 0;
      long parent = 0;
      long process_group = 0;
      if (!(fields >> state >> parent >> process_group)) continue;
      if (process_group == group && state != 'Z' && state != 'X') return true;
    }
    // A listing cut short proves nothing: the caller waits, then kills.
    return static_cast<bool>(error);
  }

  RunResult tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.argv = argv;
    return run_to_end(options, std::chrono::milliseconds(10000));
  }

  std::string socket_;
  bool ok_ = false;
  std::string start_error_;
};

}  // namespace vqtest
