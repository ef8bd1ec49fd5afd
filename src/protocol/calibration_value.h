// The calibration profile as the mapping uses it: the range each axis's source
// covers. A plain value; capturing and storing it belong to the bridge.
#pragma once

namespace vq {

struct Calibration {
  float servo_min = -1.0f;
  float servo_max = 1.0f;
  float motor_min = -1.0f;
  float motor_max = 1.0f;

  // Exact comparison with -1, +1, -1, +1.
  bool is_default() const { return *this == Calibration{}; }
  friend bool operator==(const Calibration&, const Calibration&) = default;
};

}  // namespace vq
