// Any byte string given to the frame decoder: no crash, and whatever it
// accepts carries a matching CRC and survives a re-encode unchanged as a
// record (re-encoding clears ignored bits, so the bytes may differ).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "protocol/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto result = vq::decode_frame(data, size);
  if (std::holds_alternative<vq::FrameError>(result)) {
    (void)vq::frame_error_name(std::get<vq::FrameError>(result));
    return 0;
  }
  const vq::CommandFrame& frame = std::get<vq::CommandFrame>(result);
  if (size != vq::kFrameSize) std::abort();
  const std::uint16_t carried = static_cast<std::uint16_t>(data[14] | (data[15] << 8));
  if (vq::frame_crc(data) != carried) std::abort();
  if (frame.servo < -vq::kCommandLimit || frame.servo > vq::kCommandLimit) std::abort();
  if (frame.motor < -vq::kCommandLimit || frame.motor > vq::kCommandLimit) std::abort();

  const vq::EncodedFrame again = vq::encode_frame(frame);
  const auto redecoded = vq::decode_frame(again.data(), again.size());
  if (!std::holds_alternative<vq::CommandFrame>(redecoded)) std::abort();
  if (!(std::get<vq::CommandFrame>(redecoded) == frame)) std::abort();
  return 0;
}
