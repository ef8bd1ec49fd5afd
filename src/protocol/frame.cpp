#include "protocol/frame.h"

namespace vq {

std::string_view frame_error_name(FrameError error) {
  switch (error) {
    case FrameError::InvalidLength:
      return "InvalidLength";
    case FrameError::InvalidMagic:
      return "InvalidMagic";
    case FrameError::UnsupportedVersion:
      return "UnsupportedVersion";
    case FrameError::CrcMismatch:
      return "CrcMismatch";
  }
  return "Unknown";
}

CommandFrame make_command_frame(std::uint16_t seq, bool armed, bool bucket_power,
                                bool actuator_extend, std::int32_t, std::int32_t) {
  CommandFrame f;
  f.seq = seq;
  f.armed = armed;
  f.bucket_power = bucket_power;
  f.actuator_extend = actuator_extend;
  return f;
}

EncodedFrame encode_frame(const CommandFrame&) {
  return {};
}

std::variant<CommandFrame, FrameError> decode_frame(const std::uint8_t*, std::size_t) {
  return FrameError::InvalidLength;
}

std::uint16_t crc16_ccitt_false(const std::uint8_t*, std::size_t) {
  return 0;
}
std::uint16_t frame_crc(const std::uint8_t*) {
  return 0;
}

}  // namespace vq
