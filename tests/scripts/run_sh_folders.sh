#!/usr/bin/env bash
# ./run.sh as a newcomer meets it from another folder: it installs and builds
# in the project's folder but runs the program in the caller's working
# directory, with the arguments as given, so relative paths (a new key file,
# a recording) land where the caller is; `./run.sh demo` hands its arguments
# to the demo. Stand-ins for the install, build and demo scripts: nothing is
# installed or built.
# Usage: run_sh_folders.sh <source dir>
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
project="$work/project with space"
caller="$work/caller"
mkdir -p "$project/scripts" "$caller"
cp "$source_dir/run.sh" "$project/run.sh"

cat >"$project/scripts/install-deps.sh" <<'EOF'
#!/usr/bin/env bash
echo "install-deps in $(pwd)" >>"$STEPS"
EOF
# Makes a program that says where it runs and what it was given.
cat >"$project/scripts/build-quietly.sh" <<'EOF'
#!/usr/bin/env bash
echo "build $1 in $(pwd)" >>"$STEPS"
mkdir -p "$1"
printf '#!/usr/bin/env bash\necho "program in $(pwd)"\nprintf "arg:%%s\\n" "$@"\n' \
  >"$1/velquarin_probe"
chmod +x "$1/velquarin_probe"
EOF
cat >"$project/scripts/demo.sh" <<'EOF'
#!/usr/bin/env bash
echo "demo in $(pwd)"
printf 'arg:%s\n' "$@"
EOF
chmod +x "$project/run.sh" "$project"/scripts/*.sh
export STEPS="$work/steps"

failed=0
expect() {  # what, expected, actual
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL: %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$3"
    failed=1
  fi
}

cd "$caller"
out=$("../project with space/run.sh" --gen-link-key "k 2.key")
expect "the program runs in the caller's folder with the arguments as given" \
  "program in $caller
arg:--gen-link-key
arg:k 2.key" "$out"
expect "packages and build in the project's folder" \
  "install-deps in $project
build build in $project" "$(cat "$STEPS")"

: >"$STEPS"
out=$("$project/run.sh" demo --report r.txt)
expect "the demo gets its arguments, from the caller's folder" "demo in $caller
arg:--report
arg:r.txt" "$out"
expect "nothing is built for the demo by run.sh" "install-deps in $project" "$(cat "$STEPS")"

[[ $failed -eq 0 ]] && echo "run.sh: builds in the project, runs in the caller's folder"
exit $failed
