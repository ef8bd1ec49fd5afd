#!/usr/bin/env bash
# Builds the program and its tests with ThreadSanitizer in build-tsan and runs
# the dashboard tests: the two-thread runtime and its channels in-process, and
# the end-to-end runs of the instrumented binary in a terminal (a data race in
# the program makes it exit with status 66, which those tests see).
# Usage: scripts/tsan-dashboard.sh [--build-only] [gtest filter, default all dashboard tests]
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [[ "${1:-}" == "--build-only" ]]; then
  build_only=1
  shift
fi
# The prompt-quit test measures how fast the process exits while a detached
# worker sits in a blocking connect; under ThreadSanitizer's runtime that exit
# takes longer than the test's 1 s bound, so it runs in the plain and ASan
# builds only.
filter=${1:-'Dashboard*:WanDashboardE2e.*:QuickConnectE2e.*:-DashboardE2e.QuitIsPromptWhileTheWorkerHangsInAConnect'}
# g++ warns that Boost.Asio's std::atomic_thread_fence is invisible to the
# sanitizer (-Wtsan); the fence guards Asio's internal handoffs, which the
# program never shares between threads, so the warning must not fail the build.
# Only the test files that hold the filter's suites are compiled: the names
# before the '-' become patterns for the TEST lines (gtest's * matches any
# name characters), so a dashboard test added to any file is found too.
suites=()
IFS=: read -r -a patterns <<<"${filter%%-*}"
for pattern in "${patterns[@]}"; do
  [[ -n $pattern ]] || continue
  suite=${pattern%%.*}
  suites+=("${suite//\*/[A-Za-z0-9_]*}")
done
files=$(cd tests && grep -l -E "^(TEST|TEST_F|TEST_P)\(($(IFS='|'; echo "${suites[*]}")), " -r unit e2e | sort | paste -sd';')
[[ -n $files ]] || { echo "no test file holds the tests of $filter" >&2; exit 1; }
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVQ_TSAN=ON -DVQ_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-Wno-tsan" "-DVQ_TEST_FILES=$files" >/dev/null
cmake --build build-tsan -j"$(nproc)" --target velquarin_tests velquarin_probe
if [[ $build_only == 1 ]]; then exit 0; fi
# halt_on_error: the first race fails the run at once, with its report.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
cd build-tsan
./velquarin_tests --gtest_filter="$filter"
