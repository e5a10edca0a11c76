#!/usr/bin/python3
"""Peer timing for bench/dicom_series.cpp.

Creates, when missing, in $QV_BENCH_DIR (or the system's temporary folder): dicom-bench-native, 1,000
single-frame files of 512 x 512 unsigned 16-bit samples (explicit VR little endian), and dicom-bench-jls,
500 JPEG-LS lossless copies, made with dcmtk's dcmcjpls, of the 500 lowest slices (one regular series). Then prints, as medians of several
runs: pydicom reading and sorting the 1,000 files into one NumPy volume, and dcmtk's dcmdjpls decoding the
500 JPEG-LS files (one process per file, run on all cores at once). Run with /usr/bin/python3."""
import concurrent.futures
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

ROOT = os.environ.get("QV_BENCH_DIR", tempfile.gettempdir())
NATIVE = os.path.join(ROOT, "dicom-bench-native")
JLS = os.path.join(ROOT, "dicom-bench-jls")
N, SIDE, N_JLS = 1000, 512, 500


def slice_names():
    """File names in slice order: they do not follow it."""
    order = np.random.default_rng(3).permutation(N)
    return [f"f{order[k]:05d}.dcm" for k in range(N)]


def create_native():
    os.makedirs(NATIVE, exist_ok=True)
    rng = np.random.default_rng(3)
    rng.permutation(N)  # the draw slice_names() repeats
    y, x = np.mgrid[0:SIDE, 0:SIDE]
    base = ((x + 3 * y) % 4000).astype(np.uint16)
    series = generate_uid()
    names = slice_names()
    for k in range(N):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds = Dataset()
        ds.file_meta = meta
        ds.is_little_endian = True
        ds.is_implicit_VR = False
        ds.SOPClassUID = meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.SeriesInstanceUID = series
        ds.Modality = "CT"
        ds.ImagePositionPatient = ["0", "0", f"{0.5 * k:.4f}"]
        ds.ImageOrientationPatient = ["1", "0", "0", "0", "1", "0"]
        ds.PixelSpacing = ["0.5", "0.5"]
        ds.Rows = ds.Columns = SIDE
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated = 16
        ds.BitsStored = 12
        ds.HighBit = 11
        ds.PixelRepresentation = 0
        plane = (base + rng.integers(0, 64, (SIDE, SIDE), dtype=np.uint16)) % 4096
        ds.PixelData = plane.astype("<u2").tobytes()
        ds.save_as(os.path.join(NATIVE, names[k]), write_like_original=False)


def create_jls():
    os.makedirs(JLS, exist_ok=True)
    names = slice_names()[:N_JLS]  # a regular series: the lowest slices
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        list(pool.map(lambda n: subprocess.run(["dcmcjpls", os.path.join(NATIVE, n), os.path.join(JLS, n)],
                                               check=True), names))


def pydicom_volume():
    datasets = [pydicom.dcmread(os.path.join(NATIVE, n)) for n in os.listdir(NATIVE)]
    datasets.sort(key=lambda d: float(d.ImagePositionPatient[2]))
    return np.stack([d.pixel_array for d in datasets])


def dcmdjpls_all(out):
    names = os.listdir(JLS)
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        list(pool.map(lambda n: subprocess.run(["dcmdjpls", os.path.join(JLS, n), os.path.join(out, n)],
                                               check=True), names))


def median_ms(f, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        f()
        times.append((time.perf_counter() - t) * 1000.0)
    return statistics.median(times), times


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    if len(os.listdir(NATIVE) if os.path.isdir(NATIVE) else []) != N:
        create_native()
    if len(os.listdir(JLS) if os.path.isdir(JLS) else []) != N_JLS:
        create_jls()
    m, t = median_ms(pydicom_volume, runs)
    print(f"pydicom read+sort {N} files: median {m:.0f} ms of {runs} ({', '.join(f'{v:.0f}' for v in t)})")
    with tempfile.TemporaryDirectory() as out:
        m, t = median_ms(lambda: dcmdjpls_all(out), runs)
    print(f"dcmdjpls {N_JLS} files on {os.cpu_count()} cores: median {m:.0f} ms of {runs} "
          f"({', '.join(f'{v:.0f}' for v in t)})")


if __name__ == "__main__":
    main()
