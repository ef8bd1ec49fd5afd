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
# Build quietly; show the compiler's output only when the build fails.
log=build/.run-build.log
mkdir -p build
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVQ_TESTS=OFF -DVQ_BENCH=OFF &&
  cmake --build build -j"$(nproc)" --target velquarin_probe; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "build failed" >&2
  exit 1
fi
exec ./build/velquarin_probe "$@"
