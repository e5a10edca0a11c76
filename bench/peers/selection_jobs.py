#!/usr/bin/python3
"""The wand and Make Inverse beside scipy, in one run.

Usage: selection_jobs.py BENCH_SELECTION_JOBS [runs]

Runs the benchmark program, then builds the same 4096 x 4096 planes with NumPy and times the range test
with scipy.ndimage.label and the clicked pixel's label (tolerance 10, 4 and 8 neighbours: the wand's pixel
set, without an outline) and the complement of an oval mask with its boundary pixels found by scipy.ndimage.binary_erosion (Make Inverse,
with a boundary instead of a traced outline); prints the medians and the ratios.
"""
import json
import subprocess
import sys

import numpy as np
from scipy import ndimage

from peer_timing import median_ms

SIDE = 4096


def main() -> int:
    bench = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    out = subprocess.run([bench, f"--benchmark_repetitions={runs}", "--benchmark_report_aggregates_only=true",
                          "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    ours = {b["run_name"].split("/")[0]: b["real_time"] for b in json.loads(out)["benchmarks"]
            if b.get("aggregate_name") == "median"}
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:SIDE, 0:SIDE]
    inside = (x - 2048.0) ** 2 + (y - 2048.0) ** 2 < 1300.0 ** 2
    blob = (np.where(inside, 3000, 500) + rng.integers(-5, 6, size=(SIDE, SIDE))).astype(np.uint16)
    oval = ((x + 0.5 - 2000.0) / 1700.0) ** 2 + ((y + 0.5 - 2000.0) / 1500.0) ** 2 <= 1.0
    def wand(structure):
        clicked = int(blob[2048, 2048])
        labels, _ = ndimage.label(np.abs(blob.astype(np.int32) - clicked) <= 10, structure=structure)
        return labels == labels[2048, 2048]

    four = ndimage.generate_binary_structure(2, 1)
    eight = ndimage.generate_binary_structure(2, 2)
    peers = {
        "BM_WandBlob4": median_ms(lambda: wand(four), runs),
        "BM_WandBlob8": median_ms(lambda: wand(eight), runs),
        "BM_InverseOval": median_ms(lambda: (lambda m: m & ~ndimage.binary_erosion(m))(~oval), runs),
    }
    for name, peer in peers.items():
        mine = ours.get(name)
        if mine is None:
            continue
        print(f"{name}: ours {mine:.1f} ms, peer {peer:.1f} ms, ratio {mine / peer:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
