"""Region reads of Zarr v2 levels written by zarr-python equal the same regions cut from zarr-python's read
of the whole array: XY, XZ and YZ sections at the first, a middle and the last position, whole sections,
rectangles across chunk borders and the last pixel, ragged edge chunks, missing chunks (fill value), axes
in an unusual order, picked channels, frames, and an RGB level. Usage: zarr_region_interop.py CHECKER (the
zarr_region_check program)."""

import os
import subprocess
import sys
import tempfile

import numcodecs
import numpy as np
import zarr

checker = sys.argv[1]
rng = np.random.default_rng(11)

ROLES = {"xy": ("x", "y", "z"), "xz": ("x", "z", "y"), "yz": ("y", "z", "x")}


def sample(shape, dtype):
    dt = np.dtype(dtype)
    if dt.kind == "f":
        a = rng.normal(0, 500, size=shape).astype(dt)
        a.flat[::13] = np.nan
        return a
    info = np.iinfo(dt)
    return rng.integers(info.min, info.max, size=shape, endpoint=True).astype(dt)


def make(root, name, dims, shape, chunks, dtype, compressor, fill, order="C", sep=".", rgb=False, skip=()):
    """Writes the array chunk block by chunk block, leaving out the blocks whose chunk indexes `skip` matches."""
    path = os.path.join(root, name)
    z = zarr.open(path, mode="w", shape=shape, chunks=chunks, dtype=dtype, compressor=compressor, order=order,
                  fill_value=fill, dimension_separator=sep)
    z.attrs["_ARRAY_DIMENSIONS"] = list(dims)
    if rgb:
        z.attrs["quellvista_rgb"] = True
    data = sample(shape, dtype)
    grid = [range((s + c - 1) // c) for s, c in zip(shape, chunks)]
    for index in np.ndindex(*[len(g) for g in grid]):
        if any(all(i == want for i, want in zip(index, pattern) if want is not None) for pattern in skip):
            continue
        block = tuple(slice(i * c, min((i + 1) * c, s)) for i, c, s in zip(index, chunks, shape))
        z[block] = data[block]
    return path, dims, z[...], rgb


def size(dims, whole, letter):
    return whole.shape[dims.index(letter)] if letter in dims else 1


def expected(dims, whole, rgb, axis, position, cc, frame, x, y, w, h):
    horizontal, vertical, fixed = ROLES[axis]
    index, kept = [], []
    for d, name in enumerate(dims):
        if name == horizontal:
            index.append(slice(x, x + w))
            kept.append(name)
        elif name == vertical:
            index.append(slice(y, y + h))
            kept.append(name)
        elif name == fixed:
            index.append(position)
        elif name == "t":
            index.append(frame)
        elif name == "c" and not rgb:
            index.append(cc)
        else:
            index.append(slice(None))
            kept.append(name)
    part = whole[tuple(index)]
    # Axes the array lacks count as size 1.
    if vertical not in kept:
        part = np.expand_dims(part, 0)
        kept.insert(0, vertical)
    if horizontal not in kept:
        part = np.expand_dims(part, len(kept))
        kept.append(horizontal)
    order = [kept.index(vertical), kept.index(horizontal)] + ([kept.index("c")] if rgb else [])
    part = np.transpose(part, order)
    return np.ascontiguousarray(part.astype(plane_type(whole, rgb)))


def plane_type(whole, rgb):
    kind = np.dtype(whole.dtype)
    if rgb or kind == np.uint8:
        return np.uint8
    if kind == np.uint16:
        return "<u2"
    return "<f4"


failures = []
with tempfile.TemporaryDirectory() as root:
    arrays = [
        # Ragged on every axis; the last z slab and one y/x block are never written.
        (make(root, "zyx_u16", ("z", "y", "x"), (7, 45, 38), (3, 16, 10), "<u2",
              numcodecs.Blosc(cname="zstd", clevel=3, shuffle=numcodecs.Blosc.SHUFFLE), 65000,
              skip=[(2, None, None), (None, 1, 2)]), None),
        # Five axes, F order, nested keys; frame 1 of channel 2 and one z/x block are missing; channels 0 and 2 picked.
        (make(root, "tczyx_u8", ("t", "c", "z", "y", "x"), (2, 3, 5, 21, 17), (1, 2, 2, 8, 6), "|u1",
              numcodecs.Zlib(level=1), 9, order="F", sep="/", skip=[(1, 1, None, None, None), (0, None, 2, None, 1)]),
         [0, 2]),
        # Axes stored x, z, y (no region is in row order), big-endian signed 16-bit read as float.
        (make(root, "xzy_i16", ("x", "z", "y"), (19, 6, 23), (8, 4, 7), ">i2", numcodecs.GZip(level=5), -5,
              skip=[(1, 1, None)]), None),
        # A 2-D level with channels, float with NaN and NaN fill: XZ and YZ sections are one row high.
        (make(root, "cyx_f4", ("c", "y", "x"), (2, 33, 29), (1, 16, 16), "<f4", numcodecs.LZ4(), np.nan,
              skip=[(1, 2, None)]), [1, 0]),
        # RGB: the c axis holds the three samples of one channel.
        (make(root, "cyx_rgb", ("c", "y", "x"), (3, 20, 26), (3, 8, 8), "|u1", None, 0, rgb=True,
              skip=[(0, 1, 1)]), None),
    ]
    requests, pending = [], []
    for (path, dims, whole, rgb), picked in arrays:
        grey_channels = "c" in dims and not rgb
        channels = picked if picked is not None else (list(range(size(dims, whole, "c"))) if grey_channels else [0])
        picked_text = ",".join(map(str, channels)) if grey_channels else "-"
        for axis, (horizontal, vertical, fixed) in ROLES.items():
            H, V, F = size(dims, whole, horizontal), size(dims, whole, vertical), size(dims, whole, fixed)
            rects = {(0, 0, H, V), (H // 3, V // 4, max(1, H - H // 3 - 1), max(1, V - V // 4)), (H - 1, V - 1, 1, 1)}
            for position in sorted({0, F // 2, F - 1}):
                for k, cc in enumerate(channels):
                    for frame in range(size(dims, whole, "t")):
                        for (x, y, w, h) in sorted(rects):
                            out = os.path.join(root, f"r{len(requests)}.bin")
                            requests.append(f"{path} {picked_text} {axis} {position} {k} {frame} {x} {y} {w} {h} {out}")
                            want = expected(dims, whole, rgb, axis, position, cc, frame, x, y, w, h)
                            pending.append((requests[-1], out, want, plane_type(whole, rgb)))
    run = subprocess.run([checker], input="\n".join(requests) + "\n", capture_output=True, text=True)
    if run.returncode != 0:
        failures.append(f"checker failed: {run.stderr.strip()}")
    else:
        for request, out, want, kind in pending:
            if os.path.exists(out + ".error"):
                with open(out + ".error") as f:
                    failures.append(f"{request}: refused: {f.read()}")
                continue
            got = np.fromfile(out, dtype=kind)
            if got.size != want.size:
                failures.append(f"{request}: {got.size} samples where {want.size} were expected")
                continue
            got = got.reshape(want.shape)
            same = np.array_equal(got, want, equal_nan=True) if got.dtype.kind == "f" else np.array_equal(got, want)
            if not same:
                failures.append(f"{request}: samples differ from zarr-python's")

for f in failures[:20]:
    print(f)
print(f"{len(pending)} regions, {len(failures)} failures")
sys.exit(1 if failures else 0)
