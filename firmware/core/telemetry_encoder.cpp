/*
 * Writes a report into its frame byte by byte, so the layout depends on neither the processor's
 * byte order nor struct padding.
 */
#include "telemetry_encoder.h"

#include "crc16.h"

namespace vqfw {
namespace {

void put_u16(uint8_t* out, size_t offset, uint16_t value) {
  out[offset] = static_cast<uint8_t>(value & 0xFF);
  out[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

void encode_telemetry_report(const TelemetryReport& report, uint8_t out[kTelemetrySize]) {
  out[0] = kTelemetryMagic;
  out[1] = kTelemetryVersion;
  out[2] = report.state;
  out[3] = report.trips;
  put_u16(out, 4, report.seq);
  put_u16(out, 6, report.supply_mv);
  put_u16(out, 8, report.rejected);
  put_u16(out, 10, report.ms_since_frame);
  put_u16(out, 12, report.uptime_s);
  // This must come last, because the checksum covers the 14 bytes written above.
  put_u16(out, 14, crc16(out, 14));
}

}  // namespace vqfw
