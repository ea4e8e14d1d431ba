#!/usr/bin/env python3
"""Draws the tray program's pictures (PNG, RGBA) with the standard library
only, so that they can be redrawn anywhere.

  draw_images.py [OUTPUT_FOLDER]   the pictures into OUTPUT_FOLDER (this
                                   script's folder without one)
  draw_images.py --help            this text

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


def in_polygon(x, y, points):
    inside = False
    n = len(points)
    for i in range(n):
        x1, y1 = points[i]
        x2, y2 = points[(i + 1) % n]
        if (y1 > y) != (y2 > y) and x < (x2 - x1) * (y - y1) / (y2 - y1) + x1:
            inside = not inside
    return inside


def near_segment(x, y, a, b, width):
    (x1, y1), (x2, y2) = a, b
    dx, dy = x2 - x1, y2 - y1
    t = max(0.0, min(1.0, ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (x1 + t * dx), y - (y1 + t * dy)) <= width / 2


def warning_yellow(path, size):
    """A yellow warning triangle with a dark exclamation mark."""
    c = Canvas(size, size)
    tri = [(size / 2, 0.8), (size - 0.5, size - 1.0), (0.5, size - 1.0)]
    inner = [(size / 2, 0.8 + size * 0.09), (size - 0.5 - size * 0.08, size - 1.0 - size * 0.045),
             (0.5 + size * 0.08, size - 1.0 - size * 0.045)]
    mid = size / 2
    w = size * 0.075

    def inside(x, y):
        if not in_polygon(x, y, tri):
            return None
        if not in_polygon(x, y, inner):
            return (0.55, 0.4, 0.0)
        if abs(x - mid) <= w and size * 0.33 <= y <= size * 0.68:
            return (0.15, 0.1, 0.0)
        if math.hypot(x - mid, y - size * 0.8) <= w * 1.1:
            return (0.15, 0.1, 0.0)
        return (1.0, 0.8, 0.1)

    c.fill(inside, None)
    c.save(path)


def permit(path, size=16):
    """A green disc with a white tick."""
    c = Canvas(size, size)
    cx = cy = size / 2
    r = size / 2 - 0.5
    a, b, d = (size * 0.27, size * 0.52), (size * 0.44, size * 0.7), (size * 0.74, size * 0.32)

    def inside(x, y):
        dist = math.hypot(x - cx, y - cy)
        if dist > r:
            return None
        if near_segment(x, y, a, b, size * 0.14) or near_segment(x, y, b, d, size * 0.14):
            return (1, 1, 1)
        if dist > r - 1:
            return (0.05, 0.4, 0.05)
        return shade((0.2, 0.7, 0.2), 1 - min(1.0, math.hypot(x - cx * 0.7, y - cy * 0.7) / (r * 1.5)))

    c.fill(inside, None)
    c.save(path)


def certificate(path, size=32):
    """A sheet with text lines and a red seal with two ribbons."""
    c = Canvas(size, size)
    sheet = (2.5, 3.5, size - 4.5, size - 6.5)  # left, top, right, bottom
    seal = (size * 0.72, size * 0.68, size * 0.17)

    def inside(x, y):
        sx, sy, sr = seal
        if in_polygon(x, y, [(sx - sr * 0.8, sy), (sx - sr * 0.2, sy), (sx - sr * 0.6, size - 0.5),
                             (sx - sr * 1.0, size - 2.5)]) or \
           in_polygon(x, y, [(sx + sr * 0.2, sy), (sx + sr * 0.8, sy), (sx + sr * 1.0, size - 2.5),
                             (sx + sr * 0.6, size - 0.5)]):
            return (0.7, 0.05, 0.05)
        d = math.hypot(x - sx, y - sy)
        if d <= sr:
            return (0.55, 0.02, 0.02) if d > sr - 1.2 else (0.9, 0.15, 0.1)
        l, t, r_, b = sheet
        if l <= x <= r_ and t <= y <= b:
            if x < l + 1 or x > r_ - 1 or y < t + 1 or y > b - 1:
                return (0.35, 0.4, 0.5)
            for k, line_y in enumerate((t + 5, t + 9, t + 13, t + 17)):
                right = r_ - 4 if k < 2 else r_ - 12
                if l + 4 <= x <= right and line_y <= y <= line_y + 1.5:
                    return (0.45, 0.55, 0.75)
            return (0.98, 0.97, 0.9)
        return None

    c.fill(inside, None)
    c.save(path)


def vpn_logo(path, size=48):
    """A blue shield with a white padlock: the program's picture."""
    c = Canvas(size, size)
    s = size / 48.0
    shield = [(24 * s, 2 * s), (43 * s, 8 * s), (42 * s, 26 * s), (24 * s, 46 * s), (6 * s, 26 * s), (5 * s, 8 * s)]
    inner = [(24 * s, 5 * s), (40 * s, 10 * s), (39 * s, 25.5 * s), (24 * s, 42.5 * s), (9 * s, 25.5 * s),
             (8 * s, 10 * s)]

    def inside(x, y):
        if not in_polygon(x, y, shield):
            return None
        if not in_polygon(x, y, inner):
            return (0.05, 0.2, 0.45)
        # padlock: body and shackle
        if 16 * s <= x <= 32 * s and 21 * s <= y <= 33 * s:
            if math.hypot(x - 24 * s, y - 26 * s) <= 2 * s or (23 * s <= x <= 25 * s and 26 * s <= y <= 30 * s):
                return (0.1, 0.3, 0.6)
            return (1, 1, 1)
        d = math.hypot(x - 24 * s, y - 21 * s)
        if y <= 21 * s and 4.5 * s <= d <= 7.5 * s:
            return (1, 1, 1)
        light = 1 - min(1.0, math.hypot(x - 14 * s, y - 10 * s) / (40 * s))
        return shade((0.15, 0.4, 0.85), light)

    c.fill(inside, None)
    c.save(path)


