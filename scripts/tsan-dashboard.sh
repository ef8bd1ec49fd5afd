#!/usr/bin/env bash
# Builds the program and its tests with ThreadSanitizer in build-tsan and runs
# the dashboard tests: the two-thread runtime and its channels in-process, and
# the end-to-end runs of the instrumented binary in a terminal (a data race in
# the program makes it exit with status 66, which those tests see).
# Usage: scripts/tsan-dashboard.sh [extra gtest filter, default all dashboard tests]
set -euo pipefail
cd "$(dirname "$0")/.."
# The prompt-quit test measures how fast the process exits while a detached
# worker sits in a blocking connect; under ThreadSanitizer's runtime that exit
# takes longer than the test's 1 s bound, so it runs in the plain and ASan
# builds only.
filter=${1:-'Dashboard*:WanDashboardE2e.*:QuickConnectE2e.*:-DashboardE2e.QuitIsPromptWhileTheWorkerHangsInAConnect'}
# g++ warns that Boost.Asio's std::atomic_thread_fence is invisible to the
# sanitizer (-Wtsan); the fence guards Asio's internal handoffs, which the
# program never shares between threads, so the warning must not fail the build.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVQ_TSAN=ON -DVQ_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-Wno-tsan" >/dev/null
cmake --build build-tsan -j"$(nproc)" --target velquarin_tests velquarin_probe
# halt_on_error: the first race fails the run at once, with its report.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
cd build-tsan
./velquarin_tests --gtest_filter="$filter"
