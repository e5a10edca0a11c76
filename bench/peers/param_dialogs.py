#!/usr/bin/python3
"""Peer timing for bench/param_dialogs.cpp: OpenCV's bilinear resize of the same 4096 x 4096 16-bit ramp
to 8192 x 8192, with as many threads as the benchmark (run both under the same taskset).

Run with /usr/bin/python3 (Debian's numpy and OpenCV). Prints the median of several runs in milliseconds."""
import sys

import cv2
import numpy as np

from peer_timing import median_ms

SIDE = 4096


def ramp():
    y, x = np.mgrid[0:SIDE, 0:SIDE].astype(np.int64)
    return ((x * 3 + y * 5) & 0xFFFF).astype(np.uint16)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    plane = ramp()
    ms = median_ms(lambda: cv2.resize(plane, (2 * SIDE, 2 * SIDE), interpolation=cv2.INTER_LINEAR), runs)
    print(f"opencv resize 2x bilinear u16: {ms:.1f} ms (median of {runs})")


if __name__ == "__main__":
    main()
