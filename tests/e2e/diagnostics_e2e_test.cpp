// The start-up diagnostics of the controller modes, end to end: the real
// binary with the virtual controller's device list (or an empty one).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;

// Compared in full and ahead of everything else on stdout. Its closing blank line belongs to it,
// so the HID heading follows directly.
constexpr char kBanner[] =
    "Velquarin Elite probe\n"
    "Looking for known USB ID 1781:0e56\n"
    "\n";

constexpr char kGamepadHeading[] = "== SDL gamepads ==\n";
// Starts with the blank line that closes the gamepad part, so the text cut out before it ends in a
// single newline.
constexpr char kHints[] =
    "\n"
    "If the controller is plugged in and powered, a good result is either:\n"
    "- an HID match with VID/PID 1781:0e56\n"
    "- a SDL gamepad named `GREAT PLANES Velquarin Elite`\n";

// The working directory is a local TempDir that has to last as long as the program runs, so the
// call waits for the program's end (20 s limit) before returning. Set up the controller before
// calling.
RunResult run_probe(const VirtualController& controller, std::vector<std::string> args) {
  TempDir dir;
  ProcessOptions options;
  options.argv = {probe_binary()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env_extra = controller.env();
  options.cwd = dir.path();
  return run_to_end(options, 20s);
}

// Splits the output at the gamepad heading and checks the gamepad part's
// frame. What SDL lists depends on the machine (no gamepad on a build
// machine; a developer's own pad elsewhere), so only its frame is fixed.
struct Split {
  // Runs from the first byte of stdout, banner included, up to the gamepad heading.
  std::string before_gamepads;
  std::string after_hints;
};

// Uses EXPECT rather than ASSERT, because gtest's fatal checks need a void function. When a marker
// is missing, both fields come back empty, and the callers' own comparisons then fail as well.
Split split_at_gamepads(const std::string& out) {
  Split split;
  auto heading = out.find(kGamepadHeading);
  EXPECT_NE(heading, std::string::npos) << out;
  // Searching from the heading skips any earlier match. Without a heading the search starts at 0,
  // since starting at npos would also report the hints as missing when they are there.
  auto hints = out.find(kHints, heading == std::string::npos ? 0 : heading);
  EXPECT_NE(hints, std::string::npos) << out;
  if (heading == std::string::npos || hints == std::string::npos) return split;
  split.before_gamepads = out.substr(0, heading);
  split.after_hints = out.substr(hints + std::string(kHints).size());
  // The length leaves out the heading itself, 19 bytes long. With the heading at 100 and the hints
  // at 158, 158 - 100 - 19 = 39 bytes remain, exactly the "No gamepads" line.
  std::string gamepads = out.substr(heading + std::string(kGamepadHeading).size(),
                                    hints - heading - std::string(kGamepadHeading).size());
  // The second form is a prefix test: rfind from position 0 can match only at the start, so later
  // gamepad lines are not checked.
  EXPECT_TRUE(gamepads == "No gamepads were detected through SDL.\n" ||
              gamepads.rfind("Gamepad ", 0) == 0)
      << gamepads;
  return split;
}

TEST(DiagnosticsE2eTest, ListenWithoutControllerPrintsBothListingsThenFails) {
  // The typed empty vector selects the constructor that takes a device list, not the default one.
  VirtualController no_devices(std::vector<FakeHidDevice>{});
  RunResult result = run_probe(no_devices, {"--listen", "--timeout-ms", "50"});

  EXPECT_EQ(result.status, 1);
  // The whole of stderr is compared, so an additional warning line would fail the test too.
  EXPECT_EQ(result.err,
            "bridge failed: could not find the primary Velquarin flight-control HID collection\n"
            "hint: plug the controller in, or give --replay FILE to play a recording; ./run.sh "
            "demo runs without hardware\n");
  Split split = split_at_gamepads(result.out);
  EXPECT_EQ(split.before_gamepads, std::string(kBanner) +
                                       "== HID devices ==\n"
                                       "Found 0 HID device(s).\n"
                                       "No obvious Velquarin Elite HID device was found.\n"
                                       "\n");
  EXPECT_EQ(split.after_hints, "\n") << "one empty line, then the failure";
}

// Leaves serial_number at its default, which the listing shows as <unknown>.
FakeHidDevice device(std::string path, std::uint16_t vendor, std::uint16_t product,
                     std::optional<std::string> manufacturer,
                     std::optional<std::string> product_text, std::uint16_t usage_page,
                     std::uint16_t usage) {
  FakeHidDevice d;
  d.path = std::move(path);
  d.vendor_id = vendor;
  d.product_id = product;
  d.manufacturer = std::move(manufacturer);
  d.product = std::move(product_text);
  d.usage_page = usage_page;
  d.usage = usage;
  return d;
}

TEST(DiagnosticsE2eTest, HidListingShowsControllerCollectionsAndNameMatchesWithCounts) {
  FakeHidDevice primary = device("/dev/hidraw1", 0x1781, 0x0e56, "GREAT PLANES",
                                 "GREAT PLANES Velquarin Elite", 0x0001, 0x0004);
  primary.serial_number = "VQ-0001";
  // Each entry covers one way to match or miss: the keyboard neither way, hidraw2 by ID and
  // manufacturer, hidraw3 by ID alone, hidraw4 by a manufacturer in mixed case, hidraw5 by a
  // product in capitals, and hidraw6 not at all, as its only telling name is invalid text.
  VirtualController controller({
      device("/dev/hidraw0", 0x046d, 0xc31c, "Logitech", "USB Keyboard", 0x0001, 0x0006),
      primary,
      device("/dev/hidraw2", 0x1781, 0x0e56, "GREAT PLANES", std::nullopt, 0xff00, 0x0001),
      device(std::string("/dev/hid\xFFraw3\xC3"), 0x1781, 0x0e56,
             std::string("GREAT PLANES") + kUnpairedSurrogate, std::nullopt, 0x000c, 0x0001),
      device("/dev/hidraw4", 0x0f2d, 0x0001, "FuTaBa Corporation", "Sim Radio", 0x0001, 0x0004),
      device("/dev/hidraw5", 0x0483, 0x5710, std::nullopt, "VELQUARIN ELITE", 0x0001, 0x0004),
      device("/dev/hidraw6", 0x0483, 0x5711, "ACME", std::string("Velquarin") + kUnpairedSurrogate,
             0x0001, 0x0004),
  });
  // Sent before the program starts, because run_probe returns only after it has ended. With
  // --max-reports 1 this single report lets the run finish with status 0.
  controller.send_report(VirtualController::report());
  RunResult result = run_probe(controller, {"--listen", "--max-reports", "1"});

  EXPECT_EQ(result.status, 0) << result.err;
  Split split = split_at_gamepads(result.out);
  // Five of the seven devices are listed: 3 match by ID and 4 by name, and hidraw1 and hidraw2
  // count in both, so 3 + 4 - 2 = 5. Each invalid byte in the hidraw3 path is printed as U+FFFD
  // (EF BF BD).
  EXPECT_EQ(split.before_gamepads,
            std::string(kBanner) +
                "== HID devices ==\n"
                "Found 7 HID device(s).\n"
                "- 1781:0e56 usage_page=0x1 usage=0x4\n"
                "  manufacturer: GREAT PLANES\n"
                "  product: GREAT PLANES Velquarin Elite\n"
                "  serial: VQ-0001\n"
                "  path: /dev/hidraw1\n"
                "- 1781:0e56 usage_page=0xff00 usage=0x1\n"
                "  manufacturer: GREAT PLANES\n"
                "  product: <unknown>\n"
                "  serial: <unknown>\n"
                "  path: /dev/hidraw2\n"
                // Not valid text: neither shown nor matched by name.
                "- 1781:0e56 usage_page=0xc usage=0x1\n"
                "  manufacturer: <unknown>\n"
                "  product: <unknown>\n"
                "  serial: <unknown>\n"
                "  path: /dev/hid\xEF\xBF\xBDraw3\xEF\xBF\xBD\n"
                "- 0f2d:0001 usage_page=0x1 usage=0x4\n"
                "  manufacturer: FuTaBa Corporation\n"
                "  product: Sim Radio\n"
                "  serial: <unknown>\n"
                "  path: /dev/hidraw4\n"
                "- 0483:5710 usage_page=0x1 usage=0x4\n"
                "  manufacturer: <unknown>\n"
                "  product: VELQUARIN ELITE\n"
                "  serial: <unknown>\n"
                "  path: /dev/hidraw5\n"
                "Matched 3 exact VID/PID device(s) and 4 name-based device(s).\n"
                "\n");
  // Only the start is fixed; what the live part prints after its heading is left open.
  EXPECT_EQ(split.after_hints.rfind("\n== live HID reports ==\n", 0), 0u) << split.after_hints;
}

TEST(DiagnosticsE2eTest, HidInitialisationFailureStopsBeforeTheListing) {
  VirtualController controller;
  controller.fail_init("cannot load udev");
  RunResult result = run_probe(controller, {"--listen"});

  EXPECT_EQ(result.status, 1);
  // The output must equal the banner, so neither listing's heading may appear. split_at_gamepads
  // would fail here for want of its markers.
  EXPECT_EQ(result.out, kBanner);
  // The text given to fail_init is not part of the expected message.
  EXPECT_EQ(result.err, "bridge failed: Failed to initialize hidapi\n");
  EXPECT_EQ(controller.opens(), 0u);
}

}  // namespace
}  // namespace vqtest
