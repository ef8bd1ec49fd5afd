#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test
# suite through CTest; the package manager and the compiler say one line per
# step (their output is logged, and shown when they fail). `./test.sh
# --sanitize` does the same in a separate AddressSanitizer +
# UndefinedBehaviorSanitizer build; `--build-only` stops after the build.
set -euo pipefail
cd "$(dirname "$0")"
build=build-test
# Line tables are debug information enough for a test run's backtraces; the
# test code (never the program) is compiled at -O1. Together they take a third
# off the build. Other scripts that need this tree build it through here.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_LINE_TABLES=ON -DVQ_TEST_CODE_FLAGS=-O1)
build_only=0
for arg in "$@"; do
  case "$arg" in
    --sanitize)
      build=build-asan
      flags=(-DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=ON -DVQ_BENCH=OFF)
      ;;
    --build-only) build_only=1 ;;
    *) echo "usage: $0 [--sanitize] [--build-only]" >&2; exit 2 ;;
  esac
done
./scripts/install-deps.sh --test
# The compiler's output stays in $build/.build.log unless the build fails.
./scripts/build-quietly.sh "$build" "${flags[@]}" -- all
if [[ $build_only == 1 ]]; then exit 0; fi
if [[ $build == build-asan ]]; then
  # The programs the tests start inherit this too.
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi
ctest --test-dir "$build" --output-on-failure -j2
