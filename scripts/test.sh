#!/usr/bin/env bash
# Runs every test: the native build (with sanitizers) and the Windows builds
# under Wine on a private X display. Prints one closing line with the totals.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
BUILD="${BUILD:-build}"
# One Wine session for the whole run.
source scripts/wine-session.sh

passed=0; failed=0; rc=0
run_ctest() {
  local dir=$1; shift
  [ -f "$dir/CTestTestfile.cmake" ] || return 0
  # A build with nothing to run here (the 32-bit one on a machine without
  # 32-bit code) is left out, so only runs that executed tests speak.
  local count
  count=$(cd "$dir" && ctest -N 2>/dev/null | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')
  if [ "${count:-0}" -eq 0 ]; then
    echo "=== $dir: no tests to run on this machine"
    return 0
  fi
  echo "=== ctest in $dir"
  local log
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure --timeout 600 "$@") 2>&1 | tee "$log"
  local r=${PIPESTATUS[0]}
  [ "$r" -ne 0 ] && rc=1
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    failed=$((failed + f)); passed=$((passed + t - f))
  fi
  rm -f "$log"
}
run_ctest "$BUILD/native-asan" -j2
run_ctest "$BUILD/win64" -j2
run_ctest "$BUILD/win32" -j2
wine_session_end
echo
echo "Total: $passed passed, $failed failed"
exit $rc
