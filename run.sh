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
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVQ_TESTS=OFF -DVQ_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target velquarin_probe >/dev/null
exec ./build/velquarin_probe "$@"
