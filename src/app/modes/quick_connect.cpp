// Quick connect: ask for the receiver's address (offering the last one used),
// remember the answer, then run the WAN sender under the dashboard.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "app/modes/dashboard.h"
#include "app/modes/modes.h"
#include "base/console.h"
#include "base/files.h"
#include "base/text.h"

namespace vq {
namespace {

// The saved target if it is there and still normalises; otherwise the
// built-in default, without a word.
std::string default_target() {
  std::optional<std::string> content = read_text_file(kSavedTargetFileName);
  if (!content || !is_valid_utf8(*content)) return kDefaultTarget;
  std::string_view saved = trim(*content);
  if (saved.empty()) return kDefaultTarget;
  Result<std::string> normalized = normalize_target(saved);
  if (!normalized) return kDefaultTarget;
  return *normalized;
}

// One line from standard input; end of input gives an empty line.
Result<std::string> read_answer() {
  std::string line;
  errno = 0;
  std::getline(std::cin, line);
  if (std::cin.bad()) return fail(std::strerror(errno != 0 ? errno : EIO));
  return line;
}

void save_target(const std::string& url) {
  Status saved = write_file_atomically(kSavedTargetFileName, url + "\n");
  if (saved) return;
  // Keep only the platform's reason; the file name is implied by the warning.
  const Error& error = saved.error();
  err_line("warning: could not save quick-connect target: {}",
           error.kind() == ErrorKind::FileWrite ? error.cause() : error.text());
}

}  // namespace

Status run_quick_connect(const SenderSettings& settings, std::shared_ptr<ControllerInput> input) {
  const std::string fallback = default_target();

  out_line("velquarin quick connect");
  out_line("Press Enter to accept the default endpoint.");
  out_text("Remote host/IP or ws:// URL [" + fallback + "]: ");
  if (std::fflush(stdout) != 0) return fail(std::strerror(errno));

  Result<std::string> answer = read_answer();
  if (!answer) return fail(answer.error());
  std::string_view typed = trim(*answer);
  const std::string chosen = typed.empty() ? fallback : std::string(typed);

  Result<std::string> url = normalize_target(chosen);
  if (!url) return fail(url.error());

  // Saved before connecting: an unreachable receiver is still next time's
  // default.
  save_target(*url);

  SenderSettings run_settings = settings;
  run_settings.link.url = *url;
  run_settings.dashboard = true;
  run_settings.loop.max_reports = 0;

  // Quick connect prints no banner, so this is where a replay is named.
  if (input->replaying()) out_line("{}; no HID device is opened", input->replay_summary());
  out_line("Connect: {}", *url);
  out_line("Launching TUI WAN sender...");
  // The dashboard prints no configuration block, so no configuration is
  // needed beside the settings.
  return run_dashboard(run_settings, true, std::move(input));
}

}  // namespace vq
