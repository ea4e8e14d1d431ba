#!/usr/bin/env python3
"""Draws the tray window's and the settings dialog's images and the
program's icon (PNG) into this folder (tray.qrc packs them; the
icons under hicolor/ are installed for the desktop).

  draw_tray_images.py [OUTPUT_FOLDER]   the images into OUTPUT_FOLDER
                                        (this script's folder without one)
  draw_tray_images.py --help            this text

Plain Python (zlib for the PNG stream): shapes are drawn at four times the
size and averaged down, so edges are smooth. The PNGs are committed; run
this again only after changing a picture here.
"""

import math
import os
import struct
import sys
import zlib

SS = 4  # supersampling factor


class Canvas:
    def __init__(self, width, height):
        self.w, self.h = width, height
        self.W, self.H = width * SS, height * SS
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(self.W * self.H)]  # premultiplied

    def _blend(self, i, color):
        r, g, b, a = color
        a /= 255.0
        p = self.px[i]
        p[0] = r / 255.0 * a + p[0] * (1 - a)
        p[1] = g / 255.0 * a + p[1] * (1 - a)
        p[2] = b / 255.0 * a + p[2] * (1 - a)
        p[3] = a + p[3] * (1 - a)

    def fill(self, inside, color, box=None):
        """Paints every sample (in image units) for which inside(x, y) holds.
        color is an (r, g, b[, a]) tuple or a function of (x, y)."""
        x0, y0, x1, y1 = box if box else (0, 0, self.w, self.h)
        sx0, sy0 = max(0, int(x0 * SS)), max(0, int(y0 * SS))
        sx1, sy1 = min(self.W, int(math.ceil(x1 * SS))), min(self.H, int(math.ceil(y1 * SS)))
        for sy in range(sy0, sy1):
            y = (sy + 0.5) / SS
            for sx in range(sx0, sx1):
                x = (sx + 0.5) / SS
                if inside(x, y):
                    c = color(x, y) if callable(color) else color
                    if len(c) == 3:
                        c = (c[0], c[1], c[2], 255)
                    self._blend(sy * self.W + sx, c)

    def rect(self, x0, y0, x1, y1, color):
        self.fill(lambda x, y: x0 <= x < x1 and y0 <= y < y1, color, (x0, y0, x1, y1))

    def ellipse(self, cx, cy, rx, ry, color):
        self.fill(lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0, color,
                  (cx - rx, cy - ry, cx + rx, cy + ry))

    def circle(self, cx, cy, r, color):
        self.ellipse(cx, cy, r, r, color)

    def ring(self, cx, cy, r, width, color):
        self.fill(lambda x, y: r - width <= math.hypot(x - cx, y - cy) <= r, color,
                  (cx - r, cy - r, cx + r, cy + r))

    def polygon(self, points, color):
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]

        def inside(x, y):
            c = False
            n = len(points)
            for i in range(n):
                (ax, ay), (bx, by) = points[i], points[(i + 1) % n]
                if (ay > y) != (by > y) and x < (bx - ax) * (y - ay) / (by - ay) + ax:
                    c = not c
            return c

        self.fill(inside, color, (min(xs), min(ys), max(xs), max(ys)))

    def line(self, ax, ay, bx, by, width, color):
        half = width / 2.0

        def inside(x, y):
            dx, dy = bx - ax, by - ay
            length2 = dx * dx + dy * dy
            t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
            return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) <= half

        self.fill(inside, color, (min(ax, bx) - half, min(ay, by) - half, max(ax, bx) + half, max(ay, by) + half))

    def polyline(self, points, width, color):
        for a, b in zip(points, points[1:]):
            self.line(a[0], a[1], b[0], b[1], width, color)

    def rounded_rect(self, x0, y0, x1, y1, r, color):
        def inside(x, y):
            if not (x0 <= x < x1 and y0 <= y < y1):
                return False
            cx = min(max(x, x0 + r), x1 - r)
            cy = min(max(y, y0 + r), y1 - r)
            return math.hypot(x - cx, y - cy) <= r

        self.fill(inside, color, (x0, y0, x1, y1))

    def png(self, path):
        rows = []
        for y in range(self.h):
            row = bytearray([0])
            for x in range(self.w):
                acc = [0.0, 0.0, 0.0, 0.0]
                for sy in range(SS):
                    base = (y * SS + sy) * self.W + x * SS
                    for sx in range(SS):
                        p = self.px[base + sx]
                        for k in range(4):
                            acc[k] += p[k]
                n = SS * SS
                a = acc[3] / n
                if a <= 0:
                    row += bytes(4)
                    continue
                row += bytes(min(255, int(round(acc[k] / n / a * 255))) for k in range(3))
                row.append(min(255, int(round(a * 255))))
            rows.append(bytes(row))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        data = b"\x89PNG\r\n\x1a\n"
        data += chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
        data += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
        data += chunk(b"IEND", b"")
        with open(path, "wb") as f:
            f.write(data)


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def vertical(top, bottom, y0, y1):
    return lambda x, y: mix(top, bottom, max(0.0, min(1.0, (y - y0) / max(1e-6, y1 - y0))))


