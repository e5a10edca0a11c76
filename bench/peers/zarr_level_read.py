#!/usr/bin/python3
"""Peer timing for bench/zarr_level_read.cpp: zarr-python reading a viewport and XZ sections.

Creates, when missing, in $QV_BENCH_DIR (or the system's temporary folder):
  zarr-level-viewport: uint16, 8 x 4096 x 4096 (z, y, x), chunks 1 x 512 x 512, Blosc zstd with byte shuffle;
  zarr-level-volume:   uint8, 1024^3, chunks 64^3, Blosc lz4 with byte shuffle.
Then prints medians (ms) of zarr-python reading the 2048 x 2048 XY viewport [1024, 3072) at z = 3 and the
whole XZ section at y = 500. Each zarr-python read decodes its chunks anew (it keeps no decoded cache).
Run with /usr/bin/python3."""
import os
import statistics
import sys
import tempfile
import time

import numcodecs
import numpy as np
import zarr

ROOT = os.environ.get("QV_BENCH_DIR", tempfile.gettempdir())


def create_viewport(path):
    z = zarr.open(path, mode="w", shape=(8, 4096, 4096), chunks=(1, 512, 512), dtype="<u2",
                  compressor=numcodecs.Blosc(cname="zstd", clevel=5, shuffle=numcodecs.Blosc.SHUFFLE), fill_value=0)
    rng = np.random.default_rng(2)
    y, x = np.mgrid[0:4096, 0:4096]
    base = ((x + 3 * y) % 4096).astype(np.uint16)
    for k in range(8):
        z[k] = base + np.uint16(11 * k) + rng.integers(0, 32, (4096, 4096), dtype=np.uint16)


def create_volume(path):
    z = zarr.open(path, mode="w", shape=(1024, 1024, 1024), chunks=(64, 64, 64), dtype="|u1",
                  compressor=numcodecs.Blosc(cname="lz4", clevel=5, shuffle=numcodecs.Blosc.SHUFFLE), fill_value=0)
    y, x = np.mgrid[0:1024, 0:1024]
    for k in range(0, 1024, 64):
        slab = np.empty((64, 1024, 1024), np.uint8)
        for i in range(64):
            slab[i] = ((x + y + 2 * (k + i)) % 251).astype(np.uint8)
        z[k:k + 64] = slab


def median_ms(read, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        read()
        times.append((time.perf_counter() - t) * 1000.0)
    return statistics.median(times), times


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    viewport = os.path.join(ROOT, "zarr-level-viewport")
    volume = os.path.join(ROOT, "zarr-level-volume")
    if not os.path.exists(os.path.join(viewport, ".zarray")):
        create_viewport(viewport)
    if not os.path.exists(os.path.join(volume, ".zarray")):
        create_volume(volume)
    v = zarr.open(viewport, mode="r")
    m, t = median_ms(lambda: v[3, 1024:3072, 1024:3072], runs)
    print(f"zarr-python viewport 2048x2048 u16: median {m:.1f} ms ({', '.join(f'{x:.1f}' for x in t)})")
    w = zarr.open(volume, mode="r")
    m, t = median_ms(lambda: w[:, 500, :], runs)
    print(f"zarr-python XZ section 1024x1024 u8: median {m:.1f} ms ({', '.join(f'{x:.1f}' for x in t)})")


if __name__ == "__main__":
    main()
