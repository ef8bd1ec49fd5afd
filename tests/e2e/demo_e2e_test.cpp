// The no-hardware demo, run the way a newcomer runs it: in a terminal, quit
// with q. The machine's firmware core on the host board must report frames
// applied with no failsafe trip and no rejected frame, its outputs must have
// gone live, and the screen must have turned from normal (armed) to red
// (disarmed) as the scripted arm switch moves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "e2e/dashboard_tmux.h"
#include "support/process.h"

namespace vqtest {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number in front of name ("12 frames applied"), or -1.
long figure(const std::string& report, const std::string& name) {
  std::smatch match;
  std::regex pattern("([0-9]+) " + name);
  if (!std::regex_search(report, match, pattern)) return -1;
  return std::stol(match[1]);
}

TEST(DemoEndToEnd, ScriptedSessionKeepsTheFailsafeQuiet) {
  TempDir dir;
  // The demo's own folder goes where TMPDIR says, so its removal can be seen.
  TempDir tmp;
  std::string build = std::filesystem::path(probe_binary()).parent_path().string();
  std::string report = dir.file("machine.log");
  TmuxPane pane({source_dir() + "/scripts/demo.sh", "--build-dir", build, "--report", report},
                {"TMPDIR=" + tmp.path()}, dir.path(), 120, 45);
  ASSERT_TRUE(pane.ok()) << pane.start_error();

  ASSERT_TRUE(pane.wait_for("velquarin bridge tui", std::chrono::seconds(30))) << pane.capture();
  // The script holds the arm switch for 4 s and releases it for 2 s: the
  // screen must go from armed (default colour) to disarmed (red) and back.
  auto header_shows = [&](const char* word) {
    return pane.wait_until(
        [&](const std::string& screen) { return screen.find(word) != std::string::npos; },
        std::chrono::seconds(10));
  };
  EXPECT_TRUE(header_shows("|  ARMED |")) << pane.capture();
  EXPECT_TRUE(header_shows("|  DISARMED |")) << pane.capture();
  EXPECT_TRUE(pane.wait_until(
      [](const std::string& screen) {
        return screen.find("|  DISARMED |") != std::string::npos &&
               screen.find("\x1b[31m") != std::string::npos;
      },
      std::chrono::seconds(10), true))
      << "disarmed screen is not red";
  EXPECT_TRUE(header_shows("|  ARMED |")) << pane.capture();
  // The machine's latch held the first armed phase off (it armed from power-on);
  // in the second it arms once the throttle passes near zero. The next
  // disarmed phase comes after that.
  EXPECT_TRUE(header_shows("|  DISARMED |")) << pane.capture();

  pane.type("q");
  ASSERT_TRUE(pane.wait_for("EXIT=", std::chrono::seconds(20))) << pane.capture();
  EXPECT_NE(pane.capture().find("EXIT=0"), std::string::npos) << pane.capture();

  std::string text = read_file(report);
  ASSERT_NE(text.find("machine (final)"), std::string::npos) << text;
  std::printf("[figures] demo machine summary: %s",
              text.substr(text.rfind("machine (final)")).c_str());
  EXPECT_GT(figure(text, "frames applied"), 100) << text;
  EXPECT_EQ(figure(text, "rejected"), 0) << text;
  // A trip the host board saw only because it was itself held back (a loaded
  // machine) is counted apart; every other one is a real gap in the frames.
  EXPECT_EQ(figure(text, "failsafe trips"), figure(text, "seen while this process was held back"))
      << text;
  // The host board prints its summary only when the demo stops it.
  const std::string screen = pane.capture();
  EXPECT_NE(screen.find("machine (final)"), std::string::npos) << screen;
  // Its log shows the outputs live.
  EXPECT_NE(text.find(" armed=1 "), std::string::npos) << text;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_NE(entry.path().filename().string().rfind("velquarin-demo-", 0), 0u)
        << "left behind: " << entry.path();
  }
}

// The demo in the terminal most people have: at 80x24 the four panels show
// whole, with bars beside the sticks that move as the recording plays.
TEST(DemoEndToEnd, EightyByTwentyFourShowsThePanelsAndMovingBars) {
  TempDir dir;
  std::string build = std::filesystem::path(probe_binary()).parent_path().string();
  TmuxPane pane({source_dir() + "/scripts/demo.sh", "--build-dir", build}, {}, dir.path(), 80, 24);
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  ASSERT_TRUE(pane.wait_for("aileron: ", std::chrono::seconds(30))) << pane.capture();
  std::string screen = pane.capture();
  for (const char* shown : {"┌decoded inputs", "┌mapped frame", "┌bridge state", "┌transport",
                            "max update age: ", "last action: ", "q quit  c config"}) {
    EXPECT_NE(screen.find(shown), std::string::npos) << shown << "\n" << screen;
  }
  // The aileron's bar, up to the "mapped frame" panel beside it on the same
  // row: it changes as the sticks sweep.
  auto aileron_bar = [&](const std::string& s) {
    const std::size_t at = s.find("aileron: ");
    if (at == std::string::npos) return std::string();
    const std::size_t bar = s.find("▕", at);
    const std::size_t next_panel = s.find("sequence: ", at);
    if (bar == std::string::npos || next_panel == std::string::npos || bar > next_panel) {
      return std::string();
    }
    return s.substr(bar, next_panel - bar);
  };
  const std::string first = aileron_bar(screen);
  EXPECT_FALSE(first.empty()) << screen;
  EXPECT_TRUE(pane.wait_until(
      [&](const std::string& s) {
        const std::string now = aileron_bar(s);
        return !now.empty() && now != first;
      },
      std::chrono::seconds(10)))
      << "the bar moves with the stick\n"
      << pane.capture();
  pane.type("q");
  ASSERT_TRUE(pane.wait_for("EXIT=", std::chrono::seconds(20))) << pane.capture();
  EXPECT_NE(pane.capture().find("EXIT=0"), std::string::npos) << pane.capture();
}

}  // namespace
}  // namespace vqtest
