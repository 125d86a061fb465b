#!/usr/bin/env bash
# Makes the Windows release: cross-builds the plug-in and passes its tests under Wine
# (tools/test-windows.sh), then packs the tested Mozaro.aex into release/Mozaro-<version>-windows-x64.zip
# with its install note, change log and checksum, and keeps its debug information beside the
# archive in Mozaro-<version>-windows-x64-debug.zip. An argument names another output folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MZ_WINDOWS_BUILD_DIR:-$root/build-windows}
out=$(mkdir -p "${1:-$root/release}" && cd "${1:-$root/release}" && pwd)

"$root/tools/test-windows.sh"

staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
(cd "$build" && cpack -G ZIP -B "$staging" >/dev/null)
archive=$(ls "$staging"/Mozaro-*-windows-x64.zip)
name=$(basename "$archive" .zip)

# The archive must hold the very file the tests loaded.
mkdir "$staging/unpacked"
(cd "$staging/unpacked" && cmake -E tar xf "$archive")
cmp "$staging/unpacked/$name/Mozaro.aex" "$build/bin/Mozaro.aex"

(cd "$build/bin" && cmake -E tar cf "$staging/$name-debug.zip" --format=zip Mozaro.aex.debug)
(cd "$staging" && sha256sum "$name-debug.zip" > "$name-debug.zip.sha256")
mv "$archive" "$archive.sha256" "$staging/$name-debug.zip" "$staging/$name-debug.zip.sha256" "$out/"

echo
echo "Release in $out:"
(cd "$out" && ls -l "$name".zip* "$name"-debug.zip*)
echo "Mozaro.aex SHA-256: $(sha256sum "$build/bin/Mozaro.aex" | cut -d' ' -f1)"
