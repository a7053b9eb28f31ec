#!/usr/bin/env python3
"""Draws the program's picture and icon as indexed PNG files.

pelmora-picture.png: 156 by 80 pixels, 256 colours; its lower left pixel
carries the background colour, which the window leaves unpainted.
pelmora.png: the application icon, 32 by 32 pixels, 16 colours.

Run from any directory; the files are written beside this script.
"""
import math
import os
import struct
import zlib


def write_png(path, width, height, palette, pixels, bit_depth=8, transparent_index=None):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = bytearray()
    per_byte = 8 // bit_depth
    for y in range(height):
        rows.append(0)
        row = pixels[y * width:(y + 1) * width]
        for x in range(0, width, per_byte):
            byte = 0
            for k in range(per_byte):
                value = row[x + k] if x + k < width else 0
                byte = (byte << bit_depth) | value
            rows.append(byte)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, 3, 0, 0, 0))
    png += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    if transparent_index is not None:
        png += chunk(b"tRNS", bytes([255] * transparent_index + [0]))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


# A 5 by 7 pixel alphabet for the few letters of the picture's name.
GLYPHS = {
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "F": ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
    " ": ["00000"] * 7,
}


def draw_text(put, text, x0, y0, scale, colour):
    for i, ch in enumerate(text):
        for gy, line in enumerate(GLYPHS[ch]):
            for gx, bit in enumerate(line):
                if bit == "1":
                    for sy in range(scale):
                        for sx in range(scale):
                            put(x0 + i * 6 * scale + gx * scale + sx, y0 + gy * scale + sy, colour)


def in_handset(x, y, cx, cy, r):
    """A telephone handset: a thick arc with an ear and a mouth piece."""
    d = math.hypot(x - cx, y - cy)
    angle = math.atan2(y - cy, x - cx)
    arc = r - 4 <= d <= r + 1 and -math.pi * 0.95 <= angle <= -math.pi * 0.05
    ends = any(math.hypot(x - (cx + r * math.cos(a)), y - (cy + r * math.sin(a) + 2)) <= 5
               for a in (-math.pi * 0.92, -math.pi * 0.08))
    return arc or ends


def picture():
    width, height = 156, 80
    # Palette: 0 background (transparent), 1 dark outline, 2 white, 3 amber,
    # then 252 shades running from deep blue to teal for the body.
    palette = [(255, 0, 255), (20, 24, 48), (250, 250, 250), (255, 176, 32)]
    for i in range(252):
        t = i / 251
        palette.append((int(16 + 24 * t), int(48 + 150 * t), int(120 + 100 * t)))
    pixels = [0] * (width * height)

    def put(x, y, c):
        if 0 <= x < width and 0 <= y < height:
            pixels[y * width + x] = c

    # Body of the answering machine: a rounded rectangle with a diagonal shade.
    left, top, right, bottom, radius = 4, 6, 151, 72, 10
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            dx = max(left + radius - x, 0, x - (right - radius))
            dy = max(top + radius - y, 0, y - (bottom - radius))
            d = math.hypot(dx, dy)
            if d <= radius:
                shade = (x - left + (bottom - y) * 1.6) / ((right - left) + (bottom - top) * 1.6)
                put(x, y, 1 if d > radius - 1.5 else 4 + int(shade * 251))
    # The handset on the body's left and the sound waves beside it.
    for y in range(height):
        for x in range(width):
            if in_handset(x, y, 30, 44, 18):
                put(x, y, 1)
    for k, r in enumerate((8, 14, 20)):
        for a in range(-50, 51, 2):
            ang = math.radians(a)
            put(int(50 + r * math.cos(ang)), int(36 + r * math.sin(ang)), 3 if k != 1 else 2)
    # The name and the boards it serves.
    draw_text(put, "PELMORA", 76, 16, 1, 2)
    draw_text(put, "FXO", 90, 34, 2, 3)
    # A tape window at the bottom.
    for x in range(80, 140):
        for y in (56, 66):
            put(x, y, 1)
    for y in range(56, 67):
        put(80, y, 1)
        put(139, y, 1)
    for cx in (96, 124):
        for a in range(0, 360, 10):
            put(int(cx + 3 * math.cos(math.radians(a))), int(61 + 3 * math.sin(math.radians(a))), 2)
    assert pixels[(height - 1) * width] == 0
    return width, height, palette, pixels


def icon():
    size = 32
    palette = [(0, 0, 0), (20, 24, 48), (250, 250, 250), (255, 176, 32), (32, 80, 160), (40, 140, 200),
               (60, 190, 210), (200, 40, 40), (128, 128, 128), (192, 192, 192), (0, 128, 0), (255, 255, 0),
               (0, 0, 128), (128, 0, 128), (0, 128, 128), (64, 64, 64)]
    pixels = [0] * (size * size)

    def put(x, y, c):
        if 0 <= x < size and 0 <= y < size:
            pixels[y * size + x] = c

    for y in range(10, 30):
        for x in range(2, 30):
            edge = x in (2, 29) or y in (10, 29)
            put(x, y, 1 if edge else (4 if y < 18 else 5 if y < 24 else 6))
    for y in range(size):
        for x in range(size):
            if in_handset(x, y, 16, 14, 11):
                put(x, y, 1)
    for x in range(8, 24):
        put(x, 22, 2)
    for cx in (11, 21):
        for a in range(0, 360, 30):
            put(int(round(cx + 2 * math.cos(math.radians(a)))), int(round(25 + 2 * math.sin(math.radians(a)))), 3)
    put(26, 13, 7)
    put(26, 12, 7)
    return size, size, palette, pixels


here = os.path.dirname(os.path.abspath(__file__))
w, h, pal, px = picture()
write_png(os.path.join(here, "pelmora-picture.png"), w, h, pal, px)
w, h, pal, px = icon()
write_png(os.path.join(here, "pelmora.png"), w, h, pal, px, bit_depth=4, transparent_index=0)
