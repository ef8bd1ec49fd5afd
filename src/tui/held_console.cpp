/*
 * Sends both output streams through one private write, which queues entries under the mutex until
 * release and forwards them afterwards. Each entry carries its stream flag, so the replay keeps
 * the order across both streams.
 */
#include "tui/held_console.h"

#include <fmt/format.h>

namespace vq {

HeldConsole::HeldConsole(Console& target, std::size_t kept_lines)
    : target_(target), kept_lines_(kept_lines == 0 ? 1 : kept_lines) {}

void HeldConsole::write_out(std::string_view text) {
  write(false, text);
}
void HeldConsole::write_err(std::string_view text) {
  write(true, text);
}

void HeldConsole::write(bool is_err, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (released_) {
    if (is_err) {
      target_.write_err(text);
    } else {
      target_.write_out(text);
    }
    return;
  }
  held_.push_back(Entry{is_err, std::string(text)});
  // The limit counts write calls, not text lines.
  while (held_.size() > kept_lines_) {
    held_.pop_front();
    ++dropped_;
  }
}

void HeldConsole::release() {
  std::lock_guard lock(mutex_);
  if (released_) return;
  // The lock is held through the replay, so a concurrent write lands after the kept entries.
  released_ = true;
  if (dropped_ > 0) {
    target_.write_out(fmt::format("({} earlier progress lines not shown)\n", dropped_));
  }
  for (const Entry& entry : held_) {
    if (entry.is_err) {
      target_.write_err(entry.text);
    } else {
      target_.write_out(entry.text);
    }
  }
  held_.clear();
}

}  // namespace vq
