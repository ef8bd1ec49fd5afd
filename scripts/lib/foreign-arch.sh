# Sourced by the arm64 scripts: the download cache, a qemu that runs arm64
# programs on this machine, and the kernel hook that starts it for them.
#
# Debian 12's qemu-user-static (7.2) hangs at the first thread an aarch64
# program starts on current kernels; Debian 13's qemu-user (10.x) does not.
# Its binaries are static, so the package is fetched from the configured
# Debian mirror with apt itself (a private state folder, checked against
# Debian's archive keyring) and unpacked into the cache: no chroot needed and
# nothing on the machine changes.
#
# VQ_CACHE_DIR (default build-cache/ in the tree, ignored by git) keeps the
# qemu package and debootstrap's downloads between runs.

vq_cache_dir() {
  local dir=${VQ_CACHE_DIR:-$PWD/build-cache}
  mkdir -p "$dir"
  (cd "$dir" && pwd)
}

# The Debian mirror this machine's apt uses (the first non-security one).
vq_debian_mirror() {
  apt-get indextargets --format '$(REPO_URI) $(LABEL)' 'Identifier: Packages' |
    awk '$2 == "Debian" {print $1; exit}'
}

# apt-get with its state, lists and downloads in $1 (a private tree), reading
# only the sources written there.
vq_private_apt() {
  local root=$1
  shift
  apt-get -o Dir::State="$root" -o Dir::State::Lists="$root/lists" \
    -o Dir::State::status=/dev/null -o Dir::Cache="$root" -o Dir::Cache::archives="$root" \
    -o Dir::Etc::SourceList="$root/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o APT::Architectures=amd64 -o APT::Sandbox::User=root -o Debug::NoLocking=1 "$@"
}

# Prints the path of a working static qemu-aarch64, fetching it once. Runs
# that fetch at the same time (CI makes its Debian trees while it builds) take
# turns on a lock in the cache: the second finds the first one's qemu.
vq_qemu_aarch64() {
  local cache
  cache=$(vq_cache_dir)/qemu
  mkdir -p "$cache"
  (
    flock 9
    vq_fetch_qemu "$cache"
  ) 9>"$cache/.lock" || return 1
  local qemu=$cache/root/usr/bin/qemu-aarch64
  # A dynamically linked qemu would not start inside a foreign chroot.
  if readelf -l "$qemu" | grep -q 'program interpreter'; then
    echo "$qemu is not a static binary" >&2
    return 1
  fi
  echo "$qemu"
}

vq_fetch_qemu() {
  local cache=$1
  [[ -x $cache/root/usr/bin/qemu-aarch64 ]] && return 0
  local apt=$cache/apt mirror
  mirror=$(vq_debian_mirror)
  [[ -n $mirror ]] || { echo "no Debian mirror in apt's sources" >&2; return 1; }
  mkdir -p "$apt/lists/partial" "$apt/partial"
  echo "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" \
    >"$apt/sources.list"
  echo "fetching Debian 13's qemu-user from $mirror" >&2
  vq_private_apt "$apt" -qq update >&2 || return 1
  rm -f "$apt"/qemu-user_*.deb
  (cd "$apt" && vq_private_apt "$apt" -qq download qemu-user >&2) || return 1
  rm -rf "$cache/root.new"
  dpkg-deb -x "$apt"/qemu-user_*.deb "$cache/root.new" || return 1
  # Only the emulators are kept; the package's lists and .deb go.
  find "$cache/root.new/usr/bin" -mindepth 1 ! -name qemu-aarch64 ! -name qemu-arm -delete
  rm -rf "$cache/root.new/usr/share" "$apt"/qemu-user_*.deb "$apt/lists"
  rm -rf "$cache/root"
  mv "$cache/root.new" "$cache/root"
  [[ -x $cache/root/usr/bin/qemu-aarch64 ]] || { echo "no qemu-aarch64 in Debian 13's qemu-user" >&2; return 1; }
}

# Registers qemu with the kernel for aarch64 programs (binfmt_misc, F: the
# kernel holds the interpreter open, so it also works inside chroots), so that
# arm64 programs started by other programs run too. vq_binfmt_off undoes it;
# callers trap it.
vq_binfmt_name=velquarin-aarch64-$$
vq_binfmt_on() {
  local qemu=$1
  [[ -x $qemu ]] || { echo "no emulator at '$qemu'" >&2; return 1; }
  local misc=/proc/sys/fs/binfmt_misc
  [[ -f $misc/register ]] || mount -t binfmt_misc binfmt_misc "$misc"
  # Entries left by runs that were killed before they could remove theirs.
  local entry
  for entry in "$misc"/velquarin-aarch64-*; do
    [[ -f $entry ]] || continue
    kill -0 "${entry##*-}" 2>/dev/null || echo -1 >"$entry"
  done
  local magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  local mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":$vq_binfmt_name:M::$magic:$mask:$qemu:F" >"$misc/register"
}
vq_binfmt_off() {
  local entry=/proc/sys/fs/binfmt_misc/$vq_binfmt_name
  if [[ -f $entry ]]; then echo -1 >"$entry"; fi
}
