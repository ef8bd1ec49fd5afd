// The dashboard end to end: the real binary in a real terminal (a private
// tmux server), fed by the virtual controller, with the real WAN receiver.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_state.h"
#include "e2e/dashboard_tmux.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/serial_capture.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kWait = 10s;
constexpr char kRed[] = "\x1b[31m";

// switches bit 0 is the raw arm switch; with the default arm invert a set bit
// sends armed false and a clear one armed true.
Bytes disarming_report(std::uint8_t aileron = 0x80) {
  return VirtualController::report(aileron, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01);
}
Bytes arming_report(std::uint8_t aileron = 0x80) {
  return VirtualController::report(aileron, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00);
}

bool has(const std::string& screen, const std::string& needle) {
  return screen.find(needle) != std::string::npos;
}

// The number after "label: " on screen, or -1.
long counter(const std::string& screen, const std::string& label) {
  std::smatch match;
  if (std::regex_search(screen, match, std::regex(label + ": ([0-9]+)"))) {
    return std::stol(match[1]);
  }
  return -1;
}

// Whether every printed character of a capture-pane -e screen is red: the
// SGR state is followed across the whole capture, as tmux writes it.
bool every_character_red(const std::string& escaped, std::string* not_red = nullptr) {
  bool red = false;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '\x1b' && i + 1 < escaped.size() && escaped[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < escaped.size() && !(escaped[end] >= 0x40 && escaped[end] <= 0x7e)) ++end;
      if (end < escaped.size() && escaped[end] == 'm') {
        const std::string params = escaped.substr(i + 2, end - i - 2);
        std::vector<int> codes;
        std::size_t from = 0;
        while (true) {
          const std::size_t semi = params.find(';', from);
          const std::string code = params.substr(from, semi - from);
          codes.push_back(code.empty() ? 0 : std::atoi(code.c_str()));
          if (semi == std::string::npos) break;
          from = semi + 1;
        }
        for (std::size_t k = 0; k < codes.size(); ++k) {
          const int code = codes[k];
          if (code == 0 || code == 39 || (code >= 30 && code <= 37 && code != 31) ||
              (code >= 90 && code <= 97)) {
            red = false;
          } else if (code == 31) {
            red = true;
          } else if (code == 38) {
            // 38;5;n or 38;2;r;g;b: some other colour.
            red = false;
            k += k + 1 < codes.size() && codes[k + 1] == 5 ? 2 : 4;
          }
        }
      }
      i = end;
      continue;
    }
    if (c == '\n') {
      line_start = i + 1;
      continue;
    }
    if (c != ' ' && !red) {
      if (not_red != nullptr) {
        const std::size_t line_end = escaped.find('\n', i);
        *not_red = escaped.substr(line_start, line_end - line_start);
      }
      return false;
    }
  }
  return true;
}

// No character of the screen is red.
bool nothing_red(const std::string& escaped) {
  return !has(escaped, kRed) && !has(escaped, ";31m") && !has(escaped, "[31;");
}

std::vector<std::string> probe(std::vector<std::string> args) {
  args.insert(args.begin(), probe_binary());
  return args;
}

class DashboardE2e : public ::testing::Test {
 protected:
  // Waits for the dashboard of a freshly started pane.
  void expect_dashboard(TmuxPane& pane) {
    ASSERT_TRUE(pane.ok()) << pane.start_error();
    ASSERT_TRUE(pane.wait_for("velquarin bridge tui | q or esc to quit |", kWait))
        << pane.capture();
    const std::string screen = pane.capture();
    for (const char* title :
         {"┌decoded inputs", "┌mapped frame", "┌bridge state", "┌transport", "┌keys & controls"}) {
      EXPECT_TRUE(has(screen, title)) << title << "\n" << screen;
    }
    EXPECT_EQ(pane.format("#{alternate_on}"), "1");
  }

  // Quits (q, or Esc when named) and checks the way out: status 0, main
  // screen back, cursor shown.
  void quit_cleanly(TmuxPane& pane, bool with_escape = false) {
    if (with_escape) {
      pane.press("Escape");
    } else {
      pane.type("q");
    }
    ASSERT_TRUE(pane.wait_for("EXIT=0", kWait)) << pane.capture();
    EXPECT_EQ(pane.format("#{alternate_on}"), "0");
    EXPECT_EQ(pane.format("#{cursor_flag}"), "1");
    EXPECT_FALSE(has(pane.capture(), "velquarin bridge tui")) << "the dashboard screen is gone";
  }

  TempDir dir_;
};

