// A recording's telemetry through the real program: a version 2 recording
// replayed on the console prints the machine's event lines as they fall due,
// and a replay recorded again keeps the telemetry it showed; replayed on the
// dashboard (a private tmux server) it shows the machine's line, its
// failsafe and, once the recording's telemetry ends, its staleness; a session
// of the serial bridge with --telemetry against the host board keeps the
// telemetry it read, and its replay shows it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "controller/recording.h"
#include "e2e/dashboard_tmux.h"
#include "protocol/telemetry_frame.h"
#include "support/process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;

std::string hex_of(const vq::EncodedTelemetry& bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

vq::TelemetryFrame machine(std::uint8_t state, std::uint8_t trips, std::uint16_t since_frame,
                           std::uint16_t supply_mv = 7400) {
  vq::TelemetryFrame frame;
  frame.state = state;
  frame.failsafe_trips = trips;
  frame.seq = 3;
  frame.supply_mv = supply_mv;
  frame.ms_since_frame = since_frame;
  frame.uptime_s = 12;
  return frame;
}

struct Session {
  std::string text;
  std::vector<std::string> telemetry_hex;
};

// Reports 100 ms apart, each moving the aileron, so each is a frame, with
// the telemetry (ms into the session, frame) among them.
Session recorded_session(int reports,
                         const std::vector<std::pair<int, vq::TelemetryFrame>>& telemetry) {
  Session session;
  session.text = "velquarin-recording 2\n# a session with the machine's telemetry\n0 f on\n";
  std::size_t next = 0;
  for (int i = 0; i < reports; ++i) {
    const int at_ms = i * 100;
    while (next < telemetry.size() && telemetry[next].first <= at_ms) {
      const std::string hex = hex_of(vq::encode_telemetry_frame(telemetry[next].second));
      session.text += fmt::format("{} t {}\n", telemetry[next].first * 1000, hex);
      session.telemetry_hex.push_back(hex);
      ++next;
    }
    session.text += fmt::format("{} 05{:02x}807f80808000\n", at_ms * 1000, 0x40 + 16 * (i % 8));
  }
  return session;
}

// Nine reports; the machine armed, tripped and back between them.
Session telemetry_session() {
  return recorded_session(9, {
                                 {50, machine(vq::kMachineArmed, 0, 20)},
                                 {300, machine(vq::kMachineFailsafe, 1, 260)},
                                 {450, machine(vq::kMachineLatched, 1, 15)},
                             });
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ReplayTelemetryE2e, TheConsoleReplayPrintsTheMachinesEventsAndARecordKeepsThem) {
  TempDir dir;
  const std::string file = dir.path() + "/machine.vqr";
  const std::string again = dir.path() + "/again.vqr";
  const Session session = telemetry_session();
  std::ofstream(file, std::ios::binary) << session.text;

  ProcessOptions options;
  options.argv = {probe_binary(), "--bridge", "--max-reports", "0",
                  "--replay",     file,       "--record",      again};
  options.cwd = dir.path();
  RunResult result = run_to_end(options, 20s);
  ASSERT_EQ(result.status, 0) << result.err << result.out;
  const std::string& out = result.out;
  EXPECT_NE(out.find("(9 reports, 0.8 s, 3 telemetry frames)"), std::string::npos) << out;
  // Each event once, in the machine's order, among the bridge's own lines.
  const std::vector<std::string> events = {
      "machine: telemetry received: ",
      "machine: failsafe TRIPPED (1 trip): no valid frame for 260 ms",
      "machine: failsafe recovered: valid frames again, outputs held safe until a disarmed "
      "frame (latch)",
  };
  std::size_t from = 0;
  for (const std::string& event : events) {
    const std::size_t at = out.find(event, from);
    ASSERT_NE(at, std::string::npos) << event << "\n" << out;
    EXPECT_EQ(out.find(event, at + 1), std::string::npos) << "twice: " << event;
    from = at;
  }
  EXPECT_NE(out.find("bridge #9:"), std::string::npos) << out;

  // The replay recorded again holds the telemetry it showed, in order, on
  // the reports' clock.
  std::istringstream lines(read_file(again));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "velquarin-recording 2");
  std::vector<std::string> recorded;
  std::size_t reports = 0;
  bool feed_on = false;
  long long previous = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    long long at = -1;
    std::string second;
    std::string third;
    fields >> at >> second >> third;
    EXPECT_GE(at, previous) << line;
    previous = at;
    if (second == "t")
      recorded.push_back(third);
    else if (second == "f")
      feed_on = feed_on || third == "on";
    else
      ++reports;
  }
  EXPECT_EQ(recorded, session.telemetry_hex);
  EXPECT_TRUE(feed_on);
  EXPECT_EQ(reports, 9u);
}

