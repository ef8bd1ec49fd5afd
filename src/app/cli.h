// Command line parsing and the program entry.
//
// parse_args is pure: it prints nothing and returns either the configuration,
// HelpRequested, VersionRequested, or the one-line message of the first
// offending argument (the mode checks run only once every argument was
// accepted). print_usage, print_version and print_bridge_config write through
// the calling thread's console.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "app/bridge_config.h"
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

// Process entry: returns the exit status.
int run_main(const std::vector<std::string>& args);

}  // namespace vq
