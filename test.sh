#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test
# suite through CTest; the package manager and the compiler say one line per
# step (their output is logged, and shown when they fail). `./test.sh
# --sanitize` does the same in a separate AddressSanitizer +
# UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh --test
build=build-test
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ "${1:-}" == "--sanitize" ]]; then
  build=build-asan
  flags=(-DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=ON -DVQ_BENCH=OFF)
fi
# The compiler's output stays in $build/.build.log unless the build fails.
./scripts/build-quietly.sh "$build" "${flags[@]}" -- all
ctest --test-dir "$build" --output-on-failure -j2
