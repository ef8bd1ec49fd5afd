// Any gamepad map file text: no crash; an error names the file and a line,
// an accepted map has its settings in range and shapes any axis value into
// -1..+1.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "controller/pad_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto map = vq::parse_pad_map(text, "pad.map");
  if (!map) {
    if (map.error().text().rfind("pad.map:", 0) != 0) std::abort();
    return 0;
  }
  for (const vq::PadAxisMap& axis : map->axes) {
    if (!(axis.deadzone >= 0.0f && axis.deadzone <= vq::kMaxPadDeadzone)) std::abort();
    if (!(axis.expo >= 0.0f && axis.expo <= 1.0f)) std::abort();
    for (const float value : {-1.0f, -0.3f, 0.0f, 0.07f, 0.5f, 1.0f, 4.0f}) {
      const float shaped = vq::shape_pad_axis(value, axis);
      if (!std::isfinite(shaped) || shaped < -1.0f || shaped > 1.0f) std::abort();
    }
  }
  return 0;
}
