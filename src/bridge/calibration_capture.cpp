/*
 * Reads and writes the calibration profile as key=value text and runs the procedure that measures
 * new bounds for one axis at a time. A capture goes through start_capture, repeated sample_capture
 * calls and then apply_capture or cancel_capture, and capture_axis in the session decides which
 * window receives samples and which one is applied. Applying copies the measured minimum and
 * maximum into the session's calibration before saving it, so the session holds the new bounds
 * even when the file can't be written. Parsing is all or nothing: one malformed line discards the
 * whole profile.
 */
#include "bridge/calibration_capture.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/files.h"
#include "base/text.h"

namespace vq {
namespace {

constexpr char kStatusNotApplied[] =
    "calibration not applied - move the active axis through full range";
constexpr char kErrorNarrowSweep[] =
    "calibration capture needs a wider sweep for the selected axis";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Accepts exactly: [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits].
// Words such as inf or nan are refused: the program never writes them and a
// non-finite bound would turn every mapped command into garbage.
std::optional<float> parse_float(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  // std::from_chars accepts no leading plus, so the sign is consumed here and a minus is put back
  // on the result at the end.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t number_start = i;
  std::size_t mantissa_digits = 0;
  bool seen_nonzero = false;
  bool seen_point = false;
  // Counts integer digits from the first nonzero one on, and below it the zeros between the point
  // and the first nonzero digit: 0012.5 gives 2 and 0, 0.003 gives 0 and 2.
  long long integer_digits = 0;
  long long fraction_zeros = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      ++mantissa_digits;
      if (!seen_point) {
        if (seen_nonzero || c != '0') ++integer_digits;
      } else if (!seen_nonzero && c == '0') {
        ++fraction_zeros;
      }
      if (c != '0') seen_nonzero = true;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (mantissa_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exponent_negative = text[i] == '-';
      ++i;
    }
    const std::size_t exponent_start = i;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Past the limit digits are still consumed but no longer added, so a very long exponent
      // can't overflow exponent.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (i == exponent_start) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  // Zero stays zero whatever its exponent, so 0e999 is settled here, before its exponent could
  // make it look like an overflow.
  if (!seen_nonzero) return negative ? -0.0f : 0.0f;

  // Roughly the decimal magnitude of the value; its sign tells overflow from
  // underflow when the value is outside the float range.
  const long long magnitude = (integer_digits > 0 ? integer_digits : -fraction_zeros) + exponent;
  float value = 0.0f;
  const char* begin = text.data() + number_start;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  // from_chars gives the same error for too large and too small. 1e50 has magnitude 1 + 50 = 51
  // and is refused; 1e-50 has 1 - 50 = -49 and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    if (magnitude > 0) return std::nullopt;  // would be infinite
    value = 0.0f;                            // below the smallest float
  } else if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

const char* axis_name(CaptureAxis axis) {
  return axis == CaptureAxis::Motor ? "motor" : "servo";
}

CalibrationCapture* running_window(CalibrationSession& session) {
  switch (session.capture_axis) {
    case CaptureAxis::Servo:
      return &session.servo_capture;
    case CaptureAxis::Motor:
      return &session.motor_capture;
    case CaptureAxis::None:
      break;
  }
  return nullptr;
}

}  // namespace

// The bounds start at opposite infinities, so the first sample must be able to set both; that is
// why the two tests are independent. After 0.3 alone min and max are both 0.3, a span of 0.
void CalibrationCapture::add(float value) {
  ++samples;
  if (value < min) min = value;
  if (value > max) max = value;
}

// All four known keys must appear, in any order, and a repeated key takes its last value. An
// unknown key is ignored, but its value must still parse as a number.
std::optional<Calibration> parse_calibration(std::string_view text) {
  Calibration calibration;
  bool seen_servo_min = false;
  bool seen_servo_max = false;
  bool seen_motor_min = false;
  bool seen_motor_max = false;

  while (!text.empty()) {
    std::string_view line;
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) {
      line = text;
      text = {};
    } else {
      line = text.substr(0, newline);
      text.remove_prefix(newline + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    const auto equals = line.find('=');
    // A blank line has no equals sign and so fails the whole profile. The newline ending the last
    // line is harmless: it leaves text empty and the loop stops.
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim(line.substr(0, equals));
    const auto value = parse_float(trim(line.substr(equals + 1)));
    if (!value) return std::nullopt;
    if (key == "servo_min") {
      calibration.servo_min = *value;
      seen_servo_min = true;
    } else if (key == "servo_max") {
      calibration.servo_max = *value;
      seen_servo_max = true;
    } else if (key == "motor_min") {
      calibration.motor_min = *value;
      seen_motor_min = true;
    } else if (key == "motor_max") {
      calibration.motor_max = *value;
      seen_motor_max = true;
    }
  }
  if (!(seen_servo_min && seen_servo_max && seen_motor_min && seen_motor_max)) return std::nullopt;
  return calibration;
}

Calibration load_calibration(const std::string& path) {
  const std::optional<std::string> text = read_text_file(path);
  if (!text || !is_valid_utf8(*text)) return {};
  return parse_calibration(*text).value_or(Calibration{});
}

Status save_calibration(const Calibration& calibration, const std::string& path) {
  return write_file_atomically(path, format_calibration(calibration));
}

// Fixed notation with six decimals is a form parse_float accepts. Digits beyond the sixth are
// lost, so a loaded bound can differ slightly from the one in memory.
std::string format_calibration(const Calibration& calibration) {
  return fmt::format("servo_min={:.6f}\nservo_max={:.6f}\nmotor_min={:.6f}\nmotor_max={:.6f}\n",
                     calibration.servo_min, calibration.servo_max, calibration.motor_min,
                     calibration.motor_max);
}

// Starting again on the same axis drops its earlier samples. Asking for None acts as a cancel.
CalibrationOutcome start_capture(CalibrationSession& session, CaptureAxis axis) {
  switch (axis) {
    case CaptureAxis::Servo:
      session.servo_capture = {};
      session.capture_axis = CaptureAxis::Servo;
      return {"servo calibration running - sweep steering, then apply", std::nullopt};
    case CaptureAxis::Motor:
      session.motor_capture = {};
      session.capture_axis = CaptureAxis::Motor;
      return {"motor calibration running - sweep throttle, then apply", std::nullopt};
    case CaptureAxis::None:
      break;
  }
  return cancel_capture(session);
}

void sample_capture(CalibrationSession& session, float servo_source_value,
                    float motor_source_value) {
  switch (session.capture_axis) {
    case CaptureAxis::Servo:
      session.servo_capture.add(servo_source_value);
      break;
    case CaptureAxis::Motor:
      session.motor_capture.add(motor_source_value);
      break;
    case CaptureAxis::None:
      break;
  }
}

CalibrationOutcome apply_capture(CalibrationSession& session, const std::string& path) {
  CalibrationCapture* window = running_window(session);
  // A refusal changes nothing in the session: a running capture goes on with its samples, so the
  // operator can sweep further and apply again. A window from -0.1 to 0.1 spans 0.2, under the
  // 0.25 needed. The same answer is given when no capture runs.
  if (window == nullptr || window->samples == 0 ||
      window->max - window->min < kMinimumCaptureSpan) {
    return {kStatusNotApplied, std::string(kErrorNarrowSweep)};
  }
  // Kept in a local because capture_axis is cleared before the status texts below name the axis.
  const CaptureAxis axis = session.capture_axis;
  if (axis == CaptureAxis::Servo) {
    session.calibration.servo_min = window->min;
    session.calibration.servo_max = window->max;
  } else {
    session.calibration.motor_min = window->min;
    session.calibration.motor_max = window->max;
  }
  *window = {};
  session.capture_axis = CaptureAxis::None;

  const Status saved = save_calibration(session.calibration, path);
  if (!saved) {
    return {fmt::format("{} calibration applied, but save failed", axis_name(axis)),
            saved.error().text()};
  }
  return {fmt::format("{} calibration applied and saved", axis_name(axis)), std::nullopt};
}

// Leaves the calibration in use as it was and writes no file; with no capture running it still
// reports a cancel.
CalibrationOutcome cancel_capture(CalibrationSession& session) {
  if (CalibrationCapture* window = running_window(session)) *window = {};
  session.capture_axis = CaptureAxis::None;
  return {"calibration canceled", std::nullopt};
}

CalibrationOutcome reset_calibration(CalibrationSession& session, const std::string& path) {
  // The defaults take effect in the session first and stay there even if the save below fails.
  session.calibration = Calibration{};
  session.servo_capture = {};
  session.motor_capture = {};
  session.capture_axis = CaptureAxis::None;
  const Status saved = save_calibration(session.calibration, path);
  if (!saved) return {"calibration reset to defaults, but save failed", saved.error().text()};
  return {"calibration reset to defaults and saved", std::nullopt};
}

}  // namespace vq
