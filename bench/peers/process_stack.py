#!/usr/bin/python3
"""The peer of bench/process_stack: the same 20-slice 2048 × 2048 8-bit TIFF (sample i of page p holds
((i + p) · 2654435761 mod 2^64) >> 13, mod 256), read with tifffile and blurred slice by slice with OpenCV's
GaussianBlur (sigma 2, edge pixels repeated): the whole result, from the file to the last blurred slice.
Run with /usr/bin/python3; prints the wall time of the first run and the median of five runs after it, in
milliseconds."""
import os
import sys
import tempfile
import time

import cv2
import numpy as np
import tifffile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_timing import median_ms  # noqa: E402

SLICES, SIDE = 20, 2048


def pages():
    i = np.arange(SIDE * SIDE, dtype=np.uint64)
    for p in range(SLICES):
        yield (((i + np.uint64(p)) * np.uint64(2654435761)) >> np.uint64(13)).astype(np.uint8).reshape(SIDE, SIDE)


def main():
    fd, path = tempfile.mkstemp(suffix=".tif")
    os.close(fd)
    try:
        with tifffile.TiffWriter(path) as tif:
            for page in pages():
                tif.write(page, contiguous=False)
        os.sync()

        def whole():
            stack = tifffile.imread(path)
            out = [cv2.GaussianBlur(plane, (0, 0), 2, borderType=cv2.BORDER_REPLICATE) for plane in stack]
            return out

        # The program's run is its process's first, into fresh memory; the median is of warm runs, whose
        # arrays reuse the memory the run before released. Both are printed, the first run labelled.
        start = time.perf_counter()
        whole()
        first = (time.perf_counter() - start) * 1000.0
        print(f"tifffile + cv2.GaussianBlur s2 u8 20x2048 first run {first:10.1f} ms", flush=True)
        print(f"tifffile + cv2.GaussianBlur s2 u8 20x2048 {median_ms(whole, 5):10.1f} ms", flush=True)
    finally:
        os.remove(path)


if __name__ == "__main__":
    main()
