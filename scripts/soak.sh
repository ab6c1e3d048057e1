#!/usr/bin/env bash
# Runs the endurance loops against out/Tessarin.exe in the test prefix.
# Loop counts may be given as arguments (replug=N suspend=N stall=N switch=N
# snap=N); without them the full counts run.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
BUILD="${BUILD:-build}"
source scripts/xvfb.sh
export WINEPREFIX="${WINEPREFIX:-$here/.wine}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8
wineserver -p 120 2>/dev/null || true
keep=$(mktemp -d)
mkfifo "$keep/fifo"
wine cmd.exe /k <"$keep/fifo" >/dev/null 2>&1 &
exec 9>"$keep/fifo"
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
wine "$BUILD/win64/tests/e2e/soak/soak.exe" "$@"
rc=$?
exec 9>&-
wineserver -k 2>/dev/null || true
rm -rf "$keep"
exit $rc
