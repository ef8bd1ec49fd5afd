#!/usr/bin/env bash
# The no-hardware demo. The machine's firmware core runs on the host board
# (velquarin_machine) behind a pseudo-terminal; the receiver forwards frames to
# it; the WebSocket sender runs under the dashboard, replaying the recorded
# session demo/controller.vqr over and over (sticks sweeping, arm switch on and
# off), exactly as an operator would run it with --replay-loop. Quit the
# dashboard with q: everything the demo started ends, and the machine's
# summary (frames applied and rejected, failsafe trips) is shown. The demo's
# files live in a temporary folder that is removed when it ends.
#
# Options (paths from the caller's folder):
#          --build-dir DIR   use an existing build
#          --report FILE     also copy the machine's log (its summary last) to FILE
set -euo pipefail
caller=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

build=""
report_copy=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build=$2; [[ $build == /* ]] || build=$caller/$build; shift 2 ;;
    --report) report_copy=$2; [[ $report_copy == /* ]] || report_copy=$caller/$report_copy; shift 2 ;;
    *) echo "unknown demo option: $1" >&2; exit 2 ;;
  esac
done

if [[ -z "$build" ]]; then
  ./scripts/install-deps.sh --test
  build=build-demo
  ./scripts/build-quietly.sh "$build" -DCMAKE_BUILD_TYPE=Release -DVQ_BENCH=OFF \
    -- velquarin_probe velquarin_machine
fi
build=$(cd "$build" && pwd)
python=/usr/bin/python3
[[ -x $python ]] || python=python3

work=$(mktemp -d "${TMPDIR:-/tmp}/velquarin-demo-XXXXXX")
port=$($python -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
machine_pid=""
receiver_pid=""

cleanup() {
  local status=$?
  set +e
  [[ -n "$receiver_pid" ]] && kill "$receiver_pid" 2>/dev/null && wait "$receiver_pid" 2>/dev/null
  [[ -n "$machine_pid" ]] && kill "$machine_pid" 2>/dev/null && wait "$machine_pid" 2>/dev/null
  if grep -q "^machine (final)" "$work/machine.log" 2>/dev/null; then
    echo
    grep "^machine (final)" "$work/machine.log"
    [[ -n "$report_copy" ]] && cp "$work/machine.log" "$report_copy"
  fi
  if [[ $status != 0 ]]; then
    for log in receiver machine; do
      if [[ -f "$work/$log.log" ]]; then
        echo "$log log (last lines):"
        tail -n 20 "$work/$log.log"
      fi
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/velquarin_machine" --pty-link "$work/esp32" --supply-mv 7400 >"$work/machine.log" 2>&1 &
machine_pid=$!
for _ in $(seq 100); do [[ -e "$work/esp32" ]] && break; sleep 0.05; done

(cd "$work" && exec "$build/velquarin_probe" --wan-recv "127.0.0.1:$port" \
  --serial-port "$work/esp32" >"$work/receiver.log" 2>&1) &
receiver_pid=$!
for _ in $(seq 200); do grep -q "Listener bound" "$work/receiver.log" 2>/dev/null && break; sleep 0.05; done

cd "$work"
"$build/velquarin_probe" --wan-send "ws://127.0.0.1:$port/" --tui --max-reports 0 \
  --replay-loop --replay "$root/demo/controller.vqr"
