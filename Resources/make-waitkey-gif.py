#!/usr/bin/env python3
"""Draws the button-wait animation (waitkey.gif): a key seen from the front,
a finger coming down on its button, the button lighting up with rings while
it is held, and the finger going back; 16 frames, looping.

    python3 make-waitkey-gif.py waitkey.gif
"""
import math
import struct
import sys

W, H = 180, 200
FRAMES = 16
DELAY_CS = 8  # hundredths of a second per frame

PALETTE = [
    (255, 255, 255),  # 0 background
    (44, 62, 80),     # 1 key case
    (26, 37, 48),     # 2 case outline
    (189, 195, 199),  # 3 connector metal
    (127, 140, 141),  # 4 connector contacts
    (52, 152, 219),   # 5 button
    (41, 128, 185),   # 6 button rim
    (46, 204, 113),   # 7 button lit
    (171, 235, 198),  # 8 ring
    (243, 156, 18),   # 9 fingertip
    (211, 84, 0),     # 10 finger outline
    (236, 240, 241),  # 11 case highlight
    (0, 0, 0), (0, 0, 0), (0, 0, 0), (0, 0, 0),
]

CASE = (50, 62, 130, 190)       # x0, y0, x1, y1
CONNECTOR = (68, 22, 112, 62)
BUTTON = (90, 140, 16)          # centre and radius


def draw(frame):
    px = [[0] * W for _ in range(H)]

    def rect(x0, y0, x1, y1, c):
        for y in range(max(0, y0), min(H, y1)):
            row = px[y]
            for x in range(max(0, x0), min(W, x1)):
                row[x] = c

    def disc(cx, cy, r, c):
        for y in range(max(0, int(cy - r)), min(H, int(cy + r) + 1)):
            for x in range(max(0, int(cx - r)), min(W, int(cx + r) + 1)):
                if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                    px[y][x] = c

    def ring(cx, cy, r, width, c):
        for y in range(max(0, int(cy - r - 1)), min(H, int(cy + r) + 2)):
            for x in range(max(0, int(cx - r - 1)), min(W, int(cx + r) + 2)):
                d = math.hypot(x - cx, y - cy)
                if r - width <= d <= r and px[y][x] in (0, 1, 11):
                    px[y][x] = c

    def capsule(ax, ay, bx, by, r, c):
        length2 = (bx - ax) ** 2 + (by - ay) ** 2
        for y in range(max(0, int(min(ay, by) - r)), min(H, int(max(ay, by) + r) + 1)):
            for x in range(max(0, int(min(ax, bx) - r)), min(W, int(max(ax, bx) + r) + 1)):
                t = ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / length2
                t = max(0.0, min(1.0, t))
                if (x - ax - t * (bx - ax)) ** 2 + (y - ay - t * (by - ay)) ** 2 <= r * r:
                    px[y][x] = c

    def rounded(x0, y0, x1, y1, r, c):
        rect(x0 + r, y0, x1 - r, y1, c)
        rect(x0, y0 + r, x1, y1 - r, c)
        for cx, cy in ((x0 + r, y0 + r), (x1 - r - 1, y0 + r), (x0 + r, y1 - r - 1),
                       (x1 - r - 1, y1 - r - 1)):
            disc(cx, cy, r, c)

    # Connector with its two contacts, then the case with an outline.
    rect(*CONNECTOR, 3)
    rect(76, 32, 86, 42, 4)
    rect(94, 32, 104, 42, 4)
    x0, y0, x1, y1 = CASE
    rounded(x0 - 2, y0 - 2, x1 + 2, y1 + 2, 14, 2)
    rounded(x0, y0, x1, y1, 12, 1)
    rect(x0 + 10, y0 + 6, x0 + 14, y1 - 20, 11)

    # 0-5 the finger comes down, 6-10 the button is held, 11-15 it goes back.
    held = 6 <= frame <= 10
    cx, cy, r = BUTTON
    if held:
        for k in range(3):
            grow = ((frame - 6) * 6 + k * 10) % 30
            ring(cx, cy, r + 6 + grow, 3, 8)
    disc(cx, cy, r + 3, 6)
    disc(cx, cy, r - (2 if held else 0), 7 if held else 5)

    if frame <= 5:
        travel = frame / 5.0
    elif held:
        travel = 1.0
    else:
        travel = 1.0 - (frame - 10) / 5.0
    # A finger reaching in from the upper right, its tip on the button when held.
    tx = cx + 8 + (1.0 - travel) * 50
    ty = cy - 6 - (1.0 - travel) * 60
    capsule(tx, ty, tx + 70, ty - 70, 13, 10)
    capsule(tx, ty, tx + 70, ty - 70, 11, 9)
    capsule(tx + 2, ty - 2, tx + 7, ty - 7, 5, 11)  # the nail
    return px


class Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, code, size):
        self.acc |= code << self.n
        self.n += size
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def flush(self):
        if self.n:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


def lzw(indices, min_size):
    clear, eoi = 1 << min_size, (1 << min_size) + 1
    bits = Bits()

    def reset():
        return {(i,): i for i in range(clear)}, eoi + 1, min_size + 1

    table, next_code, size = reset()
    bits.put(clear, size)
    w = (indices[0],)
    for k in indices[1:]:
        wk = w + (k,)
        if wk in table:
            w = wk
            continue
        bits.put(table[w], size)
        if next_code < 4096:
            table[wk] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            bits.put(clear, size)
            table, next_code, size = reset()
        w = (k,)
    bits.put(table[w], size)
    bits.put(eoi, size)
    return bits.flush()


def gif(frames):
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", W, H, 0xF3, 0, 0)  # global table of 16 colours
    for rgb in PALETTE:
        out += bytes(rgb)
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for px in frames:
        out += b"\x21\xF9\x04" + struct.pack("<BHBB", 0x04, DELAY_CS, 0, 0)
        out += b"\x2C" + struct.pack("<HHHHB", 0, 0, W, H, 0)
        data = lzw([c for row in px for c in row], 4)
        out.append(4)
        for i in range(0, len(data), 255):
            block = data[i:i + 255]
            out.append(len(block))
            out += block
        out.append(0)
    out += b"\x3B"
    return bytes(out)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(gif([draw(i) for i in range(FRAMES)]))
