#!/usr/bin/python3
"""Seeds for fuzz_dicom: sound encapsulated frames of every syntax and layout that the target's selector
byte names, each written by dcmtk or GDCM from a small native file made with pydicom, prefixed with its
selector byte. Usage: fuzz_dicom.py CORPUS_FOLDER"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import generate_pixel_data_frame
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

# The target's orders: syntaxes, then layouts (bits allocated, bits stored, samples, photometric).
SYNTAXES = ["1.2.840.10008.1.2.5", "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51",
            "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80",
            "1.2.840.10008.1.2.4.81", "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91"]
LAYOUTS = [(8, 8, 1, "MONOCHROME2"), (16, 12, 1, "MONOCHROME2"), (8, 8, 3, "RGB"), (8, 8, 3, "YBR_FULL_422")]
# The encoder of each syntax, from the native file to the output file.
ENCODERS = {
    "1.2.840.10008.1.2.5": ["dcmcrle"],
    "1.2.840.10008.1.2.4.50": ["dcmcjpeg", "+eb"],
    "1.2.840.10008.1.2.4.51": ["dcmcjpeg", "+ee"],
    "1.2.840.10008.1.2.4.57": ["dcmcjpeg", "+el"],
    "1.2.840.10008.1.2.4.70": ["dcmcjpeg", "+e1"],
    "1.2.840.10008.1.2.4.80": ["dcmcjpls", "+el"],
    "1.2.840.10008.1.2.4.81": ["dcmcjpls", "+en"],
    "1.2.840.10008.1.2.4.90": ["gdcmconv", "--j2k"],
    "1.2.840.10008.1.2.4.91": ["gdcmconv", "--j2k", "--irreversible"],
}


def native_file(path, bits_allocated, bits_stored, samples):
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.file_meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID
    ds.Modality = "OT"
    ds.Rows = ds.Columns = 16
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = "MONOCHROME2" if samples == 1 else "RGB"
    if samples == 3:
        ds.PlanarConfiguration = 0
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = bits_allocated, bits_stored, bits_stored - 1
    ds.PixelRepresentation = 0
    y, x = np.mgrid[0:16, 0:16]
    grey = (x * 13 + y * 7) % (1 << bits_stored)
    pixels = grey.astype(np.uint16 if bits_allocated == 16 else np.uint8)
    if samples == 3:
        pixels = np.stack([pixels, pixels[::-1], pixels.T], axis=-1).astype(np.uint8)
    ds.PixelData = pixels.tobytes()
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(path, write_like_original=False)


def main():
    corpus = sys.argv[1]
    os.makedirs(corpus, exist_ok=True)
    written = 0
    with tempfile.TemporaryDirectory() as tmp:
        for li, (ba, bs, spp, photometric) in enumerate(LAYOUTS):
            src = os.path.join(tmp, f"native{li}.dcm")
            native_file(src, ba, bs, spp)
            for si, uid in enumerate(SYNTAXES):
                out = os.path.join(tmp, f"out{li}_{si}.dcm")
                cmd = ENCODERS[uid] + [src, out]
                if subprocess.run(cmd, capture_output=True).returncode != 0:
                    continue  # an encoder that does not take this layout (12 bits in baseline JPEG)
                ds = pydicom.dcmread(out)
                if ds.file_meta.TransferSyntaxUID != uid:
                    continue
                frame = next(generate_pixel_data_frame(ds.PixelData, 1))
                selector = si + len(SYNTAXES) * li
                with open(os.path.join(corpus, f"seed-{li}-{si}"), "wb") as f:
                    f.write(bytes([selector]) + frame)
                written += 1
    print(f"{written} seeds in {corpus}")


if __name__ == "__main__":
    main()