TEST_F(DashboardE2e, BridgePreviewShowsPanelsColoursAndActsOnKeys) {
  VirtualController controller;
  TmuxPane pane(probe({"--bridge", "--tui"}), controller.env(), dir_.path());
  expect_dashboard(pane);
  ASSERT_TRUE(controller.wait_opened(kWait));

  // Before any frame: red, disarmed, waiting texts, preview target.
  std::string screen = pane.capture();
  EXPECT_TRUE(has(screen, "|  DISARMED |  MENU: live")) << screen;
  EXPECT_TRUE(has(screen, "waiting for first decoded input..."));
  EXPECT_TRUE(has(screen, "waiting for first command frame..."));
  EXPECT_TRUE(has(screen, "target: preview-only (no serial port configured)"));
  EXPECT_TRUE(has(screen, "inverts s/m/a/arm/bkt: true/true/true/true/true"));
  EXPECT_TRUE(has(pane.capture(true), kRed));

  controller.send_report(disarming_report());
  ASSERT_TRUE(pane.wait_for("reports: 1", kWait)) << pane.capture();
  EXPECT_TRUE(has(pane.capture(), "armed: false"));
  EXPECT_TRUE(has(pane.capture(true), kRed)) << "an unarmed frame keeps the screen red";

  controller.send_report(arming_report());
  ASSERT_TRUE(pane.wait_for("|  ARMED |", kWait)) << pane.capture();
  EXPECT_TRUE(pane.wait_until([](const std::string& s) { return !has(s, kRed); }, kWait, true))
      << "an armed frame turns everything to the default colour";
  screen = pane.capture();
  EXPECT_TRUE(has(screen, "armed: true"));
  EXPECT_TRUE(has(screen, "switches: 0x00"));
  EXPECT_TRUE(pane.wait_until(
      [](const std::string& s) { return counter(s, "keepalive sends") > 3; }, kWait))
      << "keepalives count while the input holds still";

  // c opens the config menu; 1 toggles the servo invert, seen with the next frame.
  pane.type("c");
  ASSERT_TRUE(pane.wait_for("MENU: config - press 1..5 to invert", kWait)) << pane.capture();
  EXPECT_TRUE(has(pane.capture(), "1                toggle servo invert"));
  pane.type("1");
  ASSERT_TRUE(pane.wait_for("|  MENU: live", kWait)) << pane.capture();
  // The worker takes commands between two reads: a report already being read
  // when the key arrives still gets the old flag, the next one the new.
  std::uint8_t aileron = 0x90;
  ASSERT_TRUE(pane.wait_until(
      [&](const std::string& s) {
        if (has(s, "inverts s/m/a/arm/bkt: false/true/true/true/true")) return true;
        controller.send_report(arming_report(aileron++));
        return false;
      },
      kWait))
      << pane.capture();
  screen = pane.capture();
  EXPECT_TRUE(has(screen, "servo: 1")) << "a positive aileron now gives a positive servo\n"
                                       << screen;

  // c k: calibration menu; 1 starts the servo capture.
  pane.type("c");
  ASSERT_TRUE(pane.wait_for("MENU: config", kWait));
  pane.type("k");
  ASSERT_TRUE(pane.wait_for("MENU: calibration - 1 servo, 2 motor", kWait)) << pane.capture();
  EXPECT_TRUE(has(pane.capture(), "move active axis  sweep selected control through full range"));
  pane.type("1");
  ASSERT_TRUE(pane.wait_for("cal active: servo", kWait)) << pane.capture();
  EXPECT_TRUE(has(pane.capture(), "MENU: calibration")) << "a capture keeps the menu";
  // Sweep the aileron (the servo source) over part of its range.
  controller.send_report(arming_report(0x70));
  controller.send_report(arming_report(0xa0));
  ASSERT_TRUE(pane.wait_for("capture servo min/max: -0.179/+0.357", kWait)) << pane.capture();
  // Enter applies it and returns to the live menu.
  pane.press("Enter");
  ASSERT_TRUE(pane.wait_for("|  MENU: live", kWait)) << pane.capture();
  ASSERT_TRUE(pane.wait_for("cal servo min/max: -0.179/+0.357", kWait)) << pane.capture();
  EXPECT_TRUE(has(pane.capture(), "cal active: <none>"));

  // r in the calibration menu resets to defaults and stays there.
  pane.type("ck");
  ASSERT_TRUE(pane.wait_for("MENU: calibration", kWait));
  pane.type("r");
  ASSERT_TRUE(pane.wait_for("cal servo min/max: -1.000/+1.000", kWait)) << pane.capture();
  EXPECT_TRUE(has(pane.capture(), "MENU: calibration"));
  // Esc cancels and goes back to live, uppercase Q does nothing.
  pane.press("Escape");
  ASSERT_TRUE(pane.wait_for("|  MENU: live", kWait)) << pane.capture();
  pane.type("Q");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pane.format("#{alternate_on}"), "1") << "uppercase Q does not quit";

  quit_cleanly(pane);
  // The terminal is the ordinary screen again, with the listing from before.
  EXPECT_TRUE(has(pane.capture(), "Found 1 HID device(s).")) << pane.capture();
}

