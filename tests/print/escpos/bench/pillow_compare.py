#!/usr/bin/python3
"""Our receipt encoder side by side with Pillow on the same PNG files, in one run (by hand).

  /usr/bin/python3 tests/print/escpos/bench/pillow_compare.py --timer BUILD/tests/print/escpos/escpos_timer \
      [--rounds 7] [--reps 3] [--paper 80] [--peak] [--keep DIR] [FILE.png ...]

--timer may be given more than once as LABEL=PATH (say before=... after=...) to compare builds of
the encoder with each other and with Pillow in the same run; each must give the same bytes.

Without files it draws a built-in set of receipt shapes (a 200x100 logo enlarged, a 576-wide
receipt, the same drawn at 1152 and halved, a palette PNG, a 576x4000 receipt and a 1152x8000 one
halved). Rounds alternate between the sides so that all meet the same load on a shared machine;
each encode is timed on its own, by the wall clock (what a cashier waits for) and by the CPU time
of the process (all its threads; steadier when other work shares the machine), and the tables
give the minimum and the median of each.

Pillow runs the same job in two orders: "Pillow" as listed for the encoder (decode, composite on
white, resize the colour picture to the paper width with the triangle filter (BILINEAR), grey,
square-law darkening as a lookup table, Floyd-Steinberg (convert("1")), GS v 0 bands) and
"Pillow-grey" with the grey taken before the resize, which is cheaper for Pillow (one channel to
resize instead of three).
Our side runs in escpos_timer, a long-lived process that reads each file once and encodes it
from memory. --peak also runs each file once in a fresh process per side and gives the growth of
the peak resident memory during the encode.

Debian's Pillow (python3-pil) is for Debian's interpreter, hence /usr/bin/python3.
"""
import argparse
import io
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageDraw, ImageFont

BAND_ROWS = 128
DARKEN = [min(255, int((v / 255.0) ** 2 * 255.0 + 0.5)) for v in range(256)]
INVERT = bytes(255 - b for b in range(256))  # Pillow's "1" mode stores white as 1; a printer's 1 is a dot


