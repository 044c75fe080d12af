#!/usr/bin/env python3
"""Writes the program's icon: scripts/windows/make-icon.py <out.ico>

A rounded square in the product's blue with a white "Z", at 16, 32 and 48
pixels (32-bit images with alpha), drawn here so that the build needs no
image files or tools.
"""
import struct
import sys


def pixels(size):
    blue = (0xD9, 0x6A, 0x1F, 0xFF)  # BGRA
    white = (0xFF, 0xFF, 0xFF, 0xFF)
    clear = (0, 0, 0, 0)
    radius = size * 0.18
    stroke = max(1.0, size * 0.12)
    lo, hi = size * 0.24, size * 0.76
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            cx, cy = x + 0.5, y + 0.5
            # outside the rounded corners
            dx = max(radius - cx, 0, cx - (size - radius))
            dy = max(radius - cy, 0, cy - (size - radius))
            if dx * dx + dy * dy > radius * radius:
                row.append(clear)
                continue
            inside = lo <= cx <= hi and lo <= cy <= hi
            top = inside and cy < lo + stroke
            bottom = inside and cy > hi - stroke
            # the diagonal from the top right to the bottom left
            t = (cy - lo) / (hi - lo) if hi > lo else 0
            diag_x = hi - t * (hi - lo)
            diagonal = inside and abs(cx - diag_x) < stroke * 0.75
            row.append(white if top or bottom or diagonal else blue)
        rows.append(row)
    return rows


def image(size):
    rows = pixels(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes(c for px in row for c in px) for row in reversed(rows))
    mask_row = ((size + 31) // 32) * 4
    and_mask = bytes(mask_row * size)  # alpha decides; the mask stays clear
    return header + xor + and_mask


def main():
    sizes = [16, 32, 48]
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
