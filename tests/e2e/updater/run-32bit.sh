#!/usr/bin/env bash
# Runs the updater cases of the real 32-bit Ostreva.exe where 32-bit programs
# really run:
# - here, when a 32-bit program started in the tests' own prefix writes its
#   marker (a started process alone proves nothing: a Wine without its
#   32-bit part "starts" one that ends at once having run nothing);
# - otherwise in the emulated machine of scripts/vm, which runs 32-bit code
#   and has Wine's 32-bit part, with every file the cases use at the same
#   path as here;
# - otherwise it fails and says why. It never skips.
#   run-32bit.sh <own prefix> <32-bit probe.exe> <updater_e2e.exe> [files the cases use...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vm=$here/../../../scripts/vm
prefix=$1 probe32=$2 program=$3; shift 3
filter='--gtest_filter=*/Ostreva32'
# A run whose every case skipped ends with this code (tests/support): here
# that is a failure.
skipped_code=77

finish() {
  local rc=$1 where=$2
  if [ "$rc" -eq "$skipped_code" ]; then
    echo "updater_e2e_32bit: every 32-bit case skipped ($where); they must run" >&2
    exit 1
  fi
  exit "$rc"
}

for f in "$probe32" "$program" "$@"; do
  [ -f "$f" ] || { echo "updater_e2e_32bit: $f is missing: make build builds it" >&2; exit 1; }
done

check=$(mktemp -d /tmp/tessarin-32bit-check.XXXXXX)
trap 'rm -rf "$check"' EXIT
cp "$probe32" "$check/probe.exe"
timeout 120 bash "$here/run-in-own-prefix.sh" "$prefix" "$check/probe.exe" >/dev/null 2>&1
if [ -f "$check/probe.exe.ran" ]; then
  echo "32-bit programs run on this machine: the cases run here"
  bash "$here/run-in-own-prefix.sh" "$prefix" "$program" --gtest_color=no "$filter"
  finish $? "on this machine"
fi
echo "32-bit programs do not run on this machine (a 32-bit program started" \
     "under Wine wrote no marker): the cases run in the emulated machine"

job=$check/job
mkdir -p "$job/root"
for f in "$probe32" "$program" "$@"; do
  mkdir -p "$job/root$(dirname "$f")"
  cp "$f" "$job/root$f"
done
cat > "$job/run" <<JOB
echo "emulated machine: Linux \$(uname -r), \$(wine --version)"
mkdir -p /tmp/check && cp '$probe32' /tmp/check/probe.exe
wine /tmp/check/probe.exe >/dev/null 2>&1
if [ ! -f /tmp/check/probe.exe.ran ]; then
  echo "32-bit programs do not run in the emulated machine either (no marker)"
  exit 1
fi
wine '$program' --gtest_color=no '$filter'
JOB
bash "$vm/run.sh" "$job" "${TESSARIN_VM_JOB_LIMIT:-900}"
finish $? "in the emulated machine"
