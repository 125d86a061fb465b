#!/usr/bin/env bash
# Times whole `mozaro render` commands against ffmpeg doing the same transcode with the same
# encoder settings, and the per-frame render phase of a 3840 x 2160 float OpenEXR sequence against
# the plug-in's own render of that frame, and prints the ratios as tables. Both sides of a ratio
# are measured in turn in the same run. Usage: tools/bench-command.sh [RUNS] (default 3; each
# figure is the median of RUNS).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MZ_BUILD_DIR:-$root/build}
runs=${1:-3}

"$root/tools/setup-debian.sh"
"$root/tools/setup-debian.sh" time
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --target mozaro Mozaro mozaro_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mozaro=$build/bin/mozaro
cores=$(nproc)

# One timed run: "WALL CPU PEAK_KB" (wall and processor seconds, the largest process's peak).
timed() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; return 1; }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# Two commands in turn, RUNS times, their timed runs into $work/a and $work/b.
in_turn() {  # in_turn COMMAND-A... -- COMMAND-B...
  local args=("$@") i
  for i in "${!args[@]}"; do [ "${args[$i]}" = "--" ] && break; done
  local one=("${args[@]:0:$i}") other=("${args[@]:$((i + 1))}")
  : >"$work/a" && : >"$work/b"
  for _ in $(seq "$runs"); do
    timed "${one[@]}" >>"$work/a"
    timed "${other[@]}" >>"$work/b"
  done
}
# The median of field N (1 wall, 2 processor seconds, 3 peak) of $work/a or $work/b.
med() { cut -d' ' -f"$2" "$work/$1" | median; }

# Our command and the yardstick in turn, RUNS times; prints a table row of medians.
versus() {  # versus LABEL MOZARO-ARGS... -- FFMPEG-ARGS...
  local label=$1 i
  shift
  local args=("$@")
  for i in "${!args[@]}"; do [ "${args[$i]}" = "--" ] && break; done
  in_turn "$mozaro" render --gpu off "${args[@]:0:$i}" -- ffmpeg -nostdin -v error -y "${args[@]:$((i + 1))}"
  local wa wb ma mb
  wa=$(med a 1); wb=$(med b 1); ma=$(med a 3); mb=$(med b 3)
  printf '| %s | %.2f s (%.1f cpu-s, %d MB) | %.2f s (%.1f cpu-s, %d MB) | %s |\n' "$label" "$wa" "$(med a 2)" \
    "$((${ma%.*} / 1024))" "$wb" "$(med b 2)" "$((${mb%.*} / 1024))" "$(ratio "$wa" "$wb")"
}

# Clips as a camera or an editor gives them: H.264 with AAC sound.
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25:d=8 -f lavfi -i sine=frequency=440:d=8 \
  -c:v libx264 -pix_fmt yuv420p -crf 18 -c:a aac "$work/hd.mp4"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=3840x2160:r=25:d=3 -f lavfi -i sine=frequency=440:d=3 \
  -c:v libx264 -pix_fmt yuv420p -crf 18 -c:a aac "$work/uhd.mp4"

# The same encoder settings as mozaro's H.264 output (x264 at its default preset, CRF 18, 4:2:0,
# BT.709 tags, the index at the front, the sound copied), behind a trivial filter.
x264=(-c:v libx264 -pix_fmt yuv420p -crf 18 -colorspace bt709 -color_primaries bt709 -color_trc bt709
  -color_range tv -movflags +faststart -c:a copy)
echo
echo "Whole commands, $cores processors ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), medians of $runs runs"
echo
echo "| transcode | mozaro (Mirror Horizontal at 50 %) | ffmpeg (hflip) | mozaro / ffmpeg |"
echo "|---|---|---|---|"
versus "1920 x 1080, 25 fps, 8 s, H.264 + AAC" "$work/hd.mp4" -o "$work/a.mp4" --tiling "mirror horizontal" \
  --tile-scale 50 -- -i "$work/hd.mp4" -vf hflip "${x264[@]}" "$work/b.mp4"
versus "3840 x 2160, 25 fps, 3 s, H.264 + AAC" "$work/uhd.mp4" -o "$work/a.mp4" --tiling "mirror horizontal" \
  --tile-scale 50 -- -i "$work/uhd.mp4" -vf hflip "${x264[@]}" "$work/b.mp4"

# What the encoder alone needs for the two pictures: the 1080p transcode's x264 fed raw 4:2:0
# frames, once the effect's (exactly the frames the command hands its encoder) and once the clip's
# own. A tiled picture has more edges than the clip, so x264 takes longer over it whoever renders
# it: this ratio is the floor under the transcode's.
"$mozaro" render --gpu off "$work/hd.mp4" -o "$work/effect.mkv" --pix-fmt yuv420p --tiling "mirror horizontal" \
  --tile-scale 50 >/dev/null 2>&1
