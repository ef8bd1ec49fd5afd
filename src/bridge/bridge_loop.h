// The bridge loop: reports in, frames and keepalives out, state published.
//
// Runs on one thread (main thread for the console modes, the dashboard worker
// for the dashboard). The console variant publishes with ConsolePublisher;
// the dashboard variant passes DashboardLinks (stop flag + command source) and
// a publisher that sends BridgeState copies to the dashboard.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "bridge/bridge_state.h"
#include "controller/report_source.h"
#include "protocol/frame.h"
#include "protocol/mapping.h"

namespace vq {

// Read timeout cap and keepalive period of the loop.
inline constexpr int kMaxReadTimeoutMs = 50;
inline constexpr auto kKeepalivePeriod = std::chrono::milliseconds(50);

// What one run of the loop does with the reports.
struct LoopSettings {
  MappingSettings mapping;
  std::uint64_t max_reports = 20;  // 0 = no limit
  std::int32_t timeout_ms = 1000;  // read timeout, capped at kMaxReadTimeoutMs
  bool changed_only = true;        // skip reports equal to the previous one

  friend bool operator==(const LoopSettings&, const LoopSettings&) = default;
};

// Where frames go. send_frame writes all 16 bytes and flushes.
//
// A sink with work of its own between frames (a network link waiting for the
// answer that lets its next frame through) names how soon it needs it; the
// loop then reads the controller no longer than that at a time and calls
// service() whenever a read ends without a frame to send. Both run on the
// loop's thread; an error from service() is a failed send.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual Status send_frame(const EncodedFrame& frame) = 0;
  virtual std::optional<std::chrono::milliseconds> service_within() const { return std::nullopt; }
  virtual Status service() { return {}; }
};

// Serial without a port: every send succeeds and writes nothing.
class PreviewSink : public OutputSink {
 public:
  Status send_frame(const EncodedFrame&) override { return {}; }
};

class StatePublisher {
 public:
  virtual ~StatePublisher() = default;
  // Returns false when nobody receives any more (dashboard gone).
  virtual bool publish(const BridgeState& state) = 0;
};

// Prints the console bridge report; the publish that reports a failed send
// prints nothing (the caller prints the error).
class ConsolePublisher : public StatePublisher {
 public:
  bool publish(const BridgeState& state) override;
};

void print_bridge_report(const BridgeState& state);

class CommandSource {
 public:
  virtual ~CommandSource() = default;
  // Next command without waiting; nullopt when empty or closed.
  virtual std::optional<DashboardCommand> try_receive() = 0;
};

// Present only in the dashboard variant.
struct DashboardLinks {
  const std::atomic<bool>* stop_requested = nullptr;
  CommandSource* commands = nullptr;
};

// What outlives one entry of the loop when a mode enters it again after a lost
// output: the operator's choices, which hold for the whole run, and when the
// controller was last read. Owned by the caller that enters the loop again,
// used only on the thread that runs the loop. A field left empty is filled by
// the next entry (inverts from the settings, calibration from the file).
struct LoopCarryOver {
  std::optional<InvertFlags> inverts;
  std::optional<Calibration> calibration;
  // Set by every read; empty until the first one after the controller was
  // opened, whose queued reports are fresh and each become a frame.
  std::optional<MonoTime> last_read;
};

struct BridgeLoopOptions {
  const DashboardLinks* dashboard = nullptr;  // nullptr: console variant
  Clock* clock = nullptr;                     // nullptr: steady clock
  std::string calibration_path = kCalibrationFileName;
  // Set by a mode whose output is made again after it is lost: on entry with
  // reconnect_attempts != 0 the loop then says it reconnected and clears the
  // last error.
  bool output_reconnects = false;
  // nullptr: everything is private to this entry.
  LoopCarryOver* carry = nullptr;
  // Set by a mode that enters the loop again for a reason of its own (the
  // controller came back): the status on entry, and the last error cleared.
  std::optional<std::string> entry_status = std::nullopt;
};

// One entry of the loop. Returns success when max_reports frames were sent,
// the stop flag was set or the dashboard no longer receives; a read error is
// returned unchanged without touching the state; a send error is published
// ("send failed", detail in last_error) and returned, without retry. While a
// frame has been sent, each read waits no longer than the time left until the
// next keepalive, so keepalives go out 50 ms apart plus wake-up noise.
// Whenever the controller was not read for longer than one keepalive period
// (a slow write, or the time between two entries sharing a LoopCarryOver),
// what it queued meanwhile is drained and only the newest report is used:
// old stick positions never reach the machine.
Status run_bridge_loop(const LoopSettings& settings, ReportSource& controller, OutputSink& output,
                       BridgeState& state, StatePublisher& publisher,
                       const BridgeLoopOptions& options = {});

}  // namespace vq
