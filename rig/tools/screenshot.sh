#!/usr/bin/env bash
# Saves a PNG of the X display the programs run on (for the record and for
# tests that compare pixels): screenshot.sh [file.png], default
# out/rig/screenshot-<time>.png. Uses $DISPLAY; prints the file written.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
out="${1:-$here/out/rig/screenshot-$(date +%Y%m%d-%H%M%S).png}"
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  echo "screenshot: no X display (set DISPLAY or source scripts/xvfb.sh)" >&2
  exit 1
fi
mkdir -p "$(dirname "$out")"
import -window root "$out"
echo "$out"
