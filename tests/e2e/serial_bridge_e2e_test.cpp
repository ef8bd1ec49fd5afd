// The serial bridge mode end to end: the real binary reads the virtual
// controller and writes frames to a pseudo-terminal standing in for the ESP32.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/settings.h"
#include "controller/report.h"
#include "protocol/frame.h"
#include "protocol/mapping.h"
#include "support/process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Runs the program with --bridge as a child process, feeds it reports through a virtual
// controller, and compares the bytes on the pseudo-terminal and the console text with what those
// reports must produce. The first report is checked against literals written out by hand; frames
// for later reports come from the program's own mapping and encoding functions. Tests that only
// need the outcome use run_to_end, while those that act during a run start a Process and wait on
// its output. With --max-reports 0 a run has no limit, so it ends by an error or by the test
// killing it.
const Bytes kExampleReport = {0x05, 0x85, 0x80, 0x00, 0x80, 0x80, 0x80, 0x13};
// Multi-byte values are low byte first: c8 ff is the servo value -56 and e8 03 is the motor value
// 1000, as the command line of the block below shows. The literal keeps this expectation
// independent of the encoder that frame_for calls.
const std::string kExampleFrame = {'\xa5', '\x01', '\x02', '\x00', '\x00', '\x00', '\xc8', '\xff',
                                   '\xe8', '\x03', '\x00', '\x00', '\x00', '\x00', '\xc4', '\x7e'};

// Ends at the title of the configuration section, so tests compare only this prefix and the
// settings that follow may vary.
constexpr char kHeading[] =
    "== command bridge ==\n"
    "Opening primary collection:\n"
    "- 1781:0e56 usage_page=0x1 usage=0x4\n"
    "  manufacturer: GREAT PLANES\n"
    "  product: GREAT PLANES Velquarin Elite\n"
    "  serial: <unknown>\n"
    "  path: /dev/hidraw-fake0\n"
    "Bridge configuration:\n";

// Stops before the "serial:" line because that line depends on the run: "wrote 16 bytes" with a
// port, "preview only" without. Each test appends the one it expects.
constexpr char kExampleBlockHead[] =
    "bridge #1: aileron=+0.056, elevator=+0.000, throttle=-1.000, knob=+0.000, rudder=+0.000, "
    "trim=0x80, switches=0x13\n"
    "  changed bytes: <initial sample>\n"
    "  command: armed=false bucket_power=true actuator_extend=false servo=-56 motor=1000\n"
    "  bridge state: last_raw_armed=true\n"
    "  frame: a5 01 02 00 00 00 c8 ff e8 03 00 00 00 00 c4 7e\n";

// The frame the program must send for a report, computed by the pipeline
// with the default configuration.
std::string frame_for(const Bytes& report, std::uint32_t seq) {
  vq::BridgeConfig config;
  auto decoded = vq::decode_report(report.data(), report.size());
  EXPECT_TRUE(decoded.has_value());
  // The last argument is a fresh default on each call, so the result depends only on the report
  // and the sequence number, not on earlier calls. The caller must pass the number the program has
  // reached, which starts at 0 for the first frame.
  vq::EncodedFrame encoded =
      vq::encode_frame(vq::build_command_frame(*decoded, seq, vq::mapping_settings(config),
                                               vq::invert_flags_from_config(config), {})
                           .frame);
  return std::string(encoded.begin(), encoded.end());
}

// Cuts from the first byte without looking for a frame start, and drops an incomplete tail: 40
// bytes give two 16-byte frames and lose 8. A test that cares about stray bytes has to check the
// total length itself.
std::vector<std::string> split_frames(const std::string& bytes) {
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + vq::kFrameSize <= bytes.size(); at += vq::kFrameSize) {
    frames.push_back(bytes.substr(at, vq::kFrameSize));
  }
  return frames;
}

std::string hex(const std::string& bytes) {
  std::string text;
  // Going through unsigned char makes 0xa5 print as "a5" whether or not plain char is signed. The
  // separator depends on text being non-empty, so there is no leading space.
  for (unsigned char c : bytes) text += fmt::format("{}{:02x}", text.empty() ? "" : " ", c);
  return text;
}

