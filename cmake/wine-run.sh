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
# user's home, and runs few threads.
export POCL_CACHE_DIR="${POCL_CACHE_DIR:-$prefix.pocl-cache}"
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
exec "$wine" "$@"
