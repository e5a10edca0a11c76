#!/usr/bin/python3
"""A TIFF of 65,536 small pages (32 x 32, 16-bit, one directory each): tifffile reads every page into one
array, beside bench_tiff_read opening the same file as a document and reading it whole with one pread (the
limit) in the same run. The two take turns round by round (the machine is shared, so single runs are
noisy) and the medians are compared. Two files:
as tifffile writes it by default (a shape description that lets tifffile skip most directories), and
without metadata (tifffile then reads every directory, as we always do). Usage:
  /usr/bin/python3 bench/peers/tiff_read.py build/release/bench/bench_tiff_read [rounds]"""
import json, os, statistics, subprocess, sys, tempfile, time

import numpy as np
import tifffile

PAGES, SIDE = 65_536, 32


def compare(bench, path, data, rounds, **write_options):
    tifffile.imwrite(path, data, photometric="minisblack", **write_options)
    assert np.array_equal(tifffile.imread(path), data)
    peer, ours, limit = [], [], []
    for _ in range(rounds):
        start = time.perf_counter()
        tifffile.imread(path)
        peer.append(time.perf_counter() - start)
        out = subprocess.run([bench, "--benchmark_format=json",
                              "--benchmark_filter=OpenManySmallPages|PreadManySmallPagesFile",
                              "--benchmark_repetitions=3"],
                             env=dict(os.environ, QV_TIFF_PAGES_FILE=path), check=True, capture_output=True,
                             text=True).stdout
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") == "iteration":
                (limit if "Pread" in b["name"] else ours).append(b["real_time"] / 1000)
    os.remove(path)
    return statistics.median(ours), len(ours), statistics.median(peer), len(peer), statistics.median(limit)


def main():
    bench = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    path = os.path.join(tempfile.gettempdir(), "qv-bench-tiff-pages.tif")
    data = (np.arange(PAGES * SIDE * SIDE, dtype=np.uint32) % 65536).astype(np.uint16).reshape(PAGES, SIDE, SIDE)
    print(f"file: {PAGES} pages {SIDE}x{SIDE} 16-bit, uncompressed, one directory per page")
    for label, options, n in [("tifffile's default (shape description)", {}, rounds),
                              ("no metadata", {"metadata": None}, max(1, rounds // 2))]:
        ours, n_ours, peer, n_peer, limit = compare(bench, path, data, n, **options)
        print(f"{label}:")
        print(f"  ours, open as a document (all pages read): {ours * 1000:.0f} ms (median of {n_ours})")
        print(f"  tifffile.imread:                           {peer * 1000:.0f} ms (median of {n_peer})")
        print(f"  one pread of the whole file (the limit):   {limit * 1000:.1f} ms")
        print(f"  ratio tifffile / ours: {peer / ours:.2f}x (target >= 1); ours / limit: {ours / limit:.2f}x")


if __name__ == "__main__":
    main()
