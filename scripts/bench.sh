#!/usr/bin/env bash
# Runs every benchmark: the native release build's bench_* programs
# (encoder and conversion against libjpeg-turbo and libyuv), then the win64
# build's bench_*.exe programs under Wine, which drive out/Tessarin.exe on the
# rig in the test prefix, on a private display when there is none. `make
# bench` builds all of them first. Every program checks its own output and
# exits non-zero when a check or a measurement fails; this script then names
# each failed or missing program and exits non-zero itself.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
BUILD="${BUILD:-build}"
native="$BUILD/native-release/bench"
win="$BUILD/win64/bench"
# These must be among the programs found.
expected_native=(jpeg/bench_jpeg jpeg/bench_yuy2)
expected_wine=(preview/bench_preview.exe record/bench_record.exe snapshot/bench_snapshot.exe)

failed=()
native_programs=()
wine_programs=()
[ -d "$native" ] && mapfile -t native_programs < <(cd "$native" && find . -type f -name 'bench_*' ! -name '*.*' -perm -u+x | sed 's|^\./||' | sort)
[ -d "$win" ] && mapfile -t wine_programs < <(cd "$win" && find . -type f -name 'bench_*.exe' | sed 's|^\./||' | sort)
for p in "${expected_native[@]}"; do
  [ -x "$native/$p" ] || { echo "bench: $native/$p was not built (libturbojpeg / libyuv missing?)" >&2; failed+=("$p (missing)"); }
done
for p in "${expected_wine[@]}"; do
  [ -f "$win/$p" ] || { echo "bench: $win/$p was not built" >&2; failed+=("$p (missing)"); }
done

for p in "${native_programs[@]}"; do
  echo "=== $p"
  "$native/$p" || failed+=("$p (exit $?)")
done

if [ ! -f out/Tessarin.exe ] || [ ! -f out/rig/camctl.exe ]; then
  echo "bench: out/Tessarin.exe or out/rig/camctl.exe missing (make build-win64)" >&2
  failed+=("out/ (missing)")
fi
export LANG=en_US.UTF-8
# One Wine session for the whole run.
source scripts/wine-session.sh
if [ ! -f "$WINEPREFIX/.tessarin-base" ]; then
  echo "bench: no prepared Wine prefix at $WINEPREFIX (make prefix)" >&2
  failed+=("prefix (missing)")
fi
for p in "${wine_programs[@]}"; do
  echo "=== $p"
  # The program under test inherits stderr; drop the sound library's
  # complaints about the missing sound card, keep everything else.
  wine "$win/$p" </dev/null 2> >(grep --line-buffered -v '^ALSA lib' >&2) || failed+=("$p (exit $?)")
done
wine_session_end

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "bench: every benchmark ran and checked its output"
