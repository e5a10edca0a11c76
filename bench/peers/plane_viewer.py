#!/usr/bin/python3
"""Peer timing for bench/plane_viewer.cpp: an XZ section of a 1024^3 uint16 volume cut by slicing the whole
volume in NumPy, from a NIfTI file through nibabel's `dataobj` and from a Zarr array through zarr-python.

Creates the two volumes the benchmark reads, when they are missing, in $QV_BENCH_DIR (or the system's
temporary folder): qv-bench-plane-viewer.nii (uncompressed, spacings 0.5 x 0.5 x 2 mm) and
qv-bench-plane-viewer.zarr (Zarr v2, chunks 64^3, Blosc lz4), both with voxel (x, y, z) =
(x + 2y + 3z) & 0xFFF. Then prints the median time of an XZ section at several rows, in milliseconds.
Run with /usr/bin/python3 (Debian's nibabel, zarr and numcodecs)."""
import os
import statistics
import sys
import tempfile
import time

import nibabel as nib
import numcodecs
import numpy as np
import zarr

N = 1024
ROOT = os.environ.get("QV_BENCH_DIR", tempfile.gettempdir())
NII = os.path.join(ROOT, "qv-bench-plane-viewer.nii")
ZARR = os.path.join(ROOT, "qv-bench-plane-viewer.zarr")


def slab(z0, z1):
    """Voxels of slices z0..z1 as a (z, y, x) array."""
    z, y, x = np.ogrid[z0:z1, 0:N, 0:N]
    return ((x + 2 * y + 3 * z) & 0xFFF).astype("<u2")


def create_nifti():
    header = nib.Nifti1Header()
    header.set_data_shape((N, N, N))
    header.set_data_dtype(np.uint16)
    header.set_zooms((0.5, 0.5, 2.0))
    header.set_xyzt_units("mm")
    header["vox_offset"] = 352
    header.set_slope_inter(1, 0)
    tmp = NII + ".part"
    with open(tmp, "wb") as out:
        out.write(header.binaryblock)
        out.write(b"\0\0\0\0")
        for z0 in range(0, N, 64):
            out.write(slab(z0, z0 + 64).tobytes())
    os.replace(tmp, NII)


def create_zarr():
    tmp = ZARR + ".part"
    z = zarr.open(tmp, mode="w", shape=(N, N, N), chunks=(64, 64, 64), dtype="<u2",
                  compressor=numcodecs.Blosc(cname="lz4", clevel=5, shuffle=numcodecs.Blosc.SHUFFLE), fill_value=0)
    for z0 in range(0, N, 64):
        z[z0:z0 + 64] = slab(z0, z0 + 64)
    os.replace(tmp, ZARR)


def median_ms(cut, rows):
    times = []
    for y in rows:
        start = time.perf_counter()
        section = cut(y)
        np.asarray(section).sum()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    if not os.path.exists(NII):
        create_nifti()
    if not os.path.exists(ZARR):
        create_zarr()
    if "--create-only" in sys.argv:
        return
    rows = [37, 301, 555, 777, 903, 130, 640]
    image = nib.load(NII, mmap=False)
    print(f"nibabel dataobj XZ section: {median_ms(lambda y: image.dataobj[:, y, :], rows):.1f} ms")
    array = zarr.open(ZARR, mode="r")
    print(f"zarr-python XZ section: {median_ms(lambda y: array[:, y, :], rows):.1f} ms")


if __name__ == "__main__":
    main()
