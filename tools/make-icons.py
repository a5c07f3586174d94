#!/usr/bin/env python3
"""Draws the Kelvara POS logo and writes the packaged logo and every icon size.

Run from the project root: tools/make-icons.py. The outputs are committed; the build does not run this.
"""
import math
import random
import struct
import zlib

BRAND = (0xE9, 0x57, 0x9A)
rng = random.Random(7)  # fixed seed: the same files on every run


def draw(size):
    """A rounded brand-coloured square with a white "K", anti-aliased by 4x4 supersampling."""
    px = []
    s = 4
    for y in range(size):
        row = []
        for x in range(size):
            cover = white = 0
            for sy in range(s):
                for sx in range(s):
                    u = (x + (sx + 0.5) / s) / size
                    v = (y + (sy + 0.5) / s) / size
                    # Rounded square, corner radius 0.22.
                    r = 0.22
                    dx = max(abs(u - 0.5) - (0.5 - r), 0)
                    dy = max(abs(v - 0.5) - (0.5 - r), 0)
                    if math.hypot(dx, dy) > r:
                        continue
                    cover += 1
                    # The letter: a stem and two strokes meeting at its middle.
                    stem = 0.30 <= u <= 0.42 and 0.24 <= v <= 0.76
                    t = (v - 0.5)
                    d1 = abs((u - 0.40) - abs(t) * 1.05) < 0.065 and 0.24 <= v <= 0.76 and u >= 0.40
                    if stem or d1:
                        white += 1
            n = s * s
            a = cover / n
            if cover == 0:
                row.append((0, 0, 0, 0))
                continue
            w = white / cover
            # A soft top-to-bottom shade gives the tile some depth.
            shade = 1.08 - 0.16 * (y / size)
            base = tuple(min(255, BRAND[i] * shade) for i in range(3))
            c = tuple(round(base[i] * (1 - w) + 255 * w + rng.uniform(-1.5, 1.5) * (1 - w)) for i in range(3))
            c = tuple(max(0, min(255, v)) for v in c)
            row.append((*c, round(a * 255)))
        px.append(row)
    return px


def png(px):
    h, w = len(px), len(px[0])
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in px)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(pngs):
    head = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries, blobs = b"", b""
    for size, data in pngs:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def icns(entries):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


images = {n: draw(n) for n in (32, 128, 256)}
files = {n: png(images[n]) for n in images}
open("dist/logo.png", "wb").write(files[256])
open("icons/32x32.png", "wb").write(files[32])
open("icons/128x128.png", "wb").write(files[128])
open("icons/128x128@2x.png", "wb").write(files[256])
open("icons/32x32.rgba", "wb").write(bytes(v for row in images[32] for p in row for v in p))
open("icons/icon.ico", "wb").write(ico([(32, files[32]), (128, files[128]), (256, files[256])]))
open("icons/icon.icns", "wb").write(icns([(b"ic07", files[128]), (b"ic08", files[256])]))
