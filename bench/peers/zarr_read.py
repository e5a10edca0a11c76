#!/usr/bin/python3
"""Peer timing for bench/zarr_read.cpp: zarr-python reading a whole 2 GiB uint16 array.

Creates the two arrays the benchmark reads, when they are missing, in $QV_BENCH_DIR (or the system's
temporary folder): zarr-bench-lz4 (Blosc lz4 with byte shuffle) and zarr-bench-zstd (Zstd level 3), shape
64 x 4096 x 4096, chunks 16 x 256 x 256. Then prints the median of several whole-array reads per array, in
milliseconds. Run with /usr/bin/python3 (Debian's zarr and numcodecs)."""
import os
import statistics
import sys
import tempfile
import time

import numcodecs
import numpy as np
import zarr

SHAPE = (64, 4096, 4096)
CHUNKS = (16, 256, 256)
ROOT = os.environ.get("QV_BENCH_DIR", tempfile.gettempdir())
ARRAYS = {
    "lz4": numcodecs.Blosc(cname="lz4", clevel=5, shuffle=numcodecs.Blosc.SHUFFLE),
    "zstd": numcodecs.Zstd(level=3),
}


def create(path, compressor):
    z = zarr.open(path, mode="w", shape=SHAPE, chunks=CHUNKS, dtype="<u2", compressor=compressor, fill_value=0)
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:SHAPE[1], 0:SHAPE[2]]
    base = ((x + 2 * y) % 4096).astype(np.uint16)
    for k in range(SHAPE[0] // CHUNKS[0]):
        slab = np.empty((CHUNKS[0],) + SHAPE[1:], np.uint16)
        for i in range(CHUNKS[0]):
            slab[i] = base + np.uint16(7 * (k * CHUNKS[0] + i)) + rng.integers(0, 64, SHAPE[1:], dtype=np.uint16)
        z[k * CHUNKS[0]:(k + 1) * CHUNKS[0]] = slab


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    for name, compressor in ARRAYS.items():
        path = os.path.join(ROOT, f"zarr-bench-{name}")
        if not os.path.exists(os.path.join(path, ".zarray")):
            create(path, compressor)
        z = zarr.open(path, mode="r")
        times = []
        for _ in range(runs):
            t = time.perf_counter()
            a = z[...]
            times.append((time.perf_counter() - t) * 1000.0)
            del a
        print(f"zarr-python read {name}: median {statistics.median(times):.0f} ms of {runs} ({', '.join(f'{t:.0f}' for t in times)})")


if __name__ == "__main__":
    main()
