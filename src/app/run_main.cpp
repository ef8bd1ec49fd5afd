#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/cli.h"
#include "app/modes/modes.h"
#include "app/settings.h"
#include "base/console.h"
#include "controller/hid.h"
#include "protocol/link_key.h"
#include "transport/serial.h"

#ifndef VQ_LAUNCH_COMMAND
#define VQ_LAUNCH_COMMAND "velquarin_probe"
#endif

namespace vq {
namespace {

// A stock desktop gives hidraw nodes to root alone and serial ports to the
// dialout group; the first run as a normal user ends here.
constexpr char kDeviceAccessHint[] =
    "hint: this user may not open the device: install the udev rule 70-velquarin.rules (or join "
    "the dialout group for a serial port) and plug the device in again; see \"Device access\" in "
    "the README";

// Only a source tree has the no-hardware demo.
constexpr bool kDemoAvailable = std::string_view(VQ_LAUNCH_COMMAND) == "./run.sh";

// A host or host:port given to --wan-send fails as a URL without a scheme
// (or with the host taken for one); the hint shows the URL meant.
std::optional<std::string> wan_url_hint(const Error& error, const std::vector<std::string>& args) {
  const std::optional<std::string> typed = wan_send_argument(args);
  if (!typed || typed->empty() || typed->find("://") != std::string::npos) return std::nullopt;
  const Status checked = check_wan_send_url(*typed);
  if (checked || checked.error().text() != error.text()) return std::nullopt;
  const Result<std::string> meant = normalize_target(*typed);
  if (!meant) return std::nullopt;
  return "hint: --wan-send takes a URL such as " + *meant;
}

std::string controller_missing_hint(const BridgeConfig& config) {
  std::string hint = "hint: plug the controller in";
  // Listen mode does not wait; every mode that maps the controller can.
  hint += config.listen ? ", or" : ", add --wait-for-controller to wait for it, or";
  hint += " give --replay FILE to play a recording";
  if (kDemoAvailable) hint += "; ./run.sh demo runs without hardware";
  return hint;
}

bool is_address_in_use(const Error& error) {
  const boost::system::error_code in_use = boost::asio::error::address_in_use;
  return error.text() == in_use.message();
}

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

std::vector<std::string> failure_hints(const Error& error, const std::vector<std::string>& args,
                                       const BridgeConfig* config) {
  std::vector<std::string> hints;
  switch (error.kind()) {
    case ErrorKind::PermissionDenied:
      hints.emplace_back(kDeviceAccessHint);
      break;
    case ErrorKind::SerialPortNotDetected:
      if (std::string hint = serial_port_name_hint(); !hint.empty()) hints.push_back(hint);
      break;
    case ErrorKind::ControllerMissing:
      if (config != nullptr) hints.push_back(controller_missing_hint(*config));
      break;
    case ErrorKind::NoTerminal:
      hints.emplace_back(
          "hint: the dashboard (--tui, and quick connect) needs a terminal: run it in a terminal "
          "window, not with its input or output redirected");
      break;
    default:
      break;
  }
  if (config == nullptr) {
    if (std::optional<std::string> hint = wan_url_hint(error, args)) hints.push_back(*hint);
  } else if (config->wan_recv_bind && is_address_in_use(error)) {
    hints.push_back("hint: another program, perhaps another receiver, already listens on " +
                    *config->wan_recv_bind + ": stop it, or give --wan-recv another HOST:PORT");
  }
  return hints;
}

int run_main(const std::vector<std::string>& args) {
  auto parsed = parse_args(args);
  Status outcome;
  const BridgeConfig* config = nullptr;
  if (!parsed) {
    outcome = fail(parsed.error());
  } else if (std::holds_alternative<HelpRequested>(*parsed)) {
    print_usage();
    return 0;
  } else if (std::holds_alternative<VersionRequested>(*parsed)) {
    print_version();
    return 0;
  } else {
    config = &std::get<BridgeConfig>(*parsed);
    warn_unused_options(args, *config);
    outcome = run_selected_mode(*config);
  }
  if (!outcome) {
    err_line("bridge failed: {}", outcome.error().text());
    for (const std::string& hint : failure_hints(outcome.error(), args, config)) {
      err_line("{}", hint);
    }
    return 1;
  }
  return 0;
}

}  // namespace vq
