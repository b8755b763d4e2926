#!/usr/bin/env python3
"""Writes probe.ico: a magnifying glass over a blue board, at 16, 32 and 48
pixels, each in 8-bit (palette) and 32-bit (alpha) colour."""
import math
import struct
import sys


def pixel(x, y, size):
    """RGBA of one pixel of the picture, drawn in a 48-unit square."""
    u = (x + 0.5) * 48.0 / size
    v = (y + 0.5) * 48.0 / size
    # Handle of the glass: a thick line from the lens to the lower right.
    d_handle = abs((u - v)) / math.sqrt(2)
    on_handle = d_handle < 3.2 and 29 <= (u + v) / 2 <= 43
    # Lens ring and glass.
    r = math.hypot(u - 20, v - 20)
    if 11 <= r <= 15:
        return (240, 240, 240, 255)
    if r < 11:
        return (120, 190, 240, 255)
    if on_handle:
        return (150, 90, 40, 255)
    # Board with rounded corners behind everything.
    m = 3
    cx = min(max(u, m + 6), 48 - m - 6)
    cy = min(max(v, m + 6), 48 - m - 6)
    if math.hypot(u - cx, v - cy) <= 6:
        return (20, 60, 140, 255)
    return (0, 0, 0, 0)


def palette():
    colours = [(0, 0, 0), (240, 240, 240), (120, 190, 240), (150, 90, 40), (20, 60, 140)]
    return colours + [(0, 0, 0)] * (256 - len(colours))


def and_mask(rows, size):
    stride = ((size + 31) // 32) * 4
    out = b""
    for row in rows:  # bottom-up
        bits = bytearray(stride)
        for x, transparent in enumerate(row):
            if transparent:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += bytes(bits)
    return out


def image(size, bpp):
    pixels = [[pixel(x, y, size) for x in range(size)] for y in range(size - 1, -1, -1)]
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0, 0, 0, 0,
                         256 if bpp == 8 else 0, 0)
    data = b""
    if bpp == 32:
        for row in pixels:
            for r, g, b, a in row:
                data += struct.pack("<BBBB", b, g, r, a)
    else:
        pal = palette()
        data += b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in pal)
        stride = (size + 3) // 4 * 4
        for row in pixels:
            line = bytearray(stride)
            for x, (r, g, b, a) in enumerate(row):
                line[x] = pal.index((r, g, b)) if a else 0
            data += bytes(line)
    data += and_mask([[a == 0 for (_, _, _, a) in row] for row in pixels], size)
    return header + data


def main(path):
    entries = [(s, b) for s in (16, 32, 48) for b in (8, 32)]
    blobs = [image(s, b) for s, b in entries]
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for (size, bpp), blob in zip(entries, blobs):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, bpp, len(blob), offset)
        offset += len(blob)
    out += b"".join(blobs)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "probe.ico")
