#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds Mozaro and runs the whole test suite: the Linux build,
# then the Windows plug-in cross-built and tested under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MZ_BUILD_DIR:-$root/build}

"$root/tools/setup-debian.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

"$root/tools/test-windows.sh"
