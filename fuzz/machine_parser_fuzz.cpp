// Any byte stream given to the machine core's frame parser: it never reads or
// writes outside its buffer (AddressSanitizer watches), and every frame it
// hands out is the last 16 bytes fed, with magic, version and a matching CRC,
// values within the format, read back exactly as the program's decoder reads
// them. A frame whose CRC failed never reaches the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "core/frame_parser.h"
#include "protocol/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vqfw::FrameParser parser;
  // Sentinel values: the parser must leave *out alone unless it hands out a frame.
  const vqfw::MachineCommand untouched{0xBEEF, 4321, -4321, true, true, true};
  std::uint32_t accepted = 0;
  for (std::size_t i = 0; i < size; ++i) {
    vqfw::MachineCommand out = untouched;
    if (!parser.feed(data[i], &out)) {
      if (std::memcmp(&out, &untouched, sizeof out) != 0) std::abort();
      continue;
    }
    ++accepted;
    if (i + 1 < vq::kFrameSize) std::abort();
    vq::EncodedFrame last{};
    std::memcpy(last.data(), data + i + 1 - vq::kFrameSize, vq::kFrameSize);
    const auto decoded = vq::decode_frame(last.data(), last.size());
    if (!std::holds_alternative<vq::CommandFrame>(decoded)) std::abort();  // CRC failed
    if (vq::check_frame_range(last).has_value()) std::abort();
    const vq::CommandFrame& frame = std::get<vq::CommandFrame>(decoded);
    if (frame.seq != out.seq || frame.servo != out.servo || frame.motor != out.motor ||
        frame.armed != out.armed || frame.bucket_power != out.bucket_power ||
        frame.actuator_extend != out.actuator_extend) {
      std::abort();
    }
    if (parser.held() != 0) std::abort();
  }
  if (parser.accepted() != accepted || parser.held() >= vq::kFrameSize) std::abort();
  return 0;
}
