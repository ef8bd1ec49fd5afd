// The machine core on the emulated chip: frames in through the UART, telemetry
// out through it, and one line per change of outputs or state on the host's
// console (semihosting), stamped with the chip's own milliseconds. Runs until
// qemu is stopped.
#include <stdio.h>

#include "core/machine.h"
#include "core/machine_loop.h"
#include "virt_board.h"

int main() {
  vqfw::VirtBoard board;
  vqfw::Machine machine{vqfw::MachineSettings{}};
  vqfw::MachineLoop loop;
  printf("machine core on rv32imc: ready\n");
  fflush(stdout);
  for (;;) {
    if (!vqfw::service_machine(machine, board, loop)) continue;
    const vqfw::MachineOutputs& out = machine.outputs();
    const uint8_t state = machine.state();
    printf(
        "t=%lu seq=%u armed=%d failsafe=%d latch=%d refused=%d trips=%lu servo_us=%u "
        "motor_us=%u bucket_power=%d actuator_extend=%d\n",
        static_cast<unsigned long>(board.now_ms()), machine.last_seq(), out.armed ? 1 : 0,
        (state & vqfw::kStateFailsafe) != 0 ? 1 : 0, (state & vqfw::kStateLatched) != 0 ? 1 : 0,
        (state & vqfw::kStateArmingRefused) != 0 ? 1 : 0,
        static_cast<unsigned long>(machine.failsafe().trips()), out.servo_us, out.motor_us,
        out.bucket_power ? 1 : 0, out.actuator_extend ? 1 : 0);
    fflush(stdout);
  }
}
