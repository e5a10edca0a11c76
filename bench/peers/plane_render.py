#!/usr/bin/python3
"""Plane display rendering beside NumPy, interleaved in one run.

Usage: plane_render.py BENCH_PLANE_RENDER [rounds]

Each round runs the benchmark program once (3 repetitions) and then NumPy on the same inputs:
  whole plane: the 4096 x 4096 16-bit plane of the benchmark (sample i = (i * 2654435761 >> 16) mod 2^16)
    through the Grays table and the range 100-60000 into packed RGBA: a 65,536-entry colour table indexed
    by the plane (the program's BM_WholePlaneLutOnly and BM_WholePlaneWorker do the same work);
  viewport warm: the 1920 x 1080 view of level 0 at image (49968, 39968), nearest-sampled from the
    in-memory pixels of the tiles it covers and mapped through the colour table (BM_ViewportWarm);
  viewport cold: the same, computing the tile pixels (x * 7 + y * 13) mod 2^16 first, as the synthetic
    level source of BM_ViewportCold does.
Prints the medians over all rounds and the ratios ours / NumPy. Run with /usr/bin/python3.
"""
import json
import statistics
import subprocess
import sys
import time

import numpy as np

SIDE = 4096
VIEW_X, VIEW_Y, VIEW_W, VIEW_H = 49_968, 39_968, 1920, 1080
TILE = 512


def color_table(lo, hi):
    v = np.arange(65_536, dtype=np.float64)
    idx = np.clip((v - lo) / (hi - lo) * 256.0, 0, 255).astype(np.uint32)
    return idx * 0x010101 + 0xFF000000  # Grays, packed little-endian RGBA


def whole_plane():
    i = np.arange(SIDE * SIDE, dtype=np.uint64)
    return ((i * np.uint64(2_654_435_761)) >> np.uint64(16)).astype(np.uint16).reshape(SIDE, SIDE)


def tile_region():
    # The tiles covering the view, as the program reads them (whole 512-pixel tiles).
    x0, y0 = VIEW_X // TILE * TILE, VIEW_Y // TILE * TILE
    x1, y1 = -(-(VIEW_X + VIEW_W) // TILE) * TILE, -(-(VIEW_Y + VIEW_H) // TILE) * TILE
    ys, xs = np.mgrid[y0:y1, x0:x1].astype(np.uint64)
    return x0, y0, ((xs * np.uint64(7) + ys * np.uint64(13)) & np.uint64(0xFFFF)).astype(np.uint16)


def timed(fn):
    t = time.perf_counter()
    fn()
    return (time.perf_counter() - t) * 1000.0


def main() -> int:
    bench = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    plane = whole_plane()
    plane_table = color_table(100, 60_000)
    view_table = color_table(0, 65_535)
    x0, y0, region = tile_region()
    rows = np.arange(VIEW_Y, VIEW_Y + VIEW_H) - y0
    cols = np.arange(VIEW_X, VIEW_X + VIEW_W) - x0
    ours, peer = {}, {"whole": [], "warm": [], "cold": []}
    for _ in range(rounds):
        out = subprocess.run([bench, "--benchmark_repetitions=3", "--benchmark_format=json"], check=True,
                             capture_output=True, text=True).stdout
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") == "iteration":
                ours.setdefault(b["run_name"].split("/")[0], []).append(b["real_time"])
        for _ in range(3):
            peer["whole"].append(timed(lambda: plane_table[plane]))
            peer["warm"].append(timed(lambda: view_table[region[np.ix_(rows, cols)]]))
            peer["cold"].append(timed(lambda: view_table[tile_region()[2][np.ix_(rows, cols)]]))
    med = {k: statistics.median(v) for k, v in ours.items()}
    pm = {k: statistics.median(v) for k, v in peer.items()}
    for k, v in med.items():
        print(f"{k:32s} {v:9.2f} ms")
    for k, v in pm.items():
        print(f"numpy {k:26s} {v:9.2f} ms")
    print(f"ratio whole plane worker / numpy  {med['BM_WholePlaneWorker'] / pm['whole']:.2f}")
    print(f"ratio worker / render_lut_rgba    {med['BM_WholePlaneWorker'] / med['BM_WholePlaneLutOnly']:.2f}")
    print(f"ratio viewport warm / numpy       {med['BM_ViewportWarm'] / pm['warm']:.2f}")
    print(f"ratio viewport cold / numpy       {med['BM_ViewportCold'] / pm['cold']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
