#include <string>
#include <variant>
#include <vector>

#include "app/cli.h"
#include "app/modes/modes.h"
#include "app/settings.h"
#include "base/console.h"
#include "controller/hid.h"
#include "protocol/link_key.h"
#include "transport/serial.h"

namespace vq {
namespace {

// A stock desktop gives hidraw nodes to root alone and serial ports to the
// dialout group; the first run as a normal user ends here.
constexpr char kDeviceAccessHint[] =
    "hint: this user may not open the device: install the udev rule 70-velquarin.rules (or join "
    "the dialout group for a serial port) and plug the device in again; see \"Device access\" in "
    "the README";

// An option the run ignores would otherwise pass in silence, while the
// configuration block still shows its value as if it were in force.
void warn_unused_options(const std::vector<std::string>& args, const BridgeConfig& config) {
  const std::vector<std::string> unused = options_unused_by_mode(args, config);
  if (unused.empty()) return;
  std::string names;
  for (const std::string& option : unused) names += (names.empty() ? "" : ", ") + option;
  err_line("warning: not used by {}, so ignored: {}", mode_label(config), names);
}

// One mode per run. The receiver runs on the machine cabled to the ESP32,
// which usually has no controller, so it skips the controller diagnostics.
Status run_selected_mode(const BridgeConfig& config) {
  if (config.gen_link_key_file) {
    Result<LinkKey> key = generate_link_key(*config.gen_link_key_file);
    if (!key) return fail(key.error());
    out_line("link key written to {} (key {})", *config.gen_link_key_file, key_id(*key));
    return ok();
  }
  // A bad key file ends the run before any device, prompt or socket is used.
  Result<std::optional<LinkKey>> key = configured_link_key(config);
  if (!key) return fail(key.error());
  if (config.wan_recv_bind) return run_wan_receiver(receiver_settings(config, *key));
  const SenderSettings settings = sender_settings(config, *key);
  Result<std::shared_ptr<ControllerInput>> input = ControllerInput::prepare(config);
  if (!input) return fail(input.error());
  if (config.wan_send_url || config.listen || config.bridge) {
    out_line("Velquarin Elite probe");
    if ((*input)->replaying()) {
      // No device is looked at, so there is nothing to list.
      out_line("{}; no HID device is opened", (*input)->replay_summary());
    } else {
      out_line("Looking for known USB ID {:04x}:{:04x}", kControllerVendorId, kControllerProductId);
      out_line("");
      Status diagnostics = run_startup_diagnostics((*input)->gamepad());
      if (!diagnostics) return diagnostics;
    }
    out_line("");
    if (config.bridge) return run_serial_bridge(config, settings, std::move(*input));
    if (config.wan_send_url) return run_wan_sender(config, settings, std::move(*input));
    return run_listen(config.max_reports, config.timeout_ms, config.changed_only, **input);
  }
  return run_quick_connect(settings, std::move(*input));
}

}  // namespace

int run_main(const std::vector<std::string>& args) {
  auto parsed = parse_args(args);
  Status outcome;
  if (!parsed) {
    outcome = fail(parsed.error());
  } else if (std::holds_alternative<HelpRequested>(*parsed)) {
    print_usage();
    return 0;
  } else if (std::holds_alternative<VersionRequested>(*parsed)) {
    print_version();
    return 0;
  } else {
    const BridgeConfig& config = std::get<BridgeConfig>(*parsed);
    warn_unused_options(args, config);
    outcome = run_selected_mode(config);
  }
  if (!outcome) {
    err_line("bridge failed: {}", outcome.error().text());
    if (outcome.error().kind() == ErrorKind::PermissionDenied) err_line("{}", kDeviceAccessHint);
    if (outcome.error().kind() == ErrorKind::SerialPortNotDetected) {
      const std::string hint = serial_port_name_hint();
      if (!hint.empty()) err_line("{}", hint);
    }
    return 1;
  }
  return 0;
}

}  // namespace vq
