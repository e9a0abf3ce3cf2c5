#!/usr/bin/env python3
"""Draws the window's images and the application icon.

Writes qml/imgs/background.png, upperleft_icon.png, close_button.png, minimize_button.png
and app/ferrymark.ico. Pure Python (zlib and struct only), so it runs anywhere.
"""
import math
import os
import random
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ACCENT = (0x4A, 0x8E, 0x40)
SUPERSAMPLE = 4


def png(path, width, height, pixels, alpha):
    """pixels: rows of (r, g, b) or (r, g, b, a) tuples."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for p in row:
            raw.extend(p[:4] if alpha else p[:3])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    colour_type = 6 if alpha else 2
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def coverage(size, inside):
    """Antialiased coverage of a shape on a size x size grid; inside(x, y) in unit coordinates."""
    rows = []
    n = SUPERSAMPLE
    for y in range(size):
        row = []
        for x in range(size):
            hits = 0
            for sy in range(n):
                for sx in range(n):
                    if inside((x + (sx + 0.5) / n) / size, (y + (sy + 0.5) / n) / size):
                        hits += 1
            row.append(hits / (n * n))
        rows.append(row)
    return rows


def glyph_rgba(size, inside):
    return [[(255, 255, 255, round(255 * c)) for c in row] for row in coverage(size, inside)]


def on_ground(size, inside, ground):
    rows = []
    for row in coverage(size, inside):
        rows.append([tuple(round(g + (255 - g) * c) for g in ground) for c in row])
    return rows


def cross(x, y):
    d1 = abs((x - 0.5) - (y - 0.5)) / math.sqrt(2)
    d2 = abs((x - 0.5) + (y - 0.5)) / math.sqrt(2)
    within = abs(x - 0.5) < 0.18 and abs(y - 0.5) < 0.18
    return within and min(d1, d2) < 0.028


def bar(x, y):
    return abs(x - 0.5) < 0.18 and abs(y - 0.5) < 0.028


def mark(x, y):
    """The product's mark: a sail over a hull over a wave."""
    sail = 0.30 < y < 0.62 and 0.50 <= x < 0.50 + (y - 0.30) * 0.75
    mast = abs(x - 0.47) < 0.025 and 0.24 < y < 0.66
    hull_top, hull_bottom = 0.66, 0.76
    hull = hull_top < y < hull_bottom and 0.22 + (y - hull_top) * 0.9 < x < 0.78 - (y - hull_top) * 0.9
    wave = abs(y - (0.84 + 0.025 * math.sin(x * math.pi * 6))) < 0.022 and 0.16 < x < 0.84
    return sail or mast or hull or wave


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def background(width, height):
    rng = random.Random(7)
    stars = {(rng.randrange(width), rng.randrange(int(height * 0.55))) for _ in range(90)}
    sky_top, sky_bottom = (18, 24, 36), (52, 62, 78)
    far_hill, near_hill, water = (34, 42, 52), (24, 30, 37), (30, 38, 50)
    moon_x, moon_y, moon_r = width * 0.78, height * 0.26, 22
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            c = mix(sky_top, sky_bottom, y / height)
            glow = math.exp(-(((x - moon_x) ** 2 + (y - moon_y) ** 2) / (2 * 70.0 ** 2)))
            c = mix(c, (90, 100, 118), 0.35 * glow)
            if (x, y) in stars:
                c = mix(c, (230, 230, 220), 0.5)
            d = math.hypot(x - moon_x, y - moon_y)
            if d < moon_r + 1:
                c = mix(c, (226, 224, 210), min(1.0, moon_r + 1 - d))
            far = height * 0.62 + 18 * math.sin(x / 83.0) + 10 * math.sin(x / 29.0 + 1.3)
            near = height * 0.72 + 22 * math.sin(x / 121.0 + 2.1) + 7 * math.sin(x / 37.0)
            shore = height * 0.80
            if y > far:
                c = far_hill
            if y > near:
                c = near_hill
            if y > shore:
                t = (y - shore) / (height - shore)
                c = mix(water, (16, 20, 28), t)
                if abs(x - moon_x) < 30 * (1 - t) and (y * 7 + x // 3) % 5 == 0:
                    c = mix(c, (150, 150, 140), 0.4 * (1 - t))
            row.append(tuple(round(v) for v in c))
        rows.append(row)
    return rows


def ico(path, sizes):
    images = []
    for size in sizes:
        rgb = on_ground(size, mark, ACCENT)
        pixels = bytearray()
        for row in reversed(rgb):
            for r, g, b in row:
                pixels.extend((b, g, r, 255))
        mask_row = ((size + 31) // 32) * 4
        header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels), 0, 0, 0, 0)
        images.append((size, header + bytes(pixels) + bytes(mask_row * size)))
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, blob in images:
        data += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    for _, blob in images:
        data += blob
    with open(path, "wb") as f:
        f.write(data)


def main():
    imgs = os.path.join(ROOT, "qml", "imgs")
    os.makedirs(imgs, exist_ok=True)
    png(os.path.join(imgs, "background.png"), 620, 304, background(620, 304), alpha=False)
    png(os.path.join(imgs, "upperleft_icon.png"), 38, 38, on_ground(38, mark, ACCENT), alpha=False)
    png(os.path.join(imgs, "close_button.png"), 38, 38, glyph_rgba(38, cross), alpha=True)
    png(os.path.join(imgs, "minimize_button.png"), 38, 38, glyph_rgba(38, bar), alpha=True)
    ico(os.path.join(ROOT, "app", "ferrymark.ico"), [48, 32, 24, 16])


if __name__ == "__main__":
    main()
