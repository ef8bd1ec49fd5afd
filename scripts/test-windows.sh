#!/usr/bin/env bash
# The Windows build's tests: builds the .exe files (scripts/build-windows.sh
# --tests), runs the unit tests under wine, then the end-to-end tests that pit
# the Windows binaries under wine against the Linux build (WindowsE2e.* in the
# Linux test binary, built in build-test/ as ./test.sh does).
# Wine's prefix lives in build-windows/wine, so nothing under $HOME changes.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build-windows.sh --tests

export WINEPREFIX="$PWD/build-windows/wine" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
# One wine server for all the runs below instead of one per program start;
# stopped on every way out.
/usr/lib/wine/wineserver -p
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT

echo "== unit tests under wine"
ctest --test-dir build-windows --output-on-failure

echo "== Windows binaries against the Linux build"
/usr/lib/wine/wineserver -k
./scripts/install-deps.sh --test
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-test -j2 --target velquarin_tests
VQ_WINDOWS_BUILD="$PWD/build-windows" ./build-test/velquarin_tests --gtest_filter='WindowsE2e.*'
