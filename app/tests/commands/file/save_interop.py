"""Reads the files that the save commands wrote (2 channels x 3 slices of 5 x 4 pixels, sample
1000*c + 100*z + 10*y + x, 16-bit; the JPEG 8-bit, 40*c + 12*z + 5*y + x; single-plane formats hold channel
1, slice 2; DICOM holds channel 0 only) with the Debian peers and checks them.

Usage: save_interop.py FOLDER
"""
import os
import sys

import nibabel
import numpy as np
import pydicom
import tifffile
from PIL import Image

folder = sys.argv[1]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def sample(c, z, y, x):
    return 1000 * c + 100 * z + 10 * y + x


expected = np.array([[[[sample(c, z, y, x) for x in range(5)] for y in range(4)] for c in range(2)]
                     for z in range(3)], dtype=np.uint16)  # Z, C, Y, X

with tifffile.TiffFile(os.path.join(folder, "peer.tif")) as tif:
    check(tif.is_imagej, "TIFF: not an ImageJ hyperstack")
    data = tif.asarray()
    check(data.shape == (3, 2, 4, 5), f"TIFF: shape {data.shape}")
    check(np.array_equal(data, expected), "TIFF: pixels differ")
    meta = tif.imagej_metadata
    check(meta.get("channels") == 2 and meta.get("slices") == 3, f"TIFF: metadata {meta}")
    check(meta.get("spacing") == 2.0, f"TIFF: spacing {meta.get('spacing')}")
    xres = tif.pages[0].tags["XResolution"].value
    check(abs(xres[0] / xres[1] - 2.0) < 1e-9, f"TIFF: XResolution {xres}")

png = np.asarray(Image.open(os.path.join(folder, "peer.png")))
check(png.shape == (4, 5) and np.array_equal(png.astype(np.uint16), expected[2, 1]), f"PNG: {png}")

jpeg = Image.open(os.path.join(folder, "peer.jpg"))
check(jpeg.format == "JPEG" and jpeg.mode == "L" and jpeg.size == (5, 4), f"JPEG: {jpeg.format} {jpeg.mode}")
jpeg_expected = np.array([[40 * 1 + 12 * 2 + 5 * y + x for x in range(5)] for y in range(4)])
check(np.abs(np.asarray(jpeg).astype(int) - jpeg_expected).max() <= 4, f"JPEG: {np.asarray(jpeg)}")

nii = nibabel.load(os.path.join(folder, "peer.nii"))
volume = np.asarray(nii.dataobj)
check(volume.shape == (5, 4, 3, 1, 2), f"NIfTI: shape {volume.shape}")
if volume.shape == (5, 4, 3, 1, 2):
    check(np.array_equal(volume[:, :, :, 0, :], expected.transpose(3, 2, 0, 1)), "NIfTI: voxels differ")

dicom = pydicom.dcmread(os.path.join(folder, "peer.dcm"))
check(dicom.Rows == 4 and dicom.Columns == 5, f"DICOM: {dicom.Rows} x {dicom.Columns}")
pixels = dicom.pixel_array
check(int(dicom.get("NumberOfFrames", 1)) == 3, f"DICOM: {dicom.get('NumberOfFrames')} frames")
check(np.array_equal(pixels, expected[:, 0]), f"DICOM: frames differ: {pixels}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all peers agree")
