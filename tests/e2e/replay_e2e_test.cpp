// Recording and replaying controller sessions end to end: a session recorded
// from the virtual controller in each mode replays through the real program
// (with no HID device at all) to the same frames on the serial port.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/dashboard_tmux.h"
#include "protocol/frame.h"
#include "support/process.h"
#include "support/receiver_process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Each test runs the probe binary as a child process and compares the frames that reach a
// pseudo-terminal, directly or through a receiver, or the text it prints. Some tests first record
// kSession from the virtual controller and then replay that file without it; others write the
// recording themselves and only replay it. The fixture supplies the temporary directory, the
// controller and the command line, and distinct_frames removes the effect of timing before two
// runs are compared. The output of a run is read only once the run, or the receiver's session, has
// ended.
constexpr auto kWait = 10s;

// Neighbouring reports must differ, since the report limit counts changed reports. The length is
// also written out in the tests as "--max-reports 4", "(4 reports, " and "bridge #4:", so adding
// an entry means changing those too.
const std::vector<Bytes> kSession = {
    VirtualController::report(0x85, 0x80, 0x00, 0x80, 0x80, 0x80, 0x13),
    VirtualController::report(0x85, 0x80, 0x00, 0x80, 0x80, 0x80, 0x12),
    VirtualController::report(0x20, 0x80, 0xff, 0x80, 0x80, 0x80, 0x03),
    VirtualController::report(0xd0, 0x40, 0x80, 0x80, 0x80, 0x80, 0x02),
};

// Two lowercase digits per byte without separators, so 0x05 gives "05". This is the form of a
// report in a recording, both when the tests write one and when they check one.
std::string report_hex(const Bytes& report) {
  std::string text;
  for (std::uint8_t byte : report) text += fmt::format("{:02x}", byte);
  return text;
}

// The distinct frames in order: keepalives repeat the previous frame exactly
// and come whenever timing allows, so they are folded away.
std::vector<std::string> distinct_frames(const std::string& bytes) {
  // A function that returns a value cannot use ASSERT, so a partial frame is reported here and the
  // loop leaves it out: with 16-byte frames, 40 bytes give two frames and a failed check.
  EXPECT_EQ(bytes.size() % vq::kFrameSize, 0u);
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + vq::kFrameSize <= bytes.size(); at += vq::kFrameSize) {
    frames.push_back(bytes.substr(at, vq::kFrameSize));
  }
  // Only adjacent equal frames are folded. A repeated stick position survives, because a new frame
  // carries a new sequence number while a keepalive keeps the old one.
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

// A file that cannot be opened gives an empty string, which expect_recorded_session then reports
// as a recording without lines.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // a test starts the program that reads it.
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line, and a last line without one still counts: "a\nb" and
  // "a\nb\n" both give two lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string recording_of(const std::vector<Bytes>& reports) {
  // Version 1 is written here while the program itself records version 2, so the tests with
  // handmade files also cover reading the older format.
  std::string text = "velquarin-recording 1\n";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // Times are 0, 20000, 40000 and so on, and each line ends in a newline, so a test can append a
    // further, cut-off line.
    text += fmt::format("{} {}\n", i * 20000, report_hex(reports[i]));
  }
  return text;
}

