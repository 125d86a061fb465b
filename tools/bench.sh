#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds Mozaro, runs the render benchmark on one processor and
# on all of them, times whole `mozaro render` runs against ImageMagick doing the same work, the
# CPU path at every vector width, and ffmpeg with the frei0r plug-in against ffmpeg without it,
# and prints the ratios as tables. Arguments go to the benchmark (e.g. --benchmark_min_time=1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MZ_BUILD_DIR:-$root/build}

"$root/tools/setup-debian.sh"
"$root/tools/setup-debian.sh" imagemagick
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --target mozaro_bench mozaro_gpu_bench mozaro Mozaro mozaro_frei0r mozaro_frei0r_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export POCL_CACHE_DIR=$build/pocl-cache
cores=$(nproc)
first=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')

# Both benchmarks on one processor, then on all; the OpenCL runtime gets as many threads. The
# OpenCL figures come from the same run as the CPU figures they are set against. Each figure is
# the median of MZ_BENCH_REPETITIONS runs (default 5): other programs on a shared machine
# slow single runs by a third or more.
reps=(--benchmark_repetitions="${MZ_BENCH_REPETITIONS:-5}" --benchmark_report_aggregates_only=true)
run() {  # run NAME PROCESSORS [taskset arguments]
  local name=$1 threads=$2
  shift 2
  POCL_MAX_PTHREAD_COUNT=$threads "$@" "$build/bench/mozaro_bench" --benchmark_color=false "${reps[@]}" \
    --benchmark_filter='BM_Render/.*depth:32|Memcpy|ArithmeticCeiling' "${bench_args[@]}" >"$work/$name.txt"
  POCL_MAX_PTHREAD_COUNT=$threads "$@" "$build/bench/mozaro_gpu_bench" --benchmark_color=false "${reps[@]}" \
    "${bench_args[@]}" >>"$work/$name.txt"
}
bench_args=("$@")
run one 1 taskset -c "$first"
run all "$cores"

# A rate counter (MP/s unless named) of a benchmark in one of the two runs, its median.
rate() {
  awk -v name="$2/real_time_median" -v counter="${3:-MP/s}=" '$1 == name {
      for (i = 2; i <= NF; ++i) if (index($i, counter) == 1) {
        v = substr($i, length(counter) + 1); sub(/\/s$/, "", v); m = 1
        if (v ~ /k$/) { m = 1e3; sub(/k$/, "", v) } else if (v ~ /M$/) { m = 1e6; sub(/M$/, "", v) }
        print v * m
      }
    }' "$work/$1.txt"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

names=("Repeat 100 %, bicubic" "Unfold, 40 px cross-fade, 50 % rough" "Random Rotate 25 % x 50 %, mips"
  "Repeat 100 %, nearest, whole-pixel offset")
echo
echo "Render of 1920 x 1080 float frames, $cores processors ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'))"
echo
echo "| configuration | CPU, 1 core | CPU / OpenCL, 1 core | CPU / OpenCL, $cores cores | parallel efficiency |"
echo "|---|---|---|---|---|"
for c in 0 1 2 3; do
  one=$(rate one "BM_Render/config:$c/depth:32"); all=$(rate all "BM_Render/config:$c/depth:32")
  cl1=$(rate one "BM_RenderOpenCl/config:$c"); cln=$(rate all "BM_RenderOpenCl/config:$c")
  cpu1=$(rate one "BM_RenderCpuGpuLayout/config:$c"); cpun=$(rate all "BM_RenderCpuGpuLayout/config:$c")
  eff=$(awk -v a="$all" -v o="$one" -v n="$cores" 'BEGIN { printf "%.0f %%", 100 * a / (n * o) }')
  printf '| %s | %.1f MP/s | %s | %s | %s |\n' "${names[$c]}" "$one" "$(ratio "$cpu1" "$cl1")" "$(ratio "$cpun" "$cln")" "$eff"
done
ceiling=$(awk -v a="$(rate all BM_ArithmeticCeiling Msteps/s)" -v o="$(rate one BM_ArithmeticCeiling Msteps/s)" \
  -v n="$cores" 'BEGIN { if (o > 0) printf "%.0f %%", 100 * a / (n * o); else print "-" }')
echo
echo "Arithmetic alone, with no memory traffic, in the same jobs on the same pool: $ceiling parallel efficiency on"
echo "$cores processors, the machine's own ceiling for the column above."
simplest=$(rate all "BM_Render/config:3/depth:32"); copy=$(rate all "BM_Memcpy")
echo "The simplest job takes $(ratio "$copy" "$simplest") times as long as a memcpy of the same bytes on $cores cores."

