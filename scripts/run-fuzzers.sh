#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds on
# its committed seed corpus.
# Usage: scripts/run-fuzzers.sh [seconds-per-target] | --build-only
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [[ "${1:-}" == "--build-only" ]]; then
  build_only=1
  shift
fi
seconds=${1:-20}
./scripts/install-deps.sh --test
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DVQ_FUZZ=ON \
  -DVQ_TESTS=OFF -DVQ_BENCH=OFF >/dev/null
# Only the fuzz targets: the program itself is not linked with the fuzzing runtime.
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"
if [[ $build_only == 1 ]]; then exit 0; fi
shopt -s nullglob
for bin in build-fuzz/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  corpus=fuzz/corpus/$name
  work=$(mktemp -d)
  [[ -d $corpus ]] && cp -r "$corpus"/. "$work"/
  echo "== fuzzing $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -print_final_stats=1 "$work" 2>&1 | tail -n 12
  rm -rf "$work"
done
