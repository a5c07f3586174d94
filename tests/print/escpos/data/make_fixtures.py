#!/usr/bin/env python3
"""Writes the encoder's golden files and the PNG fuzz corpus.

  python3 tests/print/escpos/data/make_fixtures.py        (from the repository root)

receipt.png        a small receipt-like RGBA picture (bars, a grey ramp, a half-transparent
                   disc, a transparent margin, colours)
receipt-58mm.dots  its dots on 58 mm paper, '#' for a dot, computed here independently of the
                   C++ code: triangle resample (vertical pass first), grey on white, square law,
                   Floyd-Steinberg at 128, all in IEEE single precision (each operation done in
                   double and rounded to float32, which is exact for + - * /)
fuzz/corpus/fuzz_png_raster/*  small PNGs of every colour type and bit depth and some broken
                   inputs, each behind the fuzz target's flag byte
"""
import base64
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))


def f(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# ---- PNG writing ----

def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, colour_type, depth, rows, plte=None, trns=None):
    """rows: list of already packed scanlines (no filter byte)."""
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    if plte is not None:
        out += chunk(b"PLTE", plte)
    if trns is not None:
        out += chunk(b"tRNS", trns)
    raw = b"".join(b"\x00" + r for r in rows)
    out += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    return out


def pack_bits(samples, depth):
    out = bytearray()
    per = 8 // depth
    for i in range(0, len(samples), per):
        byte = 0
        for k, s in enumerate(samples[i:i + per]):
            byte |= s << (8 - depth * (k + 1))
        out.append(byte)
    return bytes(out)


# ---- The receipt picture ----

W_SRC, H_SRC = 150, 60


