#!/usr/bin/env python3
"""Draws the tray program's pictures (PNG, RGBA) with the standard library
only, so that they can be redrawn anywhere: python3 draw_images.py [folder].
The PNGs are committed; the build only packs them into resources."""
import math
import os
import struct
import sys
import zlib

SS = 4  # supersampling per axis, for smooth edges


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[(0.0, 0.0, 0.0, 0.0) for _ in range(w)] for _ in range(h)]

    def blend(self, x, y, rgb, a):
        if not (0 <= x < self.w and 0 <= y < self.h) or a <= 0:
            return
        r0, g0, b0, a0 = self.px[y][x]
        out = a + a0 * (1 - a)
        if out <= 0:
            return
        mix = [(c * a + c0 * a0 * (1 - a)) / out for c, c0 in zip(rgb, (r0, g0, b0))]
        self.px[y][x] = (mix[0], mix[1], mix[2], out)

    def fill(self, inside, colour):
        """inside(x, y) -> None or (r, g, b) for sample points in pixels;
        colour unused when inside returns a colour."""
        for y in range(self.h):
            for x in range(self.w):
                acc = [0.0, 0.0, 0.0]
                n = 0
                for sy in range(SS):
                    for sx in range(SS):
                        c = inside(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS)
                        if c is not None:
                            acc = [a + b for a, b in zip(acc, c)]
                            n += 1
                if n:
                    self.blend(x, y, [a / n for a in acc], n / (SS * SS))

    def save(self, path):
        raw = bytearray()
        for row in self.px:
            raw.append(0)
            for r, g, b, a in row:
                raw += bytes([clamp(r), clamp(g), clamp(b), clamp(a)])

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        png = b"\x89PNG\r\n\x1a\n"
        png += chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
        png += chunk(b"IEND", b"")
        with open(path, "wb") as f:
            f.write(png)


def clamp(v):
    return max(0, min(255, int(round(v * 255))))


def shade(base, light):
    return tuple(min(1.0, c * (0.55 + 0.6 * light)) for c in base)


def dot(path, base, size=16):
    """A round status light, lit from the upper left."""
    c = Canvas(size, size)
    cx = cy = size / 2
    r = size / 2 - 1

    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if d > r:
            return None
        if d > r - 1:
            return tuple(v * 0.45 for v in base)  # rim
        hl = math.hypot(x - (cx - r * 0.35), y - (cy - r * 0.35)) / (r * 1.4)
        return shade(base, 1 - min(1.0, hl))

    c.fill(inside, None)
    c.save(path)


def warning(path, size=16):
    """A red warning triangle with a white exclamation mark."""
    c = Canvas(size, size)
    top, bottom, left, right = 1.0, size - 1.5, 0.5, size - 0.5
    mid = size / 2

    def in_triangle(x, y, grow=0.0):
        if y < top - grow or y > bottom + grow:
            return False
        half = (y - top) / (bottom - top) * (right - left) / 2 + grow
        return abs(x - mid) <= half

    def inside(x, y):
        if not in_triangle(x, y):
            return None
        if not in_triangle(x, y, -1.0):
            return (0.55, 0.05, 0.05)
        # the mark: a bar and a dot
        w = size * 0.07
        if abs(x - mid) <= w and size * 0.32 <= y <= size * 0.66:
            return (1, 1, 1)
        if math.hypot(x - mid, y - size * 0.78) <= w * 1.2:
            return (1, 1, 1)
        return (0.85, 0.12, 0.1)

    c.fill(inside, None)
    c.save(path)


IMAGES = {
    "dotred.png": lambda p: dot(p, (0.9, 0.1, 0.08)),
    "dotyellow.png": lambda p: dot(p, (0.98, 0.78, 0.05)),
    "dotgreen.png": lambda p: dot(p, (0.15, 0.75, 0.15)),
    "warningred.png": warning,
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, draw in IMAGES.items():
        draw(os.path.join(folder, name))


if __name__ == "__main__":
    main()
