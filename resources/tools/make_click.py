#!/usr/bin/env python3
"""Writes the shutter sound: a short mechanical click as a WAVE file
(PCM, 22050 Hz, 16 bits, mono, about 60 ms).

Usage: make_click.py OUTPUT.wav
"""
import math
import struct
import sys

RATE = 22050
LENGTH_MS = 60


def samples():
    """Two decaying bursts (shutter opening and closing) of a fixed
    pseudo-random noise mixed with a low thump, so every build writes the
    same bytes."""
    seed = 12345
    count = RATE * LENGTH_MS // 1000
    out = []
    for i in range(count):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        noise = (seed / 0x3FFFFFFF) - 1.0
        t = i / RATE
        value = 0.0
        for start, level in ((0.000, 0.9), (0.025, 0.6)):
            if t >= start:
                dt = t - start
                env = math.exp(-dt * 250.0)
                value += level * env * (0.7 * noise + 0.3 * math.sin(2 * math.pi * 180 * dt))
        value = max(-1.0, min(1.0, value))
        out.append(int(value * 30000))
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    data = b"".join(struct.pack("<h", s) for s in samples())
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE * 2, 2, 16)
    riff = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt \
        + b"data" + struct.pack("<I", len(data)) + data
    with open(sys.argv[1], "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(riff)) + riff)


if __name__ == "__main__":
    main()