BLUE_TOP, BLUE_BOTTOM = (66, 140, 222), (22, 78, 160)
GREEN_TOP, GREEN_BOTTOM = (92, 196, 92), (30, 128, 46)
GREY_TOP, GREY_BOTTOM = (170, 170, 170), (105, 105, 105)
WHITE = (255, 255, 255)


def chevron(c, cx, cy, size, color):
    """The program's mark: a "V" of two strokes."""
    s = size
    c.polyline([(cx - 0.34 * s, cy - 0.28 * s), (cx, cy + 0.3 * s), (cx + 0.34 * s, cy - 0.28 * s)], 0.17 * s, color)


def logo(c, size, top, bottom, ox=0.0, oy=0.0):
    r = size / 2.0
    c.circle(ox + r, oy + r, r - 0.25, vertical(top, bottom, oy, oy + size))
    c.ring(ox + r, oy + r, r - 0.25, max(0.6, size / 24.0), (255, 255, 255, 90))
    chevron(c, ox + r, oy + r, size, WHITE)


def app_icon(size):
    c = Canvas(size, size)
    logo(c, size, BLUE_TOP, BLUE_BOTTOM)
    return c


def tray_connected(size=16):
    c = Canvas(size, size)
    logo(c, size, GREEN_TOP, GREEN_BOTTOM)
    return c


def tray_disconnected(size=16):
    c = Canvas(size, size)
    logo(c, size, GREY_TOP, GREY_BOTTOM)
    # a red "no" badge in the lower right corner (drawn for 16 pixels)
    k = size / 16.0
    c.circle(11.5 * k, 11.5 * k, 4.4 * k, (255, 255, 255))
    c.circle(11.5 * k, 11.5 * k, 3.7 * k, (210, 40, 40))
    c.line(9.6 * k, 11.5 * k, 13.4 * k, 11.5 * k, 1.5 * k, WHITE)
    return c












def popup_main():
    # The tray menu's stripe: the mark at the bottom of a dark blue band.
    c = Canvas(28, 83)
    c.rect(0, 0, 28, 83, vertical(BLUE_TOP, BLUE_BOTTOM, 0, 83))
    logo(c, 22, (255, 255, 255), (220, 230, 245), 3, 58)
    chevron(c, 14, 69, 22, BLUE_BOTTOM)
    return c


def popup_rest():
    c = Canvas(28, 16)
    c.rect(0, 0, 28, 16, BLUE_TOP)
    return c


# Flags: 16 x 11 in the middle of a 16 x 16 image, with a thin frame.
FX0, FY0, FX1, FY1 = 0, 2.5, 16, 13.5


def flag_frame(c):
    c.rect(FX0, FY0, FX1, FY1, (90, 90, 90))


