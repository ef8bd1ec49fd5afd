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
# The prefix is created (or updated) here, and wine's own services are started
# apart from the tests: services started by a test's first program would hold
# its output pipe open for as long as they run. One wine server then serves
# all the runs below instead of one per program start; it is stopped on every
# way out.
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
# wineboot's status on a fresh prefix tells nothing useful; its registry does.
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 </dev/null || true
/usr/lib/wine/wineserver -w
[[ -f "$WINEPREFIX/system.reg" ]] || { echo "wine could not set up $WINEPREFIX" >&2; exit 1; }
/usr/lib/wine/wineserver -p
/usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 </dev/null  # starts the services once

echo "== unit tests under wine"
ctest --test-dir build-windows --output-on-failure

echo "== Windows binaries against the Linux build"
/usr/lib/wine/wineserver -k
./test.sh --build-only
VQ_WINDOWS_BUILD="$PWD/build-windows" ./build-test/velquarin_tests --gtest_filter='WindowsE2e.*'
