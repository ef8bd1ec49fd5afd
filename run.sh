#!/usr/bin/env bash
# Builds velquarin_probe (installing missing packages first) and runs it with
# the given options. `./run.sh demo` runs the no-hardware demo instead.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
if [[ "${1:-}" == "demo" ]]; then
  shift
  exec ./scripts/demo.sh "$@"
fi
./scripts/build-quietly.sh build -DCMAKE_BUILD_TYPE=Release -DVQ_TESTS=OFF -DVQ_BENCH=OFF \
  -- velquarin_probe velquarin_machine
exec ./build/velquarin_probe "$@"
