// Start-up device diagnostics: what the operator's machine can see of the
// controller, through hidapi and (gamepads_<platform>.cpp) through SDL's game
// controller layer.
#include <cctype>
#include <string>
#include <string_view>

#include "app/modes/modes.h"
#include "base/console.h"
#include "base/text.h"

namespace vq {

namespace {

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

bool matches_by_name(const HidDeviceInfo& entry) {
  std::string manufacturer = ascii_lower(entry.manufacturer_string.value_or(""));
  std::string product = ascii_lower(entry.product_string.value_or(""));
  return contains(manufacturer, "futaba") || contains(manufacturer, "great planes") ||
         contains(product, "velquarin") || contains(product, "futaba");
}

Status list_hid_devices() {
  auto devices = enumerate_hid_devices();
  if (!devices) return fail(devices.error());
  out_line("== HID devices ==");
  out_line("Found {} HID device(s).", devices->size());
  std::uint64_t exact = 0;
  std::uint64_t named = 0;
  for (const HidDeviceInfo& entry : *devices) {
    bool exact_match =
        entry.vendor_id == kControllerVendorId && entry.product_id == kControllerProductId;
    bool name_match = matches_by_name(entry);
    if (!exact_match && !name_match) continue;
    if (exact_match) ++exact;
    if (name_match) ++named;
    describe_hid_device(entry);
  }
  if (exact != 0 || named != 0) {
    out_line("Matched {} exact VID/PID device(s) and {} name-based device(s).", exact, named);
  } else {
    out_line("No obvious Velquarin Elite HID device was found.");
  }
  return ok();
}

Status run_startup_diagnostics(const GamepadSettings* pad) {
  // The banner and the empty lines around this block belong to the caller.
  Status hid = list_hid_devices();
  if (!hid) return hid;
  out_line("");
  return list_gamepads(pad);
}

}  // namespace vq