def receipt_pixels():
    px = []
    for y in range(H_SRC):
        row = []
        for x in range(W_SRC):
            r = g = b = 255
            a = 255
            if x < 6:
                a = 0  # transparent margin, drawn black underneath
                r = g = b = 0
            elif 4 <= y < 10 and 12 <= x < 138 and (x // 6) % 2 == 0:
                r = g = b = 0  # "text" blocks
            elif 14 <= y < 22:
                v = (x * 255) // (W_SRC - 1)  # grey ramp
                r = g = b = v
            elif 26 <= y < 50 and (x - 40) ** 2 + (y - 38) ** 2 < 144:
                r, g, b, a = 0, 0, 0, 128  # half-transparent disc
            elif 26 <= y < 50 and 70 <= x < 140:
                r, g, b = (200, 30, 30) if (y // 4) % 2 == 0 else (30, 30, 200)  # colour stripes
            elif y >= 54 and (x + y) % 3 == 0:
                r = g = b = 128  # thin diagonal hatching
            row.append((r, g, b, a))
        px.append(row)
    return px


# ---- Reference encoder ----

def taps(src, dst):
    ratio = f(src / dst)
    support = max(1.0, ratio)
    out = []
    for i in range(dst):
        centre = f(f(i + 0.5) * ratio)
        lo = min(max(math.floor(f(centre - support)), 0), src - 1)
        hi = min(max(math.ceil(f(centre + support)), lo + 1), src)
        mid = f(centre - 0.5)
        ws = []
        total = 0.0
        for j in range(lo, hi):
            t = abs(f(f(j - mid) / support))
            w = f(1.0 - t) if t < 1.0 else 0.0
            ws.append(w)
            total = f(total + w)
        out.append((lo, [f(w / total) for w in ws]))
    return out


def to_byte(v):
    v = min(max(v, 0.0), 255.0)
    return int(math.floor(v + 0.5))


def resample(px, w, h, W, H):
    if (w, h) == (W, H):
        return px
    vt = taps(h, H)
    ht = taps(w, W)
    out = []
    for y in range(H):
        lo, ws = vt[y]
        col = []
        for x in range(w):
            acc = [0.0, 0.0, 0.0, 0.0]
            for k, wk in enumerate(ws):
                p = px[lo + k][x]
                for c in range(4):
                    acc[c] = f(acc[c] + f(p[c] * wk))
            col.append(acc)
        row = []
        for x in range(W):
            lo2, ws2 = ht[x]
            acc = [0.0, 0.0, 0.0, 0.0]
            for k, wk in enumerate(ws2):
                p = col[lo2 + k]
                for c in range(4):
                    acc[c] = f(acc[c] + f(p[c] * wk))
            row.append(tuple(to_byte(v) for v in acc))
        out.append(row)
    return out


K_R, K_G, K_B = f(0.299), f(0.587), f(0.114)


def grey(p):
    r, g, b, a = p
    lum = f(f(f(K_R * r) + f(K_G * g)) + f(K_B * b))
    alpha = f(a / 255.0)
    v = f(f(lum * alpha) + f(f(1.0 - alpha) * 255.0))
    n = f(v / 255.0)
    v = f(f(n * n) * 255.0)
    return to_byte(v)


def dither(g, W, H):
    buf = [[float(v) for v in row] for row in g]
    dots = []
    for y in range(H):
        row = []
        for x in range(W):
            v = buf[y][x]
            dot = v < 128.0
            row.append(1 if dot else 0)
            e = f(v - (0.0 if dot else 255.0))
            if x + 1 < W:
                buf[y][x + 1] = f(buf[y][x + 1] + f(e * 0.4375))
            if y + 1 < H:
                if x > 0:
                    buf[y + 1][x - 1] = f(buf[y + 1][x - 1] + f(e * 0.1875))
                buf[y + 1][x] = f(buf[y + 1][x] + f(e * 0.3125))
                if x + 1 < W:
                    buf[y + 1][x + 1] = f(buf[y + 1][x + 1] + f(e * 0.0625))
        dots.append(row)
    return dots


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def main():
    px = receipt_pixels()
    rows = [bytes(c for p in row for c in p) for row in px]
    write(os.path.join(HERE, "receipt.png"), png(W_SRC, H_SRC, 6, 8, rows))

    W = 384
    H = max(1, H_SRC * W // W_SRC)
    big = resample(px, W_SRC, H_SRC, W, H)
    g = [[grey(p) for p in row] for row in big]
    dots = dither(g, W, H)
    text = "".join("".join("#" if d else "." for d in row) + "\n" for row in dots)
    write(os.path.join(HERE, "receipt-58mm.dots"), text.encode())

    # ---- Fuzz corpus. Flag byte: bit 0 base64 text follows, bit 1 80 mm paper, bit 2 cut. ----
    corpus = os.path.join(ROOT, "fuzz", "corpus", "fuzz_png_raster")
    ramp = [(x * 37 + y * 11) % 256 for y in range(3) for x in range(5)]

    def scan(samples, depth, per_pixel, width=5):
        n = width * per_pixel
        out = []
        for y in range(3):
            s = samples[y * n:(y + 1) * n]
            if depth == 16:
                out.append(b"".join(struct.pack(">H", v * 257) for v in s))
            elif depth == 8:
                out.append(bytes(s))
            else:
                out.append(pack_bits([v >> (8 - depth) for v in s], depth))
        return out

    entries = {}
    for depth in (1, 2, 4, 8, 16):
        entries[f"grey{depth}"] = png(5, 3, 0, depth, scan(ramp, depth, 1))
    entries["grey8_trns"] = png(5, 3, 0, 8, scan(ramp, 8, 1), trns=struct.pack(">H", ramp[0]))
    ga = [v for pair in zip(ramp, reversed(ramp)) for v in pair]
    entries["grey_alpha8"] = png(5, 3, 4, 8, scan(ga, 8, 2))
    entries["grey_alpha16"] = png(5, 3, 4, 16, scan(ga, 16, 2))
    plte = bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 40, 40, 40])
    for depth in (1, 2, 4, 8):
        idx = [(v >> 6) % (2 ** depth if depth < 2 else 4) for v in ramp]
        entries[f"palette{depth}"] = png(5, 3, 3, depth, [pack_bits(idx[y * 5:(y + 1) * 5], depth) if depth < 8
                                                          else bytes(idx[y * 5:(y + 1) * 5]) for y in range(3)],
                                         plte=plte, trns=bytes([0, 128]))
    rgb = [c for v in ramp for c in (v, 255 - v, v // 2)]
    entries["rgb8_trns"] = png(5, 3, 2, 8, scan(rgb, 8, 3), trns=struct.pack(">HHH", *rgb[:3]))
    entries["rgb16"] = png(5, 3, 2, 16, scan(rgb, 16, 3))
    rgba = [c for v in ramp for c in (v, 255 - v, v // 2, (v * 3) % 256)]
    entries["rgba8"] = png(5, 3, 6, 8, scan(rgba, 8, 4))
    entries["rgba16"] = png(5, 3, 6, 16, scan(rgba, 16, 4))

    flags = [0, 2, 4, 6]
    for i, (name, data) in enumerate(sorted(entries.items())):
        write(os.path.join(corpus, name), bytes([flags[i % 4]]) + data)
    good = entries["rgba8"]
    broken = {
        "b64_rgba8": bytes([1 | 2]) + base64.b64encode(good),
        "b64_bad_padding": bytes([1]) + base64.b64encode(good).rstrip(b"="),
        "jpeg": b"\x00\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01",
        "empty": b"\x00",
        "truncated": b"\x00" + good[: len(good) // 2],
        "bad_crc": b"\x00" + good[:-20] + bytes([good[-20] ^ 0x55]) + good[-19:],
        "zero_width": b"\x00" + png(0, 3, 6, 8, []),
        "tall_narrow": b"\x02" + png(1, 400, 0, 1, [b"\x80"] * 400),
    }
    for name, data in broken.items():
        write(os.path.join(corpus, name), data)


if __name__ == "__main__":
    main()
