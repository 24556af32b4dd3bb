#!/usr/bin/env python3
"""Draws the picture of the key manager's key page (dialog.jpg, 340 x 240): a
key plugged into a laptop on a soft blue background, a shield with a tick on
the key's case and rings around it; no text, so it serves every language.
Written as a baseline JPEG (YCbCr 4:4:4, the standard Huffman tables).

    python3 make-dialog-jpg.py dialog.jpg
"""
import math
import struct
import sys

W, H = 340, 240
QUALITY = 90
SS = 3  # samples per pixel side


# --- the picture -----------------------------------------------------------

def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def in_rounded_rect(u, v, x0, y0, x1, y1, r):
    if u < x0 or u > x1 or v < y0 or v > y1:
        return False
    cx = min(max(u, x0 + r), x1 - r)
    cy = min(max(v, y0 + r), y1 - r)
    return (u - cx) ** 2 + (v - cy) ** 2 <= r * r


def in_polygon(u, v, points):
    hit = False
    j = len(points) - 1
    for i in range(len(points)):
        xi, yi = points[i]
        xj, yj = points[j]
        if (yi > v) != (yj > v) and u < (xj - xi) * (v - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


SHIELD = [(250, 78), (276, 88), (273, 122), (250, 146), (227, 122), (224, 88)]
TICK = [(236, 112), (242, 106), (248, 115), (262, 97), (268, 103), (248, 126)]


def colour(u, v):
    """The colour at a point of the picture (pixel units)."""
    # Background: light blue at the top to white, with soft diagonal stripes.
    c = mix((214, 234, 248), (250, 252, 255), v / H)
    if int((u + v) / 22) % 2 == 0:
        c = mix(c, (255, 255, 255), 0.25)
    # Rings around the key's button.
    d = math.hypot(u - 250, v - 112)
    for r in (78, 94, 110):
        if abs(d - r) < 1.6:
            c = mix(c, (133, 193, 233), 0.8)
    # The laptop: screen, its frame and the base.
    if in_rounded_rect(u, v, 20, 40, 180, 150, 8):
        c = (52, 73, 94)
        if in_rounded_rect(u, v, 30, 50, 170, 140, 3):
            c = mix((93, 173, 226), (41, 128, 185), (v - 50) / 90)
            # A padlock on the screen.
            if in_rounded_rect(u, v, 84, 92, 116, 122, 4):
                c = (241, 196, 15)
            elif 6 <= math.hypot(u - 100, v - 92) <= 11 and v <= 92:
                c = (241, 196, 15)
            if math.hypot(u - 100, v - 104) <= 3.5 or (98 <= u <= 102 and 104 <= v <= 114):
                c = (52, 73, 94)
    if in_polygon(u, v, [(8, 156), (192, 156), (204, 172), (-4, 172)]):
        c = mix((189, 195, 199), (149, 165, 166), (v - 156) / 16)
    # The cable from the laptop's side to the key.
    if 180 <= u <= 214 and 128 <= v <= 134:
        c = (127, 140, 141)
    # The key: connector, case and the shield on it.
    if in_rounded_rect(u, v, 206, 124, 220, 140, 2):
        c = (189, 195, 199)
    if in_rounded_rect(u, v, 218, 60, 282, 196, 14):
        c = (26, 37, 48)
        if in_rounded_rect(u, v, 222, 64, 278, 192, 11):
            c = mix((44, 62, 80), (52, 73, 94), (u - 222) / 56)
    if in_polygon(u, v, SHIELD):
        c = (46, 204, 113)
        if in_polygon(u, v, TICK):
            c = (236, 240, 241)
    if math.hypot(u - 250, v - 170) <= 8:
        c = (52, 152, 219)
    return c


def render():
    rows = []
    for y in range(H):
        row = []
        for x in range(W):
            acc = [0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    c = colour(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS)
                    for i in range(3):
                        acc[i] += c[i]
            row.append(tuple(min(255, max(0, int(round(a / (SS * SS))))) for a in acc))
        rows.append(row)
    return rows


# --- baseline JPEG ---------------------------------------------------------

ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48,
          41, 34, 27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15,
          23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]

LUMA_Q = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40,
          57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35,
          55, 64, 81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112,
          100, 103, 99]
CHROMA_Q = [17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99,
            99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99] + [99] * 32

# The standard Huffman tables of ITU-T T.81 (JPEG), Annex K: counts per code
# length (1 to 16), then the values.
DC_LUMA = ([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], list(range(12)))
DC_CHROMA = ([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], list(range(12)))
AC_LUMA = ([0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D], [
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
    0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
    0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3,
    0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
    0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA])
