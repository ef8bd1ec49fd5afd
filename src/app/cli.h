// Command line parsing and the program entry.
//
// parse_args is pure: it prints nothing and returns either the configuration,
// HelpRequested, VersionRequested, or the one-line message of the first
// offending argument (the mode checks run only once every argument was
// accepted). print_usage, print_version and print_bridge_config write through
// the calling thread's console.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/bridge_config.h"
#include "base/error.h"
#include "protocol/control_source.h"

namespace vq {

// -h/--help: the caller prints the usage text and exits with status 0.
struct HelpRequested {};
// --version: the caller prints the name and version and exits with status 0.
struct VersionRequested {};

Result<std::variant<BridgeConfig, HelpRequested, VersionRequested>> parse_args(
    const std::vector<std::string>& args);
void print_usage();
void print_version();
Result<ControlSource> parse_control_source(std::string_view text);
Result<std::uint8_t> parse_mask(std::string_view text);
void print_bridge_config(const BridgeConfig& config);

// The check --wan-send's value passes once every argument was accepted: an
// absolute URL with the scheme ws.
Status check_wan_send_url(std::string_view text);
// The value of the last --wan-send in args, read as parse_args reads them (a
// value is never taken for an option); nothing when there is none.
std::optional<std::string> wan_send_argument(const std::vector<std::string>& args);

// The hint lines printed under "bridge failed: ..." for error. config is the
// run's configuration, or null when the command line itself was refused.
std::vector<std::string> failure_hints(const Error& error, const std::vector<std::string>& args,
                                       const BridgeConfig* config);

// The run `config` selects, as messages name it: the option of its mode
// ("--wan-send", "--gen-link-key", ...) or "quick connect".
std::string mode_label(const BridgeConfig& config);
// The options of `args`, a command line parse_args accepted as `config`, whose
// settings the selected run never reads; each named once, in the order given.
std::vector<std::string> options_unused_by_mode(const std::vector<std::string>& args,
                                                const BridgeConfig& config);

// Process entry: returns the exit status.
int run_main(const std::vector<std::string>& args);

}  // namespace vq
