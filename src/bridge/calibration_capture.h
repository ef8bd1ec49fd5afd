// The calibration profile's file and the capture procedure.
//
// The capture operations work on a CalibrationSession value owned by the
// bridge loop (one entry of the loop, one thread); they return the status
// texts the loop publishes.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/calibration_value.h"

namespace vq {

inline constexpr char kCalibrationFileName[] = ".velquarin_calibration.txt";
inline constexpr float kMinimumCaptureSpan = 0.25f;

struct CalibrationCapture {
  std::uint64_t samples = 0;
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();

  void add(float value);
  friend bool operator==(const CalibrationCapture&, const CalibrationCapture&) = default;
};

enum class CaptureAxis { None, Servo, Motor };

std::optional<Calibration> parse_calibration(std::string_view text);

// Defaults when the file is missing, unreadable, not UTF-8 or malformed.
Calibration load_calibration(const std::string& path = kCalibrationFileName);

// Writes a temporary file beside the target and renames it over the target,
// so a crash mid-write never leaves a half-written profile.
Status save_calibration(const Calibration& calibration,
                        const std::string& path = kCalibrationFileName);

std::string format_calibration(const Calibration& calibration);

struct CalibrationSession {
  Calibration calibration;
  CalibrationCapture servo_capture;
  CalibrationCapture motor_capture;
  CaptureAxis capture_axis = CaptureAxis::None;
};

struct CalibrationOutcome {
  std::string status;
  std::optional<std::string> last_error;
};

CalibrationOutcome start_capture(CalibrationSession& session, CaptureAxis axis);
// Adds the running axis's source value (before calibration) to its window.
void sample_capture(CalibrationSession& session, float servo_source_value,
                    float motor_source_value);
CalibrationOutcome apply_capture(CalibrationSession& session,
                                 const std::string& path = kCalibrationFileName);
CalibrationOutcome cancel_capture(CalibrationSession& session);
CalibrationOutcome reset_calibration(CalibrationSession& session,
                                     const std::string& path = kCalibrationFileName);

}  // namespace vq
