#!/usr/bin/env bash
# Runs every benchmark program (bench_*) of the native release build; each
# prints its own figure lines.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir="$here/${BUILD:-build}/native-release/bench"
[ -d "$dir" ] || exit 0
find "$dir" -type f -name 'bench_*' -perm -u+x | sort | while read -r b; do
  "$b"
done