AC_CHROMA = ([0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77], [
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33,
    0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18,
    0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
    0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA,
    0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA])


def scaled(table):
    s = 5000 / QUALITY if QUALITY < 50 else 200 - 2 * QUALITY
    return [min(255, max(1, (q * s + 50) // 100)) for q in table]


def codes(spec):
    """Value -> (code, length) from a table's counts and values."""
    counts, values = spec
    out = {}
    code = 0
    k = 0
    for length in range(1, 17):
        for _ in range(counts[length - 1]):
            out[values[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return out


class Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)  # byte stuffing
                self.acc = 0
                self.n = 0

    def flush(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)


COS = [[math.cos((2 * x + 1) * u * math.pi / 16) for x in range(8)] for u in range(8)]


def fdct(block):
    out = [0.0] * 64
    for v in range(8):
        for u in range(8):
            s = 0.0
            for y in range(8):
                cy = COS[v][y]
                row = block[y * 8:(y + 1) * 8]
                for x in range(8):
                    s += row[x] * COS[u][x] * cy
            cu = 1 / math.sqrt(2) if u == 0 else 1.0
            cv = 1 / math.sqrt(2) if v == 0 else 1.0
            out[v * 8 + u] = 0.25 * cu * cv * s
    return out


def magnitude(value):
    """The category and the bits of a coefficient."""
    a = abs(value)
    size = a.bit_length()
    bits = value if value >= 0 else value + (1 << size) - 1
    return size, bits


def encode_block(bits, block, q, dc_codes, ac_codes, previous_dc):
    coeffs = fdct(block)
    zz = [int(round(coeffs[ZIGZAG[i]] / q[ZIGZAG[i]])) for i in range(64)]
    diff = zz[0] - previous_dc
    size, b = magnitude(diff)
    bits.put(*dc_codes[size])
    bits.put(b, size)
    run = 0
    for k in range(1, 64):
        if zz[k] == 0:
            run += 1
            continue
        while run > 15:
            bits.put(*ac_codes[0xF0])
            run -= 16
        size, b = magnitude(zz[k])
        bits.put(*ac_codes[(run << 4) | size])
        bits.put(b, size)
        run = 0
    if run:
        bits.put(*ac_codes[0x00])
    return zz[0]


def segment(marker, payload):
    return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload


def jpeg(pixels):
    lq, cq = scaled(LUMA_Q), scaled(CHROMA_Q)
    out = bytearray(b"\xFF\xD8")
    out += segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    # The quantisation tables are stored in zigzag order.
    out += segment(0xDB, b"\x00" + bytes(lq[ZIGZAG[i]] for i in range(64)) +
                   b"\x01" + bytes(cq[ZIGZAG[i]] for i in range(64)))
    out += segment(0xC0, struct.pack(">BHHB", 8, H, W, 3) + b"\x01\x11\x00\x02\x11\x01\x03\x11\x01")
    for cls_id, spec in ((0x00, DC_LUMA), (0x10, AC_LUMA), (0x01, DC_CHROMA), (0x11, AC_CHROMA)):
        out += segment(0xC4, bytes([cls_id]) + bytes(spec[0]) + bytes(spec[1]))
    out += segment(0xDA, b"\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00")

    dc = (codes(DC_LUMA), codes(DC_CHROMA), codes(DC_CHROMA))
    ac = (codes(AC_LUMA), codes(AC_CHROMA), codes(AC_CHROMA))
    qs = (lq, cq, cq)
    bits = Bits()
    previous = [0, 0, 0]
    for by in range(0, H, 8):
        for bx in range(0, W, 8):
            planes = ([], [], [])
            for y in range(by, by + 8):
                for x in range(bx, bx + 8):
                    r, g, b = pixels[min(y, H - 1)][min(x, W - 1)]
                    planes[0].append(0.299 * r + 0.587 * g + 0.114 * b - 128)
                    planes[1].append(-0.168736 * r - 0.331264 * g + 0.5 * b)
                    planes[2].append(0.5 * r - 0.418688 * g - 0.081312 * b)
            for c in range(3):
                previous[c] = encode_block(bits, planes[c], qs[c], dc[c], ac[c], previous[c])
    bits.flush()
    out += bits.out
    out += b"\xFF\xD9"
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "wb") as f:
        f.write(jpeg(render()))


if __name__ == "__main__":
    main()
