#!/usr/bin/env bash
# Builds the program as a Debian package and checks it the way a user meets
# it: the install tree under DESTDIR, the man page, the systemd unit, lintian;
# then installs the package on this machine with dpkg, runs the program from
# /usr/bin, and removes and purges it again so the machine is left as it was.
# dpkg needs root: run as root or with sudo at hand.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --package

name=velquarin-probe
build=build-package
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

step() { printf '\n== %s\n' "$*"; }
die() {
  echo "package test: $*" >&2
  exit 1
}
is_installed() { dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q ' installed$'; }
is_known() { dpkg-query -W -f='${Status}' "$name" >/dev/null 2>&1 &&
  ! dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q ' not-installed$'; }

# Someone's own copy is not ours to replace and remove.
if is_known; then die "$name is already known to dpkg; remove it first (dpkg --purge $name)"; fi
# The service's key directory is the operator's, not the package's.
key_dir=/etc/velquarin-receiver
if [[ -e $key_dir ]]; then die "$key_dir exists; it is not ours to use and remove"; fi

stage=$(mktemp -d)
we_installed=0
we_keyed=0
cleanup() {
  rm -rf "$stage"
  if [[ $we_keyed -eq 1 ]]; then "${sudo_cmd[@]}" rm -rf "$key_dir"; fi
  if [[ $we_installed -eq 1 ]] && is_known; then "${sudo_cmd[@]}" dpkg --purge "$name" >/dev/null; fi
}
trap cleanup EXIT

# {fmt} compiled in: one package for Debian 12 (libfmt9) and 13 (libfmt10).
step "build (Debian's hardening flags, installed under /usr)"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The package's files are stripped (CPACK_STRIP_FILES): debug information
# would be compiled only to be thrown away.
export DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVQ_TESTS=OFF -DVQ_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DVQ_LAUNCH_COMMAND=velquarin_probe -DVQ_FMT_HEADER_ONLY=ON \
  "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j"$(nproc)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

step "cmake --install into DESTDIR"
DESTDIR="$stage" cmake --install "$build" >/dev/null
(cd "$stage" && find . ! -type d | sort)
for file in usr/bin/velquarin_probe usr/lib/udev/rules.d/70-velquarin.rules \
  usr/lib/systemd/system/velquarin-receiver.service etc/default/velquarin-receiver \
  usr/share/man/man1/velquarin_probe.1.gz usr/share/doc/$name/README.md \
  usr/share/doc/$name/copyright usr/share/doc/$name/docs/service.md; do
  [[ -f "$stage/$file" ]] || die "missing from the install tree: /$file"
done

step "man page"
tests/packaging/man_page_covers_usage.sh "$build/velquarin_probe" "$build/packaging/velquarin_probe.1.gz"

step "cpack -G DEB"
(cd "$build" && cpack -G DEB >/dev/null)
deb="$build/${name}_${version}_$(dpkg --print-architecture).deb"
[[ -f "$deb" ]] || die "no package at $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Installed-Size
# A library whose package name differs between Debian 12 and 13 would tie
# the package to one of them (scripts/install-test-chroots.sh installs it in both).
[[ $(dpkg-deb --field "$deb" Depends) != *libfmt* ]] || die "the package depends on libfmt"

step "lintian"
lintian --fail-on error --display-level '>=info' "$deb"
echo "lintian: no errors"

step "dpkg -i"
we_installed=1
"${sudo_cmd[@]}" dpkg -i "$deb"
is_installed || die "dpkg does not list $name as installed"
out=$(/usr/bin/velquarin_probe --version)
echo "$out"
[[ "$out" == "velquarin_probe $version" ]] || die "unexpected --version output: $out"
help=$(/usr/bin/velquarin_probe --help)
grep -q -F "  velquarin_probe [--listen] [--bridge]" <<<"$help" || die "--help: $help"
grep -q -F -- "--version" <<<"$help" || die "--help does not list --version"
echo "--help: $(wc -l <<<"$help") lines"
for file in /usr/lib/udev/rules.d/70-velquarin.rules /etc/default/velquarin-receiver \
  /usr/share/man/man1/velquarin_probe.1.gz; do
  [[ -f "$file" ]] || die "not installed: $file"
done
# verify needs the unit where it belongs (its ExecStart must exist and the
# system's targets be at hand); the Documentation= page needs man-db.
man_check=()
command -v man >/dev/null || man_check=(--man=no)
systemd-analyze verify "${man_check[@]}" /usr/lib/systemd/system/velquarin-receiver.service
echo "systemd-analyze verify: passed"

# The keyed set-up of the README: a key the dynamic user could not read
# itself, handed over by systemd as a credential. systemd does not run here,
# so the check starts the installed unit as systemd would (credentials,
# ExecStart's variables, an unprivileged user) and a keyed sender drives it.
step "the receiver service, keyed"
we_keyed=1
"${sudo_cmd[@]}" install -d -m 700 "$key_dir"
"${sudo_cmd[@]}" /usr/bin/velquarin_probe --gen-link-key "$key_dir/link.key"
"${sudo_cmd[@]}" /usr/bin/python3 tests/packaging/keyed_service_check.py \
  /usr/lib/systemd/system/velquarin-receiver.service /etc/default/velquarin-receiver "$PWD"

step "dpkg -r, then --purge"
"${sudo_cmd[@]}" dpkg -r "$name"
[[ ! -e /usr/bin/velquarin_probe ]] || die "/usr/bin/velquarin_probe is still there after dpkg -r"
"${sudo_cmd[@]}" dpkg --purge "$name"
we_installed=0
[[ ! -e /etc/default/velquarin-receiver ]] || die "the environment file survived the purge"
"${sudo_cmd[@]}" rm -rf "$key_dir"
we_keyed=0
is_known && die "dpkg still knows $name"
echo "package test: passed"
