#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds Mozaro and runs the CPU render benchmark.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MZ_BUILD_DIR:-$root/build}

"$root/tools/setup-debian.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --target mozaro_bench
"$build/bench/mozaro_bench" "$@"