def shield(path, size=16):
    """The administrator shield: blue and yellow quarters."""
    c = Canvas(size, size)
    s = size / 16.0
    outline = [(8 * s, 0.5 * s), (15 * s, 2.5 * s), (14.5 * s, 9 * s), (8 * s, 15.5 * s), (1.5 * s, 9 * s),
               (1 * s, 2.5 * s)]

    def inside(x, y):
        if not in_polygon(x, y, outline):
            return None
        if not in_polygon(x, y, [((px - 8 * s) * 0.82 + 8 * s, (py - 8 * s) * 0.82 + 8 * s) for px, py in outline]):
            return (0.2, 0.2, 0.3)
        left, top = x < 8 * s, y < 7.5 * s
        return (0.2, 0.45, 0.9) if left == top else (1.0, 0.8, 0.15)

    c.fill(inside, None)
    c.save(path)


# A 5 x 7 pixel font for the heading's letters.
FONT = {
    "V": ["10001", "10001", "10001", "10001", "01010", "01010", "00100"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    " ": ["00000"] * 7,
}


def title(path, text="VANTREL VPN", scale=3):
    """The heading's word mark, in the program's blue."""
    advance = 6 * scale
    w = len(text) * advance - scale
    h = 7 * scale + 2
    c = Canvas(w, h)

    def inside(x, y):
        col = int(x // advance)
        if col >= len(text):
            return None
        gx = int((x - col * advance) // scale)
        gy = int((y - 1) // scale)
        if gx > 4 or gy < 0 or gy > 6:
            return None
        if FONT[text[col]][gy][gx] == "1":
            return (0.1, 0.3, 0.65) if col < 7 else (0.35, 0.55, 0.85)
        return None

    c.fill(inside, None)
    c.save(path)


IMAGES = {
    "dotred.png": lambda p: dot(p, (0.9, 0.1, 0.08)),
    "dotyellow.png": lambda p: dot(p, (0.98, 0.78, 0.05)),
    "dotgreen.png": lambda p: dot(p, (0.15, 0.75, 0.15)),
    "warningred.png": warning,
    "warning.png": lambda p: warning_yellow(p, 16),
    "warning_32x32.png": lambda p: warning_yellow(p, 32),
    "permit.png": permit,
    "sslcertificate_32x32.png": certificate,
    "vpn_48x48.png": vpn_logo,
    "vpntitle.png": title,
    "shield.png": shield,
}


def main(argv):
    # The command line as the tray window's drawing script reads it.
    from draw_tray_images import output_folder

    folder = output_folder("draw_images.py", __doc__, argv)
    if not isinstance(folder, str):
        return folder
    for name, draw in IMAGES.items():
        draw(os.path.join(folder, name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
