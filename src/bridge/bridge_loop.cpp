#include "bridge/bridge_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/byte_text.h"
#include "bridge/calibration_capture.h"
#include "controller/hid.h"
#include "controller/report.h"
#include "protocol/mapping.h"

namespace vq {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr char kStatusWaiting[] = "waiting for HID reports";
constexpr char kStatusReconnected[] = "wan reconnected; waiting for HID reports";
constexpr char kStatusUnknownReport[] = "skipped unknown HID report";
constexpr char kStatusFrameSent[] = "frame sent";
constexpr char kStatusKeepaliveSent[] = "keepalive sent";
constexpr char kStatusStopped[] = "bridge loop stopped";
constexpr char kInitialSample[] = "<initial sample>";
// What a timed wait typically sleeps beyond its timeout (timer slack and
// wake-up); see next_read_timeout_ms.
constexpr auto kWakeOvershoot = std::chrono::microseconds(100);
// Bounds one drain of the controller's queue (the kernel keeps 64 reports),
// so a controller that reports faster than it is read cannot hold the loop.
constexpr int kMaxDrainedReports = 256;

// What one iteration step asks of the loop.
enum class Flow { Continue, StopOk, Fail };

// Everything private to one entry of the loop; dropped when the loop returns.
class LoopRun {
 public:
  LoopRun(const LoopSettings& settings, ReportSource& controller, OutputSink& output,
          BridgeState& state, StatePublisher& publisher, const BridgeLoopOptions& options)
      : settings_(settings),
        controller_(controller),
        output_(output),
        state_(state),
        publisher_(publisher),
        options_(options),
        clock_(options.clock != nullptr ? *options.clock : steady_clock()),
        carry_(options.carry != nullptr ? *options.carry : own_carry_) {}

  Status run() {
    if (!enter()) return ok();

    // max_reports = 0 wraps to the largest value: no limit.
    const std::uint64_t frame_limit = settings_.max_reports - 1;
    while (true) {
      if (frame_limit < state_.reports) return stop();
      if (options_.dashboard != nullptr) {
        if (!drain_commands()) return ok();
        const std::atomic<bool>* stop_flag = options_.dashboard->stop_requested;
        if (stop_flag != nullptr && stop_flag->load(std::memory_order_acquire)) return stop();
      }

      // A keepalive that is already due goes out before the next read, so a
      // steady stream of reports (or of unknown ones) cannot push it back.
      if (keepalive_due()) {
        Flow flow = send_keepalive();
        if (flow == Flow::StopOk) return ok();
        if (flow == Flow::Fail) return std::move(error_);
      }

      if (controller_.at_end_of_input()) return stop();
      Result<std::size_t> read =
          controller_was_left_waiting()
              ? read_newest_queued()
              : read_report(controller_, buffer_.data(), next_read_timeout_ms());
      if (!read) return fail(read.error());
      carry_.last_read = clock_.now();
      const std::size_t length = std::min(*read, buffer_.size());

      Flow flow = length == 0 ? idle_check() : handle_report(length);
      if (flow == Flow::StopOk) return ok();
      if (flow == Flow::Fail) return std::move(error_);
    }
  }

 private:
  // Returns false when nobody receives the state any more.
  bool publish() { return publisher_.publish(state_); }

  bool enter() {
    if (!carry_.calibration) carry_.calibration = load_calibration(options_.calibration_path);
    session_.calibration = *carry_.calibration;

    state_.last_event = BridgeEvent::Waiting;
    state_.failure.reset();
    if (options_.entry_status) {
      state_.status = *options_.entry_status;
      state_.last_error.reset();
    } else if (options_.output_reconnects && state_.reconnect_attempts != 0) {
      state_.status = kStatusReconnected;
      state_.last_error.reset();
    } else if (!session_.calibration.is_default()) {
      state_.status = "loaded calibration profile from " + options_.calibration_path;
    } else {
      state_.status = kStatusWaiting;
    }
    state_.calibration = session_.calibration;
    state_.servo_capture = CalibrationCapture{};
    state_.motor_capture = CalibrationCapture{};
    state_.capture_axis = CaptureAxis::None;
    // The flags go into the state before the first publish, so nobody ever
    // sees them all false while the configuration has them set.
    if (!carry_.inverts) carry_.inverts = settings_.mapping.inverts;
    inverts_ = *carry_.inverts;
    copy_inverts_to_state();
    state_.last_update = clock_.now();
    if (!publish()) return false;

    last_send_ = clock_.now();
    read_timeout_ms_ = std::min<std::int32_t>(settings_.timeout_ms, kMaxReadTimeoutMs);
    return true;
  }

  void copy_inverts_to_state() {
    state_.invert_servo = inverts_.servo;
    state_.invert_motor = inverts_.motor;
    state_.invert_actuator = inverts_.actuator;
    state_.invert_arm = inverts_.arm;
    state_.invert_bucket_power = inverts_.bucket_power;
  }

