#!/usr/bin/env bash
# Windows drawn by Wine itself, not handed to a window manager. Plain Xvfb
# has no window manager, and for managed windows Wine waits about two
# seconds for one to acknowledge every hide or destroy; tests that open and
# close the main window many times would spend most of their time waiting.
set -euo pipefail
export WINEDEBUG=-all
if grep -q '"Managed"="N"' "$WINEPREFIX/user.reg" 2>/dev/null; then
  exit 0
fi
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
wineserver -w
