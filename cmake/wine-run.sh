#!/bin/sh
# Runs a Windows program under Wine: wine-run.sh <wine64> <prefix> <program> [arguments...]
# The prefix is made on first use, once even when several programs start at the same time.
set -eu
wine=$1
prefix=$2
shift 2
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No installer prompts for the .NET and HTML engines, which nothing here uses.
export WINEDLLOVERRIDES="mscoree,mshtml="
# PoCL, which Wine's OpenCL.dll reaches, keeps its kernel cache beside the prefix, not in the
# user's home, and runs few threads. Processes building the same kernels into one cache folder
# can make PoCL abort, so each run has a folder of its own, copied from the seed that the
# seeding tests (MZ_POCL_CACHE_SEEDING fresh, then add) build before the others start.
cache_root="${POCL_CACHE_DIR:-$prefix.pocl-cache}"
private=""
if [ -n "${MZ_POCL_CACHE_SEEDING:-}" ]; then
  if [ "$MZ_POCL_CACHE_SEEDING" = fresh ]; then rm -rf "$cache_root/seed"; fi
  export POCL_CACHE_DIR="$cache_root/seed"
else
  mkdir -p "$cache_root"
  private=$(mktemp -d "$cache_root/process-XXXXXX")
  if [ -d "$cache_root/seed" ]; then cp -R "$cache_root/seed/." "$private/"; fi
  export POCL_CACHE_DIR="$private"
fi
export POCL_MAX_PTHREAD_COUNT="${POCL_MAX_PTHREAD_COUNT:-4}"
# File names reach Linux as UTF-8 whatever the caller's locale.
export LC_ALL=C.UTF-8
if [ ! -e "$prefix.ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -e "$prefix.ready" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 || { echo "wineboot failed in $prefix" >&2; exit 1; }
      : >"$prefix.ready"
    fi
  ) 9>"$prefix.lock"
fi
status=0
"$wine" "$@" || status=$?
if [ -n "$private" ]; then rm -rf "$private"; fi
exit $status
