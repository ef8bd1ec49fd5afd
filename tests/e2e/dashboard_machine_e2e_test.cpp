// The machine on the dashboard, end to end: the serial bridge with
// --telemetry --tui in a real terminal (a private tmux server), the virtual
// controller, and the host board (velquarin_machine) on a pseudo-terminal as
// the ESP32. The screen shows what the machine applies and reports, its
// failsafe when the frames stop, and its values as stale once the board is
// gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "e2e/dashboard_tmux.h"
#include "support/process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kWait = 10s;
constexpr std::uint8_t kDisarmed = 0x01;  // the arm switch, inverted by default
constexpr std::uint8_t kArmed = 0x00;

bool has(const std::string& screen, const std::string& needle) {
  return screen.find(needle) != std::string::npos;
}

// The row of the screen that holds needle (empty when none does).
std::string row_with(const std::string& screen, const std::string& needle) {
  const std::size_t at = screen.find(needle);
  if (at == std::string::npos) return "";
  const std::size_t start = screen.rfind('\n', at);
  const std::size_t end = screen.find('\n', at);
  return screen.substr(start == std::string::npos ? 0 : start + 1,
                       end == std::string::npos
                           ? std::string::npos
                           : end - (start == std::string::npos ? 0 : start + 1));
}

long long ms_since(Steady::time_point then) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - then).count());
}

TEST(DashboardMachineE2e, SerialBridgeShowsTheMachineItsFailsafeAndItsStaleValues) {
  TempDir dir;
  const std::string link = dir.file("esp32");
  ProcessOptions machine_options;
  machine_options.argv = {machine_binary(), "--pty-link", link, "--supply-mv", "7400"};
  machine_options.cwd = dir.path();
  auto machine = Process::start(machine_options);
  ASSERT_TRUE(machine->wait_for_stdout("outputs safe until the first valid frame", kWait))
      << machine->stdout_text() << machine->stderr_text();

  VirtualController controller;
  TmuxPane pane({probe_binary(), "--bridge", "--serial-port", link, "--telemetry", "--tui",
                 "--max-reports", "0", "--wait-for-controller"},
                controller.env(), dir.path(), 80, 24);
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  ASSERT_TRUE(controller.wait_opened(kWait)) << pane.capture();

  // Armed as the machine applies it (after the disarmed frame its power-on
  // latch asks for), with its trips and the board's supply voltage, on the
  // one line on the header's rule.
  controller.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, kDisarmed));
  ASSERT_TRUE(pane.wait_for("machine: disarmed  trips 0  7.40 V", kWait)) << pane.capture();
  controller.send_report(VirtualController::report(0x80, 0x80, 0x80, 0x80, 0x80, 0x80, kArmed));
  ASSERT_TRUE(pane.wait_for("machine: armed  trips 0  7.40 V  rejected 0", kWait))
      << pane.capture() << machine->stdout_text();
  {
    const std::string screen = pane.capture();
    const std::string line = row_with(screen, "machine: armed");
    EXPECT_EQ(line.rfind("machine: armed", 0), 0u) << screen;
    EXPECT_TRUE(has(line, "command <= ")) << line;
    EXPECT_FALSE(has(screen, "NO TELEMETRY")) << screen;
    EXPECT_FALSE(has(screen, "MACHINE FAILSAFE")) << screen;
  }

  // Unplugged: nothing goes out, the machine's failsafe trips, and the
  // header says so while the bridge waits for the controller.
  controller.unplug();
  ASSERT_TRUE(machine->wait_for_stdout("failsafe=1", kWait)) << machine->stdout_text();
  const Steady::time_point tripped = Steady::now();
  ASSERT_TRUE(pane.wait_for("| MACHINE FAILSAFE |", kWait)) << pane.capture();
  std::printf("[figures] MACHINE FAILSAFE on screen %lld ms after the board said it\n",
              ms_since(tripped));
  {
    const std::string screen = pane.capture();
    const std::string line = row_with(screen, "machine: FAILSAFE");
    EXPECT_EQ(line.rfind("machine: FAILSAFE  latch: disarm to re-arm  trips 1  7.40 V", 0), 0u)
        << screen;
    EXPECT_TRUE(has(screen, "red = controller lost - outputs held safe")) << screen;
    EXPECT_TRUE(has(pane.capture(true), "\x1b[31m")) << "red";
  }

  // The board dies: NO TELEMETRY once its last telemetry is 1 s old, and the
  // last known values stay, marked stale and faint.
  machine->kill_now();
  const Steady::time_point killed = Steady::now();
  ASSERT_TRUE(pane.wait_for("| NO TELEMETRY |", kWait)) << pane.capture();
  const long long lost_after = ms_since(killed);
  std::printf("[figures] NO TELEMETRY on screen %lld ms after the board was killed\n", lost_after);
  // Judged loosely (a loaded machine); the loss is due at 1 s.
  EXPECT_LT(lost_after, 3000) << pane.capture();
  {
    const std::string screen = pane.capture();
    EXPECT_TRUE(has(screen, "last known (stale): FAILSAFE  trips 1  7.40 V")) << screen;
    EXPECT_FALSE(has(screen, "MACHINE FAILSAFE")) << "never shown as current\n" << screen;
    EXPECT_FALSE(has(screen, "held safe")) << screen;
    const std::string escaped = pane.capture(true);
    const std::string line = row_with(escaped, "machine: NO TELEMETRY");
    EXPECT_TRUE(has(line, "\x1b[2m") || has(line, "[2;") || has(line, ";2m") || has(line, ";2;"))
        << "faint: " << line;
  }

  // The machine's event lines waited with the other console lines and are
  // said once the terminal is back.
  pane.type("q");
  ASSERT_TRUE(pane.wait_for("EXIT=0", kWait)) << pane.capture();
  const std::string after = pane.capture_history();
  EXPECT_TRUE(has(after, "machine: failsafe TRIPPED (1 trip)")) << after;
  EXPECT_TRUE(has(after, "machine: telemetry LOST")) << after;
}

}  // namespace
}  // namespace vqtest