// The raw terminal hands Ctrl+C over as a key: it must stop the program from
// every menu, the way q does in the live view; Ctrl+K is not k.
TEST_F(DashboardE2e, CtrlCQuitsFromEveryMenuAndCtrlKDoesNothing) {
  struct Case {
    const char* name;
    std::string keys;  // typed before Ctrl+C
    std::string menu;  // the header's menu line they lead to
  };
  const std::vector<Case> cases = {
      {"live", "", "|  MENU: live"},
      {"config", "c", "|  MENU: config"},
      {"calibration", "ck", "|  MENU: calibration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualController controller;
    TmuxPane pane(probe({"--bridge", "--tui", "--max-reports", "0"}), controller.env(),
                  dir_.path());
    expect_dashboard(pane);
    ASSERT_TRUE(controller.wait_opened(kWait));
    controller.send_report(arming_report());
    ASSERT_TRUE(pane.wait_for("reports: 1", kWait)) << pane.capture();

    if (!c.keys.empty()) pane.type(c.keys);
    ASSERT_TRUE(pane.wait_for(c.menu, kWait)) << pane.capture();
    // Ctrl+K would have opened calibration from the config menu as k does.
    pane.press("C-k");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(has(pane.capture(), c.menu)) << "Ctrl+K changes nothing\n" << pane.capture();
    EXPECT_EQ(pane.format("#{alternate_on}"), "1");

    pane.press("C-c");
    ASSERT_TRUE(pane.wait_for("EXIT=0", kWait)) << pane.capture();
    EXPECT_EQ(pane.format("#{alternate_on}"), "0");
    EXPECT_EQ(pane.format("#{cursor_flag}"), "1");
    EXPECT_FALSE(has(pane.capture(), "velquarin bridge tui"));
    EXPECT_TRUE(controller.wait_closed(kWait)) << "the worker let go of the controller";
  }
}

// A narrow terminal: the armed state leads the header of the compact view;
// below its size a notice stands in; at a size that fits, the panels come
// back.
TEST_F(DashboardE2e, ArmedStateStaysReadableOnSmallTerminals) {
  VirtualController controller;
  TmuxPane pane(probe({"--bridge", "--tui", "--max-reports", "0"}), controller.env(), dir_.path(),
                40, 20);
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  ASSERT_TRUE(pane.wait_for("q quit  c config  red = disarmed", kWait)) << pane.capture();
  std::vector<std::string> lines = pane.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("DISARMED | q or esc to quit", 0), 0u) << pane.capture();
  EXPECT_FALSE(has(pane.capture(), "┌")) << "no cut panels";
  EXPECT_TRUE(has(pane.capture(true), kRed));

  ASSERT_TRUE(controller.wait_opened(kWait));
  controller.send_report(arming_report());
  ASSERT_TRUE(pane.wait_until(
      [](const std::string& s) { return s.rfind("ARMED | q or esc to quit", 0) == 0; }, kWait))
      << pane.capture();
  EXPECT_TRUE(pane.wait_until(nothing_red, kWait, true));

  // The smallest size asked for: 20 columns, 5 rows.
  pane.resize(20, 5);
  // The notice shortened to what fits, not cut mid-word.
  ASSERT_TRUE(pane.wait_for("need 40x12", kWait)) << pane.capture();
  EXPECT_FALSE(has(pane.capture(), "need 40x12 ")) << pane.capture();
  lines = pane.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "ARMED | q or esc to");  // tmux drops the trailing blank

  pane.resize(100, 30);
  ASSERT_TRUE(pane.wait_for("|  ARMED |  MENU: live", kWait)) << pane.capture();
  EXPECT_TRUE(pane.wait_for("┌mapped frame", kWait)) << pane.capture();
  EXPECT_TRUE(has(pane.capture(), "armed: true"));
  EXPECT_FALSE(has(pane.capture(), "need 40x12"));
  quit_cleanly(pane);
}

// The screen as an 80x24 terminal shows it, compared whole with the
// reviewed snapshot in tests/data (the counters and ages that move with time
// masked). VQ_UPDATE_SNAPSHOTS=1 writes the snapshot anew for review.
TEST_F(DashboardE2e, EightyByTwentyFourMatchesTheReviewedSnapshot) {
  VirtualController controller;
  TmuxPane pane(probe({"--bridge", "--tui", "--max-reports", "0"}), controller.env(), dir_.path(),
                80, 24);
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  ASSERT_TRUE(controller.wait_opened(kWait));
  controller.send_report(VirtualController::report(0x20, 0xc0, 0x40, 0xa0, 0x90, 0x00, 0x12));
  ASSERT_TRUE(pane.wait_until(
      [](const std::string& s) {
        return has(s, "status: keepalive sent") && counter(s, "keepalive sends") > 2;
      },
      kWait))
      << pane.capture();
  std::vector<std::string> shown = pane.lines();
  ASSERT_EQ(shown.size(), 24u) << pane.capture();
  const std::regex moving("(keepalive sends: |last update age: |max update age: )[0-9]+( ms)?");
  for (std::string& line : shown) {
    std::smatch m;
    if (!std::regex_search(line, m, moving)) continue;
    std::string masked = m[1].str() + "#" + m[2].str();
    masked += std::string(m.length(0) - masked.size(), ' ');
    line.replace(static_cast<std::size_t>(m.position(0)), static_cast<std::size_t>(m.length(0)),
                 masked);
  }
  const std::string path = source_dir() + "/tests/data/dashboard/80x24.txt";
  if (std::getenv("VQ_UPDATE_SNAPSHOTS") != nullptr) {
    std::ofstream out(path);
    for (const std::string& line : shown) out << line << "\n";
  }
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << "missing " << path;
  std::vector<std::string> expected;
  for (std::string line; std::getline(in, line);) expected.push_back(line);
  std::string difference;
  for (std::size_t i = 0; i < std::max(expected.size(), shown.size()); ++i) {
    const std::string want = i < expected.size() ? expected[i] : "<no line>";
    const std::string got = i < shown.size() ? shown[i] : "<no line>";
    if (want != got) {
      difference +=
          "line " + std::to_string(i + 1) + "\n  expected: " + want + "\n  shown:    " + got + "\n";
    }
  }
  EXPECT_TRUE(difference.empty()) << difference;
  quit_cleanly(pane);
}

