#!/usr/bin/env bash
# Runs the image writer tests under Wine with a check folder, then reads the
# files they wrote with independent readers: ImageMagick for BMP (size, and
# every pixel against the source picture), libjpeg-turbo's djpeg for JPEG
# (size, and PSNR against the source picture).
set -euo pipefail
test_exe=$1
wine_run=$2
dir=$(mktemp -d /tmp/tessarin_images_XXXXXX)
trap 'rm -rf "$dir"' EXIT
TESSARIN_IMAGE_CHECK_DIR="$dir" "$wine_run" "$test_exe" --gtest_color=no --gtest_filter='*WritesSamplesForIndependentReaders*'

fail=0
expect() {  # file, expected "w h", reader output
  if [ "$3" != "$2" ]; then echo "FAIL $1: read as '$3', expected '$2'"; fail=1; else echo "ok   $1: $3"; fi
}
# Compares a decoded picture (top-down RGB, from stdin) with the bottom-up
# padded BGR source; prints the PSNR.
psnr_script=$(cat <<'PY'
import math, sys
src, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(src, 'rb').read()
stride = (w * 3 + 3) // 4 * 4
rgb = sys.stdin.buffer.read()
if len(rgb) != w * h * 3:
    print(0.0); sys.exit()
se = 0
for y in range(h):
    s = data[(h - 1 - y) * stride:(h - 1 - y) * stride + w * 3]
    d = rgb[y * w * 3:(y + 1) * w * 3]
    for x in range(0, w * 3, 3):
        for c in range(3):
            diff = s[x + 2 - c] - d[x + c]
            se += diff * diff
mse = se / (w * h * 3)
print(99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse))
PY
)
psnr_of() { python3 -c "$psnr_script" "$1" "$2" "$3"; }
for f in "$dir"/IMG_0001.bmp "$dir"/IMG_0002.bmp; do
  dims=$(identify -format '%w %h' "$f")
  case $f in *0001*) want="640 480";; *) want="642 480";; esac
  expect "$(basename "$f")" "$want" "$dims"
  psnr=$(convert "$f" -depth 8 rgb:- | psnr_of "$f.src" ${want})
  if [ "${psnr%.*}" -lt 99 ]; then echo "FAIL $(basename "$f"): pixels differ from the source (PSNR $psnr)"; fail=1;
  else echo "ok   $(basename "$f"): pixels identical"; fi
done
f="$dir/IMG_0001.jpg"
djpeg -pnm "$f" > "$dir/decoded.ppm"
dims=$(head -n 2 "$dir/decoded.ppm" | sed -n 2p)
expect "$(basename "$f")" "641 479" "$dims"
psnr=$(tail -c $((641 * 479 * 3)) "$dir/decoded.ppm" | psnr_of "$f.src" 641 479)
if [ "${psnr%.*}" -lt 30 ]; then echo "FAIL IMG_0001.jpg: PSNR $psnr dB"; fail=1; else echo "ok   IMG_0001.jpg: PSNR $psnr dB"; fi
exit $fail
