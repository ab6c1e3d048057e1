#!/usr/bin/env bash
# Installs whatever the build, the tests and the benchmarks need and the
# machine lacks. Quick when everything is there already.
set -euo pipefail

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

pkgs=(cmake make g++ mingw-w64 wine wine64 xvfb xauth x11-utils
      googletest ffmpeg libjpeg-turbo-progs jpeginfo imagemagick
      libturbojpeg0-dev libyuv-dev python3 clang libclang-rt-14-dev clang-format-14
      nsis
      # The emulated machine that runs the 32-bit updater (scripts/vm).
      qemu-system-x86 qemu-utils debootstrap e2fsprogs)
for p in "${pkgs[@]}"; do have_pkg "$p" || need+=("$p"); done
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${need[*]}; run as root or install them" >&2
  exit 1
fi
echo "installing: ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${need[@]}" >/dev/null
