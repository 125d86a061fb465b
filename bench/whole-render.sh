#!/usr/bin/env bash
# Times a whole `mozaro render` of a 3840 x 2160 frame and where the time goes: decode, render,
# encode. Usage: bench/whole-render.sh [BUILD_DIR]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
mozaro=$build/bin/mozaro
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A 3840 x 2160 layer: the built-in picture repeated over an expanded canvas.
"$mozaro" render -o "$work/layer.png" --expand-right 3200 --expand-down 1800
"$mozaro" render -o "$work/layer.exr" --expand-right 3200 --expand-down 1800 --depth 32

run() {
  local label=$1; shift
  local start end
  start=$(date +%s.%N)
  local split
  split=$("$mozaro" render "$@" --timings 2>&1 >/dev/null | tail -n 1)
  end=$(date +%s.%N)
  printf '%-52s total %6.3f s   %s\n' "$label" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$split"
}

for i in 1 2 3; do
  run "PNG 8-bit in/out, Repeat 100 % bicubic" "$work/layer.png" -o "$work/out.png"
  run "PNG 8-bit, Unfold 50 %, 20 px feather, 50 % rough" "$work/layer.png" -o "$work/out.png" \
    --tiling unfold --tile-scale 50 --seam-feather 20 --seam-roughness 50
  run "OpenEXR 32-bit in/out, Random Rotate 25 %" "$work/layer.exr" -o "$work/out.exr" --depth 32 \
    --tiling "random rotate" --tile-scale 25
done
