// A controller that vanishes mid-run, in every mode that reads it: the mode
// ends with the HID error text and exit status 1 (the WAN sender does not take
// it for a lost link), and under the dashboard the terminal is back to normal
// before the error is shown. The dashboard runs in a detached tmux session so
// the test can look at the screen the operator would see.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kVanishedError[] = "bridge failed: hidapi error: device disconnected";
// The text hidapi's hidraw backend gives when the device node goes away.
constexpr char kHidrawUnplugText[] =
    "hid_read_timeout: unexpected poll error (device disconnected)";

enum class Mode { Listen, Bridge, WanSend, BridgeTui, WanSendTui };

// How the controller goes away.
enum class Vanish {
  Disconnect,  // the device handle's far end closes: this read and all later fail
  HidrawText,  // one read fails with the hidraw backend's unplug text
};

struct Case {
  const char* name;
  Mode mode;
  Vanish vanish;
};

// Names the case in test listings instead of a byte dump.
void PrintTo(const Case& test_case, std::ostream* out) {
  *out << test_case.name;
}

std::string expected_error(Vanish vanish) {
  return vanish == Vanish::Disconnect
             ? kVanishedError
             : std::string("bridge failed: hidapi error: ") + kHidrawUnplugText;
}

bool uses_receiver(Mode mode) {
  return mode == Mode::WanSend || mode == Mode::WanSendTui;
}
bool uses_dashboard(Mode mode) {
  return mode == Mode::BridgeTui || mode == Mode::WanSendTui;
}

