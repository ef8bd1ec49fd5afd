/*
 * Each function gives a fixed answer whatever its arguments: parsing yields nothing, loading a
 * default-constructed Calibration, and saving returns ok without touching a file. The capture and
 * reset functions return a default-constructed outcome and leave the session as it was.
 */
#include "bridge_runtime/calibration.h"

namespace vq {

bool Calibration::is_default() const {
  return true;
}
void CalibrationCapture::add(float) {}
std::optional<Calibration> parse_calibration(std::string_view) {
  return std::nullopt;
}
Calibration load_calibration(const std::string&) {
  return {};
}
Status save_calibration(const Calibration&, const std::string&) {
  return ok();
}
std::string format_calibration(const Calibration&) {
  return {};
}
CalibrationOutcome start_capture(CalibrationSession&, CaptureAxis) {
  return {};
}
void sample_capture(CalibrationSession&, float, float) {}
CalibrationOutcome apply_capture(CalibrationSession&, const std::string&) {
  return {};
}
CalibrationOutcome cancel_capture(CalibrationSession&) {
  return {};
}
CalibrationOutcome reset_calibration(CalibrationSession&, const std::string&) {
  return {};
}

}  // namespace vq
