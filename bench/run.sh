#!/usr/bin/env bash
# The benchmark suite, run by hand: builds a Release tree (build-bench) and
# prints one table with the latency, keepalive, forwarding, CPU and memory
# figures of the real binaries on this machine.
# As root it also measures command age over an emulated Internet path (two
# network namespaces joined by TUN devices; see bench/internet_path.cpp), one
# row per path profile and link.
#   bench/run.sh [changed_reports=1000] [seconds_per_pattern=10] [seconds_per_path_row=20]
set -euo pipefail
cd "$(dirname "$0")/.."
reports=${1:-1000}
seconds=${2:-10}
path_seconds=${3:-20}
./scripts/install-deps.sh --test
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVQ_TESTS=ON -DVQ_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target velquarin_probe vq_fake_hidapi velquarin_bench \
  vq_fake_sdl_pad serial_bridge_latency gamepad_latency wan_latency resource_usage internet_path \
  velquarin_machine machine_trip_time udp_flood >/dev/null
b=build-bench
# Each measurement's raw output stays here after the run (a failed step
# loses none of the others).
out=$b/last-run
rm -rf "$out"
mkdir -p "$out"

loadavg_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "running: serial bridge latency and keepalive gaps..." >&2
$b/serial_bridge_latency "$reports" "$seconds" >"$out/serial.txt"
echo "running: input-to-serial latency with the virtual gamepad..." >&2
$b/gamepad_latency "$reports" >"$out/gamepad.txt"
echo "running: latency through sender and receiver..." >&2
$b/wan_latency "$reports" >"$out/wan.txt"
echo "running: receiver forwarding, open and keyed, against the python3-websockets relay..." >&2
/usr/bin/python3 bench/wan_forward_bench.py "$b/velquarin_probe" 20000 >"$out/forward.txt"
# The receiver of the arm64 build (scripts/build-arm64.sh), when there is one,
# under Debian 13's qemu-user: a sanity figure only, emulation is slow and a
# real board differs. Registering qemu with the kernel needs root.
arm64=build-arm64/velquarin_probe
if [[ -x $arm64 && $(id -u) -eq 0 ]]; then
  echo "running: arm64 receiver forwarding under qemu-user..." >&2
  (
    source scripts/lib/foreign-arch.sh
    qemu=$(vq_qemu_aarch64)
    trap vq_binfmt_off EXIT
    vq_binfmt_on "$qemu"
    /usr/bin/python3 bench/wan_forward_bench.py "$PWD/$arm64" 2000
  ) >"$out/forward-arm64.txt"
fi
echo "running: frame latency through the receiver during connection floods..." >&2
/usr/bin/python3 bench/flood_latency_bench.py "$b/velquarin_probe" 300 >"$out/flood.txt"
echo "running: the key holder's frames during a UDP flood, on the stream and as datagrams..." >&2
$b/udp_flood "$seconds" >"$out/udp_flood.txt"
echo "running: CPU and memory..." >&2
$b/resource_usage 5 >"$out/resources.txt"
if [ "$(id -u)" -eq 0 ]; then
  echo "running: command age over an emulated Internet path ($path_seconds s per row)..." >&2
  $b/internet_path "$path_seconds" >"$out/path.txt"
else
  echo "the Internet path rows need root (network namespaces, /dev/net/tun)" >"$out/path.txt"
fi
echo "running: the machine core: code size per chip, parser cost under qemu, trip time..." >&2
./scripts/test-firmware.sh --no-e2e >"$out/firmware.txt" 2>&1
$b/machine_trip_time 20 >"$out/machine_trip.txt"
echo "running: pipeline micro-benchmark..." >&2
# One run per benchmark: the CSV reporter wants the same counters in every row.
for name in ReportToEncodedFrame DecodeFrame SignFrame VerifyFrame FrameAgeGuard MachineParseFrame; do
  $b/velquarin_bench --benchmark_filter="^BM_$name\$" --benchmark_format=csv 2>/dev/null |
    grep '^"BM_' >>"$out/micro.csv"
done

# "..., p50 X ms, p99 Y ms, max Z ms" -> "| name | X | Y | Z |"
row() {
  # '#' delimits: the row names hold slashes ("connections/s").
  sed -nE "s#^$1.*p50 ([0-9.]+) ms, p99 ([0-9.]+) ms, max ([0-9.]+) ms.*#| $2 | \\1 ms | \\2 ms | \\3 ms |#p" "$3"
}

