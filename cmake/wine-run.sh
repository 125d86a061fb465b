#!/bin/sh
# Runs a Windows program under Wine: wine-run.sh <wine64> <prefix> <program> [arguments...]
# The prefix is made on first use, once even when several programs start at the same time.
set -eu
wine=$1
prefix=$2
shift 2
export WINEPREFIX="$prefix"
# Wine's errors stay on (its fixmes off), so that a program that cannot start says why; it
# writes none when all goes well. tools/test-windows.sh keeps one server running for the whole
# run, since programs starting while a server shut down failed without a word.
export WINEDEBUG=-all,err+all
# No installer prompts for the .NET and HTML engines, which nothing here uses.
export WINEDLLOVERRIDES="mscoree,mshtml="
# PoCL, which Wine's OpenCL.dll reaches, keeps its kernel cache beside the prefix, not in the
# user's home, and runs few threads. Processes building the same kernels into one cache folder
# can make PoCL abort, so each run has a folder of its own, copied from the seed that the
# seeding tests (MZ_POCL_CACHE_SEEDING fresh, then add) build before the OpenCL tests start.
# A seed is built aside and swapped in whole, so a copy never takes a file half written.
cache_root="${POCL_CACHE_DIR:-$prefix.pocl-cache}"
mkdir -p "$cache_root"
seeding="${MZ_POCL_CACHE_SEEDING:-}"
if [ -n "$seeding" ]; then
  folder="$cache_root/seed.building"
  rm -rf "$folder"
  mkdir -p "$folder"
  if [ "$seeding" = add ]; then cp -R "$cache_root/seed/." "$folder/" 2>/dev/null || true; fi
else
  folder=$(mktemp -d "$cache_root/process-XXXXXX")
  trap 'rm -rf "$folder"' EXIT
  cp -R "$cache_root/seed/." "$folder/" 2>/dev/null || true
fi
export POCL_CACHE_DIR="$folder"
export POCL_MAX_PTHREAD_COUNT="${POCL_MAX_PTHREAD_COUNT:-4}"
# File names reach Linux as UTF-8 whatever the caller's locale.
export LC_ALL=C.UTF-8
# Wine maps its shared user data at a fixed address; with address randomisation something now
# and then lands there first and the program fails before it starts ("failed to map the shared
# user data"). Without randomisation every run has the same layout.
norandom=""
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom="setarch $(uname -m) -R"; fi
if [ ! -e "$prefix.ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -e "$prefix.ready" ]; then
      $norandom "$wine" wineboot --init >/dev/null 2>&1 || { echo "wineboot failed in $prefix" >&2; exit 1; }
      : >"$prefix.ready"
    fi
  ) 9>"$prefix.lock"
fi
status=0
$norandom "$wine" "$@" || status=$?
if [ -n "$seeding" ]; then
  rm -rf "$cache_root/seed.old"
  if [ -d "$cache_root/seed" ]; then mv "$cache_root/seed" "$cache_root/seed.old"; fi
  mv "$folder" "$cache_root/seed"
  rm -rf "$cache_root/seed.old"
fi
exit $status