// The console block of a frame as it went over the wire.
std::string block(int number, const Bytes& report, const std::string& changed, bool raw_armed,
                  const std::string& wire) {
  // The stick values come from the report but the command values from the wire bytes, so a match
  // shows that the console describes the frame really sent. The changed bytes and the raw arm
  // state depend on the run's history, so the caller supplies them.
  auto decoded = vq::decode_report(report.data(), report.size());
  auto frame = vq::decode_frame(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
  EXPECT_TRUE(decoded.has_value());
  EXPECT_TRUE(std::holds_alternative<vq::CommandFrame>(frame));
  // ASSERT macros need a void function, so failures are recorded with EXPECT and an empty block is
  // returned before anything is dereferenced.
  if (!decoded || !std::holds_alternative<vq::CommandFrame>(frame)) return {};
  const auto& command = std::get<vq::CommandFrame>(frame);
  return fmt::format(
      "bridge #{}: {}\n  changed bytes: {}\n  command: armed={} bucket_power={} "
      "actuator_extend={} servo={} motor={}\n  bridge state: last_raw_armed={}\n"
      "  frame: {}\n  serial: wrote 16 bytes\n",
      number, vq::format_decoded(*decoded), changed, command.armed, command.bucket_power,
      command.actuator_extend, command.servo, command.motor, raw_armed, hex(wire));
}

// The line a run ended by --max-reports N closes with.
std::string limit_line(int n) {
  return fmt::format(
      "stopped after {0} changed reports (--max-reports {0}; --max-reports 0 runs until you "
      "quit)\n",
      n);
}

// The result includes the marker itself. A missing marker gives an empty string, which then fails
// the comparison with the expected text.
std::string after(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  return at == std::string::npos ? std::string() : text.substr(at);
}

// Each test gets its own directory, controller and port, so no queued report or unread byte passes
// from one test to another.
class SerialBridgeE2eTest : public ::testing::Test {
 protected:
  // Passing with_port as false leaves out --serial-port, for a preview run or for a test that adds
  // a different path.
  ProcessOptions options(std::vector<std::string> args, bool with_port = true) {
    ProcessOptions result;
    result.argv = {probe_binary(), "--bridge"};
    if (with_port) {
      result.argv.push_back("--serial-port");
      result.argv.push_back(pty_.slave_path());
    }
    // Appended in the given order, which matters to the tests where the later of two options wins.
    result.argv.insert(result.argv.end(), args.begin(), args.end());
    result.env_extra = controller_.env();
    result.cwd = dir_.path();
    return result;
  }

  std::string announcement() const {
    return "Serial output enabled on " + pty_.slave_path() + " @ 115200\n";
  }

  TempDir dir_;
  VirtualController controller_;
  PtyPort pty_;
};

TEST_F(SerialBridgeE2eTest, FramesArriveByteExactAndInOrderWithTheirConsoleBlocks) {
  const Bytes second = VirtualController::report(0x85, 0x80, 0x00, 0x80, 0x80, 0x80, 0x12);
  const Bytes third = VirtualController::report(0x20, 0x80, 0xff, 0x80, 0x80, 0x80, 0x03);
  for (const Bytes& report : {kExampleReport, second, third}) controller_.send_report(report);

  RunResult result = run_to_end(options({"--max-reports", "3", "--timeout-ms", "2000"}), 20s);
  const std::string bytes = pty_.read_available(300ms);

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Identical neighbours would be keepalives (a slow machine may get one in
  // between); the distinct frames must be exactly these, in this order.
  ASSERT_EQ(bytes.size() % vq::kFrameSize, 0u);
  std::vector<std::string> frames = split_frames(bytes);
  // Only adjacent duplicates go: A A B C becomes A B C, but A B A C keeps four entries and fails
  // the count, so a frame resent out of order is still caught.
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], kExampleFrame);
  EXPECT_EQ(frames[1], frame_for(second, 1));
  EXPECT_EQ(frames[2], frame_for(third, 2));

  const std::string bridge = after(result.out, "== command bridge ==");
  EXPECT_EQ(bridge.substr(0, std::string(kHeading).size()), kHeading);
  // The raw arm state follows the lowest bit of the last report byte: 0x12 has it clear, giving
  // false, and 0x03 has it set, giving true.
  EXPECT_EQ(after(result.out, "Serial output enabled on"),
            announcement() + kExampleBlockHead + "  serial: wrote 16 bytes\n" +
                block(2, second, "[7] 13->12", false, frames[1]) +
                block(3, third, "[1] 85->20, [3] 00->ff, [7] 12->03", true, frames[2]) +
                limit_line(3));
  EXPECT_TRUE(controller_.wait_closed(5s));
}

