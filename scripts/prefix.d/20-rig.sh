#!/usr/bin/env bash
# Registers the rig in the Wine prefix: the virtual cameras and microphone
# (which also puts both cameras back plugged, flowing and free), the fake
# "Image" device of camera 1 with its test driver package, and the platform
# stand-ins. Safe to run again. Any piece missing or failing to register
# fails the script: a prefix without it would only show up later as tests
# that cannot find what they check.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
rig="$here/out/rig"
export WINEDEBUG=-all
for piece in TessarinRigDevices.dll TessarinRigMpeg2.dll rigsetup.exe; do
  if [ ! -f "$rig/$piece" ]; then
    echo "prefix: the rig is not built (out/rig/$piece missing; make build builds it)" >&2
    exit 1
  fi
done
wine regsvr32 /s "$(winepath -w "$rig/TessarinRigDevices.dll")" >/dev/null 2>&1 || {
  echo "prefix: registering the virtual devices failed" >&2
  exit 1
}
# The MPEG-2 devices: registered, but listed in no category until a test
# lists them.
wine regsvr32 /s "$(winepath -w "$rig/TessarinRigMpeg2.dll")" >/dev/null 2>&1 || {
  echo "prefix: registering the MPEG-2 devices failed" >&2
  exit 1
}
wine "$rig/rigsetup.exe" install >/dev/null 2>&1 || {
  echo "prefix: installing the camera's test driver failed" >&2
  exit 1
}
standins=("$rig"/standin/*.dll)
if [ ! -e "${standins[0]}" ]; then
  echo "prefix: no platform stand-ins in out/rig/standin" >&2
  exit 1
fi
for standin in "${standins[@]}"; do
  wine regsvr32 /s "$(winepath -w "$standin")" >/dev/null 2>&1 || {
    echo "prefix: registering $standin failed" >&2
    exit 1
  }
done
wineserver -w
