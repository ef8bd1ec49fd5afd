#include "virt_board.h"

#include "core/telemetry_encoder.h"

namespace vqfw {
namespace {

constexpr uintptr_t kUartBase = 0x10000000;
constexpr uintptr_t kMtime = 0x0200BFF8;
constexpr uint64_t kMtimeTicksPerMs = 10000;
// 16550 registers.
constexpr uintptr_t kReceive = 0;
constexpr uintptr_t kTransmit = 0;
constexpr uintptr_t kFifoControl = 2;
constexpr uintptr_t kLineControl = 3;
constexpr uintptr_t kLineStatus = 5;
constexpr uint8_t kDataReady = 0x01;
constexpr uint8_t kTransmitEmpty = 0x20;

volatile uint8_t& uart(uintptr_t reg) {
  return *reinterpret_cast<volatile uint8_t*>(kUartBase + reg);
}

uint64_t mtime() {
  volatile uint32_t* const low = reinterpret_cast<volatile uint32_t*>(kMtime);
  volatile uint32_t* const high = reinterpret_cast<volatile uint32_t*>(kMtime + 4);
  for (;;) {
    const uint32_t h = *high;
    const uint32_t l = *low;
    if (*high == h) return (static_cast<uint64_t>(h) << 32) | l;
  }
}

}  // namespace

VirtBoard::VirtBoard() {
  uart(kLineControl) = 0x03;  // 8N1; the emulated line has no baud rate
  uart(kFifoControl) = 0x07;  // FIFOs on and cleared
}

uint32_t VirtBoard::now_ms() {
  return static_cast<uint32_t>(mtime() / kMtimeTicksPerMs);
}

size_t VirtBoard::read_bytes(uint8_t* into, size_t room) {
  size_t got = 0;
  while (got < room && (uart(kLineStatus) & kDataReady) != 0) into[got++] = uart(kReceive);
  return got;
}

void VirtBoard::write_bytes(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    while ((uart(kLineStatus) & kTransmitEmpty) == 0) {
    }
    uart(kTransmit) = bytes[i];
  }
}

uint16_t VirtBoard::supply_mv() {
  return kSupplyNotMeasured;
}

uint64_t instructions_retired() {
  uint32_t high;
  uint32_t low;
  uint32_t again;
  do {
    asm volatile("csrr %0, minstreth" : "=r"(high));
    asm volatile("csrr %0, minstret" : "=r"(low));
    asm volatile("csrr %0, minstreth" : "=r"(again));
  } while (high != again);
  return (static_cast<uint64_t>(high) << 32) | low;
}

}  // namespace vqfw