TEST_F(SerialBridgeE2eTest, MaxReportsOneStopsAfterOneBlock) {
  controller_.send_report(kExampleReport);
  // With a second report waiting, the run cannot be stopping merely for lack of input.
  controller_.send_report(VirtualController::report(0x90));

  RunResult result = run_to_end(options({"--max-reports", "1"}), 20s);

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(after(result.out, "Serial output enabled on"),
            announcement() + kExampleBlockHead + "  serial: wrote 16 bytes\n" + limit_line(1));
  EXPECT_EQ(pty_.read_available(300ms), kExampleFrame);
  EXPECT_EQ(controller_.reads_started(), 1u) << "the loop stops right after the first frame";
}

TEST_F(SerialBridgeE2eTest, KeepalivesRepeatTheLastFrameAndNoneGoOutBeforeIt) {
  auto process = Process::start(options({"--max-reports", "0"}));
  ASSERT_TRUE(controller_.wait_opened(10s));
  // Idle reads for a while: no frame yet, so nothing may be sent.
  ASSERT_TRUE(controller_.wait_reads(6, 5s));
  EXPECT_EQ(pty_.read_available(120ms), "");

  controller_.send_report(kExampleReport);
  // One report must yield five frames, the first send and four repeats, 80 bytes in all.
  const std::string bytes = pty_.read_bytes(5 * vq::kFrameSize, 5s);
  ASSERT_EQ(bytes.size(), 5 * vq::kFrameSize);
  for (const std::string& frame : split_frames(bytes)) {
    EXPECT_EQ(frame, kExampleFrame) << "same seq, same CRC";
  }
  // Keepalives are silent on the console.
  EXPECT_EQ(after(process->stdout_text(), "Serial output enabled on"),
            announcement() + kExampleBlockHead + "  serial: wrote 16 bytes\n");
  process->kill_now();
}

TEST_F(SerialBridgeE2eTest, UnknownReportIsSkippedWithANoteAndSendsNothing) {
  auto process = Process::start(options({"--max-reports", "1"}));
  controller_.send_report({0x06, 0x01, 0x02});
  // Waiting for the note first means the silence checked next comes after the report was handled,
  // not before it was read.
  ASSERT_TRUE(process->wait_for_stdout("skipping unknown report: 06 01 02\n", 10s));
  EXPECT_EQ(pty_.read_available(150ms), "");

  controller_.send_report(kExampleReport);
  ASSERT_EQ(process->wait_exit(10s), 0);
  // The skipped report uses up neither a sequence number nor the limit of one: the next frame
  // still carries number 0 and its block is #1.
  EXPECT_EQ(pty_.read_available(300ms), kExampleFrame) << "the counter did not move";
  const std::string out = process->stdout_text();
  // The comparison is with the last report received, even a skipped one. That one had three bytes,
  // so bytes 0 to 2 show old and new values and bytes 3 to 7 show <new>.
  EXPECT_EQ(
      after(out, "Serial output enabled on"),
      announcement() + "skipping unknown report: 06 01 02\n" +
          "bridge #1: aileron=+0.056, elevator=+0.000, throttle=-1.000, knob=+0.000, "
          "rudder=+0.000, trim=0x80, switches=0x13\n"
          "  changed bytes: [0] 06->05, [1] 01->85, [2] 02->80, [3] <new>->00, "
          "[4] <new>->80, [5] <new>->80, [6] <new>->80, [7] <new>->13\n" +
          std::string(kExampleBlockHead).substr(std::string(kExampleBlockHead).find("  command:")) +
          "  serial: wrote 16 bytes\n" + limit_line(1));
}

// The polarity options as an operator uses them: forced armed goes out armed
// only once the arm invert is cleared, and the later option wins.
TEST_F(SerialBridgeE2eTest, ForcedArmedFollowsTheArmInvertOptions) {
  struct Case {
    std::vector<std::string> args;
    bool armed;
  };
  // Forcing sets the raw state, and inversion is applied after it: with the invert on, forced true
  // goes out as false. In the fourth case --invert-arm comes last and restores the inversion, so
  // the frame is disarmed.
  const std::vector<Case> cases = {
      {{"--force-armed"}, false},
      {{"--no-invert-arm", "--force-armed"}, true},
      {{"--force-armed", "--no-invert-arm"}, true},
      {{"--no-invert-arm", "--invert-arm", "--force-armed"}, false},
      {{"--invert-arm", "--no-invert-arm", "--force-armed"}, true},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& arg : c.args) name += arg + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--max-reports", "1"});
    // Raw arm switch off: only the forced state can arm.
    controller_.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00));
    RunResult result = run_to_end(options(args), 20s);
    ASSERT_EQ(result.status, 0) << result.err;

    // Keepalives may follow the frame, so only the first 16 bytes are decoded.
    const std::string wire = pty_.read_available(300ms).substr(0, vq::kFrameSize);
    auto frame = vq::decode_frame(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
    ASSERT_TRUE(std::holds_alternative<vq::CommandFrame>(frame)) << hex(wire);
    EXPECT_EQ(std::get<vq::CommandFrame>(frame).armed, c.armed);
    // As the forced raw state is true in each case, the printed invert setting must be the
    // opposite of the armed value sent.
    EXPECT_NE(result.out.find(fmt::format("  invert arm: {}\n", !c.armed)), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(fmt::format("  command: armed={} ", c.armed)), std::string::npos)
        << result.out;
    // The report's switch byte is 0x00, yet the raw state reads true, because the forced value
    // takes its place before inversion.
    EXPECT_NE(result.out.find("  bridge state: last_raw_armed=true\n"), std::string::npos);
  }
}