def stripes(c, colours, vertical_bands=False):
    n = len(colours)
    for i, col in enumerate(colours):
        if vertical_bands:
            c.rect(FX0 + 0.5 + i * 15.0 / n, FY0 + 0.5, FX0 + 0.5 + (i + 1) * 15.0 / n, FY1 - 0.5, col)
        else:
            c.rect(FX0 + 0.5, FY0 + 0.5 + i * 10.0 / n, FX1 - 0.5, FY0 + 0.5 + (i + 1) * 10.0 / n, col)


def star(cx, cy, r):
    pts = []
    for k in range(10):
        rr = r if k % 2 == 0 else r * 0.4
        a = -math.pi / 2 + k * math.pi / 5
        pts.append((cx + rr * math.cos(a), cy + rr * math.sin(a)))
    return pts


RED, WHITE_F, BLUE_F = (210, 30, 40), (250, 250, 250), (20, 60, 160)


def flag(code):
    c = Canvas(16, 16)
    flag_frame(c)
    x0, y0, x1, y1 = FX0 + 0.5, FY0 + 0.5, FX1 - 0.5, FY1 - 0.5
    if code == "de":
        stripes(c, [(20, 20, 20), (220, 20, 20), (255, 200, 0)])
    elif code == "fr":
        stripes(c, [(0, 50, 160), WHITE_F, (230, 30, 50)], True)
    elif code == "it":
        stripes(c, [(0, 140, 70), WHITE_F, (205, 35, 45)], True)
    elif code == "nl":
        stripes(c, [(175, 30, 40), WHITE_F, (30, 70, 140)])
    elif code == "hu":
        stripes(c, [(205, 40, 50), WHITE_F, (70, 120, 80)])
    elif code == "ru":
        stripes(c, [WHITE_F, (0, 60, 170), (215, 40, 40)])
    elif code == "pl":
        stripes(c, [WHITE_F, (215, 20, 60)])
    elif code == "es":
        stripes(c, [(170, 20, 30), (250, 190, 0), (250, 190, 0), (170, 20, 30)])
    elif code == "sk":
        stripes(c, [WHITE_F, (10, 70, 160), (230, 30, 40)])
        c.rounded_rect(3.5, 4.5, 7.5, 10.5, 1.5, (230, 30, 40))
        c.line(5.5, 5.6, 5.5, 9.4, 0.8, WHITE_F)
    elif code == "hr":
        stripes(c, [(220, 30, 40), WHITE_F, (20, 50, 150)])
        for i in range(3):
            for j in range(3):
                col = (220, 30, 40) if (i + j) % 2 == 0 else WHITE_F
                c.rect(6.5 + i, 5.5 + j, 7.5 + i, 6.5 + j, col)
    elif code == "cs":
        stripes(c, [WHITE_F, (215, 20, 30)])
        c.polygon([(x0, y0), (8, 8), (x0, y1)], (17, 69, 126))
    elif code == "ja":
        c.rect(x0, y0, x1, y1, WHITE_F)
        c.circle(8, 8, 3.0, (190, 0, 40))
    elif code == "zh":
        c.rect(x0, y0, x1, y1, (220, 30, 20))
        c.polygon(star(4.0, 5.6, 2.2), (255, 220, 0))
        for sx, sy in ((7.0, 4.0), (8.0, 5.5), (8.0, 7.4), (7.0, 8.8)):
            c.circle(sx, sy, 0.5, (255, 220, 0))
    elif code == "pt":
        c.rect(x0, y0, x1, y1, (220, 20, 30))
        c.rect(x0, y0, 6.5, y1, (0, 110, 50))
        c.circle(6.5, 8, 2.4, (250, 210, 0))
        c.circle(6.5, 8, 1.4, (220, 20, 30))
    elif code == "sv":
        c.rect(x0, y0, x1, y1, (0, 90, 170))
        c.rect(4.5, y0, 7, y1, (255, 200, 0))
        c.rect(x0, 6.8, x1, 9.2, (255, 200, 0))
    elif code == "en":
        c.rect(x0, y0, x1, y1, (1, 33, 105))
        c.line(x0, y0, x1, y1, 2.2, WHITE_F)
        c.line(x0, y1, x1, y0, 2.2, WHITE_F)
        c.line(x0, y0, x1, y1, 0.8, (200, 16, 46))
        c.line(x0, y1, x1, y0, 0.8, (200, 16, 46))
        c.rect(x0, 6.5, x1, 9.5, WHITE_F)
        c.rect(6.5, y0, 9.5, y1, WHITE_F)
        c.rect(x0, 7.2, x1, 8.8, (200, 16, 46))
        c.rect(7.2, y0, 8.8, y1, (200, 16, 46))
    else:
        raise ValueError(code)
    return c


