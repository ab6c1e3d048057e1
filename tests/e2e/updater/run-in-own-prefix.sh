#!/usr/bin/env bash
# Runs a Windows test program in a Wine prefix of its own, so the fake
# devices and driver installs it makes never reach the shared test prefix.
# The prefix is made on first use (crash handling that ends a crashed
# program instead of waiting in a debugger) and kept for later runs.
#   run-in-own-prefix.sh <prefix folder> <program.exe> [arguments...]
set -uo pipefail
prefix=$1; shift
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# One user of the prefix at a time.
exec 9>"$prefix.lock"
flock 9

stamp="$prefix/.tessarin-updater-prefix"
if [ ! -f "$stamp" ]; then
  echo "preparing Wine prefix $prefix"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  reg=$(mktemp --suffix=.reg)
  cat > "$reg" <<'REG'
REGEDIT4

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AeDebug]
"Auto"="0"
"Debugger"=-

[HKEY_LOCAL_MACHINE\Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug]
"Auto"="0"
"Debugger"=-

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000
REG
  wine regedit /S "$(winepath -w "$reg")" >/dev/null 2>&1
  rm -f "$reg"
  wineserver -w
  touch "$stamp"
fi

wine "$@"
rc=$?
# Nothing of this run may outlive it (a probe still waiting, for example).
wineserver -k 2>/dev/null || true
exit $rc
