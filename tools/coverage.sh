#!/usr/bin/env bash
# Branch coverage of the kernel's pixel path by the CPU render's exactness table, the
# differential seeds and the differential fuzz corpus: clang's source coverage in
# build-coverage/, the kernel's own functions as the reference renders run them. Prints, per
# kernel function, the branches taken both ways out of all, then every branch that is not.
# Usage: tools/coverage.sh [CORPUS_FOLDER...]   (default: build-fuzz/corpus/cpu_diff if present);
# MZ_JOBS limits the build's parallel jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MZ_COVERAGE_BUILD_DIR:-$root/build-coverage}
corpora=("$@")
((${#corpora[@]})) || { [ -d "$root/build-fuzz/corpus/cpu_diff" ] && corpora=("$root/build-fuzz/corpus/cpu_diff"); } || true

"$root/tools/setup-debian.sh"
"$root/tools/setup-debian.sh" clang libclang-rt-dev llvm python3
flags="-fprofile-instr-generate -fcoverage-mapping"
# Every instrumented program writes its counts somewhere: those the build runs and the seed
# maker into a folder of their own, the measured runs below into profiles/.
export LLVM_PROFILE_FILE="$build/other-profiles/%p.profraw"
# The fuzz targets are built too; everything else links the fuzzer's hooks without its main.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags -fsanitize=fuzzer-no-link" -DCMAKE_SHARED_LINKER_FLAGS="$flags -fsanitize=fuzzer-no-link" \
  -DMZ_FUZZ=ON -DMZ_BUILD_BENCH=OFF > /dev/null
cmake --build "$build" -j "${MZ_JOBS:-$(nproc)}" --target render_tests fuzz_cpu_diff fuzz_seeds

profiles="$build/profiles"
rm -rf "$profiles" "$build/seeds"
mkdir -p "$profiles"
"$build/tests/fuzz/fuzz_seeds" "$build/seeds" > /dev/null
LLVM_PROFILE_FILE="$profiles/render-%p.profraw" "$build/tests/render_tests" \
  --gtest_filter='*RenderCpuExact*:*RenderCpuDiffSeed*' > /dev/null
# -runs=0: each input of the folders once, nothing new.
LLVM_PROFILE_FILE="$profiles/fuzz-%p.profraw" "$build/tests/fuzz/fuzz_cpu_diff" -runs=0 \
  "$build/seeds/cpu_diff" "${corpora[@]}" 2>&1 | grep -E 'INITED|ERROR' || true
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$build/coverage.profdata"
llvm-cov export -format=text -instr-profile="$build/coverage.profdata" "$build/tests/render_tests" \
  -object "$build/tests/fuzz/fuzz_cpu_diff" > "$build/coverage.json"

python3 - "$build/coverage.json" "$root/kernel/TileKernel.h" <<'PY'
import collections, json, re, sys
data = json.load(open(sys.argv[1]))
kernel = sys.argv[2]
lines = open(kernel).read().split('\n')
# A function's branches, summed over every copy of it (the header is compiled into several
# files): true and false counts by source position.
branches = collections.defaultdict(lambda: [0, 0])
owner = {}
for export in data['data']:
    for fn in export['functions']:
        name = fn['name'].split(':')[-1]
        m = re.match(r'_ZL(\d+)', name)  # a static function's mangled name: its length, then it
        if m: name = name[m.end():m.end() + int(m.group(1))]
        if kernel not in fn['filenames']: continue
        for b in fn['branches']:
            line, col, end_line, end_col, true_count, false_count, file_id, expanded, kind = b
            if fn['filenames'][file_id] != kernel: continue
            key = (line, col, end_line, end_col)
            branches[key][0] += true_count
            branches[key][1] += false_count
            owner[key] = name
per_fn = collections.defaultdict(lambda: [0, 0])
for key, (t, f) in branches.items():
    per_fn[owner[key]][1] += 1
    if t and f: per_fn[owner[key]][0] += 1
both = sum(v[0] for v in per_fn.values())
total = sum(v[1] for v in per_fn.values())
print(f'kernel/TileKernel.h: {both} / {total} branches taken both ways')
for name, (b, t) in sorted(per_fn.items()):
    print(f'  {name:24s} {b:4d} / {t:4d}')
print('not taken both ways (line:column, true count, false count, source):')
for key in sorted(branches):
    t, f = branches[key]
    if t and f: continue
    text = lines[key[0] - 1][key[1] - 1:key[3] - 1 if key[2] == key[0] else None].strip()
    print(f'  {owner[key]:20s} {key[0]}:{key[1]}  {t:>10d} {f:>10d}  {text}')
PY