class ReplayE2eTest : public ::testing::Test {
 protected:
  // The program with the virtual controller, or with no HID device at all.
  ProcessOptions probe(std::vector<std::string> args, bool with_controller) {
    ProcessOptions options;
    options.argv = {probe_binary()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // Without these variables the program is not pointed at controller_, although the fixture
    // always owns one, so a replay's reports can only come from the file.
    if (with_controller) options.env_extra = controller_.env();
    // Relative files such as the remembered WAN target are looked up in the test's own directory,
    // not wherever the test binary was started.
    options.cwd = dir_.path();
    return options;
  }

  // Only builds the name; no directory is created, which the test with "missing/dir.vqr" relies
  // on.
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  // Checks that the recording holds kSession in order, times rising from 0.
  // A run over the link also notes what the receiver said of telemetry (a
  // feed line, "f off" from a receiver without --telemetry); nothing else
  // but the reports is there.
  void expect_recorded_session(const std::string& file) {
    const std::vector<std::string> all = lines_of(read_file(file));
    // A failed ASSERT leaves only this helper, and the calling test goes on after it.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0], "velquarin-recording 2");
    std::vector<std::string> lines;
    // Below any valid time, so the first line's 0 passes the same comparison as the later ones.
    // Equal times on two lines are accepted.
    long long previous = -1;
    for (std::size_t i = 1; i < all.size(); ++i) {
      const std::string& line = all[i];
      // The first space ends the time; the rest may hold spaces itself: "0 f off" splits into 0
      // and "f off".
      const auto space = line.find(' ');
      ASSERT_NE(space, std::string::npos) << line;
      const long long at = std::stoll(line.substr(0, space));
      EXPECT_GE(at, previous) << line;
      if (i == 1) {
        EXPECT_EQ(at, 0) << line;
      }
      // Set before feed lines are skipped, so their times must keep the order as well.
      previous = at;
      if (line.substr(space + 1) == "f off") continue;
      lines.push_back(line.substr(space + 1));
    }
    ASSERT_EQ(lines.size(), kSession.size()) << read_file(file);
    for (std::size_t i = 0; i < kSession.size(); ++i) {
      EXPECT_EQ(lines[i], report_hex(kSession[i]));
    }
  }

  TempDir dir_;
  VirtualController controller_;
};

// Frames of one bridge run on a fresh port.
struct BridgeRun {
  RunResult result;
  std::vector<std::string> frames;
};

TEST_F(ReplayE2eTest, SerialBridgeRecordingReplaysToTheSameFrames) {
  const std::string file = path("bridge.vqr");
  // Declared outside the block so that the result and frames outlive the first port, which is
  // closed before the replay opens another.
  BridgeRun recorded;
  {
    PtyPort port;
    for (const Bytes& report : kSession) controller_.send_report(report);
    // The limit of 4 ends the recording run, as a controller has no end of its own. The replay
    // below passes 0 and has to stop by itself at the end of the file.
    recorded.result = run_to_end(probe({"--bridge", "--serial-port", port.slave_path(),
                                        "--max-reports", "4", "--record", file},
                                       true),
                                 20s);
    recorded.frames = distinct_frames(port.read_available(300ms));
  }
  ASSERT_EQ(recorded.result.status, 0) << recorded.result.err;
  EXPECT_NE(recorded.result.out.find("Recording reports to " + file + "\n"), std::string::npos);
  // Without this count, two runs that both wrote nothing would compare as equal.
  ASSERT_EQ(recorded.frames.size(), kSession.size());
  expect_recorded_session(file);

  PtyPort port;
  RunResult replayed = run_to_end(probe({"--bridge", "--serial-port", port.slave_path(),
                                         "--max-reports", "0", "--replay", file},
                                        false),
                                  20s);
  EXPECT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(replayed.err, "");
  // Whole frames are compared, sequence numbers included, so the replay must number its frames
  // just as the recording run did.
  EXPECT_EQ(distinct_frames(port.read_available(300ms)), recorded.frames);
  // What runs instead of the device listings.
  EXPECT_NE(replayed.out.find(
                fmt::format("Velquarin Elite probe\nReplaying recording {} (4 reports, ", file)),
            std::string::npos)
      << replayed.out;
  EXPECT_EQ(replayed.out.find("Looking for known USB ID"), std::string::npos);
  EXPECT_EQ(replayed.out.find("Opening primary collection:"), std::string::npos);
  EXPECT_NE(replayed.out.find("bridge #4:"), std::string::npos);
  EXPECT_EQ(replayed.out.find("bridge #5:"), std::string::npos);
}

TEST_F(ReplayE2eTest, WanSenderRecordingReplaysToTheSameFramesThroughTheReceiver) {
  PtyPort esp32;
  ReceiverProcess receiver(esp32.slave_path());
  ASSERT_TRUE(receiver.ready(kWait));
  const std::string url = receiver.url();
  const std::string file = path("wan.vqr");

  // Reports a controller's period apart: queued all at once, newest-wins on
  // the link may rightly pass over one that a newer one replaced before the
  // socket took it, and the recording would hold a frame the port never saw.
  auto sender =
      Process::start(probe({"--wan-send", url, "--max-reports", "4", "--record", file}, true));
  ASSERT_TRUE(controller_.wait_opened(kWait)) << sender->stdout_text() << sender->stderr_text();
  // Both the device and the session must be up before the first report is sent; reports arriving
  // before the link is ready could replace one another.
  ASSERT_TRUE(receiver->wait_for_stdout("WebSocket session established", kWait))
      << receiver->stdout_text();
  controller_.send_reports_paced(kSession);
  ASSERT_EQ(sender->wait_exit(20s), 0) << sender->stdout_text() << sender->stderr_text();
  // The sender's exit does not tell what the receiver has written yet, so the port is read only
  // after the receiver has logged the close.
  ASSERT_TRUE(receiver->wait_for_stdout_count("WebSocket session closed", 1, kWait))
      << receiver->stdout_text();
  // This read also empties the port, which both sessions share, so the later read holds the
  // replay's frames alone.
  const std::vector<std::string> recorded_frames = distinct_frames(esp32.read_available(300ms));
  ASSERT_EQ(recorded_frames.size(), kSession.size()) << receiver->stdout_text();
  expect_recorded_session(file);

  RunResult replayed =
      run_to_end(probe({"--wan-send", url, "--max-reports", "0", "--replay", file}, false), 20s);
  EXPECT_EQ(replayed.status, 0) << replayed.err;
  // The first session's close line is still in the receiver's output, so waiting for a single one
  // would return before the replay's session had ended.
  ASSERT_TRUE(receiver->wait_for_stdout_count("WebSocket session closed", 2, kWait))
      << receiver->stdout_text();
  EXPECT_EQ(distinct_frames(esp32.read_available(300ms)), recorded_frames);
  EXPECT_NE(replayed.out.find("Replaying recording " + file), std::string::npos);
}

TEST_F(ReplayE2eTest, ListenModeRecordsAndItsReplayPrintsTheSameReports) {
  const std::string file = path("listen.vqr");
  for (const Bytes& report : kSession) controller_.send_report(report);
  RunResult recorded =
      run_to_end(probe({"--listen", "--max-reports", "4", "--record", file}, true), 20s);
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  expect_recorded_session(file);

  RunResult replayed =
      run_to_end(probe({"--listen", "--max-reports", "0", "--replay", file}, false), 20s);
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  // Drops the text before the first report, where a run with a device and a replay print different
  // things. Output without any report gives an empty string.
  const auto reports = [](const std::string& out) {
    const auto at = out.find("report #1:");
    return at == std::string::npos ? std::string() : out.substr(at);
  };
  EXPECT_NE(reports(recorded.out), "");
  // The same reports; only the recording run was ended by its report limit.
  EXPECT_EQ(reports(replayed.out) +
                "stopped after 4 changed reports (--max-reports 4; --max-reports 0 runs until "
                "you quit)\n",
            reports(recorded.out));
  EXPECT_EQ(replayed.out.find("Move sticks and switches"), std::string::npos);
}

// The file holds two whole lines, at 0 and 20000, then "40000 " and five hex digits: two and a
// half bytes and no newline. Such a tail is dropped and the run succeeds, unlike a malformed line
// that is complete, which ends it with status 1.
TEST_F(ReplayE2eTest, ATruncatedLastLineIsLeftOut) {
  const std::string file = path("cut.vqr");
  // A crash in the middle of the third line.
  write_file(file, recording_of({kSession[0], kSession[2]}) + "40000 " +
                       report_hex(kSession[3]).substr(0, 5));
  PtyPort port;
  RunResult result = run_to_end(probe({"--bridge", "--serial-port", port.slave_path(),
                                       "--max-reports", "0", "--replay", file},
                                      false),
                                20s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("(2 reports, "), std::string::npos) << result.out;
  EXPECT_EQ(distinct_frames(port.read_available(300ms)).size(), 2u);
  EXPECT_EQ(result.out.find("bridge #3:"), std::string::npos);
}

struct BadRecording {
  // Labels the case in failure messages and also names its file.
  std::string name;
  std::string text;
  std::string reason;  // after "FILE:"
};

TEST_F(ReplayE2eTest, AMalformedRecordingEndsTheRunNamingFileAndLine) {
  const std::vector<BadRecording> cases = {
      {"header", "velquarin-recording 7\n0 0585\n",
       "1: unsupported recording version \"7\" (this program reads versions 1 to 2)"},
      {"bad_hex", "velquarin-recording 1\n0 058580\n# note\n20000 05zz\n",
       "4: bad hex byte \"zz\""},
      {"time_backwards", "velquarin-recording 1\n50 0585\n40 0585\n",
       "3: time 40 is before the previous line's 50"},
  };
  for (const BadRecording& bad : cases) {
    SCOPED_TRACE(bad.name);
    const std::string file = path(bad.name + ".vqr");
    write_file(file, bad.text);
    RunResult result = run_to_end(probe({"--bridge", "--replay", file}, false), 20s);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "") << "the mode never started";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and more text may follow the reason.
    EXPECT_EQ(result.err.rfind("bridge failed: " + file + ":" + bad.reason, 0), 0u) << result.err;
  }
}

