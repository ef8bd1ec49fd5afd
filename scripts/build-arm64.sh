#!/usr/bin/env bash
# Cross-compiles for 64-bit ARM Linux (Raspberry Pi OS / Debian arm64) with
# Debian's cross compiler and the :arm64 multiarch libraries
# (scripts/install-deps.sh --arm64, cmake/aarch64-linux-gnu.cmake) into
# build-arm64/: velquarin_probe, velquarin_tests (unit tests) and the Debian package
# velquarin-probe_<version>_arm64.deb.
#
#   ./scripts/build-arm64.sh             all three
#   ./scripts/build-arm64.sh --tests     the program and the test binary only
#
# One tree serves both: the package's settings (Release, Debian's hardening
# flags, installed under /usr, {fmt} compiled in) with the test binary beside
# it, so the program the tests exercise is the one packaged and nothing is
# compiled twice. The test code itself is compiled at -O1: that takes about
# 40 % off its compile time, for tests that run once. The man page and
# the tests' discovery run the arm64 program: under Debian 13's qemu
# (scripts/lib/foreign-arch.sh), registered with the kernel for the duration
# of the build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/foreign-arch.sh

want_package=1
case "${1:-}" in
  --tests) want_package=0 ;;
  "") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

./scripts/install-deps.sh --arm64 --package
qemu=$(vq_qemu_aarch64)
trap vq_binfmt_off EXIT
vq_binfmt_on "$qemu"

build=build-arm64
export DEB_HOST_ARCH=arm64 DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The package's files are stripped (CPACK_STRIP_FILES): debug information
# would be compiled only to be thrown away.
export DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DVQ_TESTS=ON -DVQ_E2E_TESTS=OFF -DVQ_BENCH=OFF -DVQ_FMT_HEADER_ONLY=ON \
  -DVQ_TEST_CODE_FLAGS=-O1 \
  -DCMAKE_INSTALL_PREFIX=/usr -DVQ_LAUNCH_COMMAND=velquarin_probe \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$qemu" \
  "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j2 --target velquarin_probe velquarin_tests
readelf -h "$build/velquarin_probe" | grep -q 'Machine: *AArch64' ||
  { echo "$build/velquarin_probe is not an arm64 program" >&2; exit 1; }

if [[ $want_package == 1 ]]; then
  cmake --build "$build" -j2
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  rm -f "$build"/velquarin-probe_*.deb
  (cd "$build" && cpack -G DEB >/dev/null)
  deb="$build/velquarin-probe_${version}_arm64.deb"
  [[ -f $deb ]] || { echo "no package at $deb" >&2; exit 1; }
  dpkg-deb --field "$deb" Package Version Architecture Depends Installed-Size
  if [[ $(dpkg-deb --field "$deb" Depends) == *libfmt* ]]; then
    echo "$deb depends on libfmt, whose package name differs between Debian 12 and 13" >&2
    exit 1
  fi
  lintian --fail-on error --display-level '>=info' "$deb"
  echo "Built $deb"
fi
