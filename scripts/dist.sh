#!/usr/bin/env bash
# Builds the Windows package from the programs in out/: the setup program
# out/dist/Tessarin-<version>-setup.exe (NSIS; it carries out/uninstall.exe)
# and a portable zip of the programs and settings files. The version comes
# from the file VERSION.
#   DIST_VERSION=a.b.c.d DIST_OUT=<folder>  package under another number or
#   into another folder (the installer tests build an older package so);
#   DIST_UNINSTALLER=<file> packs another uninstaller.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
version="${DIST_VERSION:-$(head -n1 VERSION)}"
dist="${DIST_OUT:-out/dist}"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "dist: bad version '$version'" >&2; exit 1; }
for f in out/Tessarin.exe out/Ostreva.exe out/Ostrevax64.exe out/uninstall.exe; do
  [ -f "$f" ] || { echo "dist: $f is missing (make build)" >&2; exit 1; }
done

stage="$dist/Tessarin"
rm -rf "$stage"
mkdir -p "$stage/Driver"
cp out/Tessarin.exe installer/Tessarin.ini installer/OEM.ini "$stage/"
cp out/Ostreva.exe out/Ostrevax64.exe "$stage/Driver/"

# The uninstaller is a program of its own that setup carries; it is not
# part of the portable zip.
uninstaller="${DIST_UNINSTALLER:-out/uninstall.exe}"
setup="$dist/Tessarin-$version-setup.exe"
makensis -V2 -NOCD -DVERSION="$version" -DSTAGE="$stage" -DUNINSTALLER="$uninstaller" -DOUTFILE="$setup" installer/tessarin.nsi
zipfile="$dist/Tessarin-$version-portable.zip"
rm -f "$zipfile"
(cd "$dist" && python3 -m zipfile -c "Tessarin-$version-portable.zip" Tessarin)
echo "dist: $setup"
echo "dist: $zipfile"
