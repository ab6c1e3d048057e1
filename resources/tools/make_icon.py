#!/usr/bin/env python3
"""Draws the program icon (a camera lens) and writes it as a .ico file with
16x16, 32x32 and 48x48 images in 32-bit colour with alpha.

Usage: make_icon.py OUTPUT.ico
"""
import struct
import sys

SIZES = (16, 32, 48)
SUPERSAMPLE = 4


def lens_colour(x, y):
    """Colour (r, g, b, a) of the point (x, y) of the unit square."""
    dx, dy = x - 0.5, y - 0.5
    r = (dx * dx + dy * dy) ** 0.5
    if r > 0.48:
        return (0, 0, 0, 0)
    if r > 0.40:                        # housing
        return (60, 64, 72, 255)
    if r > 0.30:                        # blue ring
        return (40, 110, 200, 255)
    hx, hy = x - 0.40, y - 0.38         # highlight on the glass
    if hx * hx + hy * hy < 0.07 ** 2:
        return (230, 240, 255, 255)
    if r > 0.16:                        # glass
        return (20, 30, 50, 255)
    return (5, 8, 15, 255)              # pupil


def render(size):
    """Rows of BGRA pixels, top row first, averaged over sub-samples."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = lens_colour((px + (sx + 0.5) / n) / size,
                                    (py + (sy + 0.5) / n) / size)
                    a = c[3]
                    acc[0] += c[0] * a
                    acc[1] += c[1] * a
                    acc[2] += c[2] * a
                    acc[3] += a
            alpha = acc[3] // (n * n)
            if acc[3]:
                rgb = [min(255, round(acc[i] / acc[3])) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row.append((rgb[2], rgb[1], rgb[0], alpha))
        rows.append(row)
    return rows


def icon_image(size):
    """One icon image: BITMAPINFOHEADER, colour bits, AND mask."""
    rows = render(size)
    colour = b"".join(struct.pack("4B", *px) for row in reversed(rows) for px in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, px in enumerate(row):
            if px[3] == 0:              # fully transparent: screen shows through
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(colour) + len(mask), 0, 0, 0, 0)
    return header + colour + bytes(mask)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    images = [icon_image(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
