#!/usr/bin/env python3
"""Draws the program's icon (a rounded square with a sound wave) and writes the bundle icons:
icons/32x32.png, icons/128x128.png, icons/128x128@2x.png, icons/icon.ico, icons/icon.icns, and
the 32 x 32 RGBA bytes of the default window icon as src/config/default_window_icon.inc.
Run from the repository's folder; the outputs are committed. Uses only the standard library."""

import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPERSAMPLE = 4

TOP = (20, 122, 112)      # teal
BOTTOM = (14, 86, 128)    # deep blue
BARS = [0.30, 0.55, 0.80, 0.55, 0.30]  # relative heights of the wave's bars


def inside_rounded(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_bar(x, y, size):
    bar_w = size * 0.10
    gap = size * 0.055
    total = len(BARS) * bar_w + (len(BARS) - 1) * gap
    left = (size - total) / 2
    for i, h in enumerate(BARS):
        x0 = left + i * (bar_w + gap)
        if x0 <= x <= x0 + bar_w:
            half = size * h / 2
            r = bar_w / 2
            cx = x0 + r
            top, bottom = size / 2 - half + r, size / 2 + half - r
            cy = min(max(y, top), bottom)
            return (x - cx) ** 2 + (y - cy) ** 2 <= r ** 2
    return False


def render(size):
    n = size * SUPERSAMPLE
    radius = n * 0.22
    pixels = bytearray()
    for py in range(size):
        t = py / max(size - 1, 1)
        bg = tuple(round(TOP[k] + (BOTTOM[k] - TOP[k]) * t) for k in range(3))
        for px in range(size):
            cover = white = 0
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    x = px * SUPERSAMPLE + sx + 0.5
                    y = py * SUPERSAMPLE + sy + 0.5
                    if inside_rounded(x, y, n, radius):
                        cover += 1
                        if inside_bar(x, y, n):
                            white += 1
            samples = SUPERSAMPLE * SUPERSAMPLE
            if cover == 0:
                pixels += bytes((0, 0, 0, 0))
                continue
            w = white / cover
            rgb = tuple(round(bg[k] * (1 - w) + 255 * w) for k in range(3))
            pixels += bytes(rgb + (round(255 * cover / samples),))
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + entries + data


def icns(images):
    body = b"".join(kind + struct.pack(">I", 8 + len(blob)) + blob for kind, blob in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    sizes = {16, 32, 48, 64, 128, 256, 512}
    rgba = {s: render(s) for s in sorted(sizes)}
    pngs = {s: png(s, rgba[s]) for s in sizes}
    icons = os.path.join(ROOT, "icons")
    os.makedirs(icons, exist_ok=True)
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.ico": ico([(s, pngs[s]) for s in (16, 32, 48, 64, 128, 256)]),
        "icon.icns": icns([(b"ic07", pngs[128]), (b"ic08", pngs[256]), (b"ic09", pngs[512])]),
    }
    for name, blob in files.items():
        with open(os.path.join(icons, name), "wb") as f:
            f.write(blob)
    data = rgba[32]
    assert len(data) == 4096
    lines = []
    for i in range(0, len(data), 16):
        lines.append(", ".join(str(b) for b in data[i:i + 16]) + ",")
    with open(os.path.join(ROOT, "src", "config", "default_window_icon.inc"), "w") as f:
        f.write("// 32 x 32 RGBA of icons/32x32.png, written by scripts/make_icons.py.\n")
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