// Each size its view: which lines show, and red over every character while
// disarmed, the default colour once armed.
TEST_F(DashboardE2e, EverySizeShowsItsViewInTheRightColours) {
  struct Case {
    int width, height;
    std::vector<std::string> lines;  // present once armed
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {60,
       20,
       {"velquarin bridge tui | q or esc to quit |  ARMED |  MENU: li",
        "● armed  ○ bucket power  ● actuator", "status: ", "servo ▕", "motor ▕",
        "last action: <none>", "aileron  ▕", "knob     ▕", "q quit  c config"},
       {"┌", "need "}},
      {40,
       12,
       {"ARMED | q or esc to quit |  MENU: live", "● armed  ○ bucket power  ● actuator", "servo ▕",
        "last action: <none>", "age ", "q quit  c config"},
       {"┌", "need "}},
      {30, 8, {"ARMED | q or esc to quit |  M", "need 40x12 (now 30x8)"}, {"┌", "● armed"}},
      {120,
       40,
       {"|  ARMED |  MENU: live", "┌decoded inputs", "┌transport", "┌controls", "● armed",
        "○ bucket power", "┌keys & controls", "q / Esc          quit"},
       {"need "}},
      {160,
       50,
       {"|  ARMED |  MENU: live", "┌controls", "● actuator extend",
        "inverts s/m/a/arm/bkt: true/true/true/true/true",
        "esp32 failsafe   triggers after 250 ms without a valid frame"},
       {"need "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    VirtualController controller;
    TmuxPane pane(probe({"--bridge", "--tui", "--max-reports", "0"}), controller.env(), dir_.path(),
                  c.width, c.height);
    ASSERT_TRUE(pane.ok()) << pane.start_error();
    ASSERT_TRUE(pane.wait_for("DISARMED", kWait)) << pane.capture();
    std::string not_red;
    EXPECT_TRUE(every_character_red(pane.capture(true), &not_red))
        << "disarmed, yet not red: " << not_red;
    ASSERT_TRUE(controller.wait_opened(kWait));
    controller.send_report(arming_report());
    ASSERT_TRUE(pane.wait_until(nothing_red, kWait, true)) << pane.capture(true);
    const std::string screen = pane.capture();
    for (const std::string& line : c.lines)
      EXPECT_TRUE(has(screen, line)) << line << "\n" << screen;
    for (const std::string& line : c.absent)
      EXPECT_FALSE(has(screen, line)) << line << "\n" << screen;
    controller.send_report(disarming_report());
    EXPECT_TRUE(
        pane.wait_until([](const std::string& s) { return every_character_red(s); }, kWait, true))
        << pane.capture(true);
    quit_cleanly(pane);
  }
}

// The result of an operator command outlives the statuses that follow it: a
// save into a directory the program may not write still shows once the
// keepalives have moved the status on.
TEST_F(DashboardE2e, LastActionKeepsAFailedSaveInSight) {
  VirtualController controller;
  TempDir readonly;
  ASSERT_EQ(chmod(readonly.path().c_str(), 0555), 0);
  std::vector<std::string> argv = probe({"--bridge", "--tui", "--max-reports", "0"});
  // Root writes anywhere unless it gives up the override first.
  if (geteuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--bounding-set", "-dac_override,-dac_read_search",
                               "--inh-caps", "-dac_override,-dac_read_search", "--"});
  }
  // Wide enough for the whole action line with its reason.
  TmuxPane pane(argv, controller.env(), readonly.path(), 260, 45);
  expect_dashboard(pane);
  EXPECT_TRUE(has(pane.capture(), "last action: <none>")) << pane.capture();
  ASSERT_TRUE(controller.wait_opened(kWait));
  controller.send_report(arming_report());
  ASSERT_TRUE(pane.wait_for("reports: 1", kWait)) << pane.capture();

  pane.type("ck");
  ASSERT_TRUE(pane.wait_for("MENU: calibration", kWait)) << pane.capture();
  pane.type("r");
  ASSERT_TRUE(pane.wait_for("last action: calibration reset to defaults, but save failed", kWait))
      << pane.capture();
  // Keepalives go on overwriting the status; the action line stays.
  const long sends = counter(pane.capture(), "keepalive sends");
  ASSERT_TRUE(pane.wait_until(
      [&](const std::string& s) { return counter(s, "keepalive sends") >= sends + 5; }, kWait));
  std::string screen = pane.capture();
  EXPECT_TRUE(has(screen, "status: keepalive sent")) << screen;
  EXPECT_TRUE(
      has(screen, "last action: calibration reset to defaults, but save failed: failed to write "))
      << screen;
  EXPECT_TRUE(has(screen, "Permission denied")) << "the reason outlives last error\n" << screen;
  EXPECT_FALSE(std::ifstream(readonly.file(".velquarin_calibration.txt")).good());

  // The next command replaces it.
  pane.press("Escape");
  ASSERT_TRUE(pane.wait_for("last action: calibration canceled", kWait)) << pane.capture();
  quit_cleanly(pane);
  ASSERT_EQ(chmod(readonly.path().c_str(), 0755), 0);
}

TEST_F(DashboardE2e, MissingControllerEndsWithTheErrorAfterTheTerminalIsRestored) {
  VirtualController controller(std::vector<FakeHidDevice>{});
  TmuxPane pane(probe({"--bridge", "--tui"}), controller.env(), dir_.path());
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  ASSERT_TRUE(pane.wait_for("EXIT=1", kWait)) << pane.capture();
  EXPECT_EQ(pane.format("#{alternate_on}"), "0");
  const std::string screen = pane.capture();
  // Printed on the main screen, so after the alternate screen was left, with
  // the hint on what to do (the pane wraps it).
  EXPECT_TRUE(has(screen,
                  "bridge failed: could not find the primary Velquarin flight-control HID "
                  "collection\nhint: plug the controller in, add --wait-for-controller"))
      << screen;
  EXPECT_TRUE(has(screen, "without hardware\nEXIT=1")) << screen;
  EXPECT_FALSE(has(screen, "velquarin bridge tui"));
}

