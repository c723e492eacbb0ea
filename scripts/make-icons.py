#!/usr/bin/env python3
"""Draws the remote page's PNG icons (192 and 512 px) and favicon.ico (a 32 px PNG inside an ICO
container) into web/remote/: a rounded square in the page's accent colour with a white play
triangle, the same picture as web/remote/icon.svg. Run again after changing the picture."""
import os
import struct
import zlib

ACCENT = (0x1F, 0x63, 0xD6)
WHITE = (0xFF, 0xFF, 0xFF)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'web', 'remote')


def inside(x, y):
    """Which colour the point (x, y) of the unit square has: None (transparent), ACCENT or WHITE."""
    r = 0.18  # corner radius, as rx="92" of 512 in the SVG
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    # Triangle (0.38,0.28) (0.38,0.72) (0.74,0.5), as the SVG's path.
    if x >= 0.38 and abs(y - 0.5) <= (0.74 - x) * (0.22 / 0.36):
        return WHITE
    return ACCENT


def draw(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = inside((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if c:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 255
            n = samples * samples
            a = acc[3] // n
            if a:
                row += bytes([acc[0] * 255 // acc[3], acc[1] * 255 // acc[3], acc[2] * 255 // acc[3], a])
            else:
                row += b'\0\0\0\0'
        rows.append(bytes(row))
    return png(size, b''.join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def ico(png_bytes, size):
    # One image: the ICO header, its directory entry, then the PNG itself.
    return struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', size, size, 0, 0, 1, 32, len(png_bytes), 22) + png_bytes


for size in (192, 512):
    with open(os.path.join(OUT, 'icon-%d.png' % size), 'wb') as f:
        f.write(draw(size, 2 if size > 256 else 4))
with open(os.path.join(OUT, 'favicon.ico'), 'wb') as f:
    f.write(ico(draw(32), 32))
