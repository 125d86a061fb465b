#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those already present.
# With arguments, installs those packages instead (tools/test-windows.sh names its own).
set -euo pipefail

packages=(
  build-essential cmake ninja-build clang
  libgtest-dev libbenchmark-dev
  pocl-opencl-icd ocl-icd-opencl-dev opencl-c-headers
  libpng-dev libjpeg62-turbo-dev libopenexr-dev libtiff-dev
  libexif-dev libcli11-dev ffmpeg libavformat-dev libavcodec-dev libavfilter-dev libavutil-dev
  libfreetype-dev fonts-dejavu-core pkg-config
  libcpp-httplib-dev nlohmann-json3-dev
  chromium chromium-driver python3-selenium
  frei0r-plugins-dev melt
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  man-db
)
if (($#)); then packages=("$@"); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# An older ptxas that still assembles for sm_50, the PTX's own target (the CUDA toolkit's starts
# at sm_75): from the toolkit wheel on PyPI, into a folder of its own that the build looks in.
# Without it the build checks the PTX for the newer targets only.
legacy_ptxas=/opt/mozaro/nvcc-cu12
if (($# == 0)) && [ ! -x "$legacy_ptxas/nvidia/cuda_nvcc/bin/ptxas" ] && command -v python3 >/dev/null; then
  echo "Installing an sm_50 ptxas into $legacy_ptxas"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  PIP_ROOT_USER_ACTION=ignore "${sudo_cmd[@]}" python3 -m pip install --quiet --no-deps --disable-pip-version-check \
    --target "$legacy_ptxas" nvidia-cuda-nvcc-cu12==12.9.86 ||
    echo "warning: no sm_50 ptxas; the PTX is checked for newer targets only" >&2
fi
