#!/usr/bin/env bash
# Sourced: makes sure an X display is there. Uses $DISPLAY when it answers,
# else starts a private Xvfb and stops it when the calling shell exits.
start_private_xvfb() {
  local n
  for n in $(seq 90 130); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 1 100); do
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        export DISPLAY=":$n"
        trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
        return 0
      fi
      kill -0 $XVFB_PID 2>/dev/null || break
      sleep 0.1
    done
    kill $XVFB_PID 2>/dev/null || true
  done
  echo "could not start Xvfb" >&2
  return 1
}
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  start_private_xvfb
fi
