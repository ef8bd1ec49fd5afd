// Quick connect end to end: the prompt, the saved target, the run's
// configuration, and the hand-over to the dashboard.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/dashboard_tmux.h"
#include "support/process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;
// The program puts this file in its working directory, which is why each test looks for it under
// dir_, the directory the run is started in.
constexpr char kSavedName[] = ".velquarin_last_wan_target.txt";
// Stops at the opening bracket, so a test appends the URL it expects to be offered and then "]: ".
constexpr char kHead[] =
    "velquarin quick connect\n"
    "Press Enter to accept the default endpoint.\n"
    "Remote host/IP or ws:// URL [";

bool has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// A file that cannot be opened reads as an empty string, so a target that was never saved shows up
// as a failed comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the content is on disk before the
// program under test starts.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// googletest builds a new fixture for each test, so no saved target, controller or port carries
// over from one test to the next.
class QuickConnectE2e : public ::testing::Test {
 protected:
  // Runs the program without arguments (plus extra ones), answers the prompt
  // with input (nullopt: end of input at once) and waits for its end.
  RunResult answer(const std::optional<std::string>& input,
                   const std::vector<std::string>& extra = {}) {
    ProcessOptions options;
    options.argv = {probe_binary()};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.env_extra = controller_.env();
    options.cwd = dir_.path();
    options.pipe_stdin = true;
    auto process = Process::start(options);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. If the prompt never comes, the run is still finished and its output
    // collected.
    EXPECT_TRUE(process->wait_for_stdout("]: ", kWait)) << process->stdout_text();
    if (input) process->write_stdin(*input);
    // With no input this is the whole answer: the prompt meets end of input without a line.
    process->close_stdin();
    RunResult result;
    std::optional<int> status = process->wait_exit(20s);
    EXPECT_TRUE(status.has_value());
    // A run that does not end in time reports -1, which fails the tests' checks for status 1.
    result.status = status.value_or(-1);
    result.out = process->stdout_text();
    result.err = process->stderr_text();
    return result;
  }

  // The full form with scheme and trailing slash, as the program prints and saves it, whatever
  // shorter form was typed.
  std::string closed_url() const { return "ws://127.0.0.1:" + std::to_string(closed_port_) + "/"; }

  TempDir dir_;
  VirtualController controller_;
  int closed_port_ = free_tcp_port();  // nothing listens there
};

TEST_F(QuickConnectE2e, FreshDirectoryEndOfInputTakesTheBuiltInDefault) {
  RunResult run = answer(std::nullopt);
  // rfind with position 0 matches only at the very start, so nothing may be printed ahead of the
  // prompt. Input comes through a pipe and is not echoed, so "Connect:" follows "]: " on the same
  // line.
  EXPECT_EQ(
      run.out.rfind(std::string(kHead) + "ws://127.0.0.1:8443/]: Connect: ws://127.0.0.1:8443/\n"
                                         "Launching TUI WAN sender...\n",
                    0),
      0u)
      << run.out;
  EXPECT_EQ(run.status, 1) << "nothing usable for the dashboard on a pipe" << run.err;
  // The target is saved although the run itself fails.
  EXPECT_EQ(read_file(dir_.file(kSavedName)), "ws://127.0.0.1:8443/\n");
}

TEST_F(QuickConnectE2e, SavedTargetIsOfferedAndEnterTakesItThenFailsBeforeFullScreen) {
  // Blanks around it, no scheme and no newline: the offer must still be the full URL.
  write_file(dir_.file(kSavedName), "  127.0.0.1:" + std::to_string(closed_port_) + " \t");
  RunResult run = answer("\n");
  const std::string url = closed_url();
  EXPECT_EQ(run.out.rfind(std::string(kHead) + url + "]: Connect: " + url +
                              "\nLaunching TUI WAN sender...\nConnecting TCP to 127.0.0.1:" +
                              std::to_string(closed_port_) + "...\n",
                          0),
            0u)
      << run.out;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("bridge failed: ", 0), 0u) << run.err;
  // ESC [ opens a terminal control sequence, so neither stream may contain one.
  EXPECT_FALSE(has(run.out + run.err, "\x1b[")) << "no full-screen output at all";
  // Accepting the offer also rewrites the file, now in the full form.
  EXPECT_EQ(read_file(dir_.file(kSavedName)), url + "\n");
  // No banner or device listing on this path.
  EXPECT_FALSE(has(run.out, "HID devices"));
}

TEST_F(QuickConnectE2e, TypedTargetIsNormalisedAndRemembered) {
  write_file(dir_.file(kSavedName), "ws://10.0.0.7:8443/\n");
  RunResult run = answer("  127.0.0.1:" + std::to_string(closed_port_) + "  \n");
  EXPECT_TRUE(has(run.out, "URL [ws://10.0.0.7:8443/]: ")) << run.out;
  EXPECT_TRUE(has(run.out, "Connect: " + closed_url() + "\n")) << run.out;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_file(dir_.file(kSavedName)), closed_url() + "\n");
}

