#!/usr/bin/env bash
# Builds velquarin_probe (installing missing packages first) and runs it with
# the given options. `./run.sh demo` runs the no-hardware demo instead.
# The build stays in the project's folder; the program runs in the caller's
# working directory, so relative paths (--record, --gen-link-key, ...) and the
# files it keeps (saved target, calibration) are where the caller is.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
(cd "$here" && ./scripts/install-deps.sh)
if [[ "${1:-}" == "demo" ]]; then
  shift
  exec "$here/scripts/demo.sh" "$@"
fi
(cd "$here" && ./scripts/build-quietly.sh build -DCMAKE_BUILD_TYPE=Release -DVQ_TESTS=OFF \
  -DVQ_BENCH=OFF -- velquarin_probe velquarin_machine)
exec "$here/build/velquarin_probe" "$@"
