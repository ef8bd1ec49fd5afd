// Any byte stream given to the telemetry reader, as a serial port with boot
// text and noise would bring it: no crash, and every frame the reader hands
// out is exactly the last 16 bytes it was fed, which decode on their own with
// a matching CRC. The reader must also find a frame that arrives whole after
// any prefix: whatever noise came first, a valid frame is never lost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "protocol/telemetry_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto direct = vq::decode_telemetry_frame(data, size);
  if (std::holds_alternative<vq::TelemetryFrame>(direct)) {
    const auto again = vq::encode_telemetry_frame(std::get<vq::TelemetryFrame>(direct));
    for (std::size_t i = 0; i < vq::kTelemetryFrameSize; ++i) {
      if (again[i] != data[i]) std::abort();
    }
  }

  vq::TelemetryStreamReader reader;
  std::vector<std::uint8_t> fed;
  const auto feed = [&](std::uint8_t byte) {
    fed.push_back(byte);
    const auto frame = reader.feed(byte);
    if (!frame) return false;
    if (fed.size() < vq::kTelemetryFrameSize) std::abort();
    const auto decoded = vq::decode_telemetry_frame(
        fed.data() + fed.size() - vq::kTelemetryFrameSize, vq::kTelemetryFrameSize);
    if (!std::holds_alternative<vq::TelemetryFrame>(decoded)) std::abort();
    if (!(std::get<vq::TelemetryFrame>(decoded) == *frame)) std::abort();
    return true;
  };
  for (std::size_t i = 0; i < size; ++i) feed(data[i]);

  vq::TelemetryFrame probe;
  probe.state = vq::kMachineArmed;
  probe.seq = static_cast<std::uint16_t>(size);
  probe.supply_mv = 7400;
  bool found = false;
  for (const std::uint8_t byte : vq::encode_telemetry_frame(probe)) found = feed(byte) || found;
  if (!found) std::abort();
  return 0;
}
