#!/usr/bin/python3
"""Peer timing for bench/nifti_read.cpp: nibabel reading every plane of the 1 GiB volume of 2,048 planes of
512 x 512 uint16 (".nii", little-endian, vox_offset 352).

Writes the volume once, when it is missing, in $QV_BENCH_DIR (or the system's temporary folder) as
nifti-bench-planes.nii with the samples the benchmark writes, then prints the medians of several rounds of
each way of reading every plane: one `dataobj` slice per plane (as our reader hands out planes, each kept
until the round ends) and the whole array at once. Run with /usr/bin/python3 (Debian's nibabel)."""
import os
import sys
import tempfile

import nibabel as nib
import numpy as np

from peer_timing import median_ms

WIDTH = HEIGHT = 512
SLICES = int(os.environ.get("QV_BENCH_NIFTI_MB", "1024")) * (1 << 20) // (WIDTH * HEIGHT * 2)
PATH = os.path.join(os.environ.get("QV_BENCH_DIR", tempfile.gettempdir()), "nifti-bench-planes.nii")


def create():
    header = nib.Nifti1Header()
    header.set_data_dtype(np.uint16)
    header.set_data_shape((WIDTH, HEIGHT, SLICES))
    header.set_data_offset(352)
    index = np.arange(WIDTH * HEIGHT, dtype=np.uint64)
    with open(PATH, "wb") as out:
        header.write_to(out)
        out.write(b"\0" * (352 - out.tell()))
        for z in range(SLICES):
            out.write(((index * 31 + z * 7) & 0xFFF).astype("<u2").tobytes())


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    if not os.path.exists(PATH) or os.path.getsize(PATH) != 352 + WIDTH * HEIGHT * 2 * SLICES:
        create()
    image = nib.load(PATH, mmap=False)

    def planes():
        kept = [np.asarray(image.dataobj[:, :, z]) for z in range(SLICES)]
        return len(kept)

    print(f"nibabel every plane, one dataobj slice each ({SLICES} planes): {median_ms(planes, runs):.0f} ms")
    print(f"nibabel whole array, np.asarray(dataobj): {median_ms(lambda: np.asarray(image.dataobj), runs):.0f} ms")


if __name__ == "__main__":
    main()