echo
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores ($(uname -m), ${model:-unknown model}), Release"
echo "build; load average $loadavg_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
echo
echo "| measurement | p50 | p99 | max |"
echo "|---|---|---|---|"
row "report-to-serial latency" "report-to-serial latency, serial bridge ($reports changed reports)" "$out/serial.txt"
row "input-to-serial latency, virtual gamepad" "input-to-serial latency, virtual gamepad, serial bridge ($reports stick moves 8 ms apart)" "$out/gamepad.txt"
row "report-to-serial latency through" "report-to-serial latency, sender -> receiver -> serial ($reports)" "$out/wan.txt"
row "frame latency through the receiver, no flood" "frame latency through the receiver, no flood" "$out/flood.txt"
row "frame latency through the receiver, 1000" "frame latency through the receiver, 1000 empty connections/s from one address" "$out/flood.txt"
row "frame latency through the receiver, 300" "frame latency through the receiver, 300 empty connections/s from 50 addresses" "$out/flood.txt"
row "keepalive gap, no reports" "keepalive gap, no reports after the first" "$out/serial.txt"
row "keepalive gap, same report every 8 ms" "keepalive gap, same report every 8 ms" "$out/serial.txt"
row "keepalive gap, same report every 49 ms" "keepalive gap, same report every 49 ms" "$out/serial.txt"
# Rows of the forwarding table: a name, then frames/s, p50, p99, max, lines, CPU us/frame.
forward_rows() {
  awk -v fmt="$1" 'NF >= 7 && $(NF-5) ~ /^[0-9]+$/ && $(NF-1) ~ /^[0-9]+$/ {
    name = $1; for (i = 2; i <= NF - 6; ++i) name = name " " $i
    printf fmt, name, $(NF-5), $(NF-4), $(NF-3), $(NF-2), $NF
  }' "${2:-$out/forward.txt}"
}
forward_rows '| per-frame forwarding latency, %s | %.0s%s ms | %s ms | %s ms |%.0s\n' || true
echo
echo "| measurement | value |"
echo "|---|---|"
forward_rows '| forwarding rate, %s | %s frames/s |%.0s%.0s%.0s%.0s\n' || true
forward_rows '| CPU per forwarded frame, %s |%.0s%.0s%.0s%.0s %s us |\n' || true
if [[ -f $out/forward-arm64.txt ]]; then
  forward_rows '| CPU per forwarded frame, arm64 under qemu-user (not a board), %s |%.0s%.0s%.0s%.0s %s us |\n' \
    "$out/forward-arm64.txt" | grep -v python || true
fi
sed -nE 's/^(receiver \/ python relay forwarding rate|keyed \/ open forwarding rate, [^:]*|added (CPU per frame|p50 latency) with the key, [^:]*): (.*)/| \1 | \3 |/p' \
  "$out/forward.txt"
awk -F, '/^"BM_/ {gsub(/"/,"",$1); printf "| %s (cpu time) | %.0f ns |\n", $1, $4}' "$out/micro.csv" || true
awk -F, '/^"BM_(Sign|Verify)Frame"/ {sum += $4; ++n}
  END {if (n == 2) printf "| signing + checking a frame (BM_SignFrame + BM_VerifyFrame) | %.0f ns |\n", sum}' \
  "$out/micro.csv" || true
sed -nE 's/^firmware figure: (core code size, [^:]*): (.*)/| machine \1 | \2 |/p' "$out/firmware.txt"
sed -nE 's/^firmware figure: parser cost on rv32imc: ([0-9]+) instructions per frame.*/| machine core parser per frame, rv32imc under qemu -icount | \1 instructions |/p' \
  "$out/firmware.txt"
sed -nE 's/^failsafe trip time on the host board \(([0-9]+) runs\): min ([0-9.]+) ms, median ([0-9.]+) ms, max ([0-9.]+) ms.*/| machine failsafe trip after the last frame, host board, \1 runs (min \/ median \/ max) | \2 \/ \3 \/ \4 ms |/p' \
  "$out/machine_trip.txt"
echo
sed -nE 's/^(receiver lines\/s during a flood with no session): (.*)/| \1 | \2 |/p' "$out/flood.txt"
# "frames forwarded during a UDP flood, PATH: X% (...), flood R datagrams/s, ..., receiver CPU C%"
sed -nE 's/^frames forwarded during a UDP flood, ([^:]*): ([0-9.]+%).*flood ([0-9]+) datagrams\/s.*failsafe trips ([0-9]+), receiver CPU ([0-9]+%)(.*)/| frames forwarded during a UDP flood of \3 datagrams\/s, \1 | \2 (\4 failsafe trips, receiver CPU \5)\6 |/p' \
  "$out/udp_flood.txt"
sed -nE 's/^(receiver (CPU per frame|frame latency) at [^:]*): (.*)/| \1 | \3 |/p' "$out/forward.txt"
grep '^|' "$out/resources.txt"
echo
echo "Command age over an emulated Internet path ($path_seconds s per row, stick moving every 40 ms;"
echo "age = arrival at the ESP32's port minus the moment the stick moved there; a failsafe trip"
echo "is a gap of more than 250 ms between frames at the port):"
echo
grep '^|' "$out/path.txt" || cat "$out/path.txt"
echo
echo "Raw outputs:"
cat "$out/serial.txt" "$out/gamepad.txt" "$out/wan.txt" "$out/forward.txt" "$out/flood.txt" \
  "$out/udp_flood.txt" "$out/path.txt" "$out/machine_trip.txt"
if [[ -f $out/forward-arm64.txt ]]; then
  echo "arm64 build under qemu-user:"
  cat "$out/forward-arm64.txt"
fi
