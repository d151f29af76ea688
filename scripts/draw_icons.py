#!/usr/bin/env python3
"""Draws the brand mark into icons/: light strokes on a dark green square with curved corners.

The mark is a subject's outline (a head and shoulders) with a small sparkle beside it. Shapes are distance fields, so every size is drawn sharp and
anti-aliased from the same description. Uses only the standard library.

Writes 32x32.png (fully opaque: it is also the window icon), 128x128.png, 128x128@2x.png,
icon.icns, icon.ico and morla-icon.png (the page's header icon, 128 x 128).
"""
import math
import os
import struct
import sys
import zlib

GREEN = (0x1F, 0x4D, 0x3A)
DEEP = (0x12, 0x2E, 0x23)       # outside the rounded square where an icon must stay opaque
LIGHT = (0xF4, 0xF1, 0xE8)
MINT = (0xA8, 0xD5, 0xBA)


def rounded_square(x, y, half, radius):
    qx = abs(x) - (half - radius)
    qy = abs(y) - (half - radius)
    ox, oy = max(qx, 0.0), max(qy, 0.0)
    return math.hypot(ox, oy) + min(max(qx, qy), 0.0) - radius


def ring(x, y, cx, cy, r):
    return abs(math.hypot(x - cx, y - cy) - r)


def segment(x, y, ax, ay, bx, by):
    px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - dx * t, py - dy * t)


def arc(x, y, cx, cy, r, start, end):
    angle = math.atan2(y - cy, x - cx)
    if start <= angle <= end:
        return abs(math.hypot(x - cx, y - cy) - r)
    ends = [(cx + r * math.cos(a), cy + r * math.sin(a)) for a in (start, end)]
    return min(math.hypot(x - ex, y - ey) for ex, ey in ends)


def coverage(distance, pixel):
    return max(0.0, min(1.0, 0.5 - distance / pixel))


def mix(under, over, alpha):
    return tuple(u + (o - u) * alpha for u, o in zip(under, over))


def draw(size, opaque):
    pixel = 2.0 / size  # the icon spans -1..1
    stroke = max(0.085, 2.2 * pixel)
    rows = []
    for j in range(size):
        row = bytearray()
        y = -1.0 + (j + 0.5) * pixel
        for i in range(size):
            x = -1.0 + (i + 0.5) * pixel
            inside = coverage(rounded_square(x, y, 0.94, 0.30), pixel)
            color = DEEP if opaque else GREEN
            alpha = 1.0 if opaque else inside
            color = mix(color, GREEN, inside) if opaque else GREEN
            # head and shoulders of the subject
            subject = min(ring(x, y, 0.0, -0.22, 0.27),
                          arc(x, y, 0.0, 0.62, 0.52, -math.pi, 0.0))
            color = mix(color, LIGHT, coverage(subject - stroke / 2, pixel) * inside)
            # a sparkle: the background lifted away
            dx, dy = abs(x - 0.56), abs(y + 0.56)
            sparkle = (math.sqrt(dx) + math.sqrt(dy)) ** 2 - 0.24
            color = mix(color, MINT, coverage(sparkle * 0.5, pixel) * inside)
            row += bytes(int(round(c)) for c in color) + bytes([int(round(alpha * 255))])
        rows.append(bytes(row))
    return rows


def png(rows, size):
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icns(images):
    body = b"".join(tag + struct.pack(">I", len(data) + 8) + data for tag, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return header + entries + blobs


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "icons")
    os.makedirs(out, exist_ok=True)
    made = {}

    def image(size, opaque=False):
        key = (size, opaque)
        if key not in made:
            made[key] = png(draw(size, opaque), size)
        return made[key]

    files = {
        "32x32.png": image(32, opaque=True),
        "128x128.png": image(128),
        "128x128@2x.png": image(256),
        "morla-icon.png": image(128),
        "icon.icns": icns([(b"icp4", image(16)), (b"icp5", image(32)), (b"icp6", image(64)),
                           (b"ic07", image(128)), (b"ic08", image(256)), (b"ic09", image(512))]),
        "icon.ico": ico([(s, image(s)) for s in (16, 24, 32, 48, 64, 256)]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
