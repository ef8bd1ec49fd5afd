/*
 * Polls for a controller at start and again after a loss mid-run, and re-enters the bridge loop
 * once it is back. wait_for_controller does the polling for both cases, through the attempt and
 * sleep callbacks in ControllerWait, so the dashboard and the console modes differ only in what
 * they plug in. After a loss, await_controller_return updates the shared BridgeState before each
 * callback, because the callbacks report from it.
 */
#include "app/modes/controller_wait.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "app/modes/controller_input.h"
#include "base/clock.h"
#include "base/console.h"
#include "controller/hid.h"

namespace vq {
namespace {

// A null flag reads as "not stopped".
bool stop_set(const std::atomic<bool>* stop_requested) {
  return stop_requested != nullptr && stop_requested->load(std::memory_order_acquire);
}

// Sleeps one poll period in short naps; false when the stop flag was set.
bool nap(const ControllerWait& wait) {
  if (wait.stop_requested == nullptr) {
    wait.sleep(kControllerPollPeriod);
    return true;
  }
  // 250 ms in steps of 25 ms gives ten naps with the flag checked before each; the check after the
  // loop catches a stop set during the last one.
  for (auto left = kControllerPollPeriod; left.count() > 0; left -= kStopCheckPeriod) {
    if (stop_set(wait.stop_requested)) return false;
    wait.sleep(std::min(left, kStopCheckPeriod));
  }
  return !stop_set(wait.stop_requested);
}

}  // namespace

std::string controller_awaited_text() {
  return fmt::format("waiting for controller {:04x}:{:04x} to be plugged in", kControllerVendorId,
                     kControllerProductId);
}

Result<bool> wait_for_controller(const ControllerWait& wait) {
  std::optional<std::string> told;
  while (true) {
    if (stop_set(wait.stop_requested)) return false;
    Status attempt = wait.attempt();
    if (attempt) return true;
    const Error& error = attempt.error();
    if (error.kind() != ErrorKind::ControllerMissing) {
      if (!wait.retry_all_errors) return fail(error);
      // Only the latest text is kept: errors A, A, B, A are told three times, and a
      // ControllerMissing in between does not reset it.
      if (told != error.text()) {
        told = error.text();
        if (wait.on_trouble) wait.on_trouble(error);
      }
    }
    if (!nap(wait)) return false;
  }
}

bool await_controller_return(const ControllerHotplug& hotplug, const Error& lost,
                             BridgeState& state) {
  state.controller_lost = true;
  state.status = kControllerLostStatus;
  state.last_error = lost.text();
  state.last_update = MonoClock::now();
  hotplug.on_lost(state);

  // A copy, since hotplug is const; with every error retried, the wait below ends only by success
  // or by the stop flag.
  ControllerWait wait = hotplug.wait;
  wait.retry_all_errors = true;
  // A device that fails every read while it stays listed would otherwise be
  // reopened at once, again and again.
  if (!nap(wait)) return false;
  Result<bool> back = wait_for_controller(wait);
  if (!back || !*back) return false;
  state.status = kControllerBackStatus;
  state.last_error.reset();
  state.last_update = MonoClock::now();
  hotplug.on_back(state);
  return true;
}

Status run_bridge_loop_with_hotplug(BridgeRun run, OutputSink& output) {
  LoopCarryOver carry;
  // The carry-over lives outside the loop so that it survives each re-entry; one supplied by the
  // caller is kept.
  if (run.options.carry == nullptr) run.options.carry = &carry;
  while (true) {
    Status ran =
        run_bridge_loop(run.loop, run.controller, output, run.state, run.publisher, run.options);
    if (ran || run.hotplug == nullptr || ran.error().kind() != ErrorKind::ControllerLost) {
      return ran;
    }
    // A stop during the wait is a normal end, so the loss is not returned as an error.
    if (!await_controller_return(*run.hotplug, ran.error(), run.state)) return ok();
    run.options.entry_status = kControllerBackStatus;
  }
}

namespace {

void sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace

Status find_controller_for_console(ControllerInput& input) {
  Status found = input.find();
  if (found || !input.waits_for_controller() ||
      found.error().kind() != ErrorKind::ControllerMissing) {
    return found;
  }
  out_line("{}", input.awaited_text());
  ControllerWait wait;
  wait.attempt = [&input] { return input.find(); };
  wait.sleep = sleep_for;
  // No stop flag is set here, so this returns either true or an error other than
  // ControllerMissing.
  Result<bool> present = wait_for_controller(wait);
  if (!present) return fail(present.error());
  return ok();
}

// The callbacks hold input by reference, so it must outlive the returned object.
ControllerHotplug console_hotplug(ControllerInput& input) {
  ControllerHotplug hotplug;
  hotplug.wait.attempt = [&input] { return input.reopen(); };
  hotplug.wait.sleep = sleep_for;
  hotplug.wait.on_trouble = [](const Error& error) {
    out_line("controller found but not opened: {}; retrying", error.text());
  };
  hotplug.on_lost = [](const BridgeState& state) { out_line("{}", state.status); };
  hotplug.on_back = [&input](const BridgeState&) {
    out_line("controller back: {}", input.device_path());
  };
  return hotplug;
}

}  // namespace vq
