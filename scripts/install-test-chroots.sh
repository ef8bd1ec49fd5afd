#!/usr/bin/env bash
# Installs each Debian package given (default: the amd64 one from
# scripts/package-test.sh and the arm64 one from scripts/build-arm64.sh) in
# throw-away minimal Debian 12 (bookworm) and 13 (trixie) trees of its
# architecture, made here with debootstrap from the configured Debian mirror;
# arm64 trees run under Debian 13's qemu (scripts/lib/foreign-arch.sh). In
# each: `apt-get install ./velquarin-probe_*.deb` must resolve every
# dependency from that release, the program answer --version and --help, the
# udev rule, unit and environment file be in place, and `apt-get purge` leave
# none of the package's files behind. Each tree is deleted afterwards.
#
# debootstrap's and apt's downloads are kept in $VQ_CACHE_DIR (build-cache/)
# so later runs fetch only what changed. Needs root (debootstrap, chroot).
#
#   ./scripts/install-test-chroots.sh [--suites "bookworm trixie"] [DEB...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/foreign-arch.sh

suites=(bookworm trixie)
if [[ "${1:-}" == "--suites" ]]; then
  read -r -a suites <<<"$2"
  shift 2
fi
debs=("$@")
if [[ ${#debs[@]} -eq 0 ]]; then
  debs=(build-package/velquarin-probe_*_amd64.deb build-arm64/velquarin-probe_*_arm64.deb)
fi
for deb in "${debs[@]}"; do
  [[ -f $deb ]] || { echo "no package at $deb (build it first)" >&2; exit 1; }
done
[[ $(id -u) -eq 0 ]] || { echo "debootstrap and chroot need root" >&2; exit 1; }
./scripts/install-deps.sh --arm64

name=velquarin-probe
mirror=$(vq_debian_mirror)
cache=$(vq_cache_dir)
host_arch=$(dpkg --print-architecture)
root=
cleanup() {
  vq_binfmt_off
  if [[ -n $root && -d $root ]]; then rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT
binfmt_on=0

step() { printf '\n== %s\n' "$*"; }
die() {
  echo "install test ($suite, $arch): $*" >&2
  exit 1
}

# Runs a shell script inside the tree, with /proc mounted in a private mount
# namespace, so that nothing stays mounted whatever happens.
in_tree() {
  unshare --mount --propagation private -- sh -c \
    'mount -t proc proc "$1/proc" && shift && exec chroot "$@"' \
    sh "$root" "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 /bin/sh -ec "$1"
}

results=()
for deb in "${debs[@]}"; do
  arch=$(dpkg-deb --field "$deb" Architecture)
  if [[ $arch != "$host_arch" && $binfmt_on == 0 ]]; then
    [[ $arch == arm64 ]] || { echo "no emulator for $arch" >&2; exit 1; }
    vq_binfmt_on "$(vq_qemu_aarch64)"
    binfmt_on=1
  fi
  for suite in "${suites[@]}"; do
    started=$SECONDS
    step "$suite $arch: debootstrap"
    root=$(mktemp -d "$PWD/build-chroot.XXXXXX")
    mkdir -p "$cache/debootstrap/$suite-$arch" "$cache/apt/$suite-$arch/lists" \
      "$cache/apt/$suite-$arch/archives"
    debootstrap --variant=minbase --arch="$arch" --cache-dir="$cache/debootstrap/$suite-$arch" \
      "$suite" "$root" "$mirror" >"$root.log" 2>&1 || { tail -20 "$root.log"; die "debootstrap failed"; }
    rm -f "$root.log"
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    # The lists and packages of the last run: apt fetches only what changed.
    cp -a "$cache/apt/$suite-$arch/lists/." "$root/var/lib/apt/lists/"
    cp -a "$cache/apt/$suite-$arch/archives/." "$root/var/cache/apt/archives/"
    cp "$deb" "$root/tmp/"
    file=/tmp/$(basename "$deb")

    step "$suite $arch: apt-get install $file"
    in_tree "apt-get -qq update && apt-get install -y -qq --no-install-recommends $file >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }" ||
      die "apt-get install failed"
    cp -a "$root/var/lib/apt/lists/." "$cache/apt/$suite-$arch/lists/"
    find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec cp -n {} "$cache/apt/$suite-$arch/archives/" \;
    version=$(dpkg-deb --field "$deb" Version)
    out=$(in_tree "velquarin_probe --version")
    [[ $out == "velquarin_probe $version" ]] || die "--version printed: $out"
    help=$(in_tree "velquarin_probe --help")
    grep -q -F "  velquarin_probe [--listen] [--bridge]" <<<"$help" || die "--help printed: $help"
    for f in /usr/bin/velquarin_probe /usr/lib/udev/rules.d/70-velquarin.rules \
      /usr/lib/systemd/system/velquarin-receiver.service /etc/default/velquarin-receiver; do
      # Debian 13 has merged /usr: /lib is /usr/lib; Debian 12 may keep both.
      [[ -f $root$f || -f $root${f#/usr} ]] || die "not installed: $f"
    done
    in_tree "dpkg-query -L $name" | while read -r path; do
      [[ -f $root$path ]] && echo "$path"
    done >"$root/tmp/files"
    [[ -s $root/tmp/files ]] || die "dpkg lists no files of $name"
    echo "installed: $out, --help $(wc -l <<<"$help") lines, $(wc -l <"$root/tmp/files") files"

    step "$suite $arch: apt-get purge"
    in_tree "apt-get purge -y -qq $name >/dev/null"
    status=$(in_tree "dpkg-query -W -f='\${Status}' $name 2>/dev/null || true")
    [[ -z $status || $status == *" not-installed" ]] || die "dpkg still lists $name: $status"
    while read -r path; do
      [[ ! -e $root$path ]] || die "left behind by the purge: $path"
    done <"$root/tmp/files"
    rm -rf --one-file-system "$root"
    root=
    results+=("$suite $arch: installed, ran, purged ($((SECONDS - started)) s)")
  done
done
step "install test: passed"
printf '%s\n' "${results[@]}"
