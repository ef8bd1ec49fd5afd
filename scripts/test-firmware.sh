#!/usr/bin/env bash
# The machine core (firmware/core) on the chips' instruction sets: installs
# the cross compilers and qemu, builds the core with -Werror for rv32imc (the
# ESP32-C3's) and xtensa-lx106 (the ESP8266's) and prints its code size per
# target, links its checks for both, checks the ESP32 sketch's calls against
# the declared Arduino-ESP32 functions, runs the checks on
# qemu-system-riscv32 by semihosting, counts the parser's instructions per
# frame under -icount, and runs the program's serial bridge against the core
# on the emulated chip. The exit status is the verdict.
#
# Usage: scripts/test-firmware.sh [--build-dir DIR] [--no-e2e]
#   --build-dir DIR  the host build with velquarin_probe (default build-test,
#                    made with ./test.sh --build-only when it has none)
#   --no-e2e         everything but the end-to-end run (bench/run.sh's figures)
set -euo pipefail
cd "$(dirname "$0")/.."
host_build=build-test
e2e=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) host_build=$2; shift 2 ;;
    --no-e2e) e2e=0; shift ;;
    *) echo "usage: $0 [--build-dir DIR] [--no-e2e]" >&2; exit 2 ;;
  esac
done
./scripts/install-deps.sh --firmware

out=build-firmware
rm -rf "$out"
mkdir -p "$out/rv32imc" "$out/lx106"

# The core may use these three C headers and nothing else.
if grep -n '#include <' firmware/core/*.h firmware/core/*.cpp |
  grep -v -e '<stdint\.h>' -e '<stddef\.h>' -e '<string\.h>'; then
  echo "firmware/core includes a header other than stdint.h, stddef.h, string.h" >&2
  exit 1
fi

warnings=(-Wall -Wextra -Wpedantic -Werror -Wshadow -Wcast-align -Wunused -Wnull-dereference
  -Wimplicit-fallthrough)
cxx_flags=(-std=c++17 -Os -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -ffunction-sections -fdata-sections "${warnings[@]}" -Ifirmware -Ifirmware/checks)
core_sources=(firmware/core/*.cpp)

# rv32imc with picolibc and semihosting, for qemu's virt machine (RAM at
# 0x80000000). The board file reads CSRs, which needs the Zicsr extension
# spelled out; the core is plain rv32imc.
rv_gcc=(riscv64-unknown-elf-gcc -march=rv32imc -mabi=ilp32 --specs=picolibc.specs
  --oslib=semihost --crt0=semihost)
rv_link=(-Wl,--gc-sections -Wl,--defsym=__flash=0x80000000 -Wl,--defsym=__flash_size=0x100000
  -Wl,--defsym=__ram=0x80100000 -Wl,--defsym=__ram_size=0x100000)
rv_objects=()
for src in "${core_sources[@]}"; do
  obj=$out/rv32imc/$(basename "$src" .cpp).o
  "${rv_gcc[@]}" -x c++ "${cxx_flags[@]}" -c "$src" -o "$obj"
  rv_objects+=("$obj")
done
riscv64-unknown-elf-gcc -march=rv32imc_zicsr -mabi=ilp32 --specs=picolibc.specs -x c++ \
  "${cxx_flags[@]}" -c firmware/qemu/virt_board.cpp -o "$out/rv32imc/virt_board.o"
rv_program() {
  local name=$1
  shift
  "${rv_gcc[@]}" -x c++ "${cxx_flags[@]}" "$@" -x none "${rv_objects[@]}" \
    "$out/rv32imc/virt_board.o" "${rv_link[@]}" -o "$out/rv32imc/$name.elf"
}
rv_program checks firmware/checks/core_checks.cpp firmware/qemu/virt_checks_main.cpp
rv_program machine firmware/qemu/virt_machine_main.cpp
rv_program parser_cost firmware/qemu/virt_parser_cost_main.cpp

# xtensa-lx106 with picolibc. Its l32r instruction loads constants only from
# below the code, so the linker script (picolibc's own) gets the literal
# pools first in .text; the toolchain settings (picolibc.specs) are named by full path.
lx_specs=/usr/lib/xtensa-lx106-elf/picolibc.specs
lx_gcc=(xtensa-lx106-elf-gcc -mlongcalls --specs=$lx_specs)
sed 's|^\t\t/\* code \*/|\t\t*(.literal .literal.*)\n&|' \
  /usr/lib/xtensa-lx106-elf/lib/picolibc.ld >"$out/lx106/lx106.ld"
