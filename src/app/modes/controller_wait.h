// Waiting for the controller (--wait-for-controller): at start until it is
// plugged in, and during a run until an unplugged one is back, while the
// output stays open and nothing is sent, so the machine's own failsafe takes
// over. Runs on the thread that owns the controller (the main thread, or the
// dashboard worker).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "bridge/bridge_loop.h"
#include "bridge/bridge_state.h"
#include "controller/report_source.h"

namespace vq {

inline constexpr std::chrono::milliseconds kControllerPollPeriod{250};
// How often a wait looks at the stop flag, well inside the 300 ms a stop key
// may take.
inline constexpr std::chrono::milliseconds kStopCheckPeriod{25};
inline constexpr char kControllerLostStatus[] = "controller lost; waiting for it to return";
inline constexpr char kControllerBackStatus[] = "controller back; waiting for HID reports";

// "waiting for controller 1781:0e56 to be plugged in"
std::string controller_awaited_text();

struct ControllerWait {
  // One attempt to find (or find and open) the controller.
  std::function<Status()> attempt;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Read between naps; nullptr: the wait ends only when the controller is
  // there (the console's Ctrl+C ends the process).
  const std::atomic<bool>* stop_requested = nullptr;
  // false: an attempt that fails other than with ErrorKind::ControllerMissing
  // ends the wait with its error. true: it is told once per distinct text
  // (a node that is there but not yet readable) and the wait goes on.
  bool retry_all_errors = false;
  std::function<void(const Error&)> on_trouble;
};

// Tries at once, then every kControllerPollPeriod. Returns true once an
// attempt succeeded, false when the stop flag was set, or the error that
// ended the wait.
Result<bool> wait_for_controller(const ControllerWait& wait);

// What a mode does when its controller vanishes mid-run.
struct ControllerHotplug {
  // attempt opens the controller again; retry_all_errors is implied.
  ControllerWait wait;
  // Tell the operator, with the state already marked lost or back.
  std::function<void(const BridgeState&)> on_lost;
  std::function<void(const BridgeState&)> on_back;
};

// After a loop entry ended with ErrorKind::ControllerLost: marks the state
// lost (status kControllerLostStatus, the read error in last_error), tells,
// and waits. True when the controller is open again, false when stopped.
bool await_controller_return(const ControllerHotplug& hotplug, const Error& lost,
                             BridgeState& state);

// What every entry of the bridge loop in one run of a sending mode shares.
struct BridgeRun {
  const LoopSettings& loop;
  ReportSource& controller;
  BridgeState& state;
  StatePublisher& publisher;
  BridgeLoopOptions options = {};
  // With --wait-for-controller: what to do when the controller goes away.
  // nullptr: the lost controller's error is returned.
  const ControllerHotplug* hotplug = nullptr;
};

// The bridge loop, entered again on the same output each time the controller
// comes back, with the operator's choices and the time of the last read
// carried over, so the first frame after the return is built from the newest
// report. Without run.hotplug it is the loop alone.
Status run_bridge_loop_with_hotplug(BridgeRun run, OutputSink& output);

class ControllerInput;

// Console modes: input.find(); with input.waits_for_controller() a missing
// controller is announced once (controller_awaited_text) and waited for.
Status find_controller_for_console(ControllerInput& input);

// Console modes: reopens input's controller and prints the lost and back
// lines ("controller back: PATH").
ControllerHotplug console_hotplug(ControllerInput& input);

}  // namespace vq
