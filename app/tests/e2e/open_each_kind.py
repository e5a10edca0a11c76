"""Starts the real quellvista program (offscreen) once per kind of file, with the file on the command line,
and checks the first presented image: canvas pixels at known places of each fixture's pattern, seen through
its LUT and display range, and the tab title, status line and window title.

Usage: open_each_kind.py QUELLVISTA OUTPUT_DIR
The fixtures are written by the peers (tifffile, Pillow, nibabel, pydicom, zarr-python) into a temporary
folder; the window grabs are kept in OUTPUT_DIR.
"""
import datetime
import os
import subprocess
import sys
import tempfile

import nibabel
import numpy as np
import pydicom
import tifffile
import zarr
from PIL import Image
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

QUELLVISTA, OUTPUT = sys.argv[1], sys.argv[2]
os.makedirs(OUTPUT, exist_ok=True)
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def write_tiff(folder):
    # A 16-bit hyperstack of 3 slices, 64 × 48, shown 0–1000 through a red LUT; slice 1: left 250, right 750.
    data = np.zeros((3, 48, 64), np.uint16)
    data[0, :, :32] = 250
    data[0, :, 32:] = 750
    data[1:] = 500
    lut = np.zeros((3, 256), np.uint8)
    lut[0] = np.arange(256)
    path = os.path.join(folder, "hyper.tif")
    tifffile.imwrite(path, data, imagej=True, metadata={"axes": "ZYX", "min": 0.0, "max": 1000.0, "LUTs": [lut]})
    return path


def write_png(folder):
    # RGB quadrants: red, green / blue, white.
    data = np.zeros((30, 40, 3), np.uint8)
    data[:15, :20] = (255, 0, 0)
    data[:15, 20:] = (0, 255, 0)
    data[15:, :20] = (0, 0, 255)
    data[15:, 20:] = (255, 255, 255)
    path = os.path.join(folder, "quadrants.png")
    Image.fromarray(data, "RGB").save(path)
    return path


def write_nifti(folder):
    # 8-bit volume of 32 × 24 × 5 voxels: x < 16 at 50, the rest at 200, every slice alike.
    data = np.full((32, 24, 5), 200, np.uint8)
    data[:16] = 50
    path = os.path.join(folder, "volume.nii")
    nibabel.save(nibabel.Nifti1Image(data, np.eye(4)), path)
    return path


def write_dicom(folder):
    # A series of 4 slices of 32 × 32 16-bit pixels, left half 100, right half 300.
    series = os.path.join(folder, "series")
    os.makedirs(series)
    study, series_uid, frame = generate_uid(), generate_uid(), generate_uid()
    for k in range(4):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.4"
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        name = os.path.join(series, "slice%02d.dcm" % k)
        ds = FileDataset(name, {}, file_meta=meta, preamble=b"\0" * 128)
        ds.SOPClassUID = meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.Modality = "MR"
        ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, series_uid, frame
        ds.PatientName = "Test^Open"
        ds.SeriesDescription = "Open test"
        ds.WindowCenter, ds.WindowWidth = 200, 200
        ds.StudyDate = datetime.date.today().strftime("%Y%m%d")
        ds.InstanceNumber = k + 1
        ds.ImagePositionPatient = [0.0, 0.0, float(k)]
        ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
        ds.PixelSpacing = [1.0, 1.0]
        ds.SliceThickness = 1.0
        ds.Rows, ds.Columns = 32, 32
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 0
        pixels = np.full((32, 32), 300, np.uint16)
        pixels[:, :16] = 100
        ds.PixelData = pixels.tobytes()
        ds.is_little_endian, ds.is_implicit_VR = True, False
        ds.save_as(name, write_like_original=False)
    return series


def write_zarr(folder):
    # OME-Zarr 0.4, one channel of 80 × 60 16-bit pixels in two levels, shown 0–1000 in green; left 250,
    # right 750.
    path = os.path.join(folder, "cells.ome.zarr")
    root = zarr.open_group(path, mode="w")
    full = np.zeros((1, 60, 80), np.uint16)
    full[:, :, :40] = 250
    full[:, :, 40:] = 750
    root.create_dataset("0", data=full, chunks=(1, 32, 32))
    root.create_dataset("1", data=full[:, ::2, ::2], chunks=(1, 32, 32))
    axes = [{"name": "c", "type": "channel"}, {"name": "y", "type": "space"}, {"name": "x", "type": "space"}]
    root.attrs["multiscales"] = [{
        "version": "0.4", "axes": axes,
        "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1, 1, 1]}]},
                     {"path": "1", "coordinateTransformations": [{"type": "scale", "scale": [1, 2, 2]}]}]}]
    root.attrs["omero"] = {"channels": [{"label": "cells", "color": "00FF00", "active": True,
                                         "window": {"start": 0, "end": 1000, "min": 0, "max": 65535}}]}
    return path


