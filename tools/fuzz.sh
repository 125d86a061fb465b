#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# into build-fuzz/ and runs each for SECONDS (default 5), from the seed corpora the build makes.
# Usage: tools/fuzz.sh [SECONDS] [TARGET...]   targets: plan_render cpu_diff png jpeg exr
# What a run finds is kept in build-fuzz/corpus/<target>; a crash stops the run, leaves its
# input as build-fuzz/crash-<target>-*, and the script exits non-zero.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MZ_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-5}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(plan_render cpu_diff png jpeg exr)

"$root/tools/setup-debian.sh"
# libFuzzer and the sanitizer runtimes for clang come in compiler-rt, which clang only recommends.
"$root/tools/setup-debian.sh" clang libclang-rt-dev
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DMZ_FUZZ=ON -DMZ_SANITIZE=address,undefined,float-cast-overflow \
  -DMZ_BUILD_TESTS=OFF -DMZ_BUILD_BENCH=OFF > /dev/null
cmake --build "$build" --target fuzz_seeds "${targets[@]/#/fuzz_}"

seeds="$build/seeds"
rm -rf "$seeds"
"$build/tests/fuzz/fuzz_seeds" "$seeds"

declare -A seed_dir=([plan_render]=plan [cpu_diff]=cpu_diff [png]=png [jpeg]=jpeg [exr]=exr)
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  echo "== fuzz_$t for ${seconds} s"
  # -rss_limit_mb: a reader must not take memory for pixels its file does not hold.
  set +e
  "$build/tests/fuzz/fuzz_$t" "$corpus" "$seeds/${seed_dir[$t]}" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$build/crash-$t-" 2>&1 |
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==|SUMMARY|.*runtime error|artifact_prefix|Test unit written)'
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then
    echo "fuzz_$t failed (exit $status); input in $build/crash-$t-*" >&2
    exit 1
  fi
done
