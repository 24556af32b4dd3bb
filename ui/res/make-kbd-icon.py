#!/usr/bin/env python3
"""Draws the soft-keyboard button icon (kbd.ico): a keyboard seen from above,
at 16, 24, 32 and 48 pixels, as 32-bit images in one Windows icon file.

    python3 make-kbd-icon.py kbd.ico
"""
import struct
import sys

BODY = (58, 64, 74, 255)      # keyboard case
EDGE = (34, 38, 46, 255)      # case outline
KEY = (236, 239, 244, 255)    # key caps
SPACE = (120, 170, 230, 255)  # space bar
CLEAR = (0, 0, 0, 0)


def draw(size):
    px = [[CLEAR] * size for _ in range(size)]
    u = size / 16.0  # design grid: 16 units across

    def span(a, b):
        lo = int(a * u)
        return range(lo, max(lo + 1, int(b * u)))

    def rect(x0, y0, x1, y1, colour):
        for y in span(y0, y1):
            for x in span(x0, x1):
                if 0 <= x < size and 0 <= y < size:
                    px[y][x] = colour

    # Case with an outline, its corners left out for a rounded look.
    rect(0, 3, 16, 13, EDGE)
    rect(0.5, 3.5, 15.5, 12.5, BODY)
    for cx, cy in ((0, 3), (15.5, 3), (0, 12.5), (15.5, 12.5)):
        rect(cx, cy, cx + 0.5, cy + 0.5, CLEAR)
    # Three rows of keys and the space bar.
    for y, count, start in ((5, 6, 2), (7, 6, 2), (9, 5, 3)):
        for k in range(count):
            x = start + k * 2
            rect(x, y, x + 1.25, y + 1.25, KEY)
    rect(4, 11, 12, 12, SPACE)
    return px


def dib(px):
    size = len(px)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = b""
    for y in range(size - 1, -1, -1):  # bottom-up
        for r, g, b, a in px[y]:
            rows += bytes((b, g, r, a))
    mask_row = ((size + 31) // 32) * 4
    mask = b""
    for y in range(size - 1, -1, -1):
        bits = bytearray(mask_row)
        for x in range(size):
            if px[y][x][3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + rows + mask


def main(out):
    sizes = (16, 24, 32, 48)
    images = [dib(draw(s)) for s in sizes]
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(sizes, images):
        data += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(out, "wb") as f:
        f.write(data + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "kbd.ico")
