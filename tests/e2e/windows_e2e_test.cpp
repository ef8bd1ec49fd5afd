// The Windows build under wine, end to end against the Linux build: the
// receiver .exe forwarding to a COM port that wine maps to a pseudo-terminal,
// the sender .exe replaying a recording to the Linux receiver, and the
// dashboard on wine's console in a tmux pane.
//
// Runs when VQ_WINDOWS_BUILD names the Windows build folder (with its wine
// prefix in wine/); scripts/test-windows.sh builds it and sets it. Without it
// the tests are skipped: the Linux suite does not build the Windows binaries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dashboard_tmux.h"
#include "protocol/frame.h"
#include "support/frame_lists.h"
#include "support/process.h"
#include "support/receiver_process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;

// Wine starts slowly (several seconds on a busy machine), so waits that
// include a start are long; they end as soon as the awaited output appears.
constexpr auto kWineStart = 120s;
constexpr auto kWait = 20s;
constexpr char kWine[] = "/usr/lib/wine/wine64";

// Options for a program with extra environment and working directory.
ProcessOptions run(std::vector<std::string> argv, std::vector<std::string> env = {},
                   std::string cwd = {}) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.env_extra = std::move(env);
  options.cwd = std::move(cwd);
  return options;
}

class WindowsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("VQ_WINDOWS_BUILD");
    if (build == nullptr || *build == '\0') {
      GTEST_SKIP() << "VQ_WINDOWS_BUILD is not set (scripts/test-windows.sh sets it)";
    }
    build_ = build;
    ASSERT_TRUE(std::filesystem::exists(exe("velquarin_probe.exe"))) << build_;
    ASSERT_TRUE(std::filesystem::exists(kWine)) << "wine64 is not installed";
  }

  std::string exe(const std::string& name) const { return build_ + "/" + name; }

  std::vector<std::string> wine_env() const {
    return {"WINEPREFIX=" + build_ + "/wine", "WINEDEBUG=-all"};
  }

  // Wine's HKLM\Software\Wine\Ports maps a COM name to a device; wine reads it
  // when its server starts, so the server of this prefix (with the services
  // that reg started) is stopped before the program starts.
  void map_com_port(const std::string& com, const std::string& device) {
    RunResult added = run_to_end(
        run({kWine, "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", com, "/d", device, "/f"},
            wine_env()),
        kWineStart);
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    // Status 1 only says that no server was left to stop.
    RunResult stopped = run_to_end(run({"/usr/lib/wine/wineserver", "-k"}, wine_env()), kWait);
    ASSERT_TRUE(stopped.status == 0 || stopped.status == 1) << stopped.err;
  }

  std::string build_;
};

// What the port receives until it has shown `count` distinct frames, or the
// wait is over.
std::string read_until_distinct_frames(PtyPort& pty, std::size_t count) {
  std::string wire;
  eventually(
      [&] {
        wire += pty.read_available(200ms);
        return distinct_frames(wire).size() >= count;
      },
      kWait);
  return wire;
}

TEST_F(WindowsE2e, ReceiverExeForwardsTheLinuxSendersFramesToAComPort) {
  PtyPort pty;
  map_com_port("COM7", pty.slave_path());
  ReceiverProcess receiver(ReceiverLaunch{.serial_port = "COM7",
                                          .command = {kWine, exe("velquarin_probe.exe")},
                                          .env_extra = wine_env()});
  const int port = receiver.port();
  ASSERT_TRUE(receiver.ready(kWineStart)) << receiver->stdout_text() << receiver->stderr_text();
  EXPECT_NE(receiver->stdout_text().find("Serial output enabled on COM7 @ 115200"),
            std::string::npos)
      << receiver->stdout_text();

  TempDir dir;
  VirtualController controller;
  auto sender = Process::start(run(
      {probe_binary(), "--wan-send", fmt::format("ws://127.0.0.1:{}/", port), "--max-reports", "3"},
      controller.env(), dir.path()));
  ASSERT_TRUE(controller.wait_opened(kWait)) << sender->stdout_text() << sender->stderr_text();
  controller.send_report(VirtualController::report(0x85, 0x80, 0x00));
  controller.send_report(VirtualController::report(0x90, 0x80, 0x00));
  controller.send_report(VirtualController::report(0xa0, 0x80, 0x40, 0x80, 0x80, 0x80, 0x13));
  ASSERT_EQ(sender->wait_exit(kWait), 0) << sender->stdout_text() << sender->stderr_text();
  const std::vector<std::string> sent = reported_frames(sender->stdout_text());
  ASSERT_EQ(sent.size(), 3u) << sender->stdout_text();

  // The receiver repeats the last frame while it has one, so the port shows
  // the three frames, each possibly more than once, in order.
  const std::string wire = read_until_distinct_frames(pty, 3);
  const std::vector<std::string> forwarded = distinct_frames(wire);
  ASSERT_GE(forwarded.size(), 3u) << wire.size() << " bytes\n" << receiver->stdout_text();
  EXPECT_EQ(std::vector<std::string>(forwarded.begin(), forwarded.begin() + 3), sent);
  EXPECT_EQ(wire.size() % vq::kFrameSize, 0u) << "only whole frames reach the port";
}

