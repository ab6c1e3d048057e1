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
# The settings a camera package ships beside the program: open the
# microphone too, so recordings carry sound, and take snapshots from the
# preview stream, which works with any camera (the virtual camera 1 carries
# the vendor set, whose still-pin pictures the companion tray program
# saves). An existing file is kept.
if [ ! -f Tessarin.ini ]; then
  printf '[Preview]\r\nConnectAudio=yes\r\n[Still]\r\nStiMethod=1\r\n' > Tessarin.ini
fi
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
