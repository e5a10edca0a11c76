"""Zarr v2 arrays written by zarr-python and numcodecs read back through the array layer element for element.

Every compressor the layer reads, C and F order, both dimension separators, fill values (NaN included),
uint8/int8/uint16/int16/float32 in both byte orders, missing chunks and ragged edge chunks. Usage:
zarr_interop.py CHECKER (the zarr_interop_check program)."""

import itertools
import os
import subprocess
import sys
import tempfile

import numcodecs
import numpy as np
import zarr

checker = sys.argv[1]

compressors = {
    "none": None,
    "zlib": numcodecs.Zlib(level=1),
    "gzip": numcodecs.GZip(level=5),
    "zstd": numcodecs.Zstd(level=3),
    "lz4": numcodecs.LZ4(),
}
for cname in ["blosclz", "lz4", "lz4hc", "snappy", "zlib", "zstd"]:
    for shuffle in [numcodecs.Blosc.NOSHUFFLE, numcodecs.Blosc.SHUFFLE, numcodecs.Blosc.BITSHUFFLE]:
        compressors[f"blosc-{cname}-{shuffle}"] = numcodecs.Blosc(cname=cname, clevel=5, shuffle=shuffle)

dtypes = ["|u1", "|i1", "<u2", ">u2", "<i2", ">i2", "<f4", ">f4"]
rng = np.random.default_rng(7)


def sample(shape, dtype):
    dt = np.dtype(dtype)
    if dt.kind == "f":
        a = rng.normal(0, 1000, size=shape).astype(dt)
        a.flat[::17] = np.nan
        return a
    info = np.iinfo(dt)
    return rng.integers(info.min, info.max, size=shape, endpoint=True).astype(dt)


def fill_for(dtype):
    dt = np.dtype(dtype)
    if dt.kind == "f":
        return np.nan
    return int(np.iinfo(dt).max) - 3


pending = []  # (label, path, expected, display)


def check(label, path, expected):
    out = path + ".bin"
    if os.path.exists(out + ".error"):
        with open(out + ".error") as f:
            return f"{path}: the layer refused it: {f.read()}"
    got = np.fromfile(out, dtype=expected.dtype.newbyteorder("<")).reshape(expected.shape)
    want = expected.astype(expected.dtype.newbyteorder("<"))
    if want.dtype.kind == "f":
        same = np.array_equal(got.view(np.uint32), want.view(np.uint32)) or np.array_equal(got, want, equal_nan=True)
    else:
        same = np.array_equal(got, want)
    return None if same else f"{path}: elements differ from zarr-python's"


failures = []
count = 0
with tempfile.TemporaryDirectory() as root:
    cases = []
    # Every compressor with one type; every type with a few compressors; both orders and separators.
    for name in compressors:
        cases.append((name, "<u2", "C", "."))
    for dtype, name, order, sep in itertools.product(dtypes, ["none", "blosc-lz4-1"], ["C", "F"], [".", "/"]):
        cases.append((name, dtype, order, sep))
    for i, (name, dtype, order, sep) in enumerate(cases):
        path = os.path.join(root, f"a{i}")
        shape, chunks = (5, 37, 29), (2, 16, 10)  # ragged on every axis
        z = zarr.open(path, mode="w", shape=shape, chunks=chunks, dtype=dtype, compressor=compressors[name],
                      order=order, fill_value=fill_for(dtype), dimension_separator=sep)
        data = sample(shape, dtype)
        # Leave the last z slab and one y/x block unwritten: those chunks are missing and read as fill.
        z[0:4, 0:32, :] = data[0:4, 0:32, :]
        z[0:4, 32:, 0:20] = data[0:4, 32:, 0:20]
        expected = z[...]
        if not os.path.exists(os.path.join(path, sep.join("000"))) or os.path.exists(os.path.join(path, sep.join("200"))):
            failures.append(f"{path}: the fixture does not have the planned stored and missing chunks")
        pending.append((f"{name} {dtype} {order} {sep!r}", path, expected, True))

    # A 2-D array with no fill value (null): missing chunks read as zeros, as zarr-python v2 does for ints.
    path = os.path.join(root, "nofill")
    z = zarr.open(path, mode="w", shape=(9, 9), chunks=(4, 4), dtype="<u2", fill_value=None, compressor=None)
    z[0:4, 0:4] = 7
    expected = np.zeros((9, 9), dtype="<u2")
    expected[0:4, 0:4] = 7
    pending.append(("null fill value", path, expected, False))

    args = [checker]
    for _, path, _, display in pending:
        args += [path, path + ".bin", "display" if display else "array"]
    run = subprocess.run(args, capture_output=True, text=True)
    if run.returncode != 0:
        failures.append(f"checker failed: {run.stderr.strip()}")
    else:
        for label, path, expected, _ in pending:
            count += 1
            err = check(label, path, expected)
            if err:
                failures.append(f"{label}: {err}")

for f in failures:
    print(f)
print(f"{count} arrays, {len(failures)} failures")
sys.exit(1 if failures else 0)
