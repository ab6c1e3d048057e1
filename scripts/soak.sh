#!/usr/bin/env bash
# Runs the endurance loops against out/Tessarin.exe in the test prefix.
# Loop counts may be given as arguments (replug=N suspend=N stall=N switch=N
# snap=N); without them the full counts run.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
BUILD="${BUILD:-build}"
export LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8
source scripts/wine-session.sh
wine "$BUILD/win64/tests/e2e/soak/soak.exe" "$@"
rc=$?
wine_session_end
exit $rc