// A run that --max-reports ends says so once the dashboard has closed; one
// the operator quits says nothing of the kind.
TEST_F(DashboardE2e, ReportLimitEndIsSaidAfterTheDashboardCloses) {
  struct Case {
    const char* max_reports;
    int reports;
    bool quit;
    bool said;
  };
  const Case cases[] = {{"2", 2, false, true}, {"5", 1, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_reports);
    VirtualController controller;
    TmuxPane pane(probe({"--bridge", "--tui", "--max-reports", c.max_reports}), controller.env(),
                  dir_.path());
    expect_dashboard(pane);
    std::vector<std::vector<std::uint8_t>> reports;
    for (int i = 0; i < c.reports; ++i) {
      reports.push_back(VirtualController::report(static_cast<std::uint8_t>(0x10 * (i + 1))));
    }
    controller.send_reports_paced(reports);
    if (c.quit) {
      ASSERT_TRUE(pane.wait_for("reports: 1", kWait)) << pane.capture();
      pane.type("q");
    }
    ASSERT_TRUE(pane.wait_for("EXIT=0", kWait)) << pane.capture();
    EXPECT_EQ(pane.format("#{alternate_on}"), "0");
    const std::string line = std::string("stopped after ") + c.max_reports +
                             " changed reports (--max-reports " + c.max_reports +
                             "; --max-reports 0 runs until you quit)\nEXIT=0";
    EXPECT_EQ(has(pane.capture(), line), c.said) << pane.capture();
    EXPECT_EQ(has(pane.capture(), "stopped after"), c.said) << pane.capture();
  }
}

// Without a terminal the dashboard cannot start; the error says why, and the
// hint what to do.
TEST_F(DashboardE2e, WithoutATerminalTheHintSaysTheDashboardNeedsOne) {
  VirtualController controller;
  ProcessOptions options;
  options.argv = probe({"--bridge", "--tui", "--max-reports", "0"});
  options.env_extra = controller.env();
  options.cwd = dir_.path();
  const RunResult result = run_to_end(options, kWait);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "bridge failed: could not enable raw mode: Inappropriate ioctl for device\n"
            "hint: the dashboard (--tui, and quick connect) needs a terminal: run it in a "
            "terminal window, not with its input or output redirected\n");
}

// While the dashboard waits for the controller, the inverts shown are those
// configured, not all off.
TEST_F(DashboardE2e, WaitingForTheControllerShowsTheConfiguredInverts) {
  VirtualController controller(std::vector<FakeHidDevice>{});
  TmuxPane pane(probe({"--bridge", "--tui", "--max-reports", "0", "--wait-for-controller",
                       "--no-invert-motor"}),
                controller.env(), dir_.path());
  expect_dashboard(pane);
  ASSERT_TRUE(pane.wait_for("status: waiting for controller", kWait)) << pane.capture();
  EXPECT_TRUE(has(pane.capture(), "inverts s/m/a/arm/bkt: true/false/true/true/true"))
      << pane.capture();
  quit_cleanly(pane);
}

TEST_F(DashboardE2e, ResizeLaysOutTheNextFrameForTheNewSize) {
  VirtualController controller;
  TmuxPane pane(probe({"--bridge", "--tui"}), controller.env(), dir_.path(), 120, 45);
  expect_dashboard(pane);
  std::vector<std::string> lines = pane.lines();
  ASSERT_EQ(lines.size(), 45u);
  EXPECT_EQ(lines[44].rfind("└", 0), 0u);

  pane.resize(90, 32);
  std::string bottom = "└";
  for (int i = 0; i < 88; ++i) bottom += "─";
  bottom += "┘";
  ASSERT_TRUE(pane.wait_until(
      [&](const std::string&) {
        auto now = pane.lines();
        return now.size() == 32u && now[31] == bottom;
      },
      kWait))
      << pane.capture();
  lines = pane.lines();
  EXPECT_EQ(lines[2].rfind("┌decoded inputs", 0), 0u);
  EXPECT_NE(lines[2].find("┐┌mapped frame"), std::string::npos) << "two halves of 45 columns";
  quit_cleanly(pane, /*with_escape=*/true);
}

TEST_F(DashboardE2e, TerminationSignalRestoresTheTerminal) {
  VirtualController controller;
  TmuxPane pane(probe({"--bridge", "--tui"}), controller.env(), dir_.path());
  expect_dashboard(pane);
  std::optional<pid_t> pid = pane.program_pid();
  ASSERT_TRUE(pid.has_value());
  ASSERT_EQ(kill(*pid, SIGTERM), 0);
  ASSERT_TRUE(pane.wait_for("EXIT=143", kWait)) << pane.capture();
  EXPECT_EQ(pane.format("#{alternate_on}"), "0");
  EXPECT_EQ(pane.format("#{cursor_flag}"), "1");
}

class WanDashboardE2e : public DashboardE2e {
 protected:
  // serial_port empty: the fixture's pseudo-terminal.
  std::unique_ptr<Process> start_receiver(const std::string& serial_port = {},
                                          const std::vector<std::string>& extra = {}) {
    ProcessOptions options;
    options.argv = probe({"--wan-recv", "127.0.0.1:" + std::to_string(port_), "--serial-port",
                          serial_port.empty() ? esp32_.slave_path() : serial_port});
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.cwd = dir_.path();
    options.merge_stderr = true;
    auto receiver = Process::start(options);
    EXPECT_TRUE(receiver->wait_for_stdout("127.0.0.1:" + std::to_string(port_), kWait))
        << receiver->stdout_text();
    return receiver;
  }

