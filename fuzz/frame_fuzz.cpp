// Any byte string given to the frame decoder: no crash, and whatever it
// accepts carries a matching CRC and survives a re-encode unchanged as a
// record (re-encoding clears ignored bits, so the bytes may differ). The
// receiver's range check passes exactly the frames whose bytes are what the
// encoder would write for the decoded record, so what it logs is what it
// writes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "protocol/frame.h"

namespace {

void check_accepted(const std::uint8_t* data, std::size_t size) {
  const auto result = vq::decode_frame(data, size);
  if (std::holds_alternative<vq::FrameError>(result)) {
    (void)vq::frame_error_name(std::get<vq::FrameError>(result));
    return;
  }
  const vq::CommandFrame& frame = std::get<vq::CommandFrame>(result);
  if (size != vq::kFrameSize || data[0] != vq::kFrameMagic || data[1] != vq::kFrameVersion) {
    std::abort();
  }
  const auto carried = static_cast<std::uint16_t>(data[14] | (data[15] << 8));
  if (vq::frame_crc(data) != carried) std::abort();
  if (frame.servo < -vq::kCommandLimit || frame.servo > vq::kCommandLimit) std::abort();
  if (frame.motor < -vq::kCommandLimit || frame.motor > vq::kCommandLimit) std::abort();
  if (frame.armed != ((data[2] & vq::kFlagArmed) != 0)) std::abort();

  const vq::EncodedFrame again = vq::encode_frame(frame);
  const auto redecoded = vq::decode_frame(again.data(), again.size());
  if (!std::holds_alternative<vq::CommandFrame>(redecoded)) std::abort();
  if (!(std::get<vq::CommandFrame>(redecoded) == frame)) std::abort();

  vq::EncodedFrame received{};
  std::copy_n(data, vq::kFrameSize, received.begin());
  const auto range = vq::check_frame_range(received);
  if (range.has_value() == (received == again)) std::abort();
  if (range) (void)vq::frame_range_error_text(*range);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_accepted(data, size);

  // Random bytes almost never carry a valid CRC; a sealed copy of the first 16
  // bytes takes arbitrary field contents through the accepting path.
  if (size >= vq::kFrameSize) {
    vq::EncodedFrame sealed{};
    std::copy_n(data, vq::kFrameSize, sealed.begin());
    const std::uint16_t crc = vq::frame_crc(sealed.data());
    sealed[14] = static_cast<std::uint8_t>(crc & 0xFF);
    sealed[15] = static_cast<std::uint8_t>(crc >> 8);
    const bool header_ok = sealed[0] == vq::kFrameMagic && sealed[1] == vq::kFrameVersion;
    const bool accepted =
        std::holds_alternative<vq::CommandFrame>(vq::decode_frame(sealed.data(), sealed.size()));
    if (accepted != header_ok) std::abort();
    check_accepted(sealed.data(), sealed.size());
  }
  return 0;
}
