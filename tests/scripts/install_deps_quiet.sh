#!/usr/bin/env bash
# scripts/install-deps.sh as a newcomer meets it, with stand-ins for dpkg-query,
# apt-get and sudo first on PATH (nothing is installed): with a package missing
# it says one line before and one after and keeps apt's chatter in a log; when
# apt fails it shows the log's last 30 lines and its path and fails; with
# nothing missing it says nothing.
# Usage: install_deps_quiet.sh <source dir>
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/tmp"

# Every package is installed except the one named in $MISSING_PACKAGE.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
package=${!#}
if [[ "$package" == "${MISSING_PACKAGE:-}" ]]; then
  echo "dpkg-query: no packages found matching $package" >&2
  exit 1
fi
printf 'install ok installed'
EOF
# Chatters as apt does; fails the install when $APT_FAILS is set.
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*" >>"$APT_CALLS"
if [[ " $* " == *" update "* ]]; then
  echo "Hit:1 http://deb.debian.org/debian bookworm InRelease"
  exit 0
fi
for i in $(seq 1 60); do echo "apt line $i"; done
echo "apt error line" >&2
if [[ -n "${APT_FAILS:-}" ]]; then
  echo "E: Unable to locate package $MISSING_PACKAGE"
  exit 100
fi
echo "Setting up $MISSING_PACKAGE ..."
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/usr/bin/env bash
exec "$@"
EOF
chmod +x "$work/bin/"*

export PATH="$work/bin:$PATH" TMPDIR="$work/tmp" APT_CALLS="$work/apt-calls"
failures=0
check() { # description, command...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}
run() { # prints the script's whole output (both streams) to $work/out, status to $work/status
  set +e
  "$source_dir/scripts/install-deps.sh" "$@" >"$work/out" 2>&1
  echo $? >"$work/status"
  set -e
}
log_of() { sed -n 's/.*(log: \(.*\))$/\1/p' "$work/out"; }

# Nothing missing: no output, apt never runs.
rm -f "$APT_CALLS"
MISSING_PACKAGE="" run --test
check "nothing missing: status 0" test "$(cat "$work/status")" -eq 0
check "nothing missing: no output" test ! -s "$work/out"
check "nothing missing: apt-get not run" test ! -e "$APT_CALLS"

# A package missing: two lines, the log holds apt's output.
MISSING_PACKAGE=tmux run --test
cat "$work/out"
check "install: status 0" test "$(cat "$work/status")" -eq 0
check "install: two lines" test "$(wc -l <"$work/out")" -eq 2
check "install: first line names the package" \
  test "$(head -n 1 "$work/out")" == "installing packages: tmux…"
log=$(log_of)
check "install: second line names the log" grep -q -x "installed (log: .*)" "$work/out"
check "install: the log exists" test -f "$log"
check "install: the log holds apt's output" grep -q -x "Setting up tmux ..." "$log"
check "install: the log holds apt's errors" grep -q -x "apt error line" "$log"
check "install: apt-get installed only the missing package" \
  grep -q -x "apt-get .* install -y --no-install-recommends tmux" "$APT_CALLS"

# apt fails: the last 30 lines of the log, then its path; status not 0.
APT_FAILS=1 MISSING_PACKAGE=tmux run --test
cat "$work/out"
check "failure: status not 0" test "$(cat "$work/status")" -ne 0
check "failure: 1 + 30 + 1 lines" test "$(wc -l <"$work/out")" -eq 32
check "failure: apt's last line shown" grep -q -x "E: Unable to locate package tmux" "$work/out"
check "failure: the 30th line from the end shown" grep -q -x "apt line 33" "$work/out"
check "failure: the 31st line from the end not shown" \
  bash -c "! grep -q -x 'apt line 32' '$work/out'"
check "failure: last line names the log" \
  grep -q -x "installing packages failed (log: .*)" <(tail -n 1 "$work/out")
log=$(log_of)
check "failure: the log holds all of apt's output" grep -q -x "apt line 1" "$log"

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install-deps.sh: quiet install, failure tail and no-op all as expected"
