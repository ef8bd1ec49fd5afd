// --telemetry end to end: the host board (velquarin_machine) on a
// pseudo-terminal is the ESP32, and the program reads its telemetry back on
// the port it writes the frames to. The receiver's console (the journal of
// its service) and the serial bridge's console say the machine's failsafe
// trip when the frames stop, and the loss when the board dies; without
// --telemetry nothing is read from the port.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/receiver_process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kWait = 10s;
constexpr std::uint8_t kDisarmed = 0x01;  // the arm switch, inverted by default
constexpr char kTripLine[] = "machine: failsafe TRIPPED (";

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::unique_ptr<Process> start_machine(const TempDir& dir, const std::string& link) {
  ProcessOptions options;
  options.argv = {machine_binary(), "--pty-link", link, "--supply-mv", "7400"};
  options.cwd = dir.path();
  auto machine = Process::start(options);
  EXPECT_TRUE(machine->wait_for_stdout("outputs safe until the first valid frame", kWait))
      << machine->stdout_text() << machine->stderr_text();
  return machine;
}

// Bytes the process has taken in with read calls so far (/proc/PID/io).
std::optional<std::uint64_t> bytes_read_by(pid_t pid) {
  const std::string io = read_file_or_empty(fmt::format("/proc/{}/io", pid));
  const std::size_t at = io.find("rchar: ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(io.substr(at + 7));
}

// The trips the program's lines count add up to the machine's own count: a
// loaded test machine may hold the frames back long enough for an early trip,
// and that one must be said too, but no trip twice.
void expect_every_trip_said_once(const std::string& program_out, const std::string& machine_out) {
  int said = 0;
  const std::regex trip_line("machine: failsafe TRIPPED \\(([0-9]+) trips?\\)");
  for (auto it = std::sregex_iterator(program_out.begin(), program_out.end(), trip_line);
       it != std::sregex_iterator(); ++it) {
    said += std::stoi((*it)[1].str());
  }
  int counted = 0;
  const std::regex trips_field(" trips=([0-9]+) ");
  for (auto it = std::sregex_iterator(machine_out.begin(), machine_out.end(), trips_field);
       it != std::sregex_iterator(); ++it) {
    counted = std::max(counted, std::stoi((*it)[1].str()));
  }
  EXPECT_GE(counted, 1) << machine_out;
  EXPECT_EQ(said, counted) << program_out << machine_out;
}

// The machine board dies: the loss is said once its last telemetry is
// kTelemetryLostAfter old; the line itself names how long there was none.
void expect_loss_said(Process& program, Process& machine) {
  const Steady::time_point killed = Steady::now();
  machine.kill_now();
  ASSERT_TRUE(program.wait_for_stdout("machine: telemetry LOST: none for 1.", kWait))
      << program.stdout_text();
  // Judged loosely (a loaded machine), but a loss that waited for a write
  // to fail or a session to end would take far longer.
  EXPECT_LT(Steady::now() - killed, 3s) << program.stdout_text();
  EXPECT_NE(program.stdout_text().find("last known (stale): armed=0 failsafe=1"), std::string::npos)
      << program.stdout_text();
}

TEST(MachineTelemetryE2e, ReceiverSaysTheTripWhenTheSenderStopsAndTheLossWhenTheBoardDies) {
  TempDir dir;
  const std::string link = dir.file("esp32");
  auto machine = start_machine(dir, link);
  ReceiverProcess receiver(
      ReceiverLaunch{.serial_port = link, .extra = {"--telemetry", "--quiet"}});
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  ASSERT_TRUE(receiver->wait_for_stdout(
      "machine: telemetry received: armed=0 failsafe=0 latch=1 refused=0 trips=0 supply=7.40V",
      kWait))
      << receiver.out();

  VirtualController controller;
  ProcessOptions sender_options;
  sender_options.argv = {probe_binary(), "--wan-send", receiver.url(), "--max-reports", "0"};
  sender_options.env_extra = controller.env();
  sender_options.cwd = dir.path();
  auto sender = Process::start(sender_options);
  ASSERT_TRUE(controller.wait_opened(kWait)) << sender->stdout_text() << sender->stderr_text();
  controller.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, kDisarmed));
  ASSERT_TRUE(machine->wait_for_stdout("armed=0 failsafe=0 latch=0 refused=0", kWait))
      << machine->stdout_text() << receiver.out();

  // The sender stops: the quiet session's last summary carries the machine's
  // state, and the machine's trip follows on the receiver's console.
  const std::size_t trips_before = count_of(receiver.out(), kTripLine);
  sender->kill_now();
  ASSERT_TRUE(receiver->wait_for_stdout_count(kTripLine, trips_before + 1, kWait))
      << receiver.out() << machine->stdout_text();
  const std::string out = receiver.out();
  const std::size_t summary = out.find("\nmachine: armed=0 failsafe=0 ");
  ASSERT_NE(summary, std::string::npos) << out;
  const std::string line = out.substr(summary + 1, out.find('\n', summary + 1) - summary - 1);
  EXPECT_NE(line.find("trips=0 supply=7.40V rejected=0 telemetry "), std::string::npos) << line;
  EXPECT_NE(line.find(" ms old"), std::string::npos) << line;
  expect_every_trip_said_once(out, machine->stdout_text());

  expect_loss_said(receiver.process(), *machine);
}

