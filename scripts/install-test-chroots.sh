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
# so later runs fetch only what changed; each tree's log is in
# build-chroot-logs/. Needs root (debootstrap, chroot).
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
logs=build-chroot-logs
rm -rf "$logs"
mkdir -p "$logs"
work=$(mktemp -d "$PWD/build-chroot.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait || true
  rm -rf --one-file-system "$work"
  vq_binfmt_off
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

# One release and architecture, start to end; runs in its own subshell, which
# deletes its tree however it ends.
check_one() {
  local suite=$1 arch=$2 deb=$3 started=$SECONDS
  root=$work/$suite-$arch
  mkdir "$root"
  trap 'rm -rf --one-file-system "$root"' EXIT
  die() {
    echo "install test ($suite, $arch): $*" >&2
    exit 1
  }
  # Runs a shell script inside the tree, with /proc mounted in a private
  # mount namespace, so that nothing stays mounted whatever happens.
  in_tree() {
    unshare --mount --propagation private -- sh -c \
      'mount -t proc proc "$1/proc" && shift && exec chroot "$@"' \
      sh "$root" "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 /bin/sh -ec "$1"
  }

  step "$suite $arch: debootstrap"
  mkdir -p "$cache/debootstrap/$suite-$arch" "$cache/apt/$suite-$arch/lists" \
    "$cache/apt/$suite-$arch/archives"
  debootstrap --variant=minbase --arch="$arch" --cache-dir="$cache/debootstrap/$suite-$arch" \
    "$suite" "$root" "$mirror" || die "debootstrap failed"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  # The lists and packages of the last run: apt fetches only what changed.
  cp -a "$cache/apt/$suite-$arch/lists/." "$root/var/lib/apt/lists/"
  cp -a "$cache/apt/$suite-$arch/archives/." "$root/var/cache/apt/archives/"
  cp "$deb" "$root/tmp/"
  local file=/tmp/${deb##*/}

  step "$suite $arch: apt-get install $file"
  in_tree "apt-get -qq update && apt-get install -y -qq --no-install-recommends $file" ||
    die "apt-get install failed"
  cp -a "$root/var/lib/apt/lists/." "$cache/apt/$suite-$arch/lists/"
  find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' \
    -exec cp -n {} "$cache/apt/$suite-$arch/archives/" \;
  local version out help status path
  version=$(dpkg-deb --field "$deb" Version)
  out=$(in_tree "velquarin_probe --version")
  [[ $out == "velquarin_probe $version" ]] || die "--version printed: $out"
  help=$(in_tree "velquarin_probe --help")
  grep -q -F "  velquarin_probe [--listen] [--bridge]" <<<"$help" || die "--help printed: $help"
  for path in /usr/bin/velquarin_probe /usr/lib/udev/rules.d/70-velquarin.rules \
    /usr/lib/systemd/system/velquarin-receiver.service /etc/default/velquarin-receiver; do
    [[ -f $root$path ]] || die "not installed: $path"
  done
  in_tree "dpkg-query -L $name" | while read -r path; do
    if [[ -f $root$path ]]; then echo "$path"; fi
  done >"$root/tmp/files"
  [[ -s $root/tmp/files ]] || die "dpkg lists no files of $name"
  echo "installed: $out, --help $(wc -l <<<"$help") lines, $(wc -l <"$root/tmp/files") files"
  in_tree "dpkg-query -W -f='\${Depends}\n' $name"

  step "$suite $arch: apt-get purge"
  in_tree "apt-get purge -y -qq $name"
  status=$(in_tree "dpkg-query -W -f='\${Status}' $name 2>/dev/null || true")
  [[ -z $status || $status == *" not-installed" ]] || die "dpkg still lists $name: $status"
  while read -r path; do
    [[ ! -e $root$path ]] || die "left behind by the purge: $path"
  done <"$root/tmp/files"
  echo "$suite $arch: installed, ran, purged ($((SECONDS - started)) s)"
}

# The trees are made side by side: most of debootstrap's time is waiting for
# downloads and for dpkg's disk writes, not for the processors.
names=()
for deb in "${debs[@]}"; do
  arch=$(dpkg-deb --field "$deb" Architecture)
  if [[ $arch != "$host_arch" ]] && [[ ! -f /proc/sys/fs/binfmt_misc/$vq_binfmt_name ]]; then
    [[ $arch == arm64 ]] || { echo "no emulator for $arch" >&2; exit 1; }
    vq_binfmt_on "$(vq_qemu_aarch64)"
  fi
  for suite in "${suites[@]}"; do
    (check_one "$suite" "$arch" "$deb") >"$logs/$suite-$arch.log" 2>&1 &
    pids+=($!)
    names+=("$suite-$arch")
  done
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    tail -1 "$logs/${names[$i]}.log"
  else
    failed=1
    echo "== ${names[$i]} failed; the end of its log ($logs/${names[$i]}.log):"
    tail -25 "$logs/${names[$i]}.log"
  fi
done
pids=()
[[ $failed == 0 ]] || exit 1
step "install test: passed"