TEST_F(SerialBridgeE2eTest, PreviewOnlyWithoutAPort) {
  controller_.send_report(kExampleReport);
  RunResult result = run_to_end(options({"--max-reports", "1"}, false), 20s);

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find("Serial output enabled"), std::string::npos);
  const std::string bridge = after(result.out, "== command bridge ==");
  EXPECT_EQ(bridge.substr(0, std::string(kHeading).size()), kHeading);
  // The std::string wrapper is needed because two character arrays cannot be joined with +.
  EXPECT_EQ(after(result.out, "bridge #1:"),
            kExampleBlockHead + std::string("  serial: preview only\n") + limit_line(1));
  EXPECT_EQ(pty_.read_available(100ms), "");
}

TEST_F(SerialBridgeE2eTest, ControllerReadErrorEndsTheModeWithItsText) {
  controller_.send_report(kExampleReport);
  // Queued behind a good report, so the error arrives once the bridge is running and the first
  // frame must still reach the port.
  controller_.send_read_error("Input/output error");
  RunResult result = run_to_end(options({"--max-reports", "0"}), 20s);

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "bridge failed: hidapi error: Input/output error\n");
  EXPECT_EQ(pty_.read_available(300ms).substr(0, vq::kFrameSize), kExampleFrame);
  EXPECT_TRUE(controller_.wait_closed(5s));
}

TEST_F(SerialBridgeE2eTest, WriteFailureEndsTheModeWithTheErrorWithoutRetry) {
  auto process = Process::start(options({"--max-reports", "0"}));
  controller_.send_report(kExampleReport);
  ASSERT_EQ(pty_.read_bytes(vq::kFrameSize, 10s), kExampleFrame);
  // The first send is over (written and flushed) once its block is printed.
  ASSERT_TRUE(process->wait_for_stdout("  serial: wrote 16 bytes\n", 10s));

  pty_.close_master();  // the far end goes away; the next send (keepalive) fails
  ASSERT_EQ(process->wait_exit(10s), 1);
  // On Linux, writing to a pseudo-terminal whose master side is closed fails with EIO, which gives
  // this text.
  EXPECT_EQ(process->stderr_text(), "bridge failed: serial write to " + pty_.slave_path() +
                                        " failed: Input/output error\n");
  // One block for the one frame; the failure is not dressed up as another.
  EXPECT_EQ(after(process->stdout_text(), "Serial output enabled on"),
            announcement() + kExampleBlockHead + "  serial: wrote 16 bytes\n");
  EXPECT_TRUE(controller_.wait_closed(5s));
}

TEST_F(SerialBridgeE2eTest, PortThatCannotOpenEndsTheModeBeforeTheControllerOpens) {
  ProcessOptions opts = options({"--max-reports", "1"}, false);
  opts.argv.push_back("--serial-port");
  opts.argv.push_back(dir_.file("no-such-port"));
  // A report is ready, so zero opens shows that the port is tried before the controller is
  // touched.
  controller_.send_report(kExampleReport);
  RunResult result = run_to_end(opts, 20s);

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "bridge failed: " + dir_.file("no-such-port") + ": No such file or directory\n");
  EXPECT_EQ(controller_.opens(), 0u);
}

TEST_F(SerialBridgeE2eTest, PortInUseByAnotherCopyIsRefused) {
  auto first = Process::start(options({"--max-reports", "0"}));
  // The port is opened before the controller, so an opened controller is the sign that the first
  // copy already has the port. Starting the second copy earlier would let either one win.
  ASSERT_TRUE(controller_.wait_opened(10s)) << "the first copy holds the port";
  RunResult second = run_to_end(options({"--max-reports", "1"}), 20s);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("busy"), std::string::npos) << second.err;
  first->kill_now();
}

}  // namespace
}  // namespace vqtest
