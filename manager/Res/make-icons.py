#!/usr/bin/env python3
"""Draws the key manager's two icons as Windows icon files, each with a 16, a
32 and a 48 pixel image (32-bit colour with alpha, the AND mask all clear):

    application.ico  a key seen from the front with a shield on its case
    cert.ico         a certificate sheet with text lines and a red seal

    python3 make-icons.py [folder]   (default: this script's folder)
"""
import os
import struct
import sys

SIZES = (16, 32, 48)


def blend(dst, src):
    """src over dst, both (r, g, b, a) with a in 0..255."""
    sa = src[3] / 255.0
    da = dst[3] / 255.0
    oa = sa + da * (1 - sa)
    if oa <= 0:
        return (0, 0, 0, 0)
    out = [int(round((src[i] * sa + dst[i] * da * (1 - sa)) / oa)) for i in range(3)]
    return (out[0], out[1], out[2], int(round(oa * 255)))


class Canvas:
    """A square picture drawn in unit coordinates (0..1), 4x4 supersampled."""

    SS = 4

    def __init__(self, size):
        self.size = size
        self.n = size * self.SS
        self.px = [[(0, 0, 0, 0)] * self.n for _ in range(self.n)]

    def fill(self, inside, colour):
        n = self.n
        for y in range(n):
            v = (y + 0.5) / n
            row = self.px[y]
            for x in range(n):
                if inside((x + 0.5) / n, v):
                    row[x] = blend(row[x], colour)

    def rounded_rect(self, x0, y0, x1, y1, r, colour):
        def inside(u, v):
            if u < x0 or u > x1 or v < y0 or v > y1:
                return False
            cx = min(max(u, x0 + r), x1 - r)
            cy = min(max(v, y0 + r), y1 - r)
            return (u - cx) ** 2 + (v - cy) ** 2 <= r * r
        self.fill(inside, colour)

    def circle(self, cx, cy, r, colour):
        self.fill(lambda u, v: (u - cx) ** 2 + (v - cy) ** 2 <= r * r, colour)

    def polygon(self, points, colour):
        def inside(u, v):
            hit = False
            j = len(points) - 1
            for i in range(len(points)):
                xi, yi = points[i]
                xj, yj = points[j]
                if (yi > v) != (yj > v) and u < (xj - xi) * (v - yi) / (yj - yi) + xi:
                    hit = not hit
                j = i
            return hit
        self.fill(inside, colour)

    def pixels(self):
        """The picture at its size: each pixel the mean of its samples."""
        out = []
        s = self.SS
        for y in range(self.size):
            row = []
            for x in range(self.size):
                acc = [0, 0, 0, 0]
                for dy in range(s):
                    for dx in range(s):
                        r, g, b, a = self.px[y * s + dy][x * s + dx]
                        acc[0] += r * a
                        acc[1] += g * a
                        acc[2] += b * a
                        acc[3] += a
                if acc[3] == 0:
                    row.append((0, 0, 0, 0))
                else:
                    row.append(tuple(int(round(acc[i] / acc[3])) for i in range(3)) +
                               (int(round(acc[3] / (s * s))),))
            out.append(row)
        return out


def draw_application(size):
    c = Canvas(size)
    # The connector, then the case, then a shield on it.
    c.rounded_rect(0.36, 0.02, 0.64, 0.30, 0.03, (189, 195, 199, 255))
    c.rounded_rect(0.41, 0.08, 0.47, 0.16, 0.01, (90, 100, 110, 255))
    c.rounded_rect(0.53, 0.08, 0.59, 0.16, 0.01, (90, 100, 110, 255))
    c.rounded_rect(0.22, 0.26, 0.78, 0.98, 0.10, (26, 37, 48, 255))
    c.rounded_rect(0.25, 0.29, 0.75, 0.95, 0.08, (44, 62, 80, 255))
    shield = [(0.50, 0.38), (0.68, 0.45), (0.66, 0.68), (0.50, 0.86), (0.34, 0.68), (0.32, 0.45)]
    c.polygon(shield, (46, 204, 113, 255))
    inner = [(0.50, 0.44), (0.62, 0.49), (0.61, 0.66), (0.50, 0.79), (0.39, 0.66), (0.38, 0.49)]
    c.polygon(inner, (39, 174, 96, 255))
    # A tick across the shield.
    c.polygon([(0.41, 0.60), (0.45, 0.56), (0.49, 0.62), (0.58, 0.50), (0.62, 0.54),
               (0.49, 0.70)], (236, 240, 241, 255))
    return c.pixels()


def draw_cert(size):
    c = Canvas(size)
    c.rounded_rect(0.10, 0.06, 0.84, 0.90, 0.05, (127, 140, 141, 255))
    c.rounded_rect(0.13, 0.09, 0.81, 0.87, 0.04, (250, 250, 245, 255))
    for i, length in enumerate((0.56, 0.50, 0.56, 0.34)):
        y = 0.20 + i * 0.13
        c.rounded_rect(0.20, y, 0.20 + length, y + 0.05, 0.02, (52, 152, 219, 255))
    # The seal and its ribbons.
    c.polygon([(0.62, 0.70), (0.68, 0.98), (0.72, 0.90), (0.77, 0.96), (0.76, 0.70)],
              (192, 57, 43, 255))
    c.circle(0.70, 0.68, 0.15, (231, 76, 60, 255))
    c.circle(0.70, 0.68, 0.09, (241, 148, 138, 255))
    return c.pixels()


def ico_image(pixels):
    """One BMP icon image: header, bottom-up BGRA rows, an empty AND mask."""
    size = len(pixels)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = b"".join(bytes(b for p in row for b in (p[2], p[1], p[0], p[3]))
                    for row in reversed(pixels))
    mask_row = ((size + 31) // 32) * 4
    return header + rows + bytes(mask_row * size)


def write_ico(path, draw):
    images = [ico_image(draw(s)) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    out += b"".join(images)
    with open(path, "wb") as f:
        f.write(out)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    write_ico(os.path.join(folder, "application.ico"), draw_application)
    write_ico(os.path.join(folder, "cert.ico"), draw_cert)


if __name__ == "__main__":
    main()