TEST_F(ReplayE2eTest, ARecordingThatCannotBeCreatedEndsTheRunBeforeTheMode) {
  const std::string file = path("missing/dir.vqr");
  // The controller is offered here, so the device staying unopened comes from the early end of the
  // run and not from a lack of devices.
  RunResult result = run_to_end(probe({"--bridge", "--record", file}, true), 20s);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("bridge failed: cannot create recording " + file + ": ", 0), 0u)
      << result.err;
  EXPECT_FALSE(controller_.wait_opened(200ms));
}

TEST_F(ReplayE2eTest, ReplayLoopRunsPastTheEndUntilTheReportLimit) {
  const std::string file = path("loop.vqr");
  write_file(file, recording_of({kSession[0], kSession[2]}));
  PtyPort port;
  // Seven reports from a file of two make three full passes and one report of a fourth, so the
  // limit also has to stop the run in the middle of a pass.
  RunResult result = run_to_end(probe({"--bridge", "--serial-port", port.slave_path(),
                                       "--max-reports", "7", "--replay", file, "--replay-loop"},
                                      false),
                                20s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("(2 reports, 0.0 s, looping)"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("bridge #7:"), std::string::npos);
  EXPECT_EQ(result.out.find("bridge #8:"), std::string::npos);
  // Every pass sends the same two positions; the sequence number keeps rising.
  const std::vector<std::string> frames = distinct_frames(port.read_available(300ms));
  // The loop below compares with frames[1] even when i is 0 or more, so the count has to be
  // settled first.
  ASSERT_EQ(frames.size(), 7u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // One byte is enough for the sequence number, as i runs only from 0 to 6.
    EXPECT_EQ(static_cast<std::uint8_t>(frames[i][4]), i) << "seq of frame " << i;
    // Even frames must match frame 0 and odd ones frame 1; frame 5, for example, is compared with
    // frame 1.
    EXPECT_EQ(frames[i].substr(6, 4), frames[i % 2].substr(6, 4)) << "servo and motor";
  }
}

// The frames a console bridge replay of file writes to a fresh port.
std::vector<std::string> console_replay_frames(const ProcessOptions& options) {
  PtyPort port;
  // Works on a copy to which the port is added, so callers leave --serial-port out of the options
  // they pass.
  ProcessOptions run = options;
  run.argv.insert(run.argv.end(), {"--serial-port", port.slave_path()});
  RunResult result = run_to_end(run, 20s);
  EXPECT_EQ(result.status, 0) << result.err;
  return distinct_frames(port.read_available(300ms));
}

TEST_F(ReplayE2eTest, DashboardReplayGivesTheSameFramesAndClosesAtTheEnd) {
  const std::string file = path("tui.vqr");
  write_file(file, recording_of(kSession));
  const std::vector<std::string> console =
      console_replay_frames(probe({"--bridge", "--max-reports", "0", "--replay", file}, false));
  // The console run is the reference for the dashboard, so it must be complete before the two are
  // compared.
  ASSERT_EQ(console.size(), kSession.size());

  PtyPort port;
  // No virtual controller at all: nothing HID is there to open.
  TmuxPane pane(probe({"--bridge", "--tui", "--serial-port", port.slave_path(), "--max-reports",
                       "0", "--replay", file},
                      false)
                    .argv,
                {}, dir_.path());
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  ASSERT_TRUE(pane.wait_for("EXIT=0", kWait)) << "the end of the recording ends the run\n"
                                              << pane.capture();
  EXPECT_EQ(distinct_frames(port.read_available(300ms)), console);
  const std::string screen = pane.capture_history();
  EXPECT_NE(screen.find("Replaying recording " + file + " (4 reports, "), std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("Looking for known USB ID"), std::string::npos) << screen;
  // tmux reports 1 here while a pane shows the alternate screen, so 0 means the dashboard has
  // given the normal screen back.
  EXPECT_EQ(pane.format("#{alternate_on}"), "0");
}

TEST_F(ReplayE2eTest, QuickConnectReplaysThroughTheReceiver) {
  const std::string file = path("quick.vqr");
  write_file(file, recording_of(kSession));
  const std::vector<std::string> console =
      console_replay_frames(probe({"--bridge", "--max-reports", "0", "--replay", file}, false));
  ASSERT_EQ(console.size(), kSession.size());

  PtyPort esp32;
  ReceiverProcess receiver(esp32.slave_path());
  ASSERT_TRUE(receiver.ready(kWait));
  const std::string url = receiver.url();
  // Has to exist before the program starts in this directory: its address is the default shown in
  // brackets at the prompt, which a bare Enter then accepts.
  write_file(path(".velquarin_last_wan_target.txt"), url + "\n");

  TmuxPane pane(probe({"--replay", file}, false).argv, {}, dir_.path());
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  ASSERT_TRUE(pane.wait_for("Remote host/IP or ws:// URL [" + url + "]:", kWait)) << pane.capture();
  pane.press("Enter");
  ASSERT_TRUE(pane.wait_for("EXIT=0", kWait)) << pane.capture();
  // EXIT=0 speaks for the sender only; the receiver's close line is awaited before its port is
  // read.
  ASSERT_TRUE(receiver->wait_for_stdout("WebSocket session closed", kWait))
      << receiver->stdout_text();
  EXPECT_EQ(distinct_frames(esp32.read_available(300ms)), console);
  const std::string screen = pane.capture_history();
  EXPECT_NE(screen.find("Replaying recording " + file + " (4 reports, "), std::string::npos)
      << screen;
}

}  // namespace
}  // namespace vqtest
