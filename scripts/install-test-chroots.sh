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
# Making the trees takes most of the time and needs no package, so it can run
# ahead while the packages build: `--make-trees` only makes them (in
# build-chroot-trees/, side by side) and exits; the next run without it takes
# each tree made that way, once, instead of making its own, and deletes it
# when done. A tree whose making did not finish is never used.
#
# debootstrap's and apt's downloads are kept in $VQ_CACHE_DIR (build-cache/)
# so later runs fetch only what changed; each tree's log is in
# build-chroot-logs/. Needs root (debootstrap, chroot).
#
#   ./scripts/install-test-chroots.sh [--suites "bookworm trixie"] [DEB...]
#   ./scripts/install-test-chroots.sh --make-trees [--suites "..."] [--arches "amd64 arm64"]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/foreign-arch.sh
source scripts/lib/kill-tree.sh

usage() {
  echo "usage: $0 [--suites \"bookworm trixie\"] [DEB...]" >&2
  echo "       $0 --make-trees [--suites \"bookworm trixie\"] [--arches \"amd64 arm64\"]" >&2
  exit 2
}
suites=(bookworm trixie)
arches=(amd64 arm64)
make_trees=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --make-trees) make_trees=1; shift ;;
    --suites) [[ $# -ge 2 ]] || usage; read -r -a suites <<<"$2"; shift 2 ;;
    --arches) [[ $# -ge 2 ]] || usage; read -r -a arches <<<"$2"; shift 2 ;;
    -*) usage ;;
    *) break ;;
  esac
done
debs=("$@")
if [[ $make_trees == 1 ]]; then
  [[ ${#debs[@]} -eq 0 ]] || usage
else
  if [[ ${#debs[@]} -eq 0 ]]; then
    debs=(build-package/velquarin-probe_*_amd64.deb build-arm64/velquarin-probe_*_arm64.deb)
  fi
  for deb in "${debs[@]}"; do
    [[ -f $deb ]] || { echo "no package at $deb (build it first)" >&2; exit 1; }
  done
fi
[[ $(id -u) -eq 0 ]] || { echo "debootstrap and chroot need root" >&2; exit 1; }
./scripts/install-deps.sh --arm64

name=velquarin-probe
mirror=$(vq_debian_mirror)
cache=$(vq_cache_dir)
host_arch=$(dpkg --print-architecture)
logs=build-chroot-logs
# Trees made ahead by --make-trees: <suite>-<arch> once finished, <suite>-<arch>.new until then.
trees=$PWD/build-chroot-trees
mkdir -p "$logs" "$trees"
work=$(mktemp -d "$PWD/build-chroot.XXXXXX")
pids=()
# Deletes a tree. debootstrap mounts /proc (and more) inside the tree while it
# works, and one killed midway may leave them mounted: those are unmounted
# first, and rm never crosses into another file system.
release_tree() {
  local root=$1 mnt
  awk -v r="$root/" 'index($2, r) == 1 {print $2}' /proc/mounts | sort -r |
    while read -r mnt; do umount -l "$mnt" || true; done
  rm -rf --one-file-system "$root"
}
# A stopped run stops its debootstraps too, not just the subshells that
# started them.
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill_tree "$pid"; done
  wait || true
  release_tree "$work"
  if [[ $make_trees == 1 ]]; then
    local tree
    for tree in "$trees"/*.new; do
      if [[ -d $tree ]]; then release_tree "$tree"; fi
    done
  fi
  vq_binfmt_off
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

step() { printf '\n== %s\n' "$*"; }

# Runs debootstrap for one release and architecture into $1 (which must not
# exist yet), with the downloads of the last run, and prepares the tree for apt.
debootstrap_tree() {
  local root=$1 suite=$2 arch=$3
  mkdir -p "$cache/debootstrap/$suite-$arch" "$cache/apt/$suite-$arch/lists" \
    "$cache/apt/$suite-$arch/archives"
  mkdir "$root"
  debootstrap --variant=minbase --arch="$arch" --cache-dir="$cache/debootstrap/$suite-$arch" \
    "$suite" "$root" "$mirror" || return 1
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  # The lists and packages of the last run: apt fetches only what changed.
  cp -a "$cache/apt/$suite-$arch/lists/." "$root/var/lib/apt/lists/"
  cp -a "$cache/apt/$suite-$arch/archives/." "$root/var/cache/apt/archives/"
}

# --make-trees: one tree, made under a temporary name and renamed when whole.
make_one() {
  local suite=$1 arch=$2 started=$SECONDS
  # Not local: the EXIT trap reads it after the function has returned.
  root=$trees/$suite-$arch
  release_tree "$root"
  release_tree "$root.new"
  trap 'release_tree "$root.new"' EXIT
  step "$suite $arch: debootstrap (made ahead)"
  debootstrap_tree "$root.new" "$suite" "$arch" || { echo "$suite $arch: debootstrap failed" >&2; exit 1; }
  mv "$root.new" "$root"
  echo "$suite $arch: tree made ($((SECONDS - started)) s)"
}

# One release and architecture, start to end; runs in its own subshell, which
# deletes its tree however it ends.
check_one() {
  local suite=$1 arch=$2 deb=$3 started=$SECONDS
  root=$work/$suite-$arch
  trap 'release_tree "$root"' EXIT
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

  # A tree made ahead is taken (moved, so no other run can take it too);
  # otherwise this run makes its own.
  if [[ -d $trees/$suite-$arch ]] && mv "$trees/$suite-$arch" "$root" 2>/dev/null; then
    step "$suite $arch: the tree made ahead by --make-trees"
  else
    step "$suite $arch: debootstrap"
    debootstrap_tree "$root" "$suite" "$arch" || die "debootstrap failed"
  fi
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
  # The keyed set-up: the unit loads the operator's key as its credential,
  # and the settings file holds the line that turns it on.
  grep -q '^LoadCredential=link-key:/etc/velquarin-receiver/link.key$' \
    "$root/usr/lib/systemd/system/velquarin-receiver.service" || die "the unit loads no link key"
  grep -q '^#VELQUARIN_LINK_KEY=--link-key ' "$root/etc/default/velquarin-receiver" ||
    die "the settings file has no link key line"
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
emulate_for() {
  local arch=$1
  if [[ $arch != "$host_arch" ]] && [[ ! -f /proc/sys/fs/binfmt_misc/$vq_binfmt_name ]]; then
    [[ $arch == arm64 ]] || { echo "no emulator for $arch" >&2; exit 1; }
    local qemu
    qemu=$(vq_qemu_aarch64)
    vq_binfmt_on "$qemu"
  fi
}
names=()
if [[ $make_trees == 1 ]]; then
  for arch in "${arches[@]}"; do
    emulate_for "$arch"
    for suite in "${suites[@]}"; do
      (make_one "$suite" "$arch") >"$logs/make-$suite-$arch.log" 2>&1 &
      pids+=($!)
      names+=("make-$suite-$arch")
    done
  done
else
  for deb in "${debs[@]}"; do
    arch=$(dpkg-deb --field "$deb" Architecture)
    emulate_for "$arch"
    for suite in "${suites[@]}"; do
      (check_one "$suite" "$arch" "$deb") >"$logs/$suite-$arch.log" 2>&1 &
      pids+=($!)
      names+=("$suite-$arch")
    done
  done
fi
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
if [[ $make_trees == 1 ]]; then
  step "trees made: ${names[*]#make-}"
else
  step "install test: passed"
fi
