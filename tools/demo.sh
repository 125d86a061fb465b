#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds Mozaro and renders examples from the built-in picture
# into demo/: the picture itself, an Unfold lattice with rough feathered seams on an expanded
# canvas, and a Random Rotate preview with the tile borders shown.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MZ_BUILD_DIR:-$root/build}
out=${MZ_DEMO_DIR:-$root/demo}

"$root/tools/setup-debian.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --target mozaro
mkdir -p "$out"
mozaro=$build/bin/mozaro

"$mozaro" render -o "$out/picture.png" --tiling none
"$mozaro" render -o "$out/unfold.png" --tiling unfold --tile-scale 40 --seam-feather 12 \
  --seam-roughness 60 --expand-right 320 --expand-down 180 --outer-feather 80
"$mozaro" render -o "$out/random-rotate.png" --tiling "random rotate" --tile-scale 30 \
  --random-seed 7 --show-tile-borders on
echo "Rendered: $out/picture.png $out/unfold.png $out/random-rotate.png"