def pillow_encode(data, dots, cut=True, grey_first=False):
    im = Image.open(io.BytesIO(data))
    im.load()
    rgba = im.convert("RGBA")
    paper = Image.new("RGBA", rgba.size, (255, 255, 255, 255))
    paper.alpha_composite(rgba)
    picture = paper.convert("L" if grey_first else "RGB")
    w, h = picture.size
    height = max(1, h * dots // w)
    if (w, h) != (dots, height):
        picture = picture.resize((dots, height), Image.BILINEAR)
    grey = picture.convert("L").point(DARKEN)
    raster = grey.convert("1").tobytes().translate(INVERT)
    row = dots // 8
    out = [b"\x1b\x40"]
    for y in range(0, height, BAND_ROWS):
        n = min(BAND_ROWS, height - y)
        out.append(b"\x1d\x76\x30\x00" + struct.pack("<HH", row, n))
        out.append(raster[y * row:(y + n) * row])
    out.append(b"\x1b\x64\x04")
    if cut:
        out.append(b"\x1d\x56\x42\x00")
    return b"".join(out)


# ---- The built-in receipts ----

FONT_PATH = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
ITEMS = ["Kopi Susu Gula Aren", "Roti Bakar Keju", "Nasi Goreng Spesial", "Es Teh Manis", "Air Mineral 600 ml",
         "Mie Ayam Bakso", "Pisang Goreng", "Teh Tarik", "Kentang Goreng", "Sate Ayam 10 tusuk"]


def font(size):
    try:
        return ImageFont.truetype(FONT_PATH, size)
    except OSError:
        return ImageFont.load_default()


def draw_receipt(rows, scale, seed=1):
    """White paper, a coloured logo, anti-aliased text lines, separators and a barcode."""
    s = scale
    w, h = 576 * s, rows * s
    im = Image.new("RGBA", (w, h), (255, 255, 255, 255))
    d = ImageDraw.Draw(im)
    rnd = random.Random(seed)
    d.ellipse((218 * s, 10 * s, 358 * s, 150 * s), fill=(180, 30, 40, 255))
    d.ellipse((248 * s, 40 * s, 328 * s, 120 * s), fill=(250, 200, 60, 255))
    title, body = font(34 * s), font(20 * s)
    d.text((288 * s, 190 * s), "KELVARA KOPI", font=title, fill=(0, 0, 0, 255), anchor="mm")
    y = 240
    while y < rows - 260:
        if rnd.random() < 0.12:
            for x in range(8, 568, 12):
                d.line(((x * s, (y + 12) * s), ((x + 6) * s, (y + 12) * s)), fill=(0, 0, 0, 255), width=s)
        else:
            item = f"{rnd.randint(1, 5)} x {rnd.choice(ITEMS)}"
            price = f"Rp {rnd.randint(3, 250)}.{rnd.randint(0, 9)}00"
            d.text((8 * s, y * s), item, font=body, fill=(0, 0, 0, 255))
            d.text((568 * s, y * s), price, font=body, fill=(0, 0, 0, 255), anchor="ra")
        y += 30
    top = rows - 220
    x = 60
    while x < 516:
        bar = rnd.choice((2, 3, 4, 6))
        d.rectangle((x * s, top * s, (x + bar) * s - 1, (top + 100) * s), fill=(0, 0, 0, 255))
        x += bar + rnd.choice((2, 3, 4))
    d.text((288 * s, (rows - 90) * s), "Terima kasih", font=body, fill=(60, 60, 60, 255), anchor="mm")
    return im


def draw_logo():
    """A 200x100 picture on a transparent background: colour gradient, disc and lettering."""
    im = Image.new("RGBA", (200, 100), (0, 0, 0, 0))
    d = ImageDraw.Draw(im)
    for x in range(200):
        d.line(((x, 70), (x, 99)), fill=(40 + x // 2, 90, 200 - x // 2, 80 + x // 2))
    d.ellipse((10, 5, 70, 65), fill=(180, 30, 40, 255))
    d.text((80, 18), "KELVARA", font=font(22), fill=(20, 20, 20, 255))
    return im


def png_bytes(im, **options):
    out = io.BytesIO()
    im.save(out, "PNG", **options)
    return out.getvalue()


def builtin_set(folder):
    shapes = [
        ("enlarged-200x100", lambda: draw_logo()),
        ("exact-576x1000", lambda: draw_receipt(1000, 1)),
        ("halved-1152x2000", lambda: draw_receipt(1000, 2)),
        ("palette-576x1000", lambda: draw_receipt(1000, 1).convert("RGB").quantize(16)),
        ("long-576x4000", lambda: draw_receipt(4000, 1, seed=2)),
        ("long-halved-1152x8000", lambda: draw_receipt(4000, 2, seed=2)),
    ]
    paths = []
    for name, draw in shapes:
        path = os.path.join(folder, name + ".png")
        with open(path, "wb") as out:
            out.write(png_bytes(draw()))
        paths.append(path)
    return paths


# ---- Running both ----

class Ours:
    def __init__(self, timer):
        self.proc = subprocess.Popen([timer, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def run(self, path, reps, paper):
        self.proc.stdin.write(f"{reps} {paper} {os.path.abspath(path)}\n")
        self.proc.stdin.flush()
        words = self.proc.stdout.readline().split()
        if not words or words[0] == "error":
            raise SystemExit(f"escpos_timer: {' '.join(words)} ({path})")
        times = [float(t) for t in words[2:]]
        return int(words[0]), words[1], times[0::2], times[1::2]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def status_kib(key):
    # Not getrusage: its maximum survives exec, so a child of a big process reports its parent's peak.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def pillow_peak(path, paper):
    with open(path, "rb") as f:
        data = f.read()
    before = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from the present resident size
    pillow_encode(data, 576 if paper >= 80 else 384)
    print(before, status_kib("VmHWM"))


def peak_growth(cmd):
    before, after = (int(v) for v in subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split())
    return (after - before) / 1024.0


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("files", nargs="*")
    ap.add_argument("--timer", action="append", help="escpos_timer program, or LABEL=PATH (may be repeated)")
    ap.add_argument("--paper", type=int, default=80)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--reps", type=int, default=3, help="encodes per side per round")
    ap.add_argument("--peak", action="store_true", help="also measure peak memory growth")
    ap.add_argument("--keep", help="write the built-in pictures into this folder")
    ap.add_argument("--pillow-peak", help=argparse.SUPPRESS)
    return ap.parse_args()


PILLOWS = {"Pillow": False, "Pillow-grey": True}


def measure(files, timers, args):
    """Interleaved rounds of every encoder on every picture: wall and CPU times, and each output's facts."""
    dots = 576 if args.paper >= 80 else 384
    data = {}
    for path in files:
        with open(path, "rb") as f:
            data[path] = f.read()
    sides = [label for label, _ in timers] + list(PILLOWS)
    encoders = [Ours(path) for _, path in timers]
    wall = {path: {side: [] for side in sides} for path in files}
    cpu = {path: {side: [] for side in sides} for path in files}
    facts = {path: {} for path in files}
    for _ in range(args.rounds):
        for path in files:
            for (label, _), encoder in zip(timers, encoders):
                length, digest, our_wall, our_cpu = encoder.run(path, args.reps, args.paper)
                wall[path][label].extend(our_wall)
                cpu[path][label].extend(our_cpu)
                facts[path][label] = (length, digest)
            for side, grey_first in PILLOWS.items():
                for _ in range(args.reps):
                    start, start_cpu = time.perf_counter(), time.process_time()
                    copy = pillow_encode(data[path], dots, grey_first=grey_first)
                    cpu[path][side].append((time.process_time() - start_cpu) * 1000.0)
                    wall[path][side].append((time.perf_counter() - start) * 1000.0)
            facts[path]["Pillow"] = (len(copy), "")
    for encoder in encoders:
        encoder.close()
    return wall, cpu, facts


def report_times(files, ours_sides, title, times):
    sides = ours_sides + list(PILLOWS)
    print(f"\n{title}: ms per receipt, minimum / median")
    print(f"{'picture':26} {'size':>11}" + "".join(f"  {side:>17}" for side in sides))
    for path in files:
        with Image.open(path) as im:
            size = f"{im.width}x{im.height}" + (" P" if im.mode == "P" else "")
        line = f"{os.path.basename(path)[:26]:26} {size:>11}"
        for side in sides:
            t = times[path][side]
            line += f"  {min(t):7.2f} / {statistics.median(t):7.2f}"
        print(line)
    print(f"{title}: Pillow's time over ours (from the minima / from the medians)")
    print(f"{'picture':38}" + "".join(f"  {p + ' / ' + o:>22}" for o in ours_sides for p in PILLOWS))
    for path in files:
        line = f"{os.path.basename(path)[:38]:38}"
        for o in ours_sides:
            for p in PILLOWS:
                mine, theirs = times[path][o], times[path][p]
                line += (f"  {min(theirs) / min(mine):10.2f} / "
                         f"{statistics.median(theirs) / statistics.median(mine):5.2f}")
        print(line)


def report_outputs(files, timers, facts):
    print("\noutput: length and FNV-1a 64 hash of each encoder's copy (Pillow's stream has the same length)")
    for path in files:
        line = f"  {os.path.basename(path)[:30]:30}"
        for label, _ in timers:
            length, digest = facts[path][label]
            line += f"  {label}: {length} bytes {digest}"
        digests = {facts[path][label] for label, _ in timers}
        if len(digests) > 1:
            line += "  DIFFERENT"
        if any(facts[path][label][0] != facts[path]["Pillow"][0] for label, _ in timers):
            line += f"  (Pillow's: {facts[path]['Pillow'][0]} bytes!)"
        print(line)


def report_peaks(files, timers, paper):
    print("\npeak resident memory growth during one encode (MiB), fresh process each:")
    for path in files:
        line = f"  {os.path.basename(path)[:30]:30}"
        for label, timer in timers:
            line += f"  {label} {peak_growth([timer, 'peak', str(paper), path]):7.1f}"
        theirs = peak_growth([sys.executable, os.path.abspath(__file__), "--paper", str(paper),
                              "--pillow-peak", path])
        print(line + f"  Pillow {theirs:7.1f}")


def main():
    args = parse_args()
    if args.pillow_peak:
        return pillow_peak(args.pillow_peak, args.paper)
    tmp = None
    files = args.files
    if not files:
        folder = args.keep
        if folder is None:
            tmp = tempfile.TemporaryDirectory()
            folder = tmp.name
        os.makedirs(folder, exist_ok=True)
        files = builtin_set(folder)
    timers = [t.split("=", 1) if "=" in t else ["ours", t] for t in (args.timer or ["tests/print/escpos/escpos_timer"])]
    wall, cpu, facts = measure(files, timers, args)
    ours_sides = [label for label, _ in timers]
    for title, times in (("wall clock", wall), ("CPU time", cpu)):
        report_times(files, ours_sides, title, times)
    report_outputs(files, timers, facts)
    if args.peak:
        report_peaks(files, timers, args.paper)
    if tmp is not None:
        tmp.cleanup()


if __name__ == "__main__":
    main()
