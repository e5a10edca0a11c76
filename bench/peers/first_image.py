"""Time from process start to the first presented image of quellvista for three large datasets: a 1 GiB
16-bit TIFF stack, a 2 GiB OME-Zarr pyramid and a 500-file DICOM series. The fixtures are written once
into FOLDER (tifffile, zarr-python, pydicom); each open is run RUNS times offscreen and the median of the
program's own report ("first image after N ms") is printed, with the page cache warm after the first run.

Usage: first_image.py QUELLVISTA FOLDER [RUNS | --make]   (pin it: taskset -c 0,1 python3 first_image.py ...)
"""
import os
import statistics
import subprocess
import sys

import numpy as np
import pydicom
import tifffile
import zarr
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

QUELLVISTA, FOLDER = sys.argv[1], sys.argv[2]
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3].isdigit() else 5
os.makedirs(FOLDER, exist_ok=True)


def gradient(height, width, seed):
    y = np.arange(height, dtype=np.uint32)[:, None]
    x = np.arange(width, dtype=np.uint32)[None, :]
    return ((x * 7 + y * 3 + seed * 101) % 4096).astype(np.uint16)


def tiff_1gib():
    path = os.path.join(FOLDER, "stack-1gib.tif")
    if not os.path.exists(path):
        # 8 slices of 8192 × 8192 16-bit pixels: 1 GiB of samples, each plane within the decoded-plane budget.
        data = np.empty((8, 8192, 8192), np.uint16)
        for z in range(8):
            data[z] = gradient(8192, 8192, z)
        tifffile.imwrite(path, data, imagej=True, metadata={"axes": "ZYX"})
    return path


def zarr_2gib():
    path = os.path.join(FOLDER, "pyramid-2gib.ome.zarr")
    if not os.path.exists(path):
        root = zarr.open_group(path, mode="w")
        side = 32768  # 32768² × 2 bytes = 2 GiB at level 0
        datasets = []
        level, scale = 0, 1
        while side >= 512:
            array = root.zeros(str(level), shape=(side, side), chunks=(512, 512), dtype="<u2")
            for y in range(0, side, 4096):
                rows = min(4096, side - y)
                array[y:y + rows, :] = gradient(rows, side, level + y)
            datasets.append({"path": str(level),
                             "coordinateTransformations": [{"type": "scale", "scale": [scale, scale]}]})
            side //= 2
            scale *= 2
            level += 1
        root.attrs["multiscales"] = [{"version": "0.4", "datasets": datasets,
                                      "axes": [{"name": "y", "type": "space"}, {"name": "x", "type": "space"}]}]
    return path


def dicom_500():
    series = os.path.join(FOLDER, "series-500")
    if not os.path.exists(series):
        os.makedirs(series)
        study, series_uid, frame = generate_uid(), generate_uid(), generate_uid()
        for k in range(500):
            meta = FileMetaDataset()
            meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
            meta.MediaStorageSOPInstanceUID = generate_uid()
            meta.TransferSyntaxUID = ExplicitVRLittleEndian
            name = os.path.join(series, "ct%04d.dcm" % k)
            ds = FileDataset(name, {}, file_meta=meta, preamble=b"\0" * 128)
            ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
            ds.Modality = "CT"
            ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, series_uid, frame
            ds.InstanceNumber = k + 1
            ds.ImagePositionPatient = [0.0, 0.0, float(k)]
            ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
            ds.PixelSpacing, ds.SliceThickness = [0.5, 0.5], 1.0
            ds.Rows, ds.Columns, ds.SamplesPerPixel = 512, 512, 1
            ds.PhotometricInterpretation = "MONOCHROME2"
            ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
            ds.PixelData = gradient(512, 512, k).tobytes()
            ds.is_little_endian, ds.is_implicit_VR = True, False
            ds.save_as(name, write_like_original=False)
    return series


def first_image_ms(path):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=os.path.join(FOLDER, "config"))
    out = subprocess.run([QUELLVISTA, "--first-image", path], capture_output=True, text=True, env=env,
                         timeout=300).stdout
    for line in out.splitlines():
        if line.startswith("quellvista: first image after "):
            return int(line.split("after ")[1].split()[0])
    raise RuntimeError("no image for %s:\n%s" % (path, out))


if len(sys.argv) > 3 and sys.argv[3] == "--make":
    tiff_1gib(), zarr_2gib(), dicom_500()
    sys.exit(0)

for name, make, target in (("1 GiB 16-bit TIFF", tiff_1gib, 500), ("2 GiB OME-Zarr pyramid", zarr_2gib, 500),
                           ("500-file DICOM series", dicom_500, 1500)):
    path = make()
    times = [first_image_ms(path) for _ in range(RUNS)]
    print("%-24s median %5d ms  (runs %s; target %d ms)" % (name, statistics.median(times), times, target))
    sys.stdout.flush()
