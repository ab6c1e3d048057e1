#!/usr/bin/env bash
# Starts Tessarin in the project's prefix. Without a display it runs on a
# private Xvfb, saves a screenshot once the window shows, and keeps running
# until interrupted.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
export WINEPREFIX="${WINEPREFIX:-$here/.wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
headless=0
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  headless=1
fi
source scripts/xvfb.sh
cd out
wine Tessarin.exe &
app=$!
if [ "$headless" = 1 ]; then
  shot="$here/out/screenshot.png"
  for _ in $(seq 1 100); do
    sleep 0.2
    kill -0 $app 2>/dev/null || break
  done
  import -window root "$shot" 2>/dev/null && echo "Tessarin runs on the private display $DISPLAY; screenshot: $shot"
  echo "Press Ctrl+C to stop."
fi
wait $app
