#!/usr/bin/env bash
# Sets up a fresh Debian machine, cross-builds the 64-bit Windows plug-in (build-windows/bin/
# Mozaro.aex) and its tests with mingw-w64, and runs the tests under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MZ_WINDOWS_BUILD_DIR:-$root/build-windows}

# The build machine's compiler writes the resources, and with FreeType and the DejaVu faces draws
# the banner's artwork; clang writes the PTX; the rest is the cross compiler, the target's
# GoogleTest sources and Wine.
"$root/tools/setup-debian.sh" cmake ninja-build g++ clang \
  libfreetype-dev fonts-dejavu-core pkg-config \
  g++-mingw-w64-x86-64-posix googletest wine64

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DMZ_BUILD_BENCH=OFF
# The build lists each test program's tests by running it under Wine (cmake/wine-run.sh), which
# first makes the Wine prefix in the build folder, quietly and without a display.
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
