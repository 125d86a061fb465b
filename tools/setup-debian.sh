#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those already present.
# With arguments, installs those packages instead (tools/test-windows.sh names its own).
set -euo pipefail

packages=(
  build-essential cmake ninja-build clang
  libgtest-dev libbenchmark-dev
  pocl-opencl-icd ocl-icd-opencl-dev opencl-c-headers
  libpng-dev libjpeg62-turbo-dev libopenexr-dev
  libcli11-dev ffmpeg
  libfreetype-dev fonts-dejavu-core pkg-config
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
