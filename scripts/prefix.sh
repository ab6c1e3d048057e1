#!/usr/bin/env bash
# Prepares the Wine prefix the programs and tests run in: first boot, crash
# handling that ends a crashed program instead of waiting in a debugger,
# Direct3D without OpenGL (the enhanced renderer is stable that way), then
# every registration that scripts/prefix.d/*.sh adds (the rig's devices).
# Idempotent: a prepared prefix is only brought up to date.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$here/.wine}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
source "$here/scripts/xvfb.sh"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "prefix: first boot of $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi

stamp="$WINEPREFIX/.tessarin-base"
if [ ! -f "$stamp" ]; then
  tmp=$(mktemp --suffix=.reg)
  cat > "$tmp" <<'REG'
REGEDIT4

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AeDebug]
"Auto"="0"
"Debugger"=-

[HKEY_LOCAL_MACHINE\Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug]
"Auto"="0"
"Debugger"=-

[HKEY_CURRENT_USER\Software\Wine\Direct3D]
"renderer"="no3d"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000
REG
  wine regedit /S "$(winepath -w "$tmp")" >/dev/null 2>&1
  rm -f "$tmp"
  wineserver -w
  touch "$stamp"
fi

# Later registrations (rig devices, stand-ins). Each script is idempotent.
if [ -d "$here/scripts/prefix.d" ]; then
  for s in "$here"/scripts/prefix.d/*.sh; do
    [ -e "$s" ] || continue
    bash "$s"
  done
fi
wineserver -w