ffmpeg -nostdin -v error -y -i "$work/effect.mkv" -f rawvideo "$work/effect.yuv"
ffmpeg -nostdin -v error -y -i "$work/hd.mp4" -f rawvideo -pix_fmt yuv420p "$work/clip.yuv"
raw=(-f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 25)
in_turn ffmpeg -nostdin -v error -y "${raw[@]}" -i "$work/effect.yuv" "${x264[@]}" "$work/a.mp4" -- \
  ffmpeg -nostdin -v error -y "${raw[@]}" -i "$work/clip.yuv" "${x264[@]}" "$work/b.mp4"
rm -f "$work/effect.mkv" "$work/effect.yuv" "$work/clip.yuv"
echo
echo "| x264 alone, the 1080p transcode's settings, raw 4:2:0 frames in | the effect's frames | the clip's frames | effect / clip |"
echo "|---|---|---|---|"
wa=$(med a 1); wb=$(med b 1); ca=$(med a 2); cb=$(med b 2)
printf '| 1920 x 1080, 8 s | %.2f s (%.1f cpu-s) | %.2f s (%.1f cpu-s) | %s (processor time %s) |\n' "$wa" "$ca" "$wb" "$cb" \
  "$(ratio "$wa" "$wb")" "$(ratio "$ca" "$cb")"

# The render phase of a 10-frame 3840 x 2160 float OpenEXR sequence (layer checkout and conversion,
# the effect's render, the output world back to a picture), per frame, against the plug-in's own
# render of the same frame in its benchmark (BM_RenderUhdFloat: this layer, these controls, 3840 x
# 2160 float). Four times the 1920 x 1080 figure of the same configuration is printed beside it: a
# 4K frame's layer and output do not fit the processor's caches as a 1080p frame's nearly do, so it
# need not take four times as long. The render phase overlaps decoding and encoding, so its time is
# the render stage's own; the time inside the effect's render commands in the same run shows how
# much of it is the host's.
"$mozaro" render -o "$work/layer.exr" --expand-right 3200 --expand-down 1800 --depth 32
rotate=(--tiling "random rotate" --uniform-scaling off --tile-width 25 --tile-height 50 --shift-center-to 2120.5,1080)
: >"$work/phase"
: >"$work/effect"
: >"$work/plugin"
: >"$work/plugin-hd"
for _ in $(seq "$runs"); do
  "$mozaro" render "$work/layer.exr" -o "$work/out_%02d.exr" --frames 0-9 --gpu off --timings "${rotate[@]}" 2>"$work/timings"
  sed -n 's/.*render \([0-9.]*\) s.*/\1/p' "$work/timings" | awk '{ print $1 / 10 }' >>"$work/phase"
  sed -n "s/.*the effect's own commands \([0-9.]*\) s.*/\1/p" "$work/timings" | awk '{ print $1 / 10 }' >>"$work/effect"
  "$build/bench/mozaro_bench" --benchmark_color=false \
    --benchmark_filter='^BM_RenderUhdFloat/config:2/|^BM_Render/config:2/depth:32/' --benchmark_format=csv 2>/dev/null |
    awk -F, -v uhd="$work/plugin" -v hd="$work/plugin-hd" \
      '/BM_RenderUhdFloat/ { print $3 / 1000 >>uhd } /BM_Render\// { print 4 * $3 / 1000 >>hd }'
done
phase=$(median <"$work/phase"); effect=$(median <"$work/effect")
plugin=$(median <"$work/plugin"); plugin_hd=$(median <"$work/plugin-hd")
ms() { awk -v t="$1" 'BEGIN { printf "%.1f ms", 1000 * t }'; }
echo
echo "| 3840 x 2160 float OpenEXR, 10 frames, Random Rotate 25 % x 50 % | per frame |"
echo "|---|---|"
printf '| the command'"'"'s render phase | %s |\n' "$(ms "$phase")"
printf '| of which the effect'"'"'s render commands in the command | %s |\n' "$(ms "$effect")"
printf '| the plug-in'"'"'s own render of the frame (benchmark, 3840 x 2160) | %s |\n' "$(ms "$plugin")"
printf '| for comparison: 4 x the 1920 x 1080 frame (benchmark) | %s |\n' "$(ms "$plugin_hd")"
printf '| render phase / plug-in | %s |\n' "$(ratio "$phase" "$plugin")"
printf '| render phase / 4 x 1920 x 1080 | %s |\n' "$(ratio "$phase" "$plugin_hd")"
printf '| render phase / the effect'"'"'s commands in the command | %s |\n' "$(ratio "$phase" "$effect")"
