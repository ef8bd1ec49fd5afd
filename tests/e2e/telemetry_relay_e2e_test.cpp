// The receiver relays the machine's telemetry to a sender that asks for it,
// end to end: the host board (velquarin_machine) on a pseudo-terminal, the
// receiver, and a python3-websockets sender (tests/peers/telemetry_client.py)
// that asks with the request header or, as an older sender, does not. An
// older sender is never sent telemetry and its frames reach the machine as
// before; one that asks gets "on" (or "off" without --telemetry) and at most
// 10 messages a second that decode to the machine's state, signed on a keyed
// link; when the board goes deaf (SIGUSR1), its failsafe comes back; and
// this version's keyed sender on datagrams keeps driving the machine while
// the relay's messages come beside its answers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/receiver_process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;
constexpr std::uint8_t kDisarmed = 0x01;  // the arm switch, inverted by default

std::unique_ptr<Process> start_machine(const TempDir& dir, const std::string& link) {
  ProcessOptions options;
  options.argv = {machine_binary(), "--pty-link", link, "--supply-mv", "7400"};
  options.cwd = dir.path();
  auto machine = Process::start(options);
  EXPECT_TRUE(machine->wait_for_stdout("outputs safe until the first valid frame", kWait))
      << machine->stdout_text() << machine->stderr_text();
  return machine;
}

std::string generate_key(const TempDir& dir) {
  const std::string path = dir.file("link.key");
  ProcessOptions gen;
  gen.argv = {probe_binary(), "--gen-link-key", path};
  const RunResult result = run_to_end(gen);
  EXPECT_EQ(result.status, 0) << result.err;
  return path;
}

// A number field of the peer's summary line ("name=value").
long field(const std::string& summary, const std::string& name) {
  const std::regex pattern(" " + name + "=(-?[0-9]+)");
  std::smatch match;
  if (!std::regex_search(summary, match, pattern)) return -1;
  return std::stol(match[1].str());
}

