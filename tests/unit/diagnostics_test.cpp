// The name-based match and the gamepad listing, in process. The gamepad
// listing is fed with SDL's virtual joysticks, which need no device and no
// display.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "app/modes/modes.h"
#include "support/param_names.h"

namespace vq {
namespace {

// An absent text (nullopt) and an empty one are separate inputs, and neither may match by itself.
struct NameCase {
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  bool expected;
};

class MatchesByNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MatchesByNameTest, ManufacturerAndProductTextsAreSearchedIgnoringAsciiCase) {
  HidDeviceInfo entry;
  entry.vendor_id = 0x1234;  // the IDs play no part in the name match
  entry.product_id = 0x5678;
  entry.manufacturer_string = GetParam().manufacturer;
  entry.product_string = GetParam().product;
  EXPECT_EQ(matches_by_name(entry), GetParam().expected);
}

// One matching text is enough, so the passing cases pair a matching text with an absent, empty or
// unrelated one. One of the words counts in either text and has a passing case for each side; the
// other two count on one side only, which the swapped cases below check.
INSTANTIATE_TEST_SUITE_P(
    Names, MatchesByNameTest,
    ::testing::Values(NameCase{"GREAT PLANES", "GREAT PLANES Velquarin Elite", true},
                      NameCase{std::nullopt, "VELQUARIN ELITE", true},
                      NameCase{"ACME", "velquarin", true},
                      NameCase{"FUTABA Corporation", "Sim Radio", true},
                      NameCase{"Generic", "usb futaba adapter", true},
                      NameCase{"Great Planes Model Distributors", std::nullopt, true},
                      NameCase{"xgreat planesx", "", true},  // substring, no word boundaries
                      // Each text has its own words: the controller's name in the
                      // manufacturer or the distributor's in the product does not count.
                      NameCase{"Velquarin Inc", "Joystick", false},
                      NameCase{"Logitech", "Great Planes Joystick", false},
                      NameCase{"GREAT  PLANES", "Flight Stick", false},  // two spaces
                      NameCase{"Logitech", "USB Keyboard", false},
                      NameCase{std::nullopt, std::nullopt, false}, NameCase{"", "", false},
                      // Only ASCII letters are folded: U+0130 is not an I.
                      NameCase{"ACME", "VELQUAR\xC4\xB0N", false}),
    vqtest::param_names<NameCase>([](const NameCase& c) {
      // Writing "absent" for a missing text keeps the case of two missing texts apart from the
      // case of two empty ones.
      return c.manufacturer.value_or("absent") + " " + c.product.value_or("absent");
    }));

// SDL's game controller subsystem held for a test, with virtual joysticks.
class SdlVirtualJoysticks {
 public:
  // The result is kept because a constructor cannot use a fatal assertion; the fixture checks it
  // in SetUp, and the destructor quits the subsystem only if this start succeeded.
  SdlVirtualJoysticks() { ok_ = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0; }
  ~SdlVirtualJoysticks() {
    // The devices have to go before the subsystem is quit, while their indexes still mean
    // something.
    for (int index : attached_) SDL_JoystickDetachVirtual(index);
    if (ok_) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }
  // A copy would detach the same devices and quit the subsystem a second time.
  SdlVirtualJoysticks(const SdlVirtualJoysticks&) = delete;
  SdlVirtualJoysticks& operator=(const SdlVirtualJoysticks&) = delete;
  bool ok() const { return ok_; }

  bool attach(SDL_JoystickType type, const char* name, int axes, int buttons) {
    // Zeroing the description leaves its optional callbacks and masks unset; only the fields
    // assigned below describe the device.
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = static_cast<Uint16>(type);
    desc.naxes = static_cast<Uint16>(axes);
    desc.nbuttons = static_cast<Uint16>(buttons);
    desc.name = name;
    int index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) return false;
    // SDL device indexes shift down when an earlier device goes. With 0 and 1 attached the list is
    // 1, 0; detaching 0 first would turn 1 into 0 and leave the stored 1 pointing at nothing.
    attached_.insert(attached_.begin(), index);  // detach the newest first
    return true;
  }

 private:
  bool ok_ = false;
  std::vector<int> attached_;
};

class GamepadListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The console has to be in place before listing() runs, since the test reads the output back
    // from console_.
    set_process_console(&console_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test attaches devices to
    // a subsystem that did not start.
    ASSERT_TRUE(sdl_.ok()) << SDL_GetError();
  }
  // Runs before the fixture's members are destroyed, so the process is not left with a pointer to
  // a dead console.
  void TearDown() override { set_process_console(nullptr); }

  std::string listing() {
    Status status = list_gamepads();
    // EXPECT and not ASSERT, because fatal assertions need a function that returns void.
    EXPECT_TRUE(status) << status.error().text();
    return console_.out();
  }

  CapturingConsole console_;
  SdlVirtualJoysticks sdl_;
};

// The closing text, starting with its blank line. The tests compare it with ends_with, so nothing
// may be printed after it.
constexpr char kHints[] =
    "\n"
    "If the controller is plugged in and powered, a good result is either:\n"
    "- an HID match with VID/PID 1781:0e56\n"
    "- a SDL gamepad named `GREAT PLANES Velquarin Elite`\n";

// The unrelated pad is attached first, so its entry is followed by another one, and the checks
// below can look at what comes between them.
TEST_F(GamepadListingTest, ControllerNamedGamepadGetsTheNoteAndNoNoneMatchedLine) {
  ASSERT_TRUE(sdl_.attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Generic Pad", 6, 15));
  ASSERT_TRUE(sdl_.attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "GREAT PLANES Velquarin Elite", 6, 15));
  std::string out = listing();

  // rfind with position 0 can match only at the very start, so this is a prefix check. It stops
  // before the identifier, which is not fixed.
  EXPECT_EQ(out.rfind("== SDL gamepads ==\nGamepad ", 0), 0u) << out;
  // The trailing "Gamepad " is part of the check: the next entry must follow the connected line at
  // once, which leaves no room for a note.
  EXPECT_NE(out.find("  name: Generic Pad\n  power info: SDL_JOYSTICK_POWER_UNKNOWN\n"
                     "  mapping source: game controller mapping\n  is connected: true\nGamepad "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  name: GREAT PLANES Velquarin Elite\n"
                     "  power info: SDL_JOYSTICK_POWER_UNKNOWN\n"
                     "  mapping source: game controller mapping\n"
                     "  is connected: true\n"
                     "  note: this looks like the Velquarin controller\n"),
            std::string::npos)
      << out;
  // Equal first and last positions mean a single occurrence; the check above has already shown
  // that there is one.
  EXPECT_EQ(out.find("note:"), out.rfind("note:")) << "only the Velquarin gets the note";
  EXPECT_EQ(out.find("none were obviously named"), std::string::npos);
  EXPECT_EQ(out.find("No gamepads"), std::string::npos);
  EXPECT_TRUE(out.ends_with(kHints)) << out;
}

TEST_F(GamepadListingTest, UnrelatedGamepadsGiveTheNoneMatchedLine) {
  ASSERT_TRUE(sdl_.attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Generic Pad", 6, 15));
  std::string out = listing();

  // The summary must follow the last entry directly, so the text also shows that this entry has no
  // note.
  EXPECT_NE(out.find("  is connected: true\n"
                     "Gamepads were found, but none were obviously named as Velquarin.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("note:"), std::string::npos);
  EXPECT_TRUE(out.ends_with(kHints)) << out;
}

// The mixed-case name also checks that the note ignores case, and that a device without a mapping
// can still earn it.
TEST_F(GamepadListingTest, JoystickWithoutGamepadMappingIsListedWithMappingSourceNone) {
  // A flight stick with five axes and no buttons gets no gamepad mapping.
  ASSERT_TRUE(sdl_.attach(SDL_JOYSTICK_TYPE_FLIGHT_STICK, "great planes VELQUARIN elite", 5, 0));
  std::string out = listing();

  EXPECT_NE(out.find("  name: great planes VELQUARIN elite\n"
                     "  power info: SDL_JOYSTICK_POWER_UNKNOWN\n"
                     "  mapping source: none\n"
                     "  is connected: true\n"
                     "  note: this looks like the Velquarin controller\n"),
            std::string::npos)
      << out;
}

TEST_F(GamepadListingTest, IdentifierIsTheJoystickInstanceId) {
  ASSERT_TRUE(sdl_.attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, "Generic Pad", 6, 15));
  // Takes the device just attached to be the last index. The index is only a position in the
  // current list, so it is turned into the instance ID, which is what the listing should print.
  int last = SDL_NumJoysticks() - 1;
  SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(last);
  std::string out = listing();

  // The name is matched together with the identifier, so the number has to stand on this device's
  // own entry.
  EXPECT_NE(out.find("Gamepad " + std::to_string(id) + ":\n  name: Generic Pad\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace vq
