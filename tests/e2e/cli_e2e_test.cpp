// The built program's command line as an operator meets it: usage text, exit
// statuses, the failure line, and output that reaches a pipe at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using std::chrono::milliseconds;

// Runs the built program as a child process and checks its exit status, stdout and stderr, mostly
// against exact text. The two constants hold expected output, and the fixture's helper starts the
// program in the test's own temporary directory and waits for its end. Most tests go through that
// helper; the last one starts the process itself, because it has to look at the output while the
// program is still waiting for input. Failures must start stderr with "bridge failed: " and exit
// with 1, while help, version and key generation exit with 0.
constexpr char kUsage[] =
    "Usage:\n"
    "  velquarin_probe               (quick connect prompt, then TUI WAN sender)\n"
    "  ./run.sh [--listen] [--bridge] [--wan-send ws://HOST:PORT/PATH] [--wan-recv [HOST:PORT]]\n"
    "             [--max-reports N] [--timeout-ms MS] [--all-reports]\n"
    "             [--serial-port COMx] [--baud-rate 115200]\n"
    "             [--tui]\n"
    "             [--quiet] [--telemetry] [--version] [--wait-for-controller]\n"
    "             [--record FILE] [--replay FILE] [--replay-loop]\n"
    "             [--servo-source SRC] [--motor-source SRC]\n"
    "             [--invert-servo] [--invert-motor] [--invert-actuator] [--invert-arm] "
    "[--invert-bucket-power]\n"
    "             [--no-invert-servo] [--no-invert-motor] [--no-invert-actuator]\n"
    "             [--no-invert-arm] [--no-invert-bucket-power]\n"
    "             [--actuator-position-mask 0xNN] [--bucket-power-off-mask 0xNN]\n"
    "             [--arm-mask 0xNN] [--force-armed]\n"
    "             [--link-key FILE] [--max-frame-age MS] [--max-round-trip MS]\n"
    "             [--no-datagram] [--gen-link-key FILE]\n"
    "             [--gamepad [INDEX|NAME]] [--gamepad-db FILE] [--gamepad-map FILE]\n"
    "\n"
    "Sources: aileron, elevator, throttle, knob, rudder, zero\n"
    "\n"
    "  --listen          Open the primary Velquarin HID interface and print reports\n"
    "  --bridge          Map live HID reports into protocol command frames\n"
    "  --tui             Show a terminal UI overlay while --bridge or --wan-send is running\n"
    "  --wan-send        Send binary CommandFrame packets over WebSocket\n"
    "  --wan-recv        Receive WebSocket CommandFrame packets and forward them to serial\n"
    "                   Defaults to 0.0.0.0:8443 when no bind address is provided\n"
    "  --quiet           With --wan-recv: a summary every 10 s instead of a line per\n"
    "                   frame\n"
    "  --telemetry       With --wan-recv or --bridge: read the machine's telemetry\n"
    "                   back from the serial port; say failsafe trips and losses\n"
    "  --version         Print the program name and version, then exit\n"
    "  --record          Write every controller report read, with its time, to FILE\n"
    "                   with the machine's telemetry the run receives\n"
    "  --replay          Read reports from a recording instead of the controller\n"
    "                   and show its telemetry as the machine's\n"
    "  --replay-loop     With --replay: start again from the top instead of ending\n"
    "  --wait-for-controller Wait for a missing controller, and for an unplugged\n"
    "                   one to come back (sending nothing meanwhile), instead of\n"
    "                   ending\n"
    "  --max-reports     Stop after this many changed reports; use 0 to run indefinitely\n"
    "                   Default 20; quick connect always runs until you quit\n"
    "  --timeout-ms      Read timeout for each HID read attempt\n"
    "                   Default 1000 ms\n"
    "  --all-reports     Print duplicate reports too, not just changed ones\n"
    "  --serial-port     Optional COM port override for serial output\n"
    "                   When omitted, --wan-recv auto-detects the ESP32 USB serial port\n"
    "                   On Linux a name such as /dev/ttyACM0 or /dev/serial/by-id/...\n"
    "  --baud-rate       Baud rate for --serial-port, default 115200\n"
    "  --servo-source    Input source for servo command, default aileron\n"
    "  --motor-source    Input source for motor command, default throttle\n"
    "  --invert-servo    Invert servo direction\n"
    "  --invert-motor    Invert motor direction\n"
    "  --invert-actuator Invert extend/retract meaning for actuator switch\n"
    "  --invert-arm      Invert armed switch polarity\n"
    "  --invert-bucket-power Invert bucket power ON/OFF polarity\n"
    "  --no-invert-servo Do not invert servo direction\n"
    "  --no-invert-motor Do not invert motor direction\n"
    "  --no-invert-actuator Do not invert extend/retract meaning for actuator switch\n"
    "  --no-invert-arm   Do not invert armed switch polarity\n"
    "  --no-invert-bucket-power Do not invert bucket power ON/OFF polarity\n"
    "                   Every invert is on by default; the later of --invert-X and\n"
    "                   --no-invert-X wins\n"
    "  --actuator-position-mask Bitmask: set=extend, clear=retract (default 0x02)\n"
    "                   with the default --invert-actuator a set bit retracts; add\n"
    "                   --no-invert-actuator\n"
    "  --bucket-power-off-mask Bitmask: set=bucket power off, clear=on (default 0x10)\n"
    "                   with the default --invert-bucket-power a set bit means power\n"
    "                   on; add --no-invert-bucket-power\n"
    "  --arm-mask        Bitmask on the raw switches byte that enables armed=true (default 0x01)\n"
    "                   with the default --invert-arm a set bit sends armed=false;\n"
    "                   add --no-invert-arm\n"
    "  --force-armed     Force armed=true without using a switch mask\n"
    "                   with the default --invert-arm this sends armed=false; add\n"
    "                   --no-invert-arm\n"
    "  --link-key        Key file of the authenticated link (both ends hold the same\n"
    "                   key)\n"
    "  --max-frame-age   With --wan-recv and --link-key: drop frames later than MS,\n"
    "                   default 200\n"
    "  --max-round-trip  With --wan-recv and --link-key: forward only frames whose\n"
    "                   freshness token was issued at most MS ago, default 500\n"
    "  --no-datagram     With --link-key: frames only on the WebSocket, never as UDP\n"
    "                   datagrams to the receiver's port number (sender), no UDP port\n"
    "                   opened (receiver)\n"
    "  --gen-link-key    Write a new random link key to FILE, print its key id, then\n"
    "                   exit\n"
    "  --gamepad         Drive with an SDL game controller instead of the HID one:\n"
    "                   the first, the one at INDEX, or the first whose name has NAME\n"
    "  --gamepad-db      With --gamepad: SDL game controller mappings to add\n"
    "  --gamepad-map     With --gamepad: axes, buttons, deadzone and expo\n"
    "\n";