std::string summary_of(const std::string& out) {
  const std::size_t at = out.find("summary ");
  return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

struct RelayCase {
  const char* name;
  bool keyed;
  bool asks;            // the peer sends the request header
  bool receiver_reads;  // the receiver runs with --telemetry
  const char* header;   // what the 101 response says
  bool telemetry_comes;
};

std::ostream& operator<<(std::ostream& out, const RelayCase& c) {
  return out << c.name;
}

class TelemetryRelayE2e : public testing::TestWithParam<RelayCase> {};

TEST_P(TelemetryRelayE2e, OnlyASenderThatAskedGetsTheMachinesState) {
  const RelayCase& c = GetParam();
  TempDir dir;
  const std::string link = dir.file("esp32");
  auto machine = start_machine(dir, link);
  std::vector<std::string> extra = {"--quiet"};
  std::string key;
  if (c.keyed) {
    key = generate_key(dir);
    extra.insert(extra.end(), {"--link-key", key});
  }
  if (c.receiver_reads) extra.push_back("--telemetry");
  ReceiverProcess receiver(ReceiverLaunch{.serial_port = link, .extra = extra});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();

  ProcessOptions peer;
  peer.argv = {system_python(), source_dir() + "/tests/peers/telemetry_client.py", receiver.url(),
               c.asks ? "ask" : "old", "2"};
  if (c.keyed) peer.argv.push_back(key);
  peer.merge_stderr = true;
  auto client = Process::start(peer);
  ASSERT_TRUE(client->wait_for_stdout("done", 20s)) << client->stdout_text() << receiver.out();
  const std::string out = client->stdout_text();
  EXPECT_NE(out.find(fmt::format("header {}\n", c.header)), std::string::npos) << out;
  const std::string summary = summary_of(out);
  ASSERT_FALSE(summary.empty()) << out;
  // The frames reached the machine either way: it left its power-on latch.
  EXPECT_TRUE(machine->wait_for_stdout("armed=0 failsafe=0 latch=0", kWait))
      << machine->stdout_text() << receiver.out();
  if (c.keyed) {
    EXPECT_GT(field(summary, "answers"), 0) << summary;
  }
  EXPECT_EQ(field(summary, "valid"), 1) << summary;
  if (!c.telemetry_comes) {
    EXPECT_EQ(field(summary, "telemetry"), 0) << summary;
    return;
  }
  // About 10 a second over the 2 s, never more than the rate and its burst: judged
  // on the count over the whole session as the peer timed it (from before
  // its connect), which no late arrival can shorten.
  const long count = field(summary, "telemetry");
  const long span_ms = field(summary, "span_ms");
  const long session_ms = field(summary, "session_ms");
  std::printf("[figures] relayed telemetry, %s: %ld messages in %ld ms, held at most %ld ms\n",
              c.name, count, span_ms, field(summary, "held_max_ms"));
  EXPECT_GE(count, 5) << summary;
  EXPECT_LE(count, session_ms / 100 + 2) << summary;
  EXPECT_EQ(field(summary, "supply"), 7400) << summary;
  EXPECT_EQ(field(summary, "applied_seq_sent"), 1) << summary;
  EXPECT_EQ(field(summary, "counters_sent"), 1) << summary;
  // Frames came and were disarmed: neither "no frame yet" nor armed.
  std::smatch state;
  ASSERT_TRUE(std::regex_search(summary, state, std::regex("state=0x([0-9a-f]{2})"))) << summary;
  EXPECT_EQ(std::stoi(state[1].str(), nullptr, 16) & 0x41, 0) << summary;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TelemetryRelayE2e,
    testing::Values(RelayCase{"OldOpenSender", false, false, true, "none", false},
                    RelayCase{"OldKeyedSender", true, false, true, "none", false},
                    RelayCase{"AskedWithoutTelemetry", false, true, false, "off", false},
                    RelayCase{"AskedOpen", false, true, true, "on", true},
                    RelayCase{"AskedKeyed", true, true, true, "on", true}),
    [](const testing::TestParamInfo<RelayCase>& param_info) {
      return std::string(param_info.param.name);
    });

// The board stops hearing (the wire to it cut): its failsafe trips while the
// receiver and the sender run on, and the trip comes back to the sender in a
// signed relayed message.
TEST(TelemetryRelayDeafE2e, TheMachinesTripComesBackToTheSender) {
  ProcessOptions help;
  help.argv = {machine_binary(), "--help"};
  EXPECT_NE(run_to_end(help).out.find("SIGUSR1 makes it deaf"), std::string::npos);
  TempDir dir;
  const std::string link = dir.file("esp32");
  auto machine = start_machine(dir, link);
  const std::string key = generate_key(dir);
  ReceiverProcess receiver(
      ReceiverLaunch{.serial_port = link, .extra = {"--quiet", "--link-key", key, "--telemetry"}});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  ProcessOptions peer;
  peer.argv = {system_python(),
               source_dir() + "/tests/peers/telemetry_client.py",
               receiver.url(),
               "ask",
               "20",
               key};
  peer.merge_stderr = true;
  peer.pipe_stdin = true;
  auto client = Process::start(peer);
  client->write_stdin("stop on failsafe\n");
  ASSERT_TRUE(client->wait_for_stdout("telemetry first", kWait)) << client->stdout_text();
  ASSERT_TRUE(machine->wait_for_stdout("armed=0 failsafe=0 latch=0", kWait))
      << machine->stdout_text();

  machine->send_signal(SIGUSR1);
  ASSERT_TRUE(machine->wait_for_stdout("machine: deaf (SIGUSR1)", kWait)) << machine->stdout_text();
  ASSERT_TRUE(client->wait_for_stdout("failsafe relay=", kWait))
      << client->stdout_text() << machine->stdout_text() << receiver.out();
  ASSERT_TRUE(client->wait_for_stdout("done", kWait)) << client->stdout_text();
  EXPECT_EQ(field(summary_of(client->stdout_text()), "valid"), 1) << client->stdout_text();
  EXPECT_NE(machine->stdout_text().find("failsafe=1"), std::string::npos) << machine->stdout_text();

  machine->send_signal(SIGUSR1);
  EXPECT_TRUE(machine->wait_for_stdout("machine: hearing again (SIGUSR1)", kWait))
      << machine->stdout_text();
}

// This version's sender asks for telemetry and, keyed, sends its frames as
// datagrams: with the relay's messages on the stream and as datagrams to its
// answer address beside the answers, its frames keep driving the machine.
TEST(TelemetryRelaySenderE2e, AKeyedSenderOnDatagramsKeepsDrivingTheMachine) {
  TempDir dir;
  const std::string link = dir.file("esp32");
  auto machine = start_machine(dir, link);
  const std::string key = generate_key(dir);
  ReceiverProcess receiver(
      ReceiverLaunch{.serial_port = link, .extra = {"--quiet", "--link-key", key, "--telemetry"}});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  VirtualController controller;
  ProcessOptions options;
  options.argv = {probe_binary(), "--wan-send", receiver.url(), "--max-reports", "0",
                  "--link-key",   key};
  options.env_extra = controller.env();
  options.cwd = dir.path();
  auto sender = Process::start(options);
  ASSERT_TRUE(controller.wait_opened(kWait)) << sender->stdout_text() << sender->stderr_text();
  controller.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, kDisarmed));
  ASSERT_TRUE(sender->wait_for_stdout("frames as datagrams", kWait)) << sender->stdout_text();
  ASSERT_TRUE(machine->wait_for_stdout("armed=0 failsafe=0 latch=0", kWait))
      << machine->stdout_text() << receiver.out();
  // Armed, throttle at rest: the machine follows.
  controller.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00));
  EXPECT_TRUE(machine->wait_for_stdout("armed=1 failsafe=0", kWait)) << machine->stdout_text();
  EXPECT_EQ(receiver.out().find("session error"), std::string::npos) << receiver.out();
  EXPECT_EQ(sender->stdout_text().find("connection lost"), std::string::npos)
      << sender->stdout_text();
}

}  // namespace
}  // namespace vqtest