grep -q '(.literal .literal.\*)' "$out/lx106/lx106.ld"
lx_objects=()
for src in "${core_sources[@]}"; do
  obj=$out/lx106/$(basename "$src" .cpp).o
  "${lx_gcc[@]}" -x c++ "${cxx_flags[@]}" -c "$src" -o "$obj"
  lx_objects+=("$obj")
done
"${lx_gcc[@]}" -std=c11 -Os "${warnings[@]}" -c firmware/checks/lx106_division.c \
  -o "$out/lx106/lx106_division.o"
"${lx_gcc[@]}" -x c++ "${cxx_flags[@]}" firmware/checks/core_checks.cpp \
  firmware/checks/silent_checks_main.cpp -x none "${lx_objects[@]}" "$out/lx106/lx106_division.o" \
  -T "$out/lx106/lx106.ld" -Wl,--gc-sections -Wl,--defsym=__flash=0x40200000 \
  -Wl,--defsym=__flash_size=0x100000 -Wl,--defsym=__ram=0x3FFE8000 \
  -Wl,--defsym=__ram_size=0x14000 -o "$out/lx106/checks.elf"

# Code size of the core alone (its objects; the linked programs add the checks).
core_size() {
  "$1" -t "${@:2}" | awk -v target="$TARGET" \
    '/TOTALS/ {printf "firmware figure: core code size, %s: text %d B, data %d B, bss %d B\n", target, $1, $2, $3}'
}
TARGET=rv32imc core_size riscv64-unknown-elf-size "${rv_objects[@]}"
TARGET=xtensa-lx106 core_size xtensa-lx106-elf-size "${lx_objects[@]}"
{
  riscv64-unknown-elf-size "$out"/rv32imc/*.elf
  xtensa-lx106-elf-size "$out/lx106/checks.elf" | tail -n +2
} | sed 's/^/linked: /'

# The ESP32 sketch against the Arduino-ESP32 functions it calls, as declared
# from their documentation (firmware/esp32/check/Arduino.h).
g++ -std=c++17 -fsyntax-only -fno-exceptions -fno-rtti "${warnings[@]}" -x c++ \
  -Ifirmware/esp32/check -Ifirmware/core firmware/esp32/esp32.ino
echo "ESP32 sketch: its calls match the declared Arduino-ESP32 functions"

qemu=(qemu-system-riscv32 -machine virt -bios none -nographic -monitor none -serial none
  -semihosting-config enable=on,target=native)
echo "== the core's checks on qemu-system-riscv32 (rv32imc)"
timeout 120 "${qemu[@]}" -kernel "$out/rv32imc/checks.elf" 2>&1
echo "== the parser's cost on rv32imc (qemu -icount, instructions counted)"
timeout 120 "${qemu[@]}" -icount shift=0 -kernel "$out/rv32imc/parser_cost.elf" 2>&1 |
  sed 's/^/firmware figure: /'

if [[ $e2e == 1 ]]; then
  if [[ ! -x $host_build/velquarin_probe ]]; then ./test.sh --build-only; fi
  echo "== the serial bridge against the core on the emulated chip"
  timeout 120 /usr/bin/python3 tests/firmware/qemu_bridge_e2e.py \
    "$host_build/velquarin_probe" "$out/rv32imc/machine.elf"
fi
echo "test-firmware: passed"