// Compared as a prefix only, since what a controller mode prints after the blank line depends on
// the devices of the machine.
constexpr char kBanner[] = "Velquarin Elite probe\nLooking for known USB ID 1781:0e56\n\n";

// GoogleTest builds a new fixture object for each test, so tests do not share a directory, but
// several runs inside one test do. A file that one run writes is visible to the next run of the
// same test.
class CliEndToEnd : public testing::Test {
 protected:
  // Runs the program to its end in a fresh working directory, so no state file
  // of another run is read or left behind.
  vqtest::RunResult run(std::vector<std::string> args) {
    vqtest::ProcessOptions options;
    options.argv.push_back(vqtest::probe_binary());
    // The binary has to come first, as argv[0]; the arguments under test follow in the order
    // given, which matters because several tests depend on option order.
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = dir_.path();
    return vqtest::run_to_end(options, milliseconds(20000));
  }

  // Relative names on a command line, such as link.key or nope.vqr, resolve here because this is
  // the child's working directory.
  vqtest::TempDir dir_;
};

// The comparison covers the whole text, spaces and line breaks included, so a changed option or
// default in the program's help needs the same change in kUsage.
TEST_F(CliEndToEnd, HelpPrintsTheUsageTextExactly) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    auto result = run({flag});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kUsage);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(CliEndToEnd, VersionPrintsTheNameAndVersionOnly) {
  auto result = run({"--version"});
  EXPECT_EQ(result.status, 0);
  // MatchesRegex must match the entire string: "velquarin_probe 1.2.3\n" passes, while "1.2", a
  // suffix after the third number or a second line fails.
  EXPECT_THAT(result.out, testing::MatchesRegex("velquarin_probe [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  EXPECT_EQ(result.err, "");
}

// The second list names two primary modes, which are refused when no help flag follows, and the
// third has an unknown option after --help. All three must end in plain usage, so reading the
// options stops at the help flag with success.
TEST_F(CliEndToEnd, HelpAfterOtherOptionsStillOnlyPrintsTheUsage) {
  // A mode given before --help is not started; invalid combinations before it
  // are not checked.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--listen", "--help"},
        std::vector<std::string>{"--bridge", "--listen", "--tui", "-h"},
        std::vector<std::string>{"--wan-recv", "127.0.0.1:1", "--help", "--x"}}) {
    auto result = run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kUsage);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(CliEndToEnd, ArgumentErrorsGiveOneFailureLineAndStatusOneWithAHintWhereItHelps) {
  struct Case {
    std::vector<std::string> args;
    // The whole of stderr, with the hint line where one is expected, so any extra output fails the
    // case.
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--x"}, "bridge failed: unrecognized argument: --x\n"},
      {{"--x", "--help"}, "bridge failed: unrecognized argument: --x\n"},
      {{"--arm-mask", "256"}, "bridge failed: number too large to fit in target type\n"},
      {{"--tui"}, "bridge failed: --tui currently requires --bridge or --wan-send\n"},
      {{"--wan-send", "10.0.0.2:8443"},
       "bridge failed: relative URL without a base\n"
       "hint: --wan-send takes a URL such as ws://10.0.0.2:8443/\n"},
      {{"--bridge", "--wan-recv"},
       "bridge failed: choose only one primary mode: --listen, --bridge, --wan-send, or "
       "--wan-recv\n"},
      // Refused while the options are read, before any banner.
      {{"--bridge", "--baud-rate", "0"}, "bridge failed: --baud-rate must be at least 1\n"},
      // The recording is read before the banner; the system says why it cannot be.
      {{"--listen", "--replay", "nope.vqr"},
       "bridge failed: cannot read recording nope.vqr: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    // Only the first argument labels a case, so the rows starting with --x or --bridge share a
    // label; the expected stderr in the failure output tells them apart.
    SCOPED_TRACE(c.args.front());
    auto result = run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");  // neither usage nor banner
    EXPECT_EQ(result.err, c.err);
  }
}

// --quiet stands both before and after the mode option, yet is named once. The expected list
// follows first appearance, --quiet and then --serial-port, and leaves out the value COM5.
TEST_F(CliEndToEnd, OptionsTheModeIgnoresAreNamedInOneWarningLine) {
  // Writing a key is a run that reads no other option.
  auto result = run({"--quiet", "--gen-link-key", "link.key", "--serial-port", "COM5", "--quiet"});
  // Ignored options are only a warning: the key is still written and the run succeeds.
  EXPECT_EQ(result.status, 0);
  // The key is random, so its id is matched as lowercase hex digits of any length; the file name
  // must appear just as it was given.
  EXPECT_THAT(result.out,
              testing::MatchesRegex("link key written to link\\.key \\(key [0-9a-f]+\\)\n"));
  EXPECT_EQ(result.err,
            "warning: not used by --gen-link-key, so ignored: --quiet, --serial-port\n");
}

TEST_F(CliEndToEnd, ReceiverPrintsNoBannerOrDeviceListing) {
  // The serial port path names nothing in the fresh directory, so the run ends with a failure
  // instead of serving until it is stopped.
  auto result = run({"--wan-recv", "127.0.0.1:1", "--serial-port", dir_.file("no-such-port")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out.find("Velquarin Elite probe"), std::string::npos) << result.out;
  // rfind with position 0 can match only at the start, which makes this a "starts with" check. The
  // rest of the message is left open, so the test does not depend on which step of the start-up
  // fails.
  EXPECT_EQ(result.err.rfind("bridge failed: ", 0), 0u) << result.err;
}

TEST_F(CliEndToEnd, ControllerModesStartWithTheBannerAndFailWithoutAController) {
  // No controller is attached to the test machine (and no stand-in is loaded).
  auto result = run({"--listen", "--max-reports", "1", "--timeout-ms", "10"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out.rfind(kBanner, 0), 0u) << result.out;
  // The failure line, then one hint on what to do.
  EXPECT_EQ(result.err.rfind("bridge failed: ", 0), 0u) << result.err;
  // Marks the end of the failure line; the checks below count from the character after it.
  const std::size_t end = result.err.find('\n');
  // Has to stop the test here: npos + 1 wraps to 0, and the searches below would then start at the
  // beginning of the text.
  ASSERT_NE(end, std::string::npos) << result.err;
  // Finding the hint exactly at end + 1 means that it opens the second line, with nothing in
  // between. Only its beginning is fixed.
  EXPECT_EQ(result.err.find("hint: plug the controller in, or give --replay FILE", end + 1),
            end + 1)
      << result.err;
  // The next newline must also be the last character, so there are exactly two lines. For
  // "A\nB\n", end is 1, the search from 2 finds 3, and the size less one is 3.
  EXPECT_EQ(result.err.find('\n', end + 1), result.err.size() - 1) << result.err;
}

TEST_F(CliEndToEnd, OutputReachesAPipeWhileTheProgramStillRuns) {
  // Quick connect waits at its prompt (no newline) for the operator; the text
  // must already be readable through the pipe.
  vqtest::ProcessOptions options;
  // No arguments at all selects quick connect. The fixture's helper is no use here, as it waits
  // for an exit that does not come while the prompt is open.
  options.argv = {vqtest::probe_binary()};
  options.cwd = dir_.path();
  // Nothing is ever written to this pipe, so the prompt gets no answer and the program stays at
  // it.
  options.pipe_stdin = true;
  auto process = vqtest::Process::start(options);
  // C and C++ output to a pipe is normally held in a buffer until it fills or is flushed, and a
  // prompt without a newline would not be flushed even by line buffering. The text arrives in time
  // only if the program flushes it.
  EXPECT_TRUE(process->wait_for_stdout("Remote host/IP or ws:// URL [ws://127.0.0.1:8443/]: ",
                                       milliseconds(10000)))
      << "stdout: " << process->stdout_text() << "\nstderr: " << process->stderr_text();
  // Rules out that the text came through merely because the program ended and flushed its buffers
  // on exit.
  EXPECT_TRUE(process->running());
  // Quick connect shows its prompt without the banner that the controller modes start with.
  EXPECT_EQ(process->stdout_text().find("Velquarin Elite probe"), std::string::npos);
  // The program is still waiting for an answer, so the test has to end it.
  process->kill_now();
}

}  // namespace