  int port_ = free_tcp_port();
  PtyPort esp32_;
};

TEST_F(WanDashboardE2e, SenderReconnectsWhileTheDashboardStays) {
  auto receiver = start_receiver();
  VirtualController controller;
  const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/";
  TmuxPane pane(probe({"--wan-send", url, "--tui"}), controller.env(), dir_.path());
  expect_dashboard(pane);
  EXPECT_TRUE(pane.wait_for("target: " + url, kWait)) << pane.capture();

  controller.send_report(arming_report());
  ASSERT_TRUE(pane.wait_for("reports: 1", kWait)) << pane.capture();
  EXPECT_EQ(esp32_.read_bytes(16, kWait).size(), 16u) << "the frame reached the ESP32's port";

  // The receiver goes away: the dashboard stays and counts the attempts.
  receiver->kill_now();
  ASSERT_TRUE(pane.wait_until(
      [](const std::string& s) { return counter(s, "reconnect attempts") >= 2; }, kWait))
      << pane.capture();
  std::string screen = pane.capture();
  EXPECT_TRUE(has(screen, "status: wan connect failed; retrying")) << screen;
  EXPECT_FALSE(has(screen, "last error: <none>"));
  const long before = counter(screen, "reconnect attempts");
  ASSERT_TRUE(pane.wait_until(
      [&](const std::string& s) { return counter(s, "reconnect attempts") >= before + 2; }, kWait))
      << "about one more attempt per second";
  EXPECT_EQ(pane.format("#{alternate_on}"), "1");
  EXPECT_FALSE(has(pane.capture(), "Connecting TCP")) << "progress lines stay off the dashboard";

  // The receiver comes back: the sender reconnects and frames flow again.
  receiver = start_receiver();
  ASSERT_TRUE(pane.wait_for("status: wan reconnected; waiting for HID reports", kWait))
      << pane.capture();
  controller.send_report(arming_report(0x90));
  ASSERT_TRUE(pane.wait_for("reports: 2", kWait)) << pane.capture();

  quit_cleanly(pane);
  // The progress lines of the reconnection attempts were held while the
  // dashboard ran and are printed once the main screen is back: after the
  // first connection's lines (printed before the dashboard) come those of
  // every later attempt.
  const std::string history = pane.capture_history();
  const std::string connecting = "Connecting TCP to 127.0.0.1:" + std::to_string(port_) + "...";
  std::size_t count = 0;
  for (std::size_t at = history.find(connecting); at != std::string::npos;
       at = history.find(connecting, at + 1)) {
    ++count;
  }
  EXPECT_GE(count, static_cast<std::size_t>(before + 2)) << history;
  EXPECT_LT(history.rfind("WebSocket client handshake completed."), history.find("EXIT=0"));
}

// The sender reads its key once: a key file removed while the dashboard runs
// does not keep it from reconnecting on the authenticated link.
TEST_F(WanDashboardE2e, KeyedSenderReconnectsAfterItsKeyFileIsGone) {
  const std::string receiver_key = dir_.file("receiver.key");
  const std::string sender_key = dir_.file("sender.key");
  ProcessOptions generate;
  generate.argv = probe({"--gen-link-key", receiver_key});
  ASSERT_EQ(run_to_end(generate, kWait).status, 0);
  std::filesystem::copy_file(receiver_key, sender_key);
  ASSERT_EQ(chmod(sender_key.c_str(), 0600), 0);

  auto receiver = start_receiver({}, {"--link-key", receiver_key});
  VirtualController controller;
  const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/";
  TmuxPane pane(probe({"--wan-send", url, "--tui", "--link-key", sender_key}), controller.env(),
                dir_.path());
  expect_dashboard(pane);
  ASSERT_TRUE(pane.wait_for("link: authenticated (key ", kWait)) << pane.capture();
  controller.send_report(arming_report());
  ASSERT_TRUE(receiver->wait_for_stdout("forwarded frame seq=0 ", kWait))
      << receiver->stdout_text();

  ASSERT_EQ(std::remove(sender_key.c_str()), 0);
  receiver->kill_now();
  ASSERT_TRUE(pane.wait_until(
      [](const std::string& s) { return counter(s, "reconnect attempts") >= 1; }, kWait))
      << pane.capture();
  receiver = start_receiver({}, {"--link-key", receiver_key});
  ASSERT_TRUE(pane.wait_for("status: wan reconnected; waiting for HID reports", kWait))
      << pane.capture();
  EXPECT_TRUE(has(pane.capture(), "link: authenticated (key ")) << pane.capture();
  ASSERT_TRUE(receiver->wait_for_stdout("link: authenticated (key ", kWait))
      << receiver->stdout_text();
  controller.send_report(arming_report(0x90));
  EXPECT_TRUE(receiver->wait_for_stdout("forwarded frame seq=", kWait)) << receiver->stdout_text();
  quit_cleanly(pane);
}

