// The dashboard's complete key table and the mapping of raw terminal input to
// key codes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tui/dashboard_state.h"

namespace vqtest {
namespace {

using vq::DashboardCommand;
using vq::DashboardMenu;
using vq::handle_dashboard_key;
using vq::Key;
using vq::KeyOutcome;

// One row of the table: the menu and key given, then the complete result expected. A row whose
// new_menu equals menu, with no command and quit false, asserts that the key is ignored. Rows are
// filled by position, and menu and new_menu have the same type, so swapping the two would still
// compile.
struct KeyCase {
  DashboardMenu menu;
  Key key;
  DashboardMenu new_menu;
  std::optional<DashboardCommand> command;
  bool quit;
};

// Builds the text shown when a row fails. All rows run in one loop inside one test, so without the
// menu number and key name a failure would not say which row it came from.
std::string describe(const KeyCase& c) {
  std::string key;
  switch (c.key.code) {
    case Key::Code::Char:
      key = "'" + std::string(1, static_cast<char>(c.key.ch)) + "'";
      break;
    case Key::Code::Enter:
      key = "Enter";
      break;
    case Key::Code::Esc:
      key = "Esc";
      break;
    case Key::Code::Control:
      // Turns a control code back into its letter: code 3 gives 'A' + 3 - 1 = 'C', and code 11
      // gives 'K'. This suits codes 1 to 26, which are the ones the table uses.
      key = "Ctrl+" + std::string(1, static_cast<char>(U'A' + c.key.ch - 1));
      break;
    case Key::Code::Other:
      key = "other";
      break;
  }
  return "menu " + std::to_string(static_cast<int>(c.menu)) + " key " + key;
}

TEST(DashboardKeys, CompleteTable) {
  constexpr auto Live = DashboardMenu::MenuLive;
  constexpr auto Config = DashboardMenu::MenuConfig;
  constexpr auto Cal = DashboardMenu::MenuCalibration;
  // Wraps a plain char as a typed character key. Its arguments in the table are ASCII, so the cast
  // to char32_t keeps their value whether char is signed or not; the one non-ASCII key calls
  // Key::character directly.
  const auto ch = [](char c) { return Key::character(static_cast<char32_t>(c)); };
  const std::optional<DashboardCommand> none;
  using C = DashboardCommand;

  const std::vector<KeyCase> cases = {
      // Live: c opens config, q and Esc quit, nothing else does anything.
      {Live, ch('c'), Config, none, false},
      {Live, ch('q'), Live, none, true},
      {Live, Key::esc(), Live, none, true},
      {Live, ch('C'), Live, none, false},
      {Live, ch('Q'), Live, none, false},
      {Live, ch('K'), Live, none, false},
      {Live, ch('k'), Live, none, false},
      {Live, ch('1'), Live, none, false},
      {Live, ch('2'), Live, none, false},
      {Live, ch('r'), Live, none, false},
      {Live, Key::enter(), Live, none, false},
      {Live, Key::other(), Live, none, false},
      {Live, Key::character(U'é'), Live, none, false},
      // Control keys: Ctrl+C stops from every menu, the others do nothing
      // (Ctrl+K is not k, Ctrl+Q is not q).
      {Live, Key::control(vq::kCtrlC), Live, none, true},
      {Live, Key::control(11), Live, none, false},
      {Live, Key::control(17), Live, none, false},
      {Live, Key::control(1), Live, none, false},
      // Config: 1..5 toggle and return to live, k goes to calibration.
      {Config, ch('1'), Live, C::ToggleServoInvert, false},
      {Config, ch('2'), Live, C::ToggleMotorInvert, false},
      {Config, ch('3'), Live, C::ToggleActuatorInvert, false},
      {Config, ch('4'), Live, C::ToggleArmInvert, false},
      {Config, ch('5'), Live, C::ToggleBucketPowerInvert, false},
      {Config, ch('k'), Cal, none, false},
      {Config, ch('c'), Live, none, false},
      {Config, ch('q'), Live, none, false},
      {Config, Key::esc(), Live, none, false},
      {Config, ch('C'), Config, none, false},
      {Config, ch('Q'), Config, none, false},
      {Config, ch('K'), Config, none, false},
      {Config, ch('6'), Config, none, false},
      {Config, ch('r'), Config, none, false},
      {Config, Key::enter(), Config, none, false},
      {Config, Key::other(), Config, none, false},
      {Config, Key::control(vq::kCtrlC), Config, none, true},
      {Config, Key::control(11), Config, none, false},
      {Config, Key::control(17), Config, none, false},
      {Config, Key::control(18), Config, none, false},
      // Calibration: captures and reset stay, Enter applies, c/q/Esc cancel.
      {Cal, Key::enter(), Live, C::ApplyCalibration, false},
      {Cal, ch('1'), Cal, C::StartServoCapture, false},
      {Cal, ch('2'), Cal, C::StartMotorCapture, false},
      {Cal, ch('r'), Cal, C::ResetCalibration, false},
      {Cal, ch('c'), Live, C::CancelCalibration, false},
      {Cal, ch('q'), Live, C::CancelCalibration, false},
      {Cal, Key::esc(), Live, C::CancelCalibration, false},
      {Cal, ch('C'), Cal, none, false},
      {Cal, ch('Q'), Cal, none, false},
      {Cal, ch('K'), Cal, none, false},
      {Cal, ch('R'), Cal, none, false},
      {Cal, ch('k'), Cal, none, false},
      {Cal, ch('3'), Cal, none, false},
      {Cal, Key::other(), Cal, none, false},
      {Cal, Key::control(vq::kCtrlC), Cal, none, true},
      {Cal, Key::control(11), Cal, none, false},
      {Cal, Key::control(17), Cal, none, false},
      {Cal, Key::control(18), Cal, none, false},
  };
  // Compares the whole KeyOutcome, so a key that changes the right menu but also issues a stray
  // command or quits still fails its row.
  for (const KeyCase& c : cases) {
    KeyOutcome outcome = handle_dashboard_key(c.menu, c.key);
    EXPECT_EQ(outcome, (KeyOutcome{c.new_menu, c.command, c.quit})) << describe(c);
  }
}

// Bytes as the raw terminal delivers them, through both steps: Ctrl+C stops
// whatever menu is open; Ctrl+K and Ctrl+Q act as neither k nor q.
TEST(DashboardKeys, RawControlBytesStopOrDoNothingInEveryMenu) {
  struct Case {
    char32_t byte;
    bool quit;
  };
  // Code 3 is the one that quits. 11 and 17 stay control keys, while tab (9) and 0x7f become
  // Key::other. The expected menu is the starting one in each case: even the quitting key leaves
  // the menu as it was.
  const std::vector<Case> bytes = {{3, true}, {11, false}, {17, false}, {9, false}, {0x7f, false}};
  for (DashboardMenu menu :
       {DashboardMenu::MenuLive, DashboardMenu::MenuConfig, DashboardMenu::MenuCalibration}) {
    for (const Case& c : bytes) {
      const KeyOutcome outcome = handle_dashboard_key(menu, vq::key_from_char(c.byte));
      EXPECT_EQ(outcome, (KeyOutcome{menu, std::nullopt, c.quit}))
          << "menu " << static_cast<int>(menu) << " byte " << static_cast<unsigned>(c.byte);
    }
  }
}

// Pins the numbers of chosen commands, not just their order. Inserting an enumerator without a
// value of its own ahead of one of these would shift it and fail here.
TEST(DashboardKeys, CommandValuesAreTheWireBytes) {
  EXPECT_EQ(static_cast<int>(DashboardCommand::ToggleServoInvert), 0);
  EXPECT_EQ(static_cast<int>(DashboardCommand::ToggleBucketPowerInvert), 4);
  EXPECT_EQ(static_cast<int>(DashboardCommand::StartServoCapture), 5);
  EXPECT_EQ(static_cast<int>(DashboardCommand::ApplyCalibration), 7);
  EXPECT_EQ(static_cast<int>(DashboardCommand::ResetCalibration), 9);
}

// Line feed and carriage return both mean Enter. Codes 10, 13, 27 and 9 are control characters
// too, yet they map to Enter, Esc and other, so they must be told apart before the general control
// range, which reaches to 26 here; 0x1c (28) lies beyond it and is other.
TEST(DashboardKeys, RawInputToKeyCodes) {
  struct Case {
    char32_t input;
    Key key;
  };
  const std::vector<Case> cases = {
      {U'\n', Key::enter()},
      {U'\r', Key::enter()},
      {27, Key::esc()},
      {U'q', Key::character(U'q')},
      {U'Q', Key::character(U'Q')},
      {U'1', Key::character(U'1')},
      // Control characters are keys of their own, never the letter typed.
      {3, Key::control(3)},
      {11, Key::control(11)},
      {17, Key::control(17)},
      {1, Key::control(1)},
      {26, Key::control(26)},
      {U'\t', Key::other()},
      {0x7f, Key::other()},
      {0x1c, Key::other()},
  };
  for (const Case& c : cases) {
    // The cast prints the code as a number; C++20 deletes stream output of char32_t to a narrow
    // stream.
    EXPECT_EQ(vq::key_from_char(c.input), c.key) << static_cast<unsigned>(c.input);
  }
}

}  // namespace
}  // namespace vqtest
