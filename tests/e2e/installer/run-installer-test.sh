#!/usr/bin/env bash
# Runs the installer test as a new user would meet the package: builds the
# current package and one with a lower version from out/, makes a fresh Wine
# prefix in a folder whose name has a space, registers the rig there (the
# camera the installed program shows), and runs the test program in it.
#   run-installer-test.sh <work folder> <installer_e2e.exe>
set -uo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
work=$1
test_exe=$2
mkdir -p "$work"

version=$(head -n1 "$here/VERSION")
# The older package: the same programs under a lower number, each with a
# few bytes appended so the upgrade can be seen to replace them.
IFS=. read -r a b c d <<<"$version"
if [ "$d" -gt 0 ]; then old_version="$a.$b.$c.$((d - 1))"
elif [ "$c" -gt 0 ]; then old_version="$a.$b.$((c - 1)).0"
elif [ "$b" -gt 0 ]; then old_version="$a.$((b - 1)).0.0"
else old_version="$((a - 1)).0.0.0"; fi

DIST_OUT="$work/new" bash "$here/scripts/dist.sh" >/dev/null || { echo "building the package failed" >&2; exit 1; }
DIST_OUT="$work/old" DIST_VERSION="$old_version" bash "$here/scripts/dist.sh" >/dev/null || exit 1
old_stage="$work/old/Tessarin"
cp "$here/out/uninstall.exe" "$work/new/uninstall.exe"
cp "$here/out/uninstall.exe" "$work/old/uninstall.exe"
for f in "$old_stage/Tessarin.exe" "$old_stage/Driver/Ostreva.exe" "$old_stage/Driver/Ostrevax64.exe" \
  "$work/old/uninstall.exe"; do
  printf 'older' >>"$f"
done
# Its settings files have other defaults: an upgrade replaces them unless
# they were edited.
for f in "$old_stage/Tessarin.ini" "$old_stage/OEM.ini"; do
  printf '; older defaults\r\n' >>"$f"
done
makensis -V1 -NOCD -DVERSION="$old_version" -DSTAGE="$old_stage" -DUNINSTALLER="$work/old/uninstall.exe" \
  -DOUTFILE="$work/old/Tessarin-$old_version-setup.exe" "$here/installer/tessarin.nsi" || exit 1

# A fresh prefix each run: nothing of an earlier install may help.
export WINEPREFIX="$work/installer test prefix"
export WINEARCH=win64 WINEDEBUG=-all
# No menu entries or file associations of the host's desktop from the
# installs inside the prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
bash "$here/scripts/prefix.sh" || { echo "preparing $WINEPREFIX failed" >&2; exit 1; }

win() { winepath -w "$1" 2>/dev/null; }
export TESSARIN_SETUP_NEW="$(win "$work/new/Tessarin-$version-setup.exe")"
export TESSARIN_SETUP_OLD="$(win "$work/old/Tessarin-$old_version-setup.exe")"
export TESSARIN_STAGE_NEW="$(win "$work/new/Tessarin")"
export TESSARIN_STAGE_OLD="$(win "$old_stage")"
export TESSARIN_UNINSTALLER_NEW="$(win "$work/new/uninstall.exe")"
export TESSARIN_UNINSTALLER_OLD="$(win "$work/old/uninstall.exe")"
export TESSARIN_VERSION_NEW="$version" TESSARIN_VERSION_OLD="$old_version"
env LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 wine "$test_exe" --gtest_color=no
rc=$?
wineserver -k 2>/dev/null || true
exit $rc