  void copy_session_to_state() {
    state_.calibration = session_.calibration;
    state_.servo_capture = session_.servo_capture;
    state_.motor_capture = session_.motor_capture;
    state_.capture_axis = session_.capture_axis;
  }

  bool controller_was_left_waiting() {
    return carry_.last_read.has_value() && clock_.now() - *carry_.last_read > kKeepalivePeriod;
  }

  // Reads without waiting until nothing is queued; the newest report ends up
  // in buffer_ and its length is returned (0: nothing was queued).
  Result<std::size_t> read_newest_queued() {
    std::array<std::uint8_t, kReportBufferSize> scratch{};
    std::size_t newest = 0;
    for (int drained = 0; drained < kMaxDrainedReports; ++drained) {
      Result<std::size_t> read = read_report(controller_, scratch.data(), 0);
      if (!read) return read;
      if (*read == 0) break;
      newest = std::min(*read, scratch.size());
      std::copy_n(scratch.begin(), newest, buffer_.begin());
    }
    return newest;
  }

  // The read waits no longer than the time left until the next keepalive, so
  // an idle link gets one every period whatever the report rate.
  int next_read_timeout_ms() {
    int timeout = read_timeout_ms_;
    if (const std::optional<milliseconds> service = output_.service_within()) {
      timeout = static_cast<int>(
          std::min<std::int64_t>(timeout, std::max<std::int64_t>(service->count(), 1)));
    }
    if (!frame_sent_) return timeout;
    const nanoseconds left = last_send_ + kKeepalivePeriod - clock_.now();
    if (left <= nanoseconds::zero()) return 0;
    // The read timeout has whole milliseconds. Reports come on USB frame
    // (millisecond) boundaries, so the time left is often a whole number of
    // milliseconds plus a few microseconds; rounding that up would add a
    // millisecond to every gap, while the read's own wake-up overshoot covers
    // the microseconds. A read that still returns early is followed by one of
    // 1 ms (never 0: no busy polling).
    const auto wait_ms = std::chrono::ceil<milliseconds>(left - kWakeOvershoot).count();
    return static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(wait_ms, 1), timeout));
  }

  bool keepalive_due() {
    return frame_sent_ && clock_.now() - last_send_ >= nanoseconds(kKeepalivePeriod);
  }

  Flow keepalive_check() { return keepalive_due() ? send_keepalive() : Flow::Continue; }

  // A read ended without a report: the keepalive when due, otherwise the
  // sink's own work when it asked for it.
  Flow idle_check() {
    if (keepalive_due()) return send_keepalive();
    if (!output_.service_within()) return Flow::Continue;
    Status served = output_.service();
    if (!served) return send_failed(std::move(served).error());
    return Flow::Continue;
  }

  Flow send_keepalive() {
    Status sent = output_.send_frame(last_encoded_);
    if (!sent) return send_failed(std::move(sent).error());
    const MonoTime now = clock_.now();
    state_.last_event = BridgeEvent::KeepaliveSent;
    state_.keepalive_sends += 1;
    state_.status = kStatusKeepaliveSent;
    state_.last_error.reset();
    state_.last_update = now;
    last_send_ = now;
    return publish() ? Flow::Continue : Flow::StopOk;
  }

  Flow send_failed(Error error) {
    state_.status = kSendFailedStatus;
    state_.last_error = error.text();
    state_.failure = ErrorKind::SendFailed;
    state_.last_update = clock_.now();
    // Whether anybody still listens does not matter: the error is returned.
    (void)publish();
    error_ = Status(fail(std::move(error)));
    return Flow::Fail;
  }

  Flow handle_report(std::size_t length) {
    const std::uint8_t* report = buffer_.data();
    std::string changed;
    if (!previous_.has_value()) {
      changed = kInitialSample;
    } else {
      const std::vector<std::uint8_t>& before = *previous_;
      if (settings_.changed_only && before.size() == length &&
          std::equal(before.begin(), before.end(), report)) {
        return keepalive_check();
      }
      changed = diff_report_bytes(before.data(), before.size(), report, length);
    }
    state_.changed_bytes = std::move(changed);
    state_.report_hex = hex_line(report, length);

    std::optional<DecodedInput> decoded = decode_report(report, length);
    if (!decoded.has_value()) {
      state_.last_event = BridgeEvent::UnknownReport;
      state_.status = kStatusUnknownReport;
      state_.last_error.reset();
      state_.last_update = clock_.now();
      previous_.emplace(report, report + length);
      return publish() ? Flow::Continue : Flow::StopOk;
    }

    if (session_.capture_axis != CaptureAxis::None) {
      sample_capture(session_, select_source(*decoded, settings_.mapping.servo_source),
                     select_source(*decoded, settings_.mapping.motor_source));
    }

    const MappedFrame mapped = build_command_frame(*decoded, frame_counter_, settings_.mapping,
                                                   inverts_, session_.calibration);
    const EncodedFrame encoded = encode_frame(mapped.frame);
    Status sent = output_.send_frame(encoded);
    if (!sent) return send_failed(std::move(sent).error());

    const MonoTime now = clock_.now();
    state_.last_event = BridgeEvent::FrameSent;
    state_.controller_lost = false;
    state_.reports += 1;
    state_.last_decoded = *decoded;
    state_.last_frame = mapped.frame;
    state_.last_raw_armed = mapped.raw_armed;
    copy_inverts_to_state();
    copy_session_to_state();
    state_.status = kStatusFrameSent;
    state_.last_error.reset();
    state_.last_update = now;

    last_encoded_ = encoded;
    frame_sent_ = true;
    last_send_ = now;
    previous_.emplace(report, report + length);
    frame_counter_ += 1;
    return publish() ? Flow::Continue : Flow::StopOk;
  }

  // Returns false when the dashboard no longer receives.
  bool drain_commands() {
    CommandSource* commands = options_.dashboard->commands;
    if (commands == nullptr) return true;
    while (std::optional<DashboardCommand> command = commands->try_receive()) {
      if (!carry_out(*command)) return false;
    }
    return true;
  }

  bool carry_out(DashboardCommand command) {
    // Toggles take effect with the next frame built and show in the state
    // once that frame is sent.
    switch (command) {
      case DashboardCommand::ToggleServoInvert:
        return toggled("servo", inverts_.servo);
      case DashboardCommand::ToggleMotorInvert:
        return toggled("motor", inverts_.motor);
      case DashboardCommand::ToggleActuatorInvert:
        return toggled("actuator", inverts_.actuator);
      case DashboardCommand::ToggleArmInvert:
        return toggled("arm", inverts_.arm);
      case DashboardCommand::ToggleBucketPowerInvert:
        return toggled("bucket power", inverts_.bucket_power);
      case DashboardCommand::StartServoCapture:
        return calibration_outcome(start_capture(session_, CaptureAxis::Servo));
      case DashboardCommand::StartMotorCapture:
        return calibration_outcome(start_capture(session_, CaptureAxis::Motor));
      case DashboardCommand::ApplyCalibration:
        return calibration_outcome(apply_capture(session_, options_.calibration_path));
      case DashboardCommand::CancelCalibration:
        return calibration_outcome(cancel_capture(session_));
      case DashboardCommand::ResetCalibration:
        return calibration_outcome(reset_calibration(session_, options_.calibration_path));
    }
    return true;
  }

  // Not published by itself: the flag reaches the state with the next frame
  // built, the action line with whatever is published next.
  bool toggled(std::string_view name, bool& flag) {
    flag = !flag;
    carry_.inverts = inverts_;
    state_.last_action = fmt::format("{} invert set to {}", name, flag);
    return true;
  }

  bool calibration_outcome(CalibrationOutcome outcome) {
    // The next successful send clears last_error, so the reason goes with
    // the action.
    state_.last_action = outcome.last_error
                             ? fmt::format("{}: {}", outcome.status, *outcome.last_error)
                             : outcome.status;
    state_.status = std::move(outcome.status);
    state_.last_error = std::move(outcome.last_error);
    carry_.calibration = session_.calibration;
    copy_session_to_state();
    state_.last_update = clock_.now();
    return publish();
  }

  Status stop() {
    state_.last_event = BridgeEvent::Stopped;
    state_.status = kStatusStopped;
    state_.last_update = clock_.now();
    (void)publish();
    return ok();
  }

  const LoopSettings& settings_;
  ReportSource& controller_;
  OutputSink& output_;
  BridgeState& state_;
  StatePublisher& publisher_;
  const BridgeLoopOptions& options_;
  Clock& clock_;
  LoopCarryOver own_carry_;
  LoopCarryOver& carry_;

  std::array<std::uint8_t, kReportBufferSize> buffer_{};
  std::optional<std::vector<std::uint8_t>> previous_;
  std::uint32_t frame_counter_ = 0;
  EncodedFrame last_encoded_{};
  bool frame_sent_ = false;
  MonoTime last_send_{};
  int read_timeout_ms_ = kMaxReadTimeoutMs;
  InvertFlags inverts_;
  CalibrationSession session_;
  Status error_;
};

}  // namespace

Status run_bridge_loop(const LoopSettings& settings, ReportSource& controller, OutputSink& output,
                       BridgeState& state, StatePublisher& publisher,
                       const BridgeLoopOptions& options) {
  LoopRun run(settings, controller, output, state, publisher, options);
  return run.run();
}

}  // namespace vq
