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

# One Wine server, with Wine's own services, for the whole build and test run. On its own a
# server ends a few seconds after its last program, and a program starting just then finds it
# going ("wine client error:0: recvmsg: Connection reset by peer") and fails before it runs:
# random Windows tests failed so under load. The services start here, with no output of ours
# open: started by a test they would hold its output, and ctest would wait for them. The prefix
# is the one the toolchain file gives the tests.
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver64 || command -v wineserver || echo /usr/lib/wine/wineserver64)
prefix="$build/wine-prefix"
mkdir -p "$prefix"
WINEPREFIX="$prefix" "$wineserver" -p || true  # 2: one is running already
trap 'WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true' EXIT
sh "$root/cmake/wine-run.sh" "$wine" "$prefix" wineboot </dev/null >/dev/null 2>&1
# The build lists each test program's tests by running it under Wine (cmake/wine-run.sh), which
# first makes the Wine prefix in the build folder, quietly and without a display.
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