def globe():
    # The automatic language when the system's has no flag.
    c = Canvas(16, 16)
    c.circle(8, 8, 7.2, vertical((90, 160, 230), (30, 90, 170), 1, 15))
    grid = (255, 255, 255, 170)
    c.ring(8, 8, 7.2, 0.8, (20, 60, 120))
    c.line(1, 8, 15, 8, 0.8, grid)
    c.line(8, 1, 8, 15, 0.8, grid)
    c.fill(lambda x, y: abs(((x - 8) / 3.6) ** 2 + ((y - 8) / 7.0) ** 2 - 1) < 0.12, grid)
    c.line(2.5, 4.5, 13.5, 4.5, 0.7, grid)
    c.line(2.5, 11.5, 13.5, 11.5, 0.7, grid)
    return c


LANGUAGES = ["zh", "cs", "hr", "nl", "en", "fr", "de", "hu", "it", "ja", "pl", "pt", "ru", "sk", "es", "sv"]
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256]
# The tray icon beside its 16-pixel picture: the sizes trays give it (22, 24)
# and twice those for screens at twice the scale.
TRAY_SIZES = [22, 24, 32, 44, 48]


def images():
    yield "vpn.png", app_icon(32)
    yield "tray_con.png", tray_connected()
    yield "tray_discon.png", tray_disconnected()
    yield "tray_con_w2k.png", tray_connected()
    yield "tray_discon_w2k.png", tray_disconnected()
    for size in TRAY_SIZES:
        yield "tray_con_%d.png" % size, tray_connected(size)
        yield "tray_discon_%d.png" % size, tray_disconnected(size)
    yield "popup.png", popup_main()
    yield "popup_rest.png", popup_rest()
    yield "lang.png", globe()
    for code in LANGUAGES:
        yield "lang_%s.png" % code, flag(code)
    for size in ICON_SIZES:
        yield "hicolor/%dx%d/vantrel-tvxgui.png" % (size, size), app_icon(size)


def main(argv):
    folder = output_folder("draw_tray_images.py", __doc__, argv)
    if not isinstance(folder, str):
        return folder
    for name, canvas in images():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        canvas.png(path)
    return 0


def output_folder(program, usage, argv):
    """The folder to draw into, or the exit status when there is nothing to
    draw: 0 after --help (the usage printed), 1 when the usage could not be
    written, 2 for an option or argument the script does not take."""
    if argv == ["--help"]:
        try:
            print(usage.strip(), flush=True)
        except OSError as e:
            print(f"{program}: cannot write to standard output: {e.strerror}", file=sys.stderr)
            return 1
        return 0
    # An option is never a folder name: "--help" among others, or a typo,
    # would otherwise be drawn into.
    unknown = [a for a in argv if a.startswith("-")]
    if unknown or len(argv) > 1:
        print(f"{program}: unknown option {unknown[0]}" if unknown else f"{program}: takes one OUTPUT_FOLDER",
              file=sys.stderr)
        print(usage.split("\n\n")[1], file=sys.stderr)
        return 2
    return argv[0] if argv else os.path.dirname(os.path.abspath(__file__))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
