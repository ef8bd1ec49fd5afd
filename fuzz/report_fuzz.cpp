// Any HID report: no crash; an accepted report gives bounded axis values, its
// raw bytes back, and a frame that passes the receiver's check.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "app/settings.h"
#include "bridge/byte_text.h"
#include "controller/pad_report.h"
#include "controller/report.h"
#include "protocol/frame.h"
#include "protocol/mapping.h"

namespace {

// The isfinite test is needed for NaN, which compares false with both bounds and would pass them.
void check_axis(float value) {
  if (!std::isfinite(value) || value < -1.0f || value > 1.0f) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vq::hex_line(data, size);
  (void)vq::diff_report_bytes(data, size / 2, data + size / 2, size - size / 2);

  const auto decoded = vq::decode_report(data, size);
  if (!decoded) return 0;
  // The controller's shape or a game controller's (controller/pad_report.h).
  const bool pad = size >= vq::kPadReportLength && data[0] == vq::kPadReportId;
  // An accepted report must have one of the two shapes. The length is tested before data[0] is
  // read, here and in pad above.
  if (!pad && (size < vq::kReportMinLength || data[0] != vq::kReportId)) std::abort();
  check_axis(decoded->aileron);
  check_axis(decoded->elevator);
  check_axis(decoded->throttle);
  check_axis(decoded->knob);
  check_axis(decoded->rudder);
  // The switches byte follows the trim byte in both shapes: bytes 11 and 12 for a pad, 6 and 7 for
  // the controller.
  const std::size_t trim_at = pad ? 11 : 6;
  if (decoded->trim != data[trim_at] || decoded->switches != data[trim_at + 1]) std::abort();
  if (pad &&
      vq::decode_report(vq::encode_pad_report(*decoded).data(), vq::kPadReportLength) != decoded) {
    std::abort();
  }
  (void)vq::format_decoded(*decoded);

  vq::BridgeConfig config;
  // Let the input steer the configuration too.
  config.servo_source = static_cast<vq::ControlSource>(data[7] % 6);
  // The remainder keeps the cast within 0 to 5. Byte 6 picks the motor source and also serves as
  // the arm mask.
  config.motor_source = static_cast<vq::ControlSource>(data[6] % 6);
  config.arm_mask = data[6];
  const vq::InvertFlags inverts = vq::invert_flags_from_config(config);
  // The second argument can go past 16 bits: data[1] = 1 and data[2] = 2 give 65538.
  const vq::MappedFrame mapped = vq::build_command_frame(*decoded, data[1] * 65536u + data[2],
                                                         vq::mapping_settings(config), inverts, {});
  const vq::EncodedFrame encoded = vq::encode_frame(mapped.frame);
  const auto back = vq::decode_frame(encoded.data(), encoded.size());
  if (!std::holds_alternative<vq::CommandFrame>(back)) std::abort();
  // The mapped frame must survive encoding and decoding with every compared field equal, not
  // merely pass the decoder.
  if (!(std::get<vq::CommandFrame>(back) == mapped.frame)) std::abort();
  return 0;
}
