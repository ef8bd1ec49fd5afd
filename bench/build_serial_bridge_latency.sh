#!/bin/sh
# Builds bench/serial_bridge_latency.cpp against an existing CMake build tree
# (default: build-bench, configured RelWithDebInfo if absent) and prints the
# path of the program. Usage: bench/build_serial_bridge_latency.sh [build-dir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-bench"}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target velquarin_probe vq_fake_hidapi vq_test_support >/dev/null
# shellcheck disable=SC2046
c++ -std=c++20 -O2 -Wall -Wextra -Werror -I"$root/src" -I"$root/tests" \
  "$root/bench/serial_bridge_latency.cpp" -o "$build/serial_bridge_latency" \
  "$build/libvq_test_support.a" "$build/libvelquarin.a" \
  $(pkg-config --libs hidapi-hidraw libserialport sdl2 ncursesw libidn2) -lfmt -lpthread
echo "$build/serial_bridge_latency"
