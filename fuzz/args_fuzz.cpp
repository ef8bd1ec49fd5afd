// Fuzz target for the command line: the input is split at NUL bytes into
// arguments. Any argument list must parse or fail without a crash, and an
// accepted configuration must keep the invariants the modes rely on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "app/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(current);

  auto parsed = vq::parse_args(args);
  if (!parsed) {
    if (parsed.error().text().empty()) std::abort();
    return 0;
  }
  const auto* accepted = std::get_if<vq::BridgeConfig>(&*parsed);
  if (accepted == nullptr) return 0;  // --help or --version
  const vq::BridgeConfig& config = *accepted;
  if (config.timeout_ms < 1 || config.baud_rate < 1) std::abort();
  const int modes = int{config.listen} + int{config.bridge} + int{config.wan_send_url.has_value()} +
                    int{config.wan_recv_bind.has_value()};
  if (modes > 1) std::abort();
  if (config.tui && !config.bridge && !config.wan_send_url) std::abort();
  // The unused-option warning names options that were given, each once.
  const std::vector<std::string> unused = vq::options_unused_by_mode(args, config);
  for (std::size_t i = 0; i < unused.size(); ++i) {
    if (unused[i].rfind("--", 0) != 0 ||
        std::find(args.begin(), args.end(), unused[i]) == args.end())
      std::abort();
    if (std::find(unused.begin() + static_cast<std::ptrdiff_t>(i) + 1, unused.end(), unused[i]) !=
        unused.end())
      std::abort();
  }
  return 0;
}
