// CRC-16/CCITT-FALSE (polynomial 0x1021, initial value 0xFFFF, no reflection,
// no final XOR), the checksum of the command frame and of the telemetry frame.
//
// Freestanding: no library beyond <stdint.h> and <stddef.h>. Pure function,
// callable from any thread or interrupt.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vqfw {

// One nibble table of 16 entries: a fraction of a 256-entry table's flash,
// at twice the per-byte steps, which is cheap for 14 bytes.
uint16_t crc16(const uint8_t* bytes, size_t length);

}  // namespace vqfw
