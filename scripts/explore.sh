#!/usr/bin/env bash
# Explores the real program on the rig: seeded random sequences, the
# invariants checked after every step, violations shrunk into replayable
# scripts. Called by `make explore`:
#   STEPS=N    steps per seed (default 200)
#   SEED=S     first seed (default: from the clock, printed)
#   MINUTES=M  how long to explore (default 10)
#   WORKERS=W  explorers side by side, each with its own copy of the Wine
#              prefix and its own X display (default 1)
#   SHRINK=M   minutes a violation may be shrunk for (default 4)
#   EXPLORE_OUT=D  where logs, cases and screenshots go (default out/explore)
#   REPLAY=F   runs the script F once instead (a case the explorer wrote);
#              with SHRINKCASE=1 a case that breaks is shrunk further; with
#              EXPLORE_MODEL=1 the explorer's account is printed after every step
# Exits non-zero when any violation was found.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
BUILD="${BUILD:-build}"
export LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8
exe="$BUILD/win64/tests/e2e/explore/explore.exe"
out="${EXPLORE_OUT:-$here/out/explore}"
mkdir -p "$out"
if [ ! -f "$exe" ]; then
  echo "explore: $exe is not built" >&2
  exit 2
fi

if [ -n "${REPLAY:-}" ]; then
  source scripts/wine-session.sh
  wine "$exe" "replay=$(realpath "$REPLAY")" "out=$out" "shrinkcase=${SHRINKCASE:-0}" "shrink=${SHRINK:-4}"
  rc=$?
  wine_session_end
  exit $rc
fi

steps="${STEPS:-200}"
minutes="${MINUTES:-10}"
workers="${WORKERS:-1}"
shrink="${SHRINK:-4}"
seed="${SEED:-$(( $(date +%s) % 100000 * 100 ))}"
# The run ends once every worker has stopped choosing new seeds, and each
# needs time to shrink what it found: leave the shrinking inside the bound.
explore_minutes=$(awk -v m="$minutes" -v s="$shrink" 'BEGIN { e = m - s; if (e < m / 2) e = m / 2; print e }')
echo "explore: $workers worker(s), first seed $seed, $steps steps per seed, $minutes minutes"

main_prefix="${WINEPREFIX:-$here/.wine}"
if [ "$workers" -gt 1 ]; then
  # Every further worker gets its own copy of the prefix (the rig's devices
  # keep their state in its registry), taken while no Wine server holds it,
  # so the copy has everything written out.
  WINEPREFIX="$main_prefix" timeout 150 wineserver -w 2>/dev/null || WINEPREFIX="$main_prefix" wineserver -k 2>/dev/null
  for w in $(seq 2 "$workers"); do
    prefix="/tmp/tessarin-explore-prefix-$$-$w"
    rm -rf "$prefix"
    if ! cp -a "$main_prefix" "$prefix"; then
      echo "explore: cannot copy the prefix for worker $w" >&2
      exit 2
    fi
  done
fi

run_worker() {  # worker number, its first seed, its log
  local w=$1 first=$2 log=$3
  (
    if [ "$w" -gt 1 ]; then
      # Its own prefix.
      export WINEPREFIX="/tmp/tessarin-explore-prefix-$$-$w"
    fi
    source scripts/wine-session.sh
    # A bound on the whole worker, so a run that hangs still ends and fails.
    timeout $(awk -v m="$minutes" 'BEGIN { print int(m * 60 + 900) }') \
      wine "$exe" "seed=$first" "steps=$steps" "minutes=$explore_minutes" "shrink=$shrink" "out=$out" "worker=$w"
    echo "worker-exit $?"
    wine_session_end
    if [ "$w" -gt 1 ]; then rm -rf "$WINEPREFIX"; fi
  ) >"$log" 2>&1
}

# Each worker its own X display, started here one after the other (the
# screen is read to see the picture move, so two workers must never share
# one).
xvfb_pids=()
trap 'for x in "${xvfb_pids[@]}"; do kill "$x" 2>/dev/null; done' EXIT
displays=()
n=140
for w in $(seq 1 "$workers"); do
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pids+=($!)
  for _ in $(seq 1 100); do xdpyinfo -display ":$n" >/dev/null 2>&1 && break; sleep 0.1; done
  if ! xdpyinfo -display ":$n" >/dev/null 2>&1; then
    echo "explore: could not start an X display for worker $w" >&2
    exit 2
  fi
  displays+=(":$n")
  n=$((n + 1))
done

pids=()
for w in $(seq 1 "$workers"); do
  export DISPLAY="${displays[$((w - 1))]}"
  run_worker "$w" $((seed + (w - 1) * 10000)) "$out/worker-$w.log" &
  pids+=($!)
done
if [ "$workers" -eq 1 ]; then
  tail -n +1 -f "$out/worker-1.log" --pid="${pids[0]}" 2>/dev/null &
  tailer=$!
fi
for p in "${pids[@]}"; do wait "$p"; done
[ -n "${tailer:-}" ] && { sleep 1; kill "$tailer" 2>/dev/null; }

# Totals over the workers, and every finding with its case file.
steps_total=0 seeds_total=0 violations_total=0 invariants=0 failed_workers=0
for w in $(seq 1 "$workers"); do
  log="$out/worker-$w.log"
  [ "$workers" -gt 1 ] && { echo "--- worker $w"; grep -E '^explore: (found|seed .* (broke|shrunk))|VIOLATION' "$log"; }
  line=$(grep -E '^explore: [0-9]+ steps, [0-9]+ seeds' "$log" | tail -1)
  if [ -z "$line" ]; then
    echo "explore: worker $w gave no closing line (see $log)"
    failed_workers=$((failed_workers + 1))
    continue
  fi
  read -r n s k v < <(sed -E 's/^explore: ([0-9]+) steps, ([0-9]+) seeds, ([0-9]+) invariants, ([0-9]+) violations.*/\1 \2 \3 \4/' <<<"$line")
  steps_total=$((steps_total + n)); seeds_total=$((seeds_total + s)); violations_total=$((violations_total + v))
  [ "$k" -gt "$invariants" ] && invariants=$k
done
echo "explore: logs and cases in $out"
echo "explore: $steps_total steps, $seeds_total seeds, $invariants invariants, $violations_total violations"
if [ "$violations_total" -gt 0 ] || [ "$failed_workers" -gt 0 ] || [ "$seeds_total" -eq 0 ]; then
  echo "explore: FAILED ($violations_total violations, $failed_workers workers without a result)"
  exit 1
fi
