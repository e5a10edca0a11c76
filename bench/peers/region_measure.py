#!/usr/bin/python3
"""Region measurement beside skimage.measure.regionprops, in one run.

Usage: region_measure.py BENCH_REGION_MEASURE [runs]

Runs the benchmark program (which also writes its 4096 x 4096 16-bit plane and its 10,000 regions as a
label image), then times skimage.measure.regionprops_table on that label image and plane with the
properties closest to the measured columns, and prints the medians and the ratio.
"""
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from skimage.measure import regionprops_table

SIDE = 4096
# Area, bounds, centroid, intensity mean/min/max, centre of mass, moments, fitted ellipse, perimeter,
# solidity and the largest Feret diameter: what regionprops has of the measured columns.
PROPERTIES = ("label", "area", "bbox", "centroid", "intensity_mean", "intensity_min", "intensity_max",
              "centroid_weighted", "moments", "moments_central", "axis_major_length", "axis_minor_length",
              "orientation", "eccentricity", "perimeter", "solidity", "feret_diameter_max")


def main() -> int:
    bench = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run([bench, "--fixture", tmp, f"--benchmark_repetitions={runs}",
                              "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                             check=True, capture_output=True, text=True).stdout
        ours = {b["run_name"]: b["real_time"] for b in json.loads(out)["benchmarks"]
                if b.get("aggregate_name") == "median"}
        plane = np.fromfile(Path(tmp) / "plane.u16", dtype="<u2").reshape(SIDE, SIDE)
        labels = np.fromfile(Path(tmp) / "labels.i32", dtype="<i4").reshape(SIDE, SIDE)
    count = int(labels.max())
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        table = regionprops_table(labels, intensity_image=plane, properties=PROPERTIES)
        times.append((time.perf_counter() - start) * 1000.0)
        assert len(table["label"]) == count
    peer = statistics.median(times)
    print(f"regions: {count}")
    for name, ms in ours.items():
        print(f"{name}: {ms:.1f} ms")
    print(f"skimage regionprops_table: {peer:.1f} ms (median of {runs})")
    headline = ours["BM_MeasureRegionSet/all_columns:1/real_time"]
    print(f"ratio skimage / ours (all columns, one region after another): {peer / headline:.1f}x")
    parallel = ours.get("BM_MeasureRegionSetRegionsInParallel/real_time")
    if parallel:
        print(f"ratio skimage / ours (regions on the pool): {peer / parallel:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
