"""Writes a two-slice CT series with pydicom into FOLDER (slice_1.dcm, slice_2.dcm), then reads the first
file back with pydicom and prints the tags the image information shows, one "name=value" per line.

Usage: image_info_dicom.py FOLDER
"""
import os
import sys

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

folder = sys.argv[1]
series_uid = generate_uid()
frame_uid = generate_uid()
study_uid = generate_uid()
for index in range(2):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    path = os.path.join(folder, "slice_%d.dcm" % (index + 1))
    ds = FileDataset(path, {}, file_meta=meta, preamble=b"\0" * 128)
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "CT"
    ds.StudyInstanceUID = study_uid
    ds.SeriesInstanceUID = series_uid
    ds.FrameOfReferenceUID = frame_uid
    ds.PatientName = "Interop^Test"
    ds.InstanceNumber = index + 1
    ds.ImagePositionPatient = [-12.5, 30.25, 4.0 + 2.5 * index]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.PixelSpacing = [0.75, 0.5]
    ds.SliceThickness = 2.5
    ds.RescaleSlope = "2.5"
    ds.RescaleIntercept = "-1024"
    ds.RescaleType = "HU"
    ds.Rows = 4
    ds.Columns = 6
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = 16
    ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 0
    ds.PixelData = (np.arange(24, dtype=np.uint16).reshape(4, 6) + 100 * index).tobytes()
    ds.save_as(path, write_like_original=False)

back = pydicom.dcmread(os.path.join(folder, "slice_1.dcm"))
print("modality=%s" % back.Modality)
print("series=%s" % back.SeriesInstanceUID)
print("frame=%s" % back.FrameOfReferenceUID)
print("slope=%r" % float(back.RescaleSlope))
print("intercept=%r" % float(back.RescaleIntercept))
print("type=%s" % back.RescaleType)
print("rows=%d" % back.Rows)
print("columns=%d" % back.Columns)
