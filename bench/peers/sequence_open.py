#!/usr/bin/python3
"""Folder of 10,000 small PNG files: PIL reads every file in natural order (one process, as PIL does),
beside bench_sequence_open on the same folder in the same run. Usage:
  /usr/bin/python3 bench/peers/sequence_open.py build/release/bench/bench_sequence_open [folder]"""
import json, os, re, statistics, subprocess, sys, tempfile, time

import numpy as np
from PIL import Image

COUNT, SIDE = 10_000, 64


def natural(name):
    return [int(t) if t.isdigit() else t.lower() for t in re.split(r"(\d+)", name)]


def main():
    bench = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else os.path.join(tempfile.gettempdir(), "qv-sequence-bench")
    os.makedirs(folder, exist_ok=True)
    if len([n for n in os.listdir(folder) if n.endswith(".png")]) != COUNT:
        rng = np.random.default_rng(1)
        for i in range(COUNT):
            Image.fromarray(rng.integers(0, 256, (SIDE, SIDE), dtype=np.uint8)).save(
                os.path.join(folder, f"img{i}.png"))
    names = sorted((n for n in os.listdir(folder) if n.endswith(".png")), key=natural)

    pil = []
    for _ in range(3):
        start = time.perf_counter()
        for n in names:
            with Image.open(os.path.join(folder, n)) as im:
                np.asarray(im)
        pil.append(time.perf_counter() - start)
    pil_ms = statistics.median(pil) * 1000

    out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_filter=ListAndProbe|ReadAllPlanes"], env=dict(os.environ, QV_SEQUENCE_DIR=folder),
                         check=True, capture_output=True, text=True).stdout
    ours = {b["run_name"].split("/")[0]: b["real_time"] for b in json.loads(out)["benchmarks"] if b.get("aggregate_name") == "median"}
    print(f"files: {COUNT} PNG {SIDE}x{SIDE} 8-bit")
    print(f"list+probe (open as lazy sequence): {ours['ListAndProbe']:.0f} ms (median of 5)")
    print(f"read all planes, all cores:          {ours['ReadAllPlanes']:.0f} ms (median of 5)")
    print(f"PIL read all planes, one process:    {pil_ms:.0f} ms (median of 3)")
    print(f"ratio PIL / ours: {pil_ms / ours['ReadAllPlanes']:.2f}x (target >= 3x)")


if __name__ == "__main__":
    main()
