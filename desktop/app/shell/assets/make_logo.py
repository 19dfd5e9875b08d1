#!/usr/bin/env python3
"""Draws the application's logo, logo.png: 128 x 128, 8-bit RGBA.

A dark rounded square holding a teal prompt chevron and a cursor bar.
    python3 desktop/app/assets/make_logo.py desktop/app/assets/logo.png
"""
import math
import struct
import sys
import zlib

N = 128


def inside_rounded(x, y, r=26):
    cx = min(max(x, r), N - r)
    cy = min(max(y, r), N - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def dist_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def pixel(x, y):
    # Four samples per pixel for smooth edges.
    acc = [0.0, 0.0, 0.0, 0.0]
    for sx, sy in ((0.25, 0.25), (0.75, 0.25), (0.25, 0.75), (0.75, 0.75)):
        px, py = x + sx, y + sy
        if not inside_rounded(px, py):
            continue
        c = (0x1e, 0x1e, 0x1e)
        chevron = min(dist_segment(px, py, 34, 40, 62, 64), dist_segment(px, py, 62, 64, 34, 88))
        if chevron <= 7:
            c = (0x6e, 0xf6, 0xf4)
        elif 70 <= px <= 96 and 80 <= py <= 92:
            c = (0x8a, 0x5c, 0xf5)
        acc[0] += c[0]
        acc[1] += c[1]
        acc[2] += c[2]
        acc[3] += 255
    n = acc[3] / 255
    if n == 0:
        return (0, 0, 0, 0)
    return (round(acc[0] / n), round(acc[1] / n), round(acc[2] / n), round(acc[3] / 4))


def main():
    rows = b"".join(b"\0" + bytes(v for x in range(N) for v in pixel(x, y)) for y in range(N))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
