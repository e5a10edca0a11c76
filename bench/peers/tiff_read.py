#!/usr/bin/python3
"""Two TIFF files, each read by tifffile and by bench_tiff_read in the same run.
A 1 GiB hyperstack of 32 pages of 4096 x 4096 16-bit samples, as tifffile writes it: tifffile reads every
page into one array, beside bench_tiff_read opening it as a document and reading every plane through the
stack on the pool (with the storage a process keeps from one read to the next, and as the first read in a
new process) or stepping through the planes one after another, and the limits (one pread per page, on the
pool or in turn, into storage already touched, and into fresh storage).
A TIFF of 65,536 small pages (32 x 32, 16-bit, one directory each): tifffile reads every page into one
array, beside bench_tiff_read opening the same file as a document and reading it whole with one pread (the
limit), in two forms: as tifffile writes it by default (a shape description that lets tifffile skip most
directories), and without metadata (tifffile then reads every directory, as we always do).
The two programs take turns round by round (the machine is shared, so single runs are noisy) and the
medians are compared. With "hyperstack" only the first file is compared. Usage:
  /usr/bin/python3 bench/peers/tiff_read.py build/release/bench/bench_tiff_read [rounds [hyperstack]]
Pin it (taskset -c 0,1 ...) to compare on two cores; the benchmark runs with the script's cores."""
import json, os, statistics, subprocess, sys, tempfile, time

import numpy as np
import tifffile

PAGES, SIDE = 65_536, 32
HYPER_PLANES, HYPER_SIDE = 32, 4096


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


def run_bench(bench, path, names, *options):
    """Per-repetition times in seconds of the benchmarks `names` (side 4096) in one process."""
    out = subprocess.run([bench, "--benchmark_format=json",
                          "--benchmark_filter=^BM_(" + "|".join(names) + ")/side:4096", *options],
                         env=dict(os.environ, QV_TIFF_HYPERSTACK_FILE=path), check=True, capture_output=True,
                         text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            times.setdefault(b["name"].split("/")[0].removeprefix("BM_"), []).append(b["real_time"] / 1000)
    return times


def compare_hyperstack(bench, path, rounds):
    data = np.empty((HYPER_PLANES, HYPER_SIDE, HYPER_SIDE), dtype=np.uint16)
    ramp = np.arange(HYPER_SIDE * HYPER_SIDE, dtype=np.uint32).reshape(HYPER_SIDE, HYPER_SIDE)
    for z in range(HYPER_PLANES):
        data[z] = (ramp + z) % 65536
    tifffile.imwrite(path, data, photometric="minisblack")
    assert np.array_equal(tifffile.imread(path), data)
    del data
    steady = ["ReadEveryPlane", "ParallelPreadIntoOneBuffer", "ParallelPreadIntoFreshPlanes", "StepEveryPlane",
              "PlainPreadIntoOneBuffer"]
    times = {"tifffile": []}
    for _ in range(rounds):
        start = time.perf_counter()
        tifffile.imread(path)
        times["tifffile"].append(time.perf_counter() - start)
        # Storage kept from one read to the next within the process (warm-up iterations left out) ...
        for name, t in run_bench(bench, path, steady, "--benchmark_min_warmup_time=0.3",
                                 "--benchmark_repetitions=3").items():
            times.setdefault(name, []).extend(t)
        # ... and the first read in a new process, whose storage is all fresh.
        for name in ["ReadEveryPlane", "ParallelPreadIntoFreshPlanes"]:
            t = run_bench(bench, path, [name], "--benchmark_min_time=0")[name]
            times.setdefault(name + " first", []).extend(t)
    os.remove(path)
    return {k: (statistics.median(v), len(v)) for k, v in times.items()}


def main():
    bench = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    path = os.path.join(tempfile.gettempdir(), "qv-bench-tiff-hyperstack.tif")
    print(f"file: {HYPER_PLANES} pages {HYPER_SIDE}x{HYPER_SIDE} 16-bit, uncompressed, as tifffile writes it; "
          f"{len(os.sched_getaffinity(0))} cores")
    t = compare_hyperstack(bench, path, rounds)
    rows = [("ours: every plane through the stack, on the pool", "ReadEveryPlane"),
            ("limit: pread per page on the pool, touched storage", "ParallelPreadIntoOneBuffer"),
            ("limit: pread per page on the pool, fresh storage", "ParallelPreadIntoFreshPlanes"),
            ("ours, first read in a process", "ReadEveryPlane first"),
            ("limit, fresh storage, first in a process", "ParallelPreadIntoFreshPlanes first"),
            ("ours: stepping plane after plane", "StepEveryPlane"),
            ("limit: one pread after another, touched storage", "PlainPreadIntoOneBuffer"),
            ("tifffile.imread", "tifffile")]
    for label, key in rows:
        print(f"  {label + ':':52s} {t[key][0] * 1000:7.1f} ms (median of {t[key][1]})")
    ratio = lambda a, b: t[a][0] / t[b][0]
    print(f"  ours / touched limit: {ratio('ReadEveryPlane', 'ParallelPreadIntoOneBuffer'):.2f}x; "
          f"first read / its fresh limit: {ratio('ReadEveryPlane first', 'ParallelPreadIntoFreshPlanes first'):.2f}x; "
          f"stepping / one-thread limit: {ratio('StepEveryPlane', 'PlainPreadIntoOneBuffer'):.2f}x; "
          f"tifffile / ours: {ratio('tifffile', 'ReadEveryPlane'):.2f}x, "
          f"/ ours first: {ratio('tifffile', 'ReadEveryPlane first'):.2f}x")
    if len(sys.argv) > 3 and sys.argv[3] == "hyperstack":
        return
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