// The dashboard replays the machine as the console does: armed with the
// recorded voltage, then its failsafe in the header, then, 1 s after the
// recording's last telemetry while its reports go on, NO TELEMETRY with the
// last values marked stale. Preview: no port, no board, no controller.
TEST(ReplayTelemetryE2e, TheDashboardReplayShowsTheMachineThenItsStaleness) {
  TempDir dir;
  const std::string file = dir.file("machine.vqr");
  // Armed for 2 s, failsafe from 2 s, the last telemetry at 2.5 s, reports
  // until 5.9 s.
  std::ofstream(file, std::ios::binary)
      << recorded_session(60,
                          {
                              {50, machine(vq::kMachineArmed, 0, 20, 7250)},
                              {700, machine(vq::kMachineArmed, 0, 20, 7250)},
                              {1400, machine(vq::kMachineArmed, 0, 20, 7250)},
                              {2000, machine(vq::kMachineFailsafe, 1, 260, 7250)},
                              {2500, machine(vq::kMachineFailsafe, 1, 760, 7250)},
                          })
             .text;
  TmuxPane pane({probe_binary(), "--bridge", "--tui", "--max-reports", "0", "--replay", file}, {},
                dir.path(), 80, 24);
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  ASSERT_TRUE(pane.wait_for("machine: armed  trips 0  7.25 V", 10s)) << pane.capture();
  ASSERT_TRUE(pane.wait_for("| MACHINE FAILSAFE |", 10s)) << pane.capture();
  ASSERT_TRUE(pane.wait_for("| NO TELEMETRY |", 10s)) << pane.capture();
  const std::string screen = pane.capture();
  EXPECT_NE(screen.find("last known (stale): FAILSAFE  trips 1  7.25 V"), std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("MACHINE FAILSAFE"), std::string::npos) << screen;
  // Its age runs from the last telemetry's due time: stale from 1 s, never
  // before.
  const std::string for_text = "machine: NO TELEMETRY for ";
  const std::size_t age_at = screen.find(for_text);
  ASSERT_NE(age_at, std::string::npos) << screen;
  EXPECT_GE(std::stod(screen.substr(age_at + for_text.size())), 1.0) << screen;
  // The replay's end closes the dashboard.
  EXPECT_TRUE(pane.wait_for("EXIT=0", 15s)) << pane.capture();
}

// The host board on a pseudo-terminal, saying when it is ready.
std::unique_ptr<Process> start_board(const TempDir& dir, const std::string& link) {
  ProcessOptions board;
  board.argv = {machine_binary(), "--pty-link", link, "--supply-mv", "7400"};
  board.cwd = dir.path();
  auto machine = Process::start(board);
  EXPECT_TRUE(machine->wait_for_stdout("outputs safe until the first valid frame", 15s))
      << machine->stdout_text() << machine->stderr_text();
  return machine;
}

// Runs a sender (args, with --max-reports 3 --record file added) from the
// virtual controller until the machine's telemetry came back, then checks
// that the file holds it and that its replay shows it.
void record_a_session_with_telemetry(const TempDir& dir, std::vector<std::string> args) {
  const std::string file = dir.file("session.vqr");
  VirtualController controller;
  ProcessOptions options;
  options.argv = {probe_binary()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  for (const char* arg : {"--max-reports", "3", "--record"}) options.argv.push_back(arg);
  options.argv.push_back(file);
  options.env_extra = controller.env();
  options.cwd = dir.path();
  options.merge_stderr = true;
  auto sender = Process::start(options);
  ASSERT_TRUE(controller.wait_opened(15s)) << sender->stdout_text();
  controller.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01));
  // Keepalives run on while the machine's telemetry comes back.
  ASSERT_TRUE(sender->wait_for_stdout("machine: telemetry received: ", 15s))
      << sender->stdout_text();
  std::this_thread::sleep_for(600ms);
  controller.send_report(VirtualController::report(0x90, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01));
  controller.send_report(VirtualController::report(0xa0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01));
  ASSERT_EQ(sender->wait_exit(15s), 0) << sender->stdout_text();

  auto recording = vq::load_recording(file);
  ASSERT_TRUE(recording) << recording.error().text();
  EXPECT_EQ(recording->version, 2);
  EXPECT_EQ(recording->reports.size(), 3u);
  ASSERT_FALSE(recording->telemetry.empty()) << read_file(file);
  EXPECT_EQ(recording->telemetry.front().kind, vq::RecordedTelemetryKind::FeedOn);
  std::size_t frames = 0;
  for (const vq::RecordedTelemetry& line : recording->telemetry) {
    if (line.kind != vq::RecordedTelemetryKind::Frame) continue;
    ++frames;
    const auto decoded = vq::decode_telemetry_frame(line.frame.data(), line.frame.size());
    ASSERT_TRUE(std::holds_alternative<vq::TelemetryFrame>(decoded));
    EXPECT_EQ(std::get<vq::TelemetryFrame>(decoded).supply_mv, 7400);
  }
  // The board sends every 100 ms; the telemetry came for 600 ms at least,
  // and every frame is a line of its own.
  EXPECT_GE(frames, 4u) << read_file(file);

  // Its replay shows the machine again, with no port and no board.
  ProcessOptions replay;
  replay.argv = {probe_binary(), "--bridge", "--max-reports", "0", "--replay", file};
  replay.cwd = dir.path();
  RunResult replayed = run_to_end(replay, 20s);
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_NE(replayed.out.find("machine: telemetry received: "), std::string::npos) << replayed.out;
  EXPECT_NE(replayed.out.find("supply=7.40V"), std::string::npos) << replayed.out;
}

TEST(ReplayTelemetryE2e, ASerialBridgeSessionRecordsTheTelemetryItRead) {
  TempDir dir;
  const std::string link = dir.file("esp32");
  auto machine = start_board(dir, link);
  record_a_session_with_telemetry(dir, {"--bridge", "--serial-port", link, "--telemetry"});
}

}  // namespace
}  // namespace vqtest