TEST(MachineTelemetryE2e, SerialBridgeSaysTheTripWhileTheControllerIsAwayAndTheLoss) {
  TempDir dir;
  const std::string link = dir.file("esp32");
  auto machine = start_machine(dir, link);
  VirtualController controller;
  ProcessOptions options;
  options.argv = {probe_binary(),  "--bridge", "--serial-port",        link, "--telemetry",
                  "--max-reports", "0",        "--wait-for-controller"};
  options.env_extra = controller.env();
  options.cwd = dir.path();
  auto bridge = Process::start(options);
  ASSERT_TRUE(controller.wait_opened(kWait)) << bridge->stdout_text() << bridge->stderr_text();
  ASSERT_TRUE(bridge->wait_for_stdout("machine: telemetry received: armed=0", kWait))
      << bridge->stdout_text();
  controller.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, kDisarmed));
  ASSERT_TRUE(machine->wait_for_stdout("armed=0 failsafe=0 latch=0 refused=0", kWait))
      << machine->stdout_text() << bridge->stdout_text();

  // Unplugged: nothing goes out, the machine trips, and the bridge says so
  // while it waits for the controller.
  const std::size_t trips_before = count_of(bridge->stdout_text(), kTripLine);
  controller.unplug();
  ASSERT_TRUE(bridge->wait_for_stdout_count(kTripLine, trips_before + 1, kWait))
      << bridge->stdout_text() << machine->stdout_text();
  expect_every_trip_said_once(bridge->stdout_text(), machine->stdout_text());
  expect_loss_said(*bridge, *machine);
}

TEST(MachineTelemetryE2e, WithoutTelemetryNothingIsReadFromThePort) {
  TempDir dir;
  const std::string link = dir.file("esp32");
  auto machine = start_machine(dir, link);
  ReceiverProcess receiver(link);
  ASSERT_TRUE(receiver.ready(kWait)) << receiver.out();
  const std::optional<std::uint64_t> before = bytes_read_by(receiver->pid());
  ASSERT_TRUE(before.has_value());
  // Ten telemetry periods of the board, and the receiver's loss bound.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(bytes_read_by(receiver->pid()), before);
  EXPECT_EQ(receiver.out().find("machine:"), std::string::npos) << receiver.out();
  EXPECT_EQ(receiver.out().find("telemetry"), std::string::npos) << receiver.out();
}

}  // namespace
}  // namespace vqtest
