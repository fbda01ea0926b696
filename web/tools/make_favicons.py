#!/usr/bin/env python3
"""Draws the site mark (a ring with a tail on a rounded violet square) and writes the favicon set
into web/static/favicon: SVG, PNGs, a multi-size ICO and the web manifest. Standard library only."""

import json
import math
import pathlib
import struct
import zlib

OUT = pathlib.Path(__file__).resolve().parent.parent / "static" / "favicon"

# Geometry on a 64-unit square.
CORNER = 14.0
RING_CX, RING_CY, RING_R, RING_W = 29.5, 29.5, 13.5, 6.5
TAIL = ((34.0, 34.0), (47.5, 47.5))
TOP_LEFT = (0x63, 0x66, 0xF1)  # indigo
BOTTOM_RIGHT = (0xA8, 0x55, 0xF7)  # violet

SVG = f"""<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
  <defs>
    <linearGradient id="q" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#6366f1"/>
      <stop offset="1" stop-color="#a855f7"/>
    </linearGradient>
  </defs>
  <rect width="64" height="64" rx="{CORNER:g}" fill="url(#q)"/>
  <circle cx="{RING_CX:g}" cy="{RING_CY:g}" r="{RING_R:g}" fill="none" stroke="#fff" stroke-width="{RING_W:g}"/>
  <path d="M{TAIL[0][0]:g} {TAIL[0][1]:g}L{TAIL[1][0]:g} {TAIL[1][1]:g}" stroke="#fff" stroke-width="{RING_W:g}" stroke-linecap="round"/>
</svg>
"""


def in_rounded_square(x, y):
    # Distance test against the square [0,64]^2 with rounded corners.
    cx = min(max(x, CORNER), 64 - CORNER)
    cy = min(max(y, CORNER), 64 - CORNER)
    return 0 <= x <= 64 and 0 <= y <= 64 and (x - cx) ** 2 + (y - cy) ** 2 <= CORNER**2


def in_mark(x, y):
    if abs(math.hypot(x - RING_CX, y - RING_CY) - RING_R) <= RING_W / 2:
        return True
    (ax, ay), (bx, by) = TAIL
    t = ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay))) <= RING_W / 2


def render(size, samples=4):
    rows = []
    step = 64.0 / size
    for py in range(size):
        row = bytearray([0])  # PNG filter type: none
        for px in range(size):
            cover = mark = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * step
                    y = (py + (sy + 0.5) / samples) * step
                    if in_rounded_square(x, y):
                        cover += 1
                        if in_mark(x, y):
                            mark += 1
            n = samples * samples
            t = (px + py) / (2.0 * size)
            base = [a + (b - a) * t for a, b in zip(TOP_LEFT, BOTTOM_RIGHT)]
            if cover:
                m = mark / cover
                rgb = [round(c * (1 - m) + 255 * m) for c in base]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb) + bytes([round(255 * cover / n)])
        rows.append(bytes(row))
    return png(size, size, b"".join(rows))


def png(width, height, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    # ICO directory whose entries hold PNG data (accepted by every current browser).
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "favicon.svg").write_text(SVG)
    names = {
        16: "favicon-16x16.png",
        32: "favicon-32x32.png",
        180: "apple-touch-icon.png",
        192: "android-chrome-192x192.png",
        512: "android-chrome-512x512.png",
    }
    pngs = {size: render(size, 4 if size <= 192 else 2) for size in (16, 32, 48, 180, 192, 512)}
    for size, name in names.items():
        (OUT / name).write_bytes(pngs[size])
    (OUT / "favicon.ico").write_bytes(ico([(s, pngs[s]) for s in (16, 32, 48)]))
    manifest = {
        "name": "Quillora",
        "short_name": "Quillora",
        "icons": [
            {"src": "/static/favicon/android-chrome-192x192.png", "sizes": "192x192", "type": "image/png"},
            {"src": "/static/favicon/android-chrome-512x512.png", "sizes": "512x512", "type": "image/png"},
        ],
        "theme_color": "#6366f1",
        "background_color": "#ffffff",
        "display": "standalone",
    }
    (OUT / "site.webmanifest").write_text(json.dumps(manifest, indent=2) + "\n")
    for f in sorted(OUT.iterdir()):
        print(f.name, f.stat().st_size, "bytes")


if __name__ == "__main__":
    main()
