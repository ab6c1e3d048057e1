#!/usr/bin/env bash
# Runs every test: the source formatting check, the native build (with
# sanitizers) and the Windows builds under Wine on a private X display.
# Closes with the passed, failed and skipped totals and what was skipped, and
# why. A build that should have tests but reports none, or cannot be listed,
# is a failure: it must never read as a quiet pass.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
BUILD="${BUILD:-build}"

passed=0; failed=0; skipped=0; rc=0
skipped_entries=()
failed_entries=()
failure_lines=$(mktemp /tmp/tessarin_failures_XXXXXX)
note_failure() {
  failed=$((failed + 1)); rc=1
  failed_entries+=("$1")
}

echo "=== source formatting"
if bash scripts/check-format.sh; then
  passed=$((passed + 1))
else
  note_failure "source formatting (scripts/check-format.sh)"
fi

# Each skipped case of a test program is logged here with its reason
# (tests/support/test_main.cpp).
export TESSARIN_SKIP_LOG
TESSARIN_SKIP_LOG=$(mktemp /tmp/tessarin_skips_XXXXXX)

# One Wine session for the whole run.
source scripts/wine-session.sh

# run_ctest <build folder> <tests expected: yes|no> [ctest arguments...]
# The 32-bit build has no test entries of its own: its programs are run by
# the 64-bit build's tests (updater_e2e_32bit), here where 32-bit programs
# run, otherwise in the emulated machine of scripts/vm (built on first use
# and cached under /var/cache/tessarin/vm).
run_ctest() {
  local dir=$1 expect=$2; shift 2
  if [ ! -f "$dir/CTestTestfile.cmake" ]; then
    echo "=== $dir: not built (make build builds it)"
    note_failure "$dir: not built"
    return
  fi
  local listing count
  if ! listing=$(cd "$dir" && ctest -N 2>&1); then
    echo "$listing"
    echo "=== $dir: ctest cannot list the tests"
    note_failure "$dir: ctest -N failed"
    return
  fi
  count=$(sed -nE 's/^Total Tests: ([0-9]+)$/\1/p' <<<"$listing")
  if [ -z "$count" ]; then
    echo "$listing"
    echo "=== $dir: ctest gave no test count"
    note_failure "$dir: no test count"
    return
  fi
  if [ "$expect" = no ]; then
    if [ "$count" -ne 0 ]; then
      echo "=== $dir: $count tests, where none were expected"
      note_failure "$dir: unexpected tests"
    else
      echo "=== $dir: programs only, no tests of its own"
    fi
    return
  fi
  if [ "$count" -eq 0 ]; then
    echo "=== $dir: no tests, where this build must have some"
    note_failure "$dir: no tests"
    return
  fi
  echo "=== ctest in $dir ($count tests)"
  local log
  log=$(mktemp)
  # Wine's sound driver finds no card here and says so on every start of a
  # program that lists sound devices; those lines are left out of what is
  # shown, so a long log keeps what matters.
  (cd "$dir" && ctest --output-on-failure --timeout 600 "$@") 2>&1 | tee "$log" | grep --line-buffered -v '^ALSA lib '
  local r=${PIPESTATUS[0]}
  # Each failed check with the lines that say what it saw, gathered for the
  # closing summary, where a log cut in the middle still shows them.
  awk '/: Failure$/ { n = 12 }
       /^\[  FAILED  \] / { n = 0; if ($4 ~ /^[A-Za-z]/ && !seen[$4]++) print; next }
       n > 0 && !/^ALSA lib / { print; n-- }' "$log" | head -n 200 >>"$failure_lines"
  # One result line per test: "  3/41 Test  #3: name ....   Passed   0.1 sec"
  local seen=0 name status
  while IFS=$'\t' read -r name status; do
    seen=$((seen + 1))
    case "$status" in
      Passed) passed=$((passed + 1)) ;;
      *Skipped*) skipped=$((skipped + 1)); skipped_entries+=("$name") ;;
      *) failed=$((failed + 1)); failed_entries+=("$name ($status)") ;;
    esac
  done < <(sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) \.*( |\*)*(.*[^ ]) +[0-9.]+ sec.*$/\1\t\3/p' "$log")
  if [ "$r" -ne 0 ]; then rc=1; fi
  if [ "$seen" -ne "$count" ]; then
    echo "=== $dir: $count tests listed, $seen results read"
    note_failure "$dir: $((count - seen)) tests without a result"
  fi
  rm -f "$log"
}
run_ctest "$BUILD/native-asan" yes -j2
run_ctest "$BUILD/win64" yes -j2
run_ctest "$BUILD/win32" no
wine_session_end

echo
if [ ${#failed_entries[@]} -gt 0 ]; then
  echo "Failed:"
  printf '  %s\n' "${failed_entries[@]}"
fi
if [ -s "$failure_lines" ]; then
  echo "What the failed checks saw (first lines of each):"
  sed 's/^/  /' "$failure_lines"
fi
rm -f "$failure_lines"
if [ ${#skipped_entries[@]} -gt 0 ]; then
  echo "Skipped tests: ${skipped_entries[*]}"
fi
if [ -s "$TESSARIN_SKIP_LOG" ]; then
  echo "Skipped cases (program: case: reason):"
  sed 's/^/  /' "$TESSARIN_SKIP_LOG"
fi
rm -f "$TESSARIN_SKIP_LOG"
echo "Total: $passed passed, $failed failed, $skipped skipped"
exit $rc
