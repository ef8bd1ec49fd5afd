#!/usr/bin/env bash
# Installs the Debian packages the build (and, with --test, the tests; with
# --package, the man page, the Debian package and its checks) need.
# --windows alone: only what the Windows cross-build needs (with --test as
# well: its unit tests too); scripts/build-windows.sh uses it.
# --arm64: Debian's cross compiler and the arm64 (multiarch) -dev libraries the
# program and its unit tests link, and debootstrap for the install checks in
# fresh Debian 12 and 13 trees; scripts/build-arm64.sh uses it.
# --firmware: the cross compilers and C libraries for the machine core's chips
# (rv32imc, xtensa-lx106) and qemu-system-riscv32; scripts/test-firmware.sh uses it.
# Does nothing when they are all present, so it is cheap to run every time.
set -euo pipefail

packages=(build-essential cmake pkg-config ccache
  libhidapi-dev libboost-dev libserialport-dev libsdl2-dev libncurses-dev
  libfmt-dev libidn2-dev libsodium-dev)
if [[ " $* " == *" --windows "* ]]; then
  # mingw-w64 with posix threads; wine64 runs the tests; Boost and {fmt} are
  # header-only here; npm fetches hidapi's Windows sources (nodejs's own
  # packages bring npm too, so Debian's only where there is none).
  packages=(cmake ccache g++-mingw-w64-x86-64-posix libboost-dev libfmt-dev wine64)
  command -v npm >/dev/null || packages+=(npm)
  if [[ " $* " == *" --test "* ]]; then packages+=(googletest); fi
  set -- # the groups below are for the Linux build
fi
for group in "$@"; do
  case "$group" in
    --test)
      packages+=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
        python3 python3-websockets tmux procps util-linux bsdutils iproute2 nftables)
      ;;
    --firmware)
      packages+=(gcc-riscv64-unknown-elf picolibc-riscv64-unknown-elf gcc-xtensa-lx106
        picolibc-xtensa-lx106-elf qemu-system-misc python3)
      ;;
    --package)
      # help2man: the man page; dpkg-dev: dpkg-shlibdeps for the package's
      # dependencies; systemd: systemd-analyze for the unit (no need to boot it);
      # python3-websockets and util-linux (unshare, setpriv): the keyed sender
      # that drives the installed service.
      packages+=(help2man dpkg-dev lintian systemd python3 python3-websockets util-linux)
      ;;
    --arm64)
      # The :arm64 libraries sit beside the amd64 ones (multiarch). They must
      # match the installed amd64 versions, so apt may upgrade amd64 packages to
      # the current point release, but it must never remove one: on a shared
      # machine that would break everyone else's build. The simulation says so
      # before anything changes.
      arm64=(crossbuild-essential-arm64 dpkg-dev debootstrap
        libhidapi-dev:arm64 libboost-dev:arm64 libserialport-dev:arm64 libsdl2-dev:arm64
        libncurses-dev:arm64 libfmt-dev:arm64 libidn2-dev:arm64 libsodium-dev:arm64
        libgtest-dev:arm64 libgmock-dev:arm64)
      sudo_arm=()
      if [[ $(id -u) -ne 0 ]]; then sudo_arm=(sudo); fi
      if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        "${sudo_arm[@]}" dpkg --add-architecture arm64
        "${sudo_arm[@]}" apt-get update -qq
      fi
      wanted=()
      for p in "${arm64[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || wanted+=("$p")
      done
      if [[ ${#wanted[@]} -gt 0 ]]; then
        "${sudo_arm[@]}" apt-get update -qq
        plan=$(apt-get -s install --no-install-recommends "${wanted[@]}" 2>&1)
        if grep -q '^Remv ' <<<"$plan"; then
          echo "install-deps: installing the arm64 libraries would remove packages:" >&2
          grep '^Remv ' <<<"$plan" >&2
          exit 1
        fi
      fi
      packages+=("${arm64[@]}")
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

# apt and dpkg say several hundred lines ("Unpacking ...", "Setting up ...");
# they go to a log, and the console gets one line before and one after, or the
# log's tail when something failed. sudo may still ask for a password: its
# prompt goes to the terminal, not to the log.
echo "installing packages: ${missing[*]}…" >&2
log=$(mktemp "${TMPDIR:-/tmp}/velquarin-install-deps.XXXXXX.log")
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
# Another apt run (a second checkout's script, unattended upgrades) is waited
# for rather than failed on.
apt=(apt-get -q -o DPkg::Lock::Timeout=300)
if ! { "${sudo_cmd[@]}" "${apt[@]}" update &&
  "${sudo_cmd[@]}" "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; } \
  </dev/null >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "installing packages failed (log: $log)" >&2
  exit 1
fi
echo "installed (log: $log)" >&2
