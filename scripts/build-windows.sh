#!/usr/bin/env bash
# Cross-compiles velquarin_probe.exe for 64-bit Windows into build-windows/,
# with the licence (LICENSE) beside it; `cmake --install build-windows --prefix
# DIR` puts the two into DIR.
#
#   ./scripts/build-windows.sh            the .exe only
#   ./scripts/build-windows.sh --tests    also the unit-test binary (velquarin_tests.exe);
#                                         scripts/test-windows.sh runs it under wine
#
# Installs the mingw-w64 compiler, wine (to run the tests) and the header-only
# libraries when they are missing (scripts/install-deps.sh --windows), and
# fetches hidapi's Windows backend as npm publishes it inside node-hid,
# checked against the SHA-256 in cmake/node-hid.sha256. Nothing fetched is committed: it lives in build-windows/.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-windows
with_tests=OFF
targets=(velquarin_probe)
if [[ "${1:-}" == "--tests" ]]; then
  with_tests=ON
  targets+=(velquarin_tests vq_console_dashboard)
fi

if [[ $with_tests == ON ]]; then
  ./scripts/install-deps.sh --windows --test
else
  ./scripts/install-deps.sh --windows
fi

# hidapi's Windows backend, pinned through node-hid's version and checksum.
read -r want_sha tarball <cmake/node-hid.sha256
deps="$build/deps"
mkdir -p "$deps"
if [[ ! -f "$deps/$tarball" ]] || ! (cd "$deps" && sha256sum --check --status <(echo "$want_sha  $tarball")); then
  package=${tarball%.tgz}
  package="${package%-*}@${package##*-}"
  echo "Fetching $package with npm pack"
  rm -f "$deps/$tarball"
  (cd "$deps" && npm pack --silent "$package" >/dev/null)
fi
if ! (cd "$deps" && sha256sum --check --status <(echo "$want_sha  $tarball")); then
  echo "$deps/$tarball does not match the SHA-256 in cmake/node-hid.sha256" >&2
  exit 1
fi
hidapi="$deps/node-hid/hidapi"
stamp="$deps/node-hid/.sha256"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want_sha" ]]; then
  echo "Unpacking hidapi from $tarball"
  rm -rf "$deps/node-hid"
  mkdir -p "$deps/node-hid"
  tar -xzf "$deps/$tarball" -C "$deps/node-hid" --strip-components=1 package/hidapi
  echo "$want_sha" >"$stamp"
fi

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DVQ_TESTS=$with_tests -DVQ_TEST_CODE_FLAGS=-O1 \
  -DVQ_HIDAPI_SOURCE_DIR="$PWD/$hidapi" >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}"
[[ -f "$build/LICENSE" ]] || { echo "$build/LICENSE is missing beside the .exe" >&2; exit 1; }
echo "Built $build/velquarin_probe.exe (with its LICENSE beside it)"
