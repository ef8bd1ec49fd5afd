#!/usr/bin/env bash
# Configures and builds the given targets without showing the compiler's
# output unless the build fails (the output stays in BUILD_DIR/.build.log).
# Says "building…" first when there is something to build, and nothing when
# the last build of these targets is newer than every source.
# Usage: scripts/build-quietly.sh BUILD_DIR [cmake option...] -- TARGET...
set -euo pipefail
cd "$(dirname "$0")/.."

build=$1
shift
options=()
while [[ $# -gt 0 && "$1" != "--" ]]; do
  options+=("$1")
  shift
done
if [[ $# -gt 0 ]]; then shift; fi
targets=("$@")

mkdir -p "$build"
log=$build/.build.log
# Holds the options and targets of the last good build; its time is that build's.
stamp=$build/.built
wanted="${options[*]} -- ${targets[*]}"
if [[ ! -f $stamp ]]; then
  echo "building (first run takes a few minutes)…" >&2
elif [[ "$(cat "$stamp")" != "$wanted" ||
  -n "$(find CMakeLists.txt src tests -newer "$stamp" -print -quit)" ]]; then
  echo "building…" >&2
fi

if ! { cmake -S . -B "$build" "${options[@]}" &&
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "build failed" >&2
  exit 1
fi
printf '%s\n' "$wanted" >"$stamp"