def run(path, name):
    grab = os.path.join(OUTPUT, "first-image-%s.png" % name)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=os.path.join(OUTPUT, "config-" + name))
    result = subprocess.run([QUELLVISTA, "--first-image=" + grab, path], capture_output=True, text=True,
                            env=env, timeout=150)
    report = {}
    for line in result.stdout.splitlines():
        if line.startswith("quellvista: ") and ": " in line[12:]:
            key, value = line[12:].split(": ", 1)
            report[key] = value
        elif line.startswith("quellvista: first image after "):
            report["first image"] = line.split("after ")[1]
    check(result.returncode == 0, "%s: exit status %d\n%s%s" % (name, result.returncode, result.stdout, result.stderr))
    return report, grab


def pixel_at(picture, report, u, v):
    """The window pixel that shows image point (u, v) of the current plane."""
    cx, cy, _, _ = (float(f) for f in report["canvas"].split())
    view = report["view"].split()
    zoom, pan_x, pan_y = float(view[1]), float(view[3]), float(view[4])
    return picture.getpixel((int(cx + pan_x + u * zoom), int(cy + pan_y + v * zoom)))[:3]


def near(actual, expected, tolerance=2):
    return all(abs(int(a) - int(e)) <= tolerance for a, e in zip(actual, expected))


def expect_pixels(name, report, grab, samples):
    if "canvas" not in report or not os.path.exists(grab):
        check(False, "%s: no grab or canvas in %r" % (name, report))
        return
    picture = Image.open(grab).convert("RGB")
    for (u, v), colour in samples:
        actual = pixel_at(picture, report, u, v)
        check(near(actual, colour), "%s: image point (%g, %g) shows %s, expected %s" % (name, u, v, actual, colour))


def expect_texts(name, report, tab, status):
    check(report.get("tab titles") == tab, "%s: tab titles %r, expected %r" % (name, report.get("tab titles"), tab))
    check(report.get("window title") == tab, "%s: window title %r" % (name, report.get("window title")))
    check(report.get("status") == status, "%s: status %r, expected %r" % (name, report.get("status"), status))


# 16-bit values through 0–1000: 250 → 63.75 and 750 → 191.25 of 255, within the LUT's rounding.
LOW16, HIGH16 = 64, 191

with tempfile.TemporaryDirectory() as folder:
    kinds = [
        ("tiff", write_tiff(folder), "hyper.tif",
         "64×48 · 16-bit · z 1/3 · display 0–1000 · Red",
         [((16, 24), (LOW16, 0, 0)), ((48, 24), (HIGH16, 0, 0))]),
        ("png", write_png(folder), "quadrants.png", "40×30 · RGB · display 0–255",
         [((10, 7), (255, 0, 0)), ((30, 7), (0, 255, 0)), ((10, 22), (0, 0, 255)), ((30, 22), (255, 255, 255))]),
        # NIfTI without spatial units says "unknown"; a volume file reads its planes on demand.
        ("nifti", write_nifti(folder), "volume.nii",
         "32×24 · 8-bit · 32.0×24.0 unknown · z 1/5 (virtual) · display 0–255",
         [((8, 12), (50, 50, 50)), ((24, 12), (200, 200, 200))]),
        # The window centre 200 and width 200 give the display range 100–299.
        ("dicom", write_dicom(folder), "DICOM series",
         "32×32 · 16-bit · 32.0×32.0 mm · z 1/4 (virtual) · display 100–299",
         [((8, 16), (0, 0, 0)), ((24, 16), (255, 255, 255))]),
        ("zarr", write_zarr(folder), "cells.ome.zarr", "80×60 · 16-bit · 80.0×60.0 pixel · display 0–1000 · Green",
         [((20, 30), (0, LOW16, 0)), ((60, 30), (0, HIGH16, 0))]),
    ]
    for name, path, tab, status, samples in kinds:
        report, grab = run(path, name)
        print("%s: %r" % (name, report))
        expect_pixels(name, report, grab, samples)
        expect_texts(name, report, tab, status)

# A file that no reader opens ends the program at once with the reason and a failing status; the guard is
# well below the wait for an image that never comes.
with tempfile.TemporaryDirectory() as folder:
    broken = os.path.join(folder, "broken.tif")
    with open(broken, "wb") as f:
        f.write(b"II*\x00\x08\x00\x00\x00")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=os.path.join(OUTPUT, "config-broken"))
    try:
        result = subprocess.run([QUELLVISTA, "--first-image", broken], capture_output=True, text=True, env=env,
                                timeout=30)
        check(result.returncode != 0, "broken: exit status 0")
        check("quellvista: no image; status: Could not open " + broken + ": " in result.stdout,
              "broken: no failure report in %r" % result.stdout)
    except subprocess.TimeoutExpired:
        check(False, "broken: still waiting after 30 s")

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("every kind opened and showed its pixels")