TEST_F(WanDashboardE2e, ArmInvertToggledInTheDashboardHoldsAcrossAReconnect) {
  SerialCapture esp32;
  auto receiver = start_receiver(esp32.port());
  VirtualController controller;
  const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/";
  TmuxPane pane(probe({"--wan-send", url, "--tui", "--max-reports", "0"}), controller.env(),
                dir_.path());
  expect_dashboard(pane);
  controller.send_report(disarming_report());
  ASSERT_TRUE(pane.wait_for("reports: 1", kWait)) << pane.capture();

  // c 4: the arm invert off, so the same raw switch now arms.
  pane.type("c");
  ASSERT_TRUE(pane.wait_for("MENU: config - press 1..5 to invert", kWait)) << pane.capture();
  pane.type("4");
  ASSERT_TRUE(pane.wait_for("|  MENU: live", kWait)) << pane.capture();
  const std::string toggled = "inverts s/m/a/arm/bkt: true/true/true/false/true";
  std::uint8_t aileron = 0x90;
  ASSERT_TRUE(pane.wait_until(
      [&](const std::string& s) {
        if (has(s, toggled)) return true;
        controller.send_report(disarming_report(aileron++));
        return false;
      },
      kWait))
      << pane.capture();

  receiver->kill_now();
  ASSERT_TRUE(pane.wait_until(
      [](const std::string& s) { return counter(s, "reconnect attempts") >= 1; }, kWait))
      << pane.capture();
  receiver = start_receiver(esp32.port());
  ASSERT_TRUE(pane.wait_for("status: wan reconnected; waiting for HID reports", kWait))
      << pane.capture();
  EXPECT_TRUE(has(pane.capture(), toggled)) << pane.capture();
  const long reports = counter(pane.capture(), "reports");
  controller.send_report(disarming_report(0x20));
  ASSERT_TRUE(
      pane.wait_until([&](const std::string& s) { return counter(s, "reports") > reports; }, kWait))
      << pane.capture();
  quit_cleanly(pane);

  const std::string serial = esp32.bytes();
  ASSERT_GE(serial.size(), 32u);
  ASSERT_EQ(serial.size() % 16, 0u);
  // The new session starts over at seq 0: its first frame and the last one
  // of the session before it carry the same armed flag, armed.
  auto seq_at = [&](std::size_t frame) {
    return static_cast<std::uint8_t>(serial[frame * 16 + 4]) |
           (static_cast<std::uint8_t>(serial[frame * 16 + 5]) << 8);
  };
  auto armed_at = [&](std::size_t frame) { return (serial[frame * 16 + 2] & 1) != 0; };
  std::size_t restart = 0;
  for (std::size_t frame = 1; frame < serial.size() / 16; ++frame) {
    if (seq_at(frame) == 0 && seq_at(frame - 1) != 0) restart = frame;
  }
  ASSERT_NE(restart, 0u) << "the second session reached the port";
  EXPECT_TRUE(armed_at(restart - 1));
  EXPECT_TRUE(armed_at(restart));
}

// The receiver's host stops answering connects (its firewall drops every
// SYN) after the first session: the worker then waits between attempts and
// hangs in connects, and q still ends the program at once, long before a
// connect attempt could have run out.
TEST_F(DashboardE2e, QuitIsPromptWhileTheWorkerHangsInAConnect) {
  std::string why_not;
  auto ns = VethNamespace::create(&why_not);
  if (!ns) GTEST_SKIP() << why_not;
  const int port = free_tcp_port();
  const std::string address = ns->peer_address() + ":" + std::to_string(port);
  SerialCapture esp32;
  ProcessOptions receiver_options;
  receiver_options.argv = ns->exec_prefix();
  for (const std::string& arg : probe({"--wan-recv", address, "--serial-port", esp32.port()})) {
    receiver_options.argv.push_back(arg);
  }
  receiver_options.cwd = dir_.path();
  receiver_options.merge_stderr = true;
  auto receiver = Process::start(receiver_options);
  if (!receiver->wait_for_stdout("Listener bound on", 20s)) {
    const std::string said = receiver->stdout_text();
    if (!receiver->running()) {
      GTEST_SKIP() << "cannot run a program inside the network namespace: " << said;
    }
    FAIL() << said;
  }

  VirtualController controller;
  TmuxPane pane(probe({"--wan-send", "ws://" + address + "/", "--tui", "--max-reports", "0"}),
                controller.env(), dir_.path());
  expect_dashboard(pane);
  controller.send_report(arming_report());
  ASSERT_TRUE(pane.wait_for("reports: 1", kWait)) << pane.capture();

  ProcessOptions firewall;
  firewall.argv = ns->exec_prefix();
  for (const char* arg : {"nft",
                          "add table inet vqdrop; add chain inet vqdrop input { type "
                          "filter hook input priority 0; policy accept; }; add rule inet "
                          "vqdrop input tcp flags & (syn | ack) == syn drop"}) {
    firewall.argv.push_back(arg);
  }
  firewall.merge_stderr = true;
  auto nft = Process::start(firewall);
  const std::optional<int> nft_status = nft->wait_exit(kWait);
  if (nft_status != 0) GTEST_SKIP() << "nftables unavailable: " << nft->stdout_text();

  receiver->kill_now();
  ASSERT_TRUE(pane.wait_until(
      [](const std::string& s) { return counter(s, "reconnect attempts") >= 1; }, kWait))
      << pane.capture();
  // One wait between attempts, then into a connect whose SYNs vanish.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(counter(pane.capture(), "reconnect attempts"), 1) << "the connect still hangs";
  pane.type("q");
  // A connect attempt has a few seconds before it counts as failed; the quit
  // must not wait for it.
  ASSERT_TRUE(pane.wait_for("EXIT=0", 1000ms)) << pane.capture();
  EXPECT_EQ(pane.format("#{alternate_on}"), "0");
  EXPECT_EQ(pane.format("#{cursor_flag}"), "1");
}

