#!/usr/bin/python3
"""Peer timing for bench/dicom_header.cpp: pydicom's dcmread(stop_before_pixels=True) over 2,000 files.

Creates the files when they are missing, in $QV_BENCH_DIR (or the system's temporary folder), folder
dicom-header-bench: single-frame 512 x 512 uint16 CT images in explicit VR little endian with the usual
patient, study, series, geometry and display elements. Then prints the median of several passes over all
files, in milliseconds, one thread. Run with /usr/bin/python3 (Debian's pydicom)."""
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

COUNT = 2000
FOLDER = os.path.join(os.environ.get("QV_BENCH_DIR", tempfile.gettempdir()), "dicom-header-bench")


def create():
    os.makedirs(FOLDER, exist_ok=True)
    pixels = (np.arange(512 * 512, dtype=np.uint16) % 4096).reshape(512, 512).tobytes()
    series = generate_uid()
    for k in range(COUNT):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds = Dataset()
        ds.file_meta = meta
        ds.SOPClassUID = meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.PatientName = "Bench^Patient"
        ds.PatientID = "12345"
        ds.StudyInstanceUID = "1.2.3"
        ds.SeriesInstanceUID = series
        ds.FrameOfReferenceUID = "1.2.3.4"
        ds.Modality = "CT"
        ds.StudyDate = "20260101"
        ds.InstanceNumber = k + 1
        ds.ImagePositionPatient = [-250.0, -250.0, 0.5 * k]
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.PixelSpacing = [0.48828125, 0.48828125]
        ds.SliceThickness = 0.5
        ds.Rows = ds.Columns = 512
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated = 16
        ds.BitsStored = 12
        ds.HighBit = 11
        ds.PixelRepresentation = 0
        ds.RescaleSlope = 1
        ds.RescaleIntercept = -1024
        ds.WindowCenter = 40
        ds.WindowWidth = 400
        ds.PixelData = pixels
        ds.is_little_endian = True
        ds.is_implicit_VR = False
        ds.save_as(os.path.join(FOLDER, "im%05d.dcm" % k), write_like_original=False)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    if len(os.listdir(FOLDER) if os.path.isdir(FOLDER) else []) < COUNT:
        create()
    files = sorted(os.path.join(FOLDER, f) for f in os.listdir(FOLDER))
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        for f in files:
            ds = pydicom.dcmread(f, stop_before_pixels=True)
            _ = ds.Rows, ds.Columns, ds.ImagePositionPatient, ds.WindowCenter
        times.append((time.perf_counter() - start) * 1000)
    print("pydicom dcmread(stop_before_pixels=True), %d files: median %.1f ms (runs: %s)" %
          (len(files), statistics.median(times), ", ".join("%.0f" % t for t in times)))


if __name__ == "__main__":
    main()
