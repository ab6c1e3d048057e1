#!/usr/bin/env bash
# Runs every benchmark program (bench_*) of the native release build; each
# prints its own figure lines. Benchmarks of the win64 build (bench_*.exe,
# which drive the real program on the rig) run afterwards under Wine, on a
# private display when there is none.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir="$here/${BUILD:-build}/native-release/bench"
if [ -d "$dir" ]; then
  find "$dir" -type f -name 'bench_*' -perm -u+x | sort | while read -r b; do
    "$b"
  done
fi
windir="$here/${BUILD:-build}/win64/bench"
if [ -d "$windir" ] && [ -n "$(find "$windir" -type f -name 'bench_*.exe' | head -1)" ]; then
  source "$here/scripts/xvfb.sh"
  find "$windir" -type f -name 'bench_*.exe' | sort | while read -r b; do
    "$here/scripts/wine-run" "$b" 2>/dev/null
  done
fi
exit 0