// The receiver dies under a running dashboard: nothing reaches the machine
// any more, so the header says LINK DOWN and the screen turns red at once,
// whatever the last frame said; after the reconnect the colours are normal.
TEST_F(WanDashboardE2e, KilledReceiverShowsLinkDownInRedUntilTheReconnect) {
  auto receiver = start_receiver();
  VirtualController controller;
  const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/";
  TmuxPane pane(probe({"--wan-send", url, "--tui", "--max-reports", "0"}), controller.env(),
                dir_.path(), 80, 24);
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  ASSERT_TRUE(pane.wait_for("velquarin bridge tui", kWait)) << pane.capture();
  controller.send_report(arming_report());
  ASSERT_TRUE(pane.wait_for("|  ARMED |  MENU: live", kWait)) << pane.capture();
  ASSERT_TRUE(pane.wait_until(nothing_red, kWait, true)) << pane.capture(true);

  receiver->kill_now();
  const auto killed = std::chrono::steady_clock::now();
  const bool down = pane.wait_until(
      [](const std::string& s) {
        return has(s, "|  ARMED | LINK DOWN |") && every_character_red(s);
      },
      1500ms, true);
  const auto seen_after = std::chrono::steady_clock::now() - killed;
  EXPECT_TRUE(down) << pane.capture();
  std::printf("[figures] LINK DOWN and red %lld ms after the receiver was killed\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(seen_after).count()));

  receiver = start_receiver();
  ASSERT_TRUE(pane.wait_until(
      [](const std::string& s) { return has(s, "|  ARMED |  MENU: live") && nothing_red(s); },
      kWait, true))
      << pane.capture(true);
  EXPECT_FALSE(has(pane.capture(), "LINK DOWN"));
  quit_cleanly(pane);
}

TEST_F(WanDashboardE2e, LinkHealthLineFollowsAReceiverThatStopsAndResumes) {
  auto receiver = start_receiver();
  VirtualController controller;
  const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/";
  TmuxPane pane(probe({"--wan-send", url, "--tui", "--max-reports", "0"}), controller.env(),
                dir_.path());
  expect_dashboard(pane);
  controller.send_report(arming_report());
  const std::regex measured("round trip [0-9.]+ ms \\(worst [0-9.]+ ms in 10 s\\)");
  auto shows_rtt = [&](const std::string& screen) { return std::regex_search(screen, measured); };
  ASSERT_TRUE(pane.wait_until(shows_rtt, kWait)) << pane.capture();

  const pid_t pid = receiver->pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const bool silent = pane.wait_for("round trip: no answer for", kWait);
  const bool down = pane.wait_for("|  ARMED | LINK DOWN |", kWait);
  // Frames still leave into the socket; the status says that nothing comes
  // back, and the age counts from the last answer instead of the last send.
  const bool says_so = pane.wait_for("status: no answer from the receiver", kWait);
  const long age = counter(pane.capture(), "last update age");
  std::this_thread::sleep_for(300ms);
  const long later = counter(pane.capture(), "last update age");
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  ASSERT_TRUE(silent) << pane.capture();
  EXPECT_TRUE(down) << "a receiver that does not answer is a link down\n" << pane.capture();
  EXPECT_TRUE(says_so) << pane.capture();
  EXPECT_GE(age, vq::kLinkDownAfterMs) << "no answer for longer than the link-down bound";
  EXPECT_GT(later, age) << "the age keeps growing while no answer comes";
  ASSERT_TRUE(pane.wait_until(shows_rtt, kWait)) << pane.capture();
  EXPECT_TRUE(pane.wait_until([](const std::string& s) { return !has(s, "LINK DOWN"); }, kWait))
      << pane.capture();
  EXPECT_TRUE(pane.wait_until(
      [](const std::string& s) { return !has(s, "status: no answer from the receiver"); }, kWait))
      << pane.capture();
  EXPECT_EQ(counter(pane.capture(), "reconnect attempts"), 0) << "the same link all along";
  quit_cleanly(pane);
}

TEST_F(WanDashboardE2e, UnreachableReceiverFailsBeforeAnyFullScreenOutput) {
  VirtualController controller;
  const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/";
  // script(1) records every byte the program writes to its terminal.
  const std::string typescript = dir_.file("typescript");
  std::string command;
  for (const std::string& arg : probe({"--wan-send", url, "--tui"})) {
    command += shell_quote(arg) + " ";
  }
  TmuxPane pane({"script", "-q", "-e", "-c", command, typescript}, controller.env(), dir_.path());
  ASSERT_TRUE(pane.ok()) << pane.start_error();
  ASSERT_TRUE(pane.wait_for("EXIT=1", kWait)) << pane.capture();
  const std::string screen = pane.capture();
  EXPECT_TRUE(has(screen, "Connecting TCP to 127.0.0.1:" + std::to_string(port_))) << screen;
  EXPECT_TRUE(has(screen, "bridge failed: ")) << screen;
  std::ifstream in(typescript, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(has(written, "bridge failed: ")) << "the recording holds the run";
  EXPECT_FALSE(has(written, "\x1b[?1049h")) << "the alternate screen was never entered";
  EXPECT_FALSE(has(written, "velquarin bridge tui"));
}

}  // namespace
}  // namespace vqtest
