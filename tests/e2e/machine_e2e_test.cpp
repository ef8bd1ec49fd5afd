// The host board (velquarin_machine) at the end of the whole chain: virtual
// controller -> sender -> receiver -> pseudo-terminal -> the machine core.
// Its outputs follow the controller, its failsafe trips when the receiver is
// killed, and after that its latch holds the outputs safe, with frames
// flowing again, until the operator sends a disarmed frame.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "controller/report.h"
#include "core/pulse_outputs.h"
#include "protocol/mapping.h"
#include "support/process.h"
#include "support/receiver_process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kWait = 10s;
constexpr std::uint8_t kDisarmed = 0x01;  // the arm switch, inverted by default
constexpr std::uint8_t kArmed = 0x00;

// The pulse widths the machine must show for a report, computed from the
// sender's own mapping and the core's default pulse ranges.
std::string expected_pulses(const Bytes& report) {
  const vq::BridgeConfig config;
  const auto decoded = vq::decode_report(report.data(), report.size());
  if (!decoded) return "<undecodable>";
  const vq::MappedFrame mapped =
      vq::build_command_frame(*decoded, 0, vq::mapping_settings(config),
                              vq::invert_flags_from_config(config), vq::Calibration{});
  const vqfw::MachineSettings settings;
  return fmt::format("servo={}us motor={}us",
                     vqfw::command_to_pulse(mapped.frame.servo, settings.servo),
                     vqfw::command_to_pulse(mapped.frame.motor, settings.motor));
}

// The text after the last occurrence of needle (empty when there is none).
std::string after_last(const std::string& text, const std::string& needle) {
  const std::size_t at = text.rfind(needle);
  return at == std::string::npos ? std::string() : text.substr(at);
}

TEST(MachineHostBoardE2e, FollowsTheControllerTripsWhenTheReceiverDiesAndHoldsTheLatch) {
  TempDir dir;
  const std::string link = dir.file("esp32");
  ProcessOptions machine_options;
  machine_options.argv = {machine_binary(), "--pty-link", link, "--supply-mv", "7400"};
  machine_options.cwd = dir.path();
  auto machine = Process::start(machine_options);
  ASSERT_TRUE(machine->wait_for_stdout("outputs safe until the first valid frame", kWait))
      << machine->stdout_text() << machine->stderr_text();
  ASSERT_TRUE(machine->wait_for_stdout("armed=0 failsafe=0 latch=1", kWait));

  const int port = free_tcp_port();
  auto receiver =
      std::make_unique<ReceiverProcess>(ReceiverLaunch{.serial_port = link, .port = port});
  ASSERT_TRUE(receiver->ready(kWait)) << receiver->out();
  VirtualController controller;
  ProcessOptions sender_options;
  sender_options.argv = {probe_binary(), "--wan-send", receiver->url(), "--max-reports", "0"};
  sender_options.env_extra = controller.env();
  sender_options.cwd = dir.path();
  auto sender = Process::start(sender_options);
  ASSERT_TRUE(controller.wait_opened(kWait)) << sender->stdout_text() << sender->stderr_text();

  // Disarmed first (the latch holds from power-on), then armed with the
  // throttle at rest; then the sticks move and the pulses follow.
  controller.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, kDisarmed));
  ASSERT_TRUE(machine->wait_for_stdout("armed=0 failsafe=0 latch=0 refused=0", kWait))
      << machine->stdout_text() << receiver->out();
  const std::vector<Bytes> armed_reports = {
      VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, kArmed),
      VirtualController::report(0xF0, 0x80, 0x80, 0x80, 0x80, 0x80, kArmed),
      VirtualController::report(0x10, 0x80, 0xC0, 0x80, 0x80, 0x80, kArmed),
  };
  for (const Bytes& report : armed_reports) {
    controller.send_report(report);
    const std::string line =
        fmt::format("armed=1 failsafe=0 latch=0 refused=0 trips=0 {}", expected_pulses(report));
    ASSERT_TRUE(machine->wait_for_stdout(line, kWait)) << line << "\n" << machine->stdout_text();
  }

  // The receiver dies: no frame reaches the machine, and it trips.
  receiver->process().kill_now();
  ASSERT_TRUE(
      machine->wait_for_stdout("armed=0 failsafe=1 latch=1 refused=0 trips=1 servo=1500us "
                               "motor=1500us bucket_power=0 actuator_extend=0",
                               kWait))
      << machine->stdout_text();

  // It comes back and the sender reconnects, still armed: the failsafe
  // recovers, but the latch keeps the outputs safe.
  receiver = std::make_unique<ReceiverProcess>(ReceiverLaunch{.serial_port = link, .port = port});
  ASSERT_TRUE(receiver->ready(kWait)) << receiver->out();
  ASSERT_TRUE(receiver->process().wait_for_stdout("WebSocket session established", kWait))
      << receiver->out();
  // A new session starts with the controller's next report.
  controller.send_report(armed_reports[1]);
  ASSERT_TRUE(machine->wait_for_stdout("armed=0 failsafe=0 latch=1 refused=0 trips=1", kWait))
      << machine->stdout_text() << receiver->out();
  ASSERT_TRUE(receiver->process().wait_for_stdout_count("forwarded frame", 10, kWait));
  EXPECT_EQ(after_last(machine->stdout_text(), "failsafe=1").find("armed=1"), std::string::npos)
      << machine->stdout_text();

  // Disarm once, arm again: live.
  controller.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, kDisarmed));
  ASSERT_TRUE(machine->wait_for_stdout("armed=0 failsafe=0 latch=0 refused=0 trips=1", kWait))
      << machine->stdout_text();
  controller.send_report(armed_reports[1]);
  ASSERT_TRUE(
      machine->wait_for_stdout(fmt::format("armed=1 failsafe=0 latch=0 refused=0 trips=1 {}",
                                           expected_pulses(armed_reports[1])),
                               kWait))
      << machine->stdout_text();

  machine->send_signal(SIGTERM);
  ASSERT_TRUE(machine->wait_exit(kWait).has_value());
  const std::string out = machine->stdout_text();
  EXPECT_NE(out.find(" 0 rejected, 0 bytes skipped, 1 failsafe trips"), std::string::npos) << out;
}

}  // namespace
}  // namespace vqtest
