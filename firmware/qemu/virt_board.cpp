/*
 * Drives the emulated board through its registers: UART input and output, a millisecond clock from
 * the 64-bit timer, and a sleep that either device can end. The constructor has to run first,
 * since it enables the received-data interrupt and the two wake sources the sleep depends on.
 * Bytes are moved by polling the line status; the interrupt just ends wfi and is then claimed and
 * completed.
 */
#include "virt_board.h"

#include "core/telemetry_encoder.h"

namespace vqfw {
namespace {

constexpr uintptr_t kUartBase = 0x10000000;
constexpr uintptr_t kMtime = 0x0200BFF8;
constexpr uintptr_t kMtimecmp = 0x02004000;  // hart 0
// PLIC: the UART is source 10; context 0 is hart 0 in machine mode.
constexpr uintptr_t kPlicBase = 0x0C000000;
constexpr uint32_t kUartIrq = 10;
constexpr uintptr_t kPlicEnable = kPlicBase + 0x2000;
constexpr uintptr_t kPlicThreshold = kPlicBase + 0x200000;
constexpr uintptr_t kPlicClaim = kPlicBase + 0x200004;
constexpr uint32_t kMieExternal = 1u << 11;
constexpr uint32_t kMieTimer = 1u << 7;
constexpr uint64_t kMtimeTicksPerMs = 10000;
// 16550 registers.
constexpr uintptr_t kReceive = 0;
constexpr uintptr_t kTransmit = 0;
constexpr uintptr_t kFifoControl = 2;
constexpr uintptr_t kLineControl = 3;
constexpr uintptr_t kInterruptEnable = 1;
constexpr uintptr_t kLineStatus = 5;
constexpr uint8_t kDataReady = 0x01;
constexpr uint8_t kTransmitEmpty = 0x20;

volatile uint8_t& uart(uintptr_t reg) {
  return *reinterpret_cast<volatile uint8_t*>(kUartBase + reg);
}

volatile uint32_t& word(uintptr_t address) {
  return *reinterpret_cast<volatile uint32_t*>(address);
}

// The 64-bit count takes two loads. If low rolls over between them, high changes, say from 0 to 1,
// and the loop reads again rather than return a value 2^32 ticks off.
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
  uart(kLineControl) = 0x03;           // 8N1; the emulated line has no baud rate
  uart(kFifoControl) = 0x07;           // FIFOs on and cleared
  uart(kInterruptEnable) = 0x01;       // data received
  word(kPlicBase + 4 * kUartIrq) = 1;  // priority above the threshold
  word(kPlicEnable) = 1u << kUartIrq;
  word(kPlicThreshold) = 0;
  const uint32_t enable = kMieExternal | kMieTimer;
  asm volatile("csrs mie, %0" : : "r"(enable));
}

void VirtBoard::wait_for_event(uint32_t ms) {
  if ((uart(kLineStatus) & kDataReady) != 0 || ms == 0) return;
  // For ms = 5 the wake time is 50000 ticks from now.
  const uint64_t wake = mtime() + static_cast<uint64_t>(ms) * kMtimeTicksPerMs;
  // High word first at its maximum, so no early match shows between the writes.
  word(kMtimecmp + 4) = 0xFFFFFFFFu;
  word(kMtimecmp) = static_cast<uint32_t>(wake);
  word(kMtimecmp + 4) = static_cast<uint32_t>(wake >> 32);
  // A byte that came after the check at the top leaves its interrupt pending, so wfi returns at
  // once instead of sleeping through it.
  asm volatile("wfi");
  // Completing the claim lets the UART's next interrupt through.
  const uint32_t claimed = word(kPlicClaim);
  // A claim of 0 means no UART interrupt was pending, as after a timer wake, so there is nothing
  // to complete.
  if (claimed != 0) word(kPlicClaim) = claimed;
}

uint32_t VirtBoard::now_ms() {
  // The cast wraps to 0 after 2^32 ms, about 49.7 days.
  return static_cast<uint32_t>(mtime() / kMtimeTicksPerMs);
}

size_t VirtBoard::read_bytes(uint8_t* into, size_t room) {
  size_t got = 0;
  while (got < room && (uart(kLineStatus) & kDataReady) != 0) into[got++] = uart(kReceive);
  return got;
}

void VirtBoard::write_bytes(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // Blocks with no time limit until the transmitter can take the next byte.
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
  // Guards against a carry from low into high between the reads, as mtime() does.
  do {
    asm volatile("csrr %0, minstreth" : "=r"(high));
    asm volatile("csrr %0, minstret" : "=r"(low));
    asm volatile("csrr %0, minstreth" : "=r"(again));
  } while (high != again);
  return (static_cast<uint64_t>(high) << 32) | low;
}

}  // namespace vqfw