long ms_since(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string tmux_tool() {
  for (const char* path : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

std::string single_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

// A private tmux server (its own socket name) with one detached 120x40 window
// running a shell command; the server is killed on destruction.
class TmuxWindow {
 public:
  TmuxWindow(const std::string& tool, const std::string& cwd, const std::string& command)
      : tool_(tool) {
    static std::atomic<unsigned> instances{0};
    socket_ = "vqtest-" + std::to_string(getpid()) + "-" + std::to_string(instances++);
    RunResult started = run({"-f", "/dev/null", "new-session", "-d", "-s", "main", "-x", "120",
                             "-y", "40", "-c", cwd, command});
    ok_ = started.status == 0;
    error_ = started.out + started.err;
  }
  ~TmuxWindow() { run({"kill-server"}); }
  TmuxWindow(const TmuxWindow&) = delete;
  TmuxWindow& operator=(const TmuxWindow&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  std::string screen() { return run({"capture-pane", "-p", "-t", "main"}).out; }
  // A tmux format value of the pane, such as alternate_on or cursor_flag.
  std::string pane_value(const std::string& name) {
    std::string value = run({"display-message", "-p", "-t", "main", "#{" + name + "}"}).out;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
  }
  bool wait_screen(const std::string& needle, std::chrono::milliseconds timeout) {
    return eventually([&] { return screen().find(needle) != std::string::npos; }, timeout, 50ms);
  }

 private:
  RunResult run(std::vector<std::string> args) {
    ProcessOptions options;
    options.argv = {tool_, "-L", socket_};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return run_to_end(options, 10s);
  }

  std::string tool_;
  std::string socket_;
  bool ok_ = false;
  std::string error_;
};

class ControllerVanishesTest : public ::testing::TestWithParam<Case> {
 protected:
  void vanish() {
    if (GetParam().vanish == Vanish::Disconnect) {
      controller_.disconnect();
    } else {
      controller_.send_read_error(kHidrawUnplugText);
    }
  }

  std::vector<std::string> mode_args(int port) const {
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    switch (GetParam().mode) {
      case Mode::Listen:
        return {"--listen", "--max-reports", "0"};
      case Mode::Bridge:
        return {"--bridge", "--max-reports", "0"};
      case Mode::WanSend:
        return {"--wan-send", url, "--max-reports", "0"};
      case Mode::BridgeTui:
        return {"--bridge", "--tui", "--max-reports", "0"};
      case Mode::WanSendTui:
        return {"--wan-send", url, "--tui", "--max-reports", "0"};
    }
    return {};
  }

  ProcessOptions in_dir(std::vector<std::string> argv, std::vector<std::string> env) const {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.env_extra = std::move(env);
    options.cwd = dir_.path();
    return options;
  }

  TempDir dir_;
  VirtualController controller_;
};

TEST_P(ControllerVanishesTest, ModeEndsWithTheHidErrorAndStatus1) {
  const Case& test_case = GetParam();
  const Mode mode = test_case.mode;
  std::string tmux;
  if (uses_dashboard(mode)) {
    tmux = tmux_tool();
    if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";
  }

  std::optional<PtyPort> pty;
  std::unique_ptr<Process> receiver;
  int port = 0;
  if (uses_receiver(mode)) {
    pty.emplace();
    port = free_tcp_port();
    receiver =
        Process::start(in_dir({probe_binary(), "--wan-recv", "127.0.0.1:" + std::to_string(port),
                               "--serial-port", pty->slave_path()},
                              {}));
    ASSERT_TRUE(receiver->wait_for_stdout("Listener bound on", 10s)) << receiver->stderr_text();
  }
  std::vector<std::string> argv = {probe_binary()};
  for (auto& arg : mode_args(port)) argv.push_back(arg);

  // The controller is alive at first: one report goes all the way through.
  controller_.send_report(VirtualController::report(0x20, 0x90));
  std::optional<int> status;
  std::string err;
  std::string screen;
  long ended_ms = -1;
  if (!uses_dashboard(mode)) {
    auto program = Process::start(in_dir(argv, controller_.env()));
    const char* running_mark = mode == Mode::Listen ? "report #1:" : "bridge #1:";
    ASSERT_TRUE(program->wait_for_stdout(running_mark, 15s))
        << program->stdout_text() << program->stderr_text();
    if (receiver) {
      ASSERT_TRUE(receiver->wait_for_stdout("forwarded frame seq=0 ", 10s));
    }
    const auto vanished = Clock::now();
    vanish();
    status = program->wait_exit(10s);
    ended_ms = ms_since(vanished);
    err = program->stderr_text();
    const std::string out = program->stdout_text();
    EXPECT_EQ(out.find("reconnecting"), std::string::npos) << out;
    EXPECT_EQ(out.find("retrying"), std::string::npos) << out;
  } else {
    // tmux runs the command through a shell; the environment goes on the
    // command line, since the tmux server's own is the test's.
    std::string command = "env";
    for (const auto& entry : controller_.env()) command += " " + single_quoted(entry);
    for (const auto& arg : argv) command += " " + single_quoted(arg);
    command += " 2>&1; echo EXIT=$?; sleep 30";
    TmuxWindow window(tmux, dir_.path(), command);
    ASSERT_TRUE(window.ok()) << window.error();
    ASSERT_TRUE(window.wait_screen("velquarin bridge tui", 15s)) << window.screen();
    ASSERT_TRUE(window.wait_screen("reports: 1", 10s)) << window.screen();
    EXPECT_EQ(window.pane_value("alternate_on"), "1");
    const auto vanished = Clock::now();
    vanish();
    const bool ended = window.wait_screen("EXIT=", 10s);
    ended_ms = ms_since(vanished);
    screen = window.screen();
    ASSERT_TRUE(ended) << screen;
    const auto at = screen.find("EXIT=");
    status = std::stoi(screen.substr(at + 5));
    err = screen;
    // The normal screen is back, with the error line on it, the dashboard gone
    // and the cursor visible again.
    EXPECT_EQ(window.pane_value("alternate_on"), "0");
    EXPECT_EQ(window.pane_value("cursor_flag"), "1");
    EXPECT_EQ(screen.find("velquarin bridge tui"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("keys & controls"), std::string::npos) << screen;
    EXPECT_NE(screen.find(expected_error(test_case.vanish) + "\nEXIT=1"), std::string::npos)
        << screen;
  }

  std::printf("[figures] controller-vanishes: mode=%s exit_status=%d ended_after_ms=%ld\n",
              test_case.name, status.value_or(-1), ended_ms);
  ASSERT_TRUE(status.has_value()) << "still running 10 s after the controller vanished";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(err.find(expected_error(test_case.vanish) + "\n"), std::string::npos) << err;
  if (receiver) {
    // The receiver saw its sender go and keeps listening.
    EXPECT_TRUE(receiver->wait_for_stdout_count("Waiting for TCP connections...", 2, 5s))
        << receiver->stdout_text();
    EXPECT_TRUE(receiver->running());
  }
  if (controller_.opens() > 0) {
    EXPECT_TRUE(controller_.wait_closed(5s));
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryMode, ControllerVanishesTest,
    ::testing::Values(Case{"listen", Mode::Listen, Vanish::Disconnect},
                      Case{"bridge", Mode::Bridge, Vanish::Disconnect},
                      Case{"wan_send", Mode::WanSend, Vanish::Disconnect},
                      Case{"wan_send_hidraw_text", Mode::WanSend, Vanish::HidrawText},
                      Case{"bridge_tui", Mode::BridgeTui, Vanish::Disconnect},
                      Case{"wan_send_tui", Mode::WanSendTui, Vanish::Disconnect}),
    [](const ::testing::TestParamInfo<Case>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace vqtest
