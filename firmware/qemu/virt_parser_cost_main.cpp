// Instructions the parser spends per frame on rv32imc, counted by the
// retired-instruction counter (exact under qemu -icount). Prints one line.
#include <stdio.h>

#include "core/crc16.h"
#include "core/frame_parser.h"
#include "virt_board.h"

int main() {
  constexpr unsigned kFrames = 10000;
  uint8_t frame[16] = {0xA5, 0x01, 0x01, 0, 0, 0, 0xF4, 0x01, 0x18, 0xFC, 0, 0, 0, 0, 0, 0};
  vqfw::FrameParser parser;
  vqfw::MachineCommand command;
  uint64_t spent = 0;
  for (unsigned n = 0; n < kFrames; ++n) {
    // The frame number goes in low byte first, so each frame differs: n = 9999 (0x270F) gives
    // 0x0F, then 0x27.
    frame[4] = static_cast<uint8_t>(n & 0xFF);
    frame[5] = static_cast<uint8_t>(n >> 8);
    // The changed bytes need a new CRC over the first 14. It is computed before the counter is
    // read, so its cost stays out of the result.
    const uint16_t crc = vqfw::crc16(frame, 14);
    frame[14] = static_cast<uint8_t>(crc & 0xFF);
    frame[15] = static_cast<uint8_t>(crc >> 8);
    const uint64_t before = vqfw::instructions_retired();
    for (uint8_t byte : frame) parser.feed(byte, &command);
    spent += vqfw::instructions_retired() - before;
  }
  printf("parser cost on rv32imc: %lu instructions per frame (%u frames, %lu accepted)\n",
         static_cast<unsigned long>(spent / kFrames), kFrames,
         static_cast<unsigned long>(parser.accepted()));
  // A rejected frame would make the average misleading, so the exit code is 0 only if all 10000
  // were accepted.
  return parser.accepted() == kFrames ? 0 : 1;
}
