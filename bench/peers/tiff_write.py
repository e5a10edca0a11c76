#!/usr/bin/python3
"""Writing a 1 GiB 16-bit hyperstack (2048 x 2048, 2 channels, 16 slices, 4 frames) as TIFF with its sync:
tifffile with imagej=True plus an fsync, beside bench_tiff_write (the project's writer, and a plain write of
the same bytes with fsync) on the same data, in the same run, the two interleaved; which goes first alternates
between runs, so that neither always follows the other's removal of 1 GiB. Files go to $QV_BENCH_DIR or the
system's temporary folder and are removed after every write. Usage:
  /usr/bin/python3 bench/peers/tiff_write.py build/release/bench/bench_tiff_write [runs]"""
import json, os, statistics, subprocess, sys, tempfile, time

import numpy as np
import tifffile

W, H, C, Z, T = 2048, 2048, 2, 16, 4
FOLDER = os.environ.get("QV_BENCH_DIR", tempfile.gettempdir())


def data():
    # Sample i of plane k (channel fastest, then slice, then frame) is i * 31 + k, as in bench_tiff_write.
    ramp = (np.arange(W * H, dtype=np.uint64) * 31).astype(np.uint16).reshape(H, W)
    out = np.empty((T, Z, C, H, W), np.uint16)
    for t in range(T):
        for z in range(Z):
            for c in range(C):
                out[t, z, c] = ramp + np.uint16(c + C * (z + Z * t))
    return out


def tifffile_once(array, path):
    start = time.perf_counter()
    with open(path, "wb") as f:
        tifffile.imwrite(f, array, imagej=True, resolution=(5.0, 5.0), metadata={"unit": "micron", "spacing": 1.0})
        f.flush()
        os.fsync(f.fileno())
    elapsed = time.perf_counter() - start
    os.remove(path)
    return elapsed * 1000


def ours_once(bench):
    out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_filter=^(BM_TiffHyperstack|BM_PlainWriteWithFsync)/"],
                         check=True, capture_output=True, text=True).stdout
    return {b["run_name"].split("/")[0]: b["real_time"] for b in json.loads(out)["benchmarks"]}


def main():
    bench = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    array = data()
    path = os.path.join(FOLDER, "qv-bench-tifffile.tif")
    peer, ours, plain = [], [], []
    for run in range(runs):
        if run % 2:
            peer.append(statistics.mean(tifffile_once(array, path) for _ in range(4)))
        r = ours_once(bench)  # each figure is the mean of four writes
        ours.append(r["BM_TiffHyperstack"])
        plain.append(r["BM_PlainWriteWithFsync"])
        if run % 2 == 0:
            peer.append(statistics.mean(tifffile_once(array, path) for _ in range(4)))
    ours_ms, peer_ms, plain_ms = statistics.median(ours), statistics.median(peer), statistics.median(plain)
    print(f"1 GiB 16-bit hyperstack, {W}x{H}, C={C} Z={Z} T={T}, with fsync; medians of {runs} runs of 4 writes")
    print(f"quellvista write_tiff_hyperstack: {ours_ms:.0f} ms ({', '.join(f'{v:.0f}' for v in ours)})")
    print(f"tifffile imagej=True + fsync:     {peer_ms:.0f} ms ({', '.join(f'{v:.0f}' for v in peer)})")
    print(f"plain write + fsync:              {plain_ms:.0f} ms ({', '.join(f'{v:.0f}' for v in plain)})")
    print(f"ratio tifffile / ours: {peer_ms / ours_ms:.2f}x (target >= 1); median of the runs' own ratios "
          f"{statistics.median(p / o for p, o in zip(peer, ours)):.2f}x; ours / plain {ours_ms / plain_ms:.2f}x")


if __name__ == "__main__":
    main()
