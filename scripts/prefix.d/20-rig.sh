#!/usr/bin/env bash
# Registers the rig in the Wine prefix: the virtual cameras and microphone
# (which also puts both cameras back plugged, flowing and free), the fake
# "Image" device of camera 1 with its test driver package, and the platform
# stand-ins. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
rig="$here/out/rig"
export WINEDEBUG=-all
if [ ! -f "$rig/TessarinRigDevices.dll" ]; then
  echo "prefix: the rig is not built (out/rig), its devices are not registered" >&2
  exit 0
fi
wine regsvr32 /s "$(winepath -w "$rig/TessarinRigDevices.dll")" >/dev/null 2>&1 || {
  echo "prefix: registering the virtual devices failed" >&2
  exit 1
}
# The MPEG-2 devices: registered, but listed in no category until a test
# lists them.
if [ -f "$rig/TessarinRigMpeg2.dll" ]; then
  wine regsvr32 /s "$(winepath -w "$rig/TessarinRigMpeg2.dll")" >/dev/null 2>&1 || {
    echo "prefix: registering the MPEG-2 devices failed" >&2
    exit 1
  }
fi
if [ -f "$rig/rigsetup.exe" ]; then
  wine "$rig/rigsetup.exe" install >/dev/null 2>&1 || {
    echo "prefix: installing the camera's test driver failed" >&2
    exit 1
  }
fi
for standin in "$rig"/standin/*.dll; do
  [ -e "$standin" ] || continue
  wine regsvr32 /s "$(winepath -w "$standin")" >/dev/null 2>&1 || echo "prefix: registering $standin failed" >&2
done
wineserver -w
