#!/usr/bin/env bash
# The arm64 build's tests under Debian 13's qemu-user (scripts/lib/
# foreign-arch.sh): builds the arm64 tree (scripts/build-arm64.sh --tests),
# runs its unit tests, then the end-to-end tests that pit the arm64 receiver
# against this machine's sender (Arm64E2e.* in the native test binary, built
# in build-test/ as ./test.sh does), open and keyed.
#
# The arm64 test binary holds the unit tests only (the end-to-end suites are
# the native build's; under emulation each would start dozens of emulated
# programs). Unit tests that cannot run under user-mode emulation are listed
# below with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/foreign-arch.sh
./scripts/build-arm64.sh --tests
qemu=$(vq_qemu_aarch64)
# Programs the tests start (the probe, the fake controller's library) are
# arm64 too: the kernel hands them to qemu while the tests run.
trap vq_binfmt_off EXIT
vq_binfmt_on "$qemu"

# Unit tests that cannot run under qemu-user, with the reason.
emulation_excluded=(
  "ConnectWanTest.LinkHealthShowsTheKernelsRoundTripOnLoopbackNotTheNextSends  asserts a round trip of a few ms at most on loopback: under emulation the test's own receiver thread sets TCP_QUICKACK again too late for frames sent back to back, so its kernel delays the acknowledgements (about 50 ms measured)"
)

# A renamed test would otherwise run here again unnoticed, or an exclusion
# outlive its test; each excluded name must still be a test of the binary.
listed=$("$qemu" build-arm64/velquarin_tests --gtest_list_tests |
  awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
filter="*"
if [[ ${#emulation_excluded[@]} -gt 0 ]]; then
  filter+="-"
  for test in "${emulation_excluded[@]}"; do
    if ! grep -qxF "${test%% *}" <<<"$listed"; then
      echo "test-arm64.sh: no test named ${test%% *} to leave out" >&2
      exit 1
    fi
    filter+="${test%% *}:"
  done
fi

echo "== arm64 unit tests under $("$qemu" --version | head -1)"
started=$SECONDS
"$qemu" build-arm64/velquarin_tests --gtest_filter="${filter%:}" --gtest_brief=1
echo "arm64 unit tests: $((SECONDS - started)) s"

echo "== the arm64 receiver against this machine's sender"
./test.sh --build-only
VQ_ARM64_BUILD="$PWD/build-arm64" VQ_ARM64_QEMU="$qemu" \
  ./build-test/velquarin_tests --gtest_filter='*Arm64E2e.*'
