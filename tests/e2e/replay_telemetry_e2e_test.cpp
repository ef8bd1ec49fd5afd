// A recording's telemetry through the real program: a version 2 recording
// replayed on the console prints the machine's event lines as they fall due,
// and a replay recorded again keeps the telemetry it showed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/telemetry_frame.h"
#include "support/process.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;

std::string hex_of(const vq::EncodedTelemetry& bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

vq::TelemetryFrame machine(std::uint8_t state, std::uint8_t trips, std::uint16_t since_frame) {
  vq::TelemetryFrame frame;
  frame.state = state;
  frame.failsafe_trips = trips;
  frame.seq = 3;
  frame.supply_mv = 7400;
  frame.ms_since_frame = since_frame;
  frame.uptime_s = 12;
  return frame;
}

// Nine reports 100 ms apart, each moving the aileron, so each is a frame;
// the machine armed, tripped and back between them.
struct Session {
  std::string text;
  std::vector<std::string> telemetry_hex;
};

Session telemetry_session() {
  Session session;
  session.text = "velquarin-recording 2\n# a session with the machine's telemetry\n0 f on\n";
  const std::vector<std::pair<int, vq::TelemetryFrame>> telemetry = {
      {50, machine(vq::kMachineArmed, 0, 20)},
      {300, machine(vq::kMachineFailsafe, 1, 260)},
      {450, machine(vq::kMachineLatched, 1, 15)},
  };
  std::size_t next = 0;
  for (int i = 0; i < 9; ++i) {
    const int at_ms = i * 100;
    while (next < telemetry.size() && telemetry[next].first <= at_ms) {
      const std::string hex = hex_of(vq::encode_telemetry_frame(telemetry[next].second));
      session.text += fmt::format("{} t {}\n", telemetry[next].first * 1000, hex);
      session.telemetry_hex.push_back(hex);
      ++next;
    }
    session.text += fmt::format("{} 05{:02x}807f80808000\n", at_ms * 1000, 0x40 + 16 * i);
  }
  return session;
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

}  // namespace
}  // namespace vqtest