# Whole commands on a 1920 x 1080 8-bit PNG: ImageMagick's time over mozaro's (above 1: faster).
# Both on the processors: mozaro renders on the CPU path (--gpu off), not through an OpenCL
# runtime that runs on the same processors.
# ImageMagick 7's magick, else Debian's ImageMagick 6 by its own name (a plain `convert` earlier
# in PATH may be another program), else convert.
magick_cmd=convert
command -v convert-im6.q16 >/dev/null && magick_cmd=convert-im6.q16
command -v magick >/dev/null && magick_cmd=magick
"$magick_cmd" -size 1920x1080 -seed 7 plasma:fractal -blur 0x1 -depth 8 "$work/in.png"
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
best() {  # the shortest of three runs
  local t b=""
  for _ in 1 2 3; do
    t=$(seconds "$@")
    b=$(awk -v a="$t" -v b="$b" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  echo "$b"
}
mozaro=$build/bin/mozaro
echo
echo "| whole command, 1920 x 1080 PNG | mozaro | ImageMagick | ImageMagick / mozaro |"
echo "|---|---|---|---|"
versus() {
  local label=$1 ours theirs
  shift
  local split=("$@") i
  for i in "${!split[@]}"; do [ "${split[$i]}" = "--" ] && break; done
  ours=$(best "$mozaro" render --gpu off "${split[@]:0:$i}")
  theirs=$(best "$magick_cmd" "${split[@]:$((i + 1))}")
  printf '| %s | %.3f s | %.3f s | %s |\n' "$label" "$ours" "$theirs" "$(ratio "$theirs" "$ours")"
}
versus "Repeat at 50 %, bicubic" "$work/in.png" -o "$work/a.png" --tile-scale 50 \
  -- "$work/in.png" -virtual-pixel tile -filter Catrom -distort SRT "960,540 0.5 0" "$work/b.png"
versus "Mirror at 50 %, bicubic" "$work/in.png" -o "$work/a.png" --tiling unfold --tile-scale 50 \
  -- "$work/in.png" -virtual-pixel mirror -filter Catrom -distort SRT "960,540 0.5 0" "$work/b.png"
versus "Shift by 100 px, nearest" "$work/in.png" -o "$work/a.png" --sampling nearest --shift-center-to 1060,540 \
  -- "$work/in.png" -roll +100+0 "$work/b.png"
echo
"$mozaro" render "$work/in.png" -o "$work/a.png" --tile-scale 50 --gpu off --timings 2>&1 | tail -n 1 | sed 's/^/mozaro, Repeat at 50 %: /'

# The CPU path at every vector width the processor runs (MOZARO_SIMD caps it), four figures of
# the 1920 x 1080 Repeat 100 % bicubic frame, each from one run of the benchmark on one
# processor and then on all:
# - one processor at 8 bits against one ImageMagick thread doing the same interpolated tile
#   distort (Catmull-Rom, the same shift; ImageMagick's time without the distort taken off);
# - all processors in float against a memcpy of the frame's bytes on the same pool;
# - a 3840 x 2160 frame at 8 bits on all processors, as four times the 1080p frame's time;
# - the render's parallel efficiency over the arithmetic-alone loop's, measured in the same run.
widest=$("$build/bench/mozaro_bench" --benchmark_filter=BM_Memcpy --benchmark_min_time=0.001 2>&1 | awk '$1 == "simd_widest:" { print $2 }')
widths=(sse2)
[ "$widest" = avx2 ] && widths=(sse2 avx2)
[ "$widest" = avx512 ] && widths=(sse2 avx2 avx512)
distort=(-virtual-pixel tile -filter point -interpolate catrom -distort SRT "0,0 1 0 100.25,0")
im_distort=$(best env MAGICK_THREAD_LIMIT=1 "$magick_cmd" "$work/in.png" "${distort[@]}" null:)
im_read=$(best env MAGICK_THREAD_LIMIT=1 "$magick_cmd" "$work/in.png" null:)
im_ms=$(awk -v a="$im_distort" -v b="$im_read" 'BEGIN { printf "%.1f", 1000 * (a - b) }')
width_run() {  # width_run NAME WIDTH [taskset arguments]
  local name=$1 width=$2
  shift 2
  MOZARO_SIMD=$width "$@" "$build/bench/mozaro_bench" --benchmark_color=false "${reps[@]}" \
    --benchmark_filter='BM_Render/config:0/depth:(8|32)|Memcpy|ArithmeticCeiling' "${bench_args[@]}" >"$work/$name.txt" 2>&1
}
echo
echo "Repeat 100 %, bicubic, 1920 x 1080, at each vector width, $cores processors; ImageMagick's distort on one"
echo "thread: $im_ms ms"
echo
echo "| width | 1 core, 8-bit: ImageMagick / mozaro | $cores cores, float: mozaro / memcpy | 3840 x 2160 8-bit, $cores cores | efficiency / ceiling's |"
echo "|---|---|---|---|---|"
for w in "${widths[@]}"; do
  width_run "one-$w" "$w" taskset -c "$first"
  width_run "all-$w" "$w"
  one8=$(rate "one-$w" "BM_Render/config:0/depth:8"); all8=$(rate "all-$w" "BM_Render/config:0/depth:8")
  all32=$(rate "all-$w" "BM_Render/config:0/depth:32"); copy=$(rate "all-$w" BM_Memcpy)
  c1=$(rate "one-$w" BM_ArithmeticCeiling Msteps/s); cn=$(rate "all-$w" BM_ArithmeticCeiling Msteps/s)
  awk -v w="$w" -v im="$im_ms" -v one8="$one8" -v all8="$all8" -v all32="$all32" -v copy="$copy" -v c1="$c1" \
    -v cn="$cn" -v n="$cores" 'BEGIN {
      frame = 1920 * 1080 / 1e6  # megapixels
      printf "| %s | %.1f | %.1f | %.1f ms | %.2f (%.0f %% / %.0f %%) |\n", w, im / (1000 * frame / one8), copy / all32,
        4 * 1000 * frame / all8, (all8 / (n * one8)) / (cn / (n * c1)), 100 * all8 / (n * one8), 100 * cn / (n * c1)
    }'