// The sender .exe replaying a recording made by the Linux build to the Linux
// receiver. Under wine the .exe cannot open a controller itself (wine's
// cfgmgr32 lacks a function hidapi needs at start), so this also shows that a
// replay makes no HID call at all, not even the start-up listing.
TEST_F(WindowsE2e, SenderExeReplaysARecordingToTheLinuxReceiver) {
  TempDir dir;
  const std::string recording = dir.file("session.rec");
  {
    VirtualController controller;
    auto recorder = Process::start(
        run({probe_binary(), "--listen", "--max-reports", "3", "--record", recording},
            controller.env(), dir.path()));
    ASSERT_TRUE(controller.wait_opened(kWait)) << recorder->stderr_text();
    controller.send_report(VirtualController::report(0x85, 0x80, 0x00));
    controller.send_report(VirtualController::report(0x90, 0x80, 0x00));
    controller.send_report(VirtualController::report(0xa0, 0x80, 0x40, 0x80, 0x80, 0x80, 0x13));
    ASSERT_EQ(recorder->wait_exit(kWait), 0) << recorder->stdout_text() << recorder->stderr_text();
  }

  PtyPort pty;
  ReceiverProcess receiver(pty.slave_path());
  const int port = receiver.port();
  ASSERT_TRUE(receiver.ready(kWait)) << receiver->stderr_text();
  auto sender = Process::start(
      run({kWine, exe("velquarin_probe.exe"), "--wan-send", fmt::format("ws://127.0.0.1:{}/", port),
           "--replay", recording, "--max-reports", "3"},
          wine_env(), dir.path()));
  ASSERT_EQ(sender->wait_exit(kWineStart), 0) << sender->stdout_text() << sender->stderr_text();
  std::string out = sender->stdout_text();
  std::erase(out, '\r');  // the .exe writes Windows line ends
  EXPECT_NE(out.find("Replaying recording " + recording + " (3 reports, "), std::string::npos)
      << out;
  EXPECT_NE(out.find("; no HID device is opened\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("== HID devices =="), std::string::npos) << out;
  const std::vector<std::string> sent = reported_frames(out);
  ASSERT_EQ(sent.size(), 3u) << out;

  const std::string wire = read_until_distinct_frames(pty, 3);
  const std::vector<std::string> forwarded = distinct_frames(wire);
  ASSERT_GE(forwarded.size(), 3u) << receiver->stdout_text();
  EXPECT_EQ(std::vector<std::string>(forwarded.begin(), forwarded.begin() + 3), sent);
}

// The dashboard on wine's console, with a silent stand-in controller
// (tests/win32_programs): it must draw, take q, and give the console back.
TEST_F(WindowsE2e, DashboardExeStartsAndQuitsCleanlyInATmuxPane) {
  ASSERT_TRUE(std::filesystem::exists(exe("vq_console_dashboard.exe")))
      << "built by scripts/build-windows.sh --tests";
  TempDir dir;
  std::vector<std::string> env = wine_env();
  env.push_back("TERM=xterm-256color");
  TmuxPane pane({kWine, exe("vq_console_dashboard.exe")}, env, dir.path(), 120, 45);
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  // Wine's console redraws the screen on the tty in its own way (lines may
  // shift), so the check is for panel text rather than the exact layout.
  ASSERT_TRUE(pane.wait_for("decoded inputs", kWineStart)) << pane.capture();
  EXPECT_TRUE(pane.wait_for("status: waiting for HID reports", kWait)) << pane.capture();
  pane.type("q");
  ASSERT_TRUE(pane.wait_for("EXIT=0", kWait)) << pane.capture();
  EXPECT_EQ(pane.format("#{alternate_on}"), "0");
  EXPECT_EQ(pane.format("#{cursor_flag}"), "1");
  std::string after = pane.capture();
  std::erase(after, '\n');
  EXPECT_NE(after.find("dashboard closed"), std::string::npos) << pane.capture();
  EXPECT_EQ(after.find("decoded inputs"), std::string::npos) << "the dashboard screen is gone\n"
                                                             << pane.capture();
}

}  // namespace
}  // namespace vqtest
