// The machine core on the emulated chip: frames in through the UART, telemetry
// out through it, and one line per change of outputs or state on the host's
// console (semihosting), stamped with the chip's own milliseconds. Runs until
// qemu is stopped.
#include <stdio.h>

extern "C" {
#include <semihost.h>  // picolibc's; a C header without C++ guards
}

#include "core/machine.h"
#include "core/machine_loop.h"
#include "virt_board.h"

int main() {
  vqfw::VirtBoard board;
  vqfw::Machine machine{vqfw::MachineSettings{}};
  vqfw::MachineLoop loop;
  // Each line leaves in one semihosting call: stdio would trap once per
  // character, which holds the loop up for milliseconds.
  char line[192];
  sys_semihost_write0("machine core on rv32imc: ready\n");
  for (;;) {
    if (!vqfw::service_machine(machine, board, loop)) {
      board.wait_for_event(machine.ms_until_due(board.now_ms()));
      continue;
    }
    const vqfw::MachineOutputs& out = machine.outputs();
    const uint8_t state = machine.state();
    snprintf(line, sizeof line,
             "t=%lu seq=%u armed=%d failsafe=%d latch=%d refused=%d trips=%lu servo_us=%u "
             "motor_us=%u bucket_power=%d actuator_extend=%d\n",
             static_cast<unsigned long>(board.now_ms()), machine.last_seq(), out.armed ? 1 : 0,
             (state & vqfw::kStateFailsafe) != 0 ? 1 : 0,
             (state & vqfw::kStateLatched) != 0 ? 1 : 0,
             (state & vqfw::kStateArmingRefused) != 0 ? 1 : 0,
             static_cast<unsigned long>(machine.failsafe().trips()), out.servo_us, out.motor_us,
             out.bucket_power ? 1 : 0, out.actuator_extend ? 1 : 0);
    sys_semihost_write0(line);
  }
}