TEST_F(QuickConnectE2e, UnusableTypedTargetEndsTheRunAndKeepsTheFile) {
  write_file(dir_.file(kSavedName), "ws://10.0.0.7:8443/\n");
  RunResult run = answer("ws://\n");
  EXPECT_EQ(run.status, 1);
  // Compared whole, so no warning may stand beside the error.
  EXPECT_EQ(run.err, "bridge failed: empty host\n");
  // The target is refused before it is announced or saved.
  EXPECT_FALSE(has(run.out, "Connect:"));
  EXPECT_EQ(read_file(dir_.file(kSavedName)), "ws://10.0.0.7:8443/\n");
}

TEST_F(QuickConnectE2e, UnusableSavedTargetFallsBackWithoutAWord) {
  // The bracket of the IPv6 address is never closed, so this cannot be parsed as a URL.
  write_file(dir_.file(kSavedName), "ws://[::1\n");
  RunResult run = answer(closed_url() + "\n");
  EXPECT_TRUE(has(run.out, "URL [ws://127.0.0.1:8443/]: ")) << run.out;
  EXPECT_EQ(run.err.rfind("bridge failed: ", 0), 0u) << "only the final failure: " << run.err;
}

TEST_F(QuickConnectE2e, UnwritableSavedTargetWarnsAndCarriesOn) {
  // A directory in the file's place: reading gives nothing, replacing fails.
  std::filesystem::create_directory(dir_.file(kSavedName));
  RunResult run = answer(closed_url() + "\n");
  EXPECT_TRUE(has(run.out, "URL [ws://127.0.0.1:8443/]: ")) << run.out;
  // The warning has to come first on stderr; the connection failure checked below follows on a
  // later line.
  EXPECT_EQ(run.err.rfind("warning: could not save quick-connect target: ", 0), 0u) << run.err;
  EXPECT_TRUE(has(run.out, "Connect: " + closed_url())) << "the run goes on";
  EXPECT_TRUE(has(run.err, "\nbridge failed: ")) << run.err;
}

TEST_F(QuickConnectE2e, EnterStartsTheDashboardWithTheCommandLineOptions) {
  PtyPort esp32;
  const int port = free_tcp_port();
  ProcessOptions receiver_options;
  receiver_options.argv = {probe_binary(), "--wan-recv", "127.0.0.1:" + std::to_string(port),
                           "--serial-port", esp32.slave_path()};
  receiver_options.cwd = dir_.path();
  auto receiver = Process::start(receiver_options);
  // The receiver must have named its address before the dashboard is started against it.
  ASSERT_TRUE(receiver->wait_for_stdout("127.0.0.1:" + std::to_string(port), kWait));
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  write_file(dir_.file(kSavedName), url + "\n");

  // --servo-source knob shows on screen; --max-reports 1 must be replaced by 0.
  TmuxPane pane({probe_binary(), "--servo-source", "knob", "--max-reports", "1"}, controller_.env(),
                dir_.path());
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  ASSERT_TRUE(pane.wait_for("Remote host/IP or ws:// URL [" + url + "]:", kWait)) << pane.capture();
  pane.press("Enter");
  ASSERT_TRUE(pane.wait_for("velquarin bridge tui", kWait)) << pane.capture();
  // The first frames show the dashboard's own "starting..." state until the
  // worker's first snapshot arrives.
  EXPECT_TRUE(pane.wait_for("target: " + url, kWait)) << pane.capture();

  // The aileron moves, the knob (now the servo source) stays centred.
  controller_.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01));
  controller_.send_report(VirtualController::report(0xc0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01));
  // Waiting for the second report ensures the capture shows the moved stick. A limit of 1 still in
  // force would not let the count get this far.
  ASSERT_TRUE(pane.wait_for("reports: 2", kWait)) << pane.capture();
  std::string screen = pane.capture();
  EXPECT_TRUE(has(screen, "aileron: +0.714")) << screen;
  // Had the servo still followed the aileron, it would have left 0 with it.
  EXPECT_TRUE(has(screen, "servo: 0 ")) << screen;
  // tmux reports 1 while the pane shows the alternate screen, so the dashboard is still up after
  // two reports.
  EXPECT_EQ(pane.format("#{alternate_on}"), "1") << "no report limit";

  pane.type("q");
  ASSERT_TRUE(pane.wait_for("EXIT=0", kWait)) << pane.capture();
  EXPECT_EQ(pane.format("#{alternate_on}"), "0");
  // Leaving the alternate screen brings the normal one back, with the lines printed before the
  // dashboard opened, so it is captured anew.
  screen = pane.capture();
  EXPECT_TRUE(has(screen, "Connect: " + url + "\nLaunching TUI WAN sender...\nConnecting TCP to"))
      << screen;
  // The replaced limit is not passed over in silence.
  EXPECT_TRUE(has(screen, "warning: not used by quick connect, so ignored: --max-reports\n"))
      << screen;
  EXPECT_EQ(read_file(dir_.file(kSavedName)), url + "\n");
}

}  // namespace
}  // namespace vqtest