done

# ffmpeg's frei0r filter with mozaro.so in its filter graph against the same ffmpeg command
# without it: a two-second 1920 x 1080 H.264 clip at 30 frames per second, re-encoded, and
# decoded only (-f null), where the effect and its conversions from and to YUV are most of the
# work. Mirror Horizontal at 50 %.
export FREI0R_PATH=$build/frei0r-1
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=2 -c:v libx264 -preset veryfast \
  -pix_fmt yuv420p "$work/clip.mp4"
frei0r="frei0r=filter_name=mozaro:filter_params=Mirror Horizontal|0.5/0.5|0|Cross-Fade (Overlap)|0|0.14141414141414141|Both Directions|y|0.11392405063291139"
echo
echo "| ffmpeg, 60 frames of 1920 x 1080 H.264 | without the filter | with mozaro.so | with / without | frames per second with it |"
echo "|---|---|---|---|---|"
with_without() {
  local label=$1 plain effect
  shift
  plain=$(best ffmpeg -nostdin -v error -y -i "$work/clip.mp4" "$@")
  effect=$(best ffmpeg -nostdin -v error -y -i "$work/clip.mp4" -vf "$frei0r" "$@")
  printf '| %s | %.3f s | %.3f s | %s | %.1f |\n' "$label" "$plain" "$effect" "$(ratio "$effect" "$plain")" \
    "$(awk -v t="$effect" 'BEGIN { print 60 / t }')"
}
with_without "to out.mp4 (x264 veryfast)" -c:v libx264 -preset veryfast "$work/out.mp4"
with_without "decoded only (-f null)" -f null -

# The plug-in's frame against the CPU render it wraps, on one processor and on all: what
# reordering the frame's bytes from and to the host's 8-bit layout costs.
taskset -c "$first" "$build/bench/mozaro_frei0r_bench" --benchmark_color=false "${reps[@]}" "${bench_args[@]}" \
  >"$work/frei0r-one.txt"
"$build/bench/mozaro_frei0r_bench" --benchmark_color=false "${reps[@]}" "${bench_args[@]}" >"$work/frei0r-all.txt"
echo
echo "| frei0r frame, 1920 x 1080, Mirror Horizontal at 50 % | frei0r frame | CPU render alone | alone / frame |"
echo "|---|---|---|---|"
for run in one all; do
  frame=$(rate "frei0r-$run" BM_Frei0rFrame); plain=$(rate "frei0r-$run" BM_RenderCpuArgb8)
  label="1 processor"; [ "$run" = all ] && label="$cores processors"
  printf '| %s | %.1f MP/s | %.1f MP/s | %s |\n' "$label" "$frame" "$plain" "$(ratio "$plain" "$frame")"
done
