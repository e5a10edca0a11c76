#!/usr/bin/python3
"""Peer timings for bench/ops_math.cpp, on the same inputs built by the same formulas.

Run with /usr/bin/python3 (Debian's numpy and OpenCV). Prints the median of several runs of each
operation in milliseconds. OpenCV runs with its default threads, NumPy on one core."""
import sys

import cv2
import numpy as np

from peer_timing import median_ms

SIDE = 4096


def inputs():
    y, x = np.mgrid[0:SIDE, 0:SIDE].astype(np.int64)
    u16 = ((x * 7 + y * 13 + (x * y) % 11) % 60000).astype(np.uint16)
    u8 = ((x * 3 + y * 5 + (x * y) % 7) & 255).astype(np.uint8)
    f32 = u8.astype(np.float32) * np.float32(0.5)
    return u16, u8, f32


def add_u16(a):
    return np.minimum(a.astype(np.int32) + 100, 65535).astype(np.uint16)


def multiply_u16(a):
    return np.clip(np.floor(a * 1.5 + 0.5), 0, 65535).astype(np.uint16)


def equalize_u8(a):
    w = np.sqrt(np.bincount(a.ravel(), minlength=256).astype(np.float64))
    total = w[0] + 2.0 * w[1:255].sum() + w[255]
    running = w[0] + 2.0 * np.cumsum(w[1:255]) - w[1:255]
    lut = np.empty(256, np.uint8)
    lut[0], lut[255] = 0, 255
    lut[1:255] = np.floor(255.0 / total * running + 0.5)
    return lut[a]


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    u16, u8, f32 = inputs()
    k = (np.arange(49) % 5).astype(np.float32).reshape(7, 7) - np.float32(1.5)
    cases = [
        ("Math Add 16-bit (NumPy)", lambda: add_u16(u16)),
        ("Math Multiply 16-bit (NumPy)", lambda: multiply_u16(u16)),
        ("Equalize 8-bit (NumPy)", lambda: equalize_u8(u8)),
        ("Convolve 7x7 float (OpenCV filter2D)",
         lambda: cv2.filter2D(f32, -1, k, borderType=cv2.BORDER_REPLICATE)),
        ("Convolve 7x7 8-bit (OpenCV filter2D)",
         lambda: cv2.filter2D(u8, -1, k, borderType=cv2.BORDER_REPLICATE)),
    ]
    for name, fn in cases:
        print(f"{name}: {median_ms(fn, runs):.1f} ms")


if __name__ == "__main__":
    main()
