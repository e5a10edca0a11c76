"""Opens the volume exports of volume_export_writer with nibabel, pydicom and dcmdump and compares shapes,
types, samples, spacing, units, functional groups and UIDs with the formulas the writer used."""
import subprocess
import sys
import tempfile
from pathlib import Path

import nibabel
import numpy as np
import pydicom

W, H = 5, 4


def plane(kind, k, whole=False):
    i = np.arange(W * H, dtype=np.int64)
    if kind == "u8":
        v = ((i * 7 + k * 13) % 256).astype(np.uint8)
    elif kind == "u16":
        v = ((i * 257 + k * 1000) % 65536).astype(np.uint16)
    elif kind == "f32":
        v = (i - 3.0 * k if whole else i * 0.5 - k).astype(np.float32)
    else:
        v = np.stack([(i * 3 + k) % 256, (i * 5 + k) % 256, (i * 11 + k) % 256], axis=-1).astype(np.uint8)
        return v.reshape(H, W, 3)
    return v.reshape(H, W)


def check_nifti(folder):
    cases = [("n8.nii", "u8", 1, 3, 2, (0.5, 0.25, 2.0), "mm"),
             ("n16.nii.gz", "u16", 2, 2, 1, (1.0, 1.0, 1.0), "unknown"),
             ("nf.nii", "f32", 1, 2, 1, (0.0005, 0.0005, 0.002), "mm"),
             ("nrgb.nii", "rgb", 1, 2, 1, (2.0, 3.0, 4.0), "unknown")]
    for name, kind, c, z, t, spacing, unit in cases:
        img = nibabel.load(str(folder / name))
        data = np.asanyarray(img.dataobj)
        if kind == "rgb":
            data = np.stack([data["R"], data["G"], data["B"]], axis=-1)
        full = data.reshape(W, H, z, t, c, *data.shape[5:] if kind != "rgb" else (3,), order="F") \
            if kind != "rgb" else data.reshape(W, H, z, t, c, 3)
        for ci in range(c):
            for ti in range(t):
                for zi in range(z):
                    got = full[:, :, zi, ti, ci]
                    got = np.swapaxes(got, 0, 1)
                    want = plane(kind, ci + c * (zi + z * ti))
                    assert np.array_equal(got, want), (name, ci, zi, ti)
        hdr = img.header
        assert np.allclose(hdr.get_zooms()[:3], spacing, rtol=1e-6), (name, hdr.get_zooms())
        assert hdr.get_xyzt_units()[0] == unit, (name, hdr.get_xyzt_units())
        assert int(hdr["qform_code"]) == 0 and int(hdr["sform_code"]) == 0, name
        assert np.allclose(np.abs(np.diag(img.affine)[:3]), spacing, rtol=1e-6), (name, img.affine)
        assert img.dataobj.slope == 1.0 and img.dataobj.inter == 0.0, name
        assert data.dtype.kind != "O"
    print("nibabel: ok")


def check_dicom(folder):
    cases = [("d8.dcm", "u8", 2, 2, (0.0005, 0.0005, 0.002)), ("d16.dcm", "u16", 3, 1, None),
             ("df.dcm", "f32", 2, 1, (0.5, 0.25, 2.0)), ("drgb.dcm", "rgb", 2, 1, None),
             ("d1.dcm", "u8", 1, 1, None)]
    seen_uids = set()
    for name, kind, z, t, spacing in cases:
        path = folder / name
        ds = pydicom.dcmread(str(path))
        assert ds.file_meta.TransferSyntaxUID == "1.2.840.10008.1.2.1", name
        assert ds.file_meta.MediaStorageSOPInstanceUID == ds.SOPInstanceUID, name
        uids = [ds.SOPInstanceUID, ds.StudyInstanceUID, ds.SeriesInstanceUID]
        if spacing:
            uids.append(ds.FrameOfReferenceUID)
        else:
            assert "FrameOfReferenceUID" not in ds, name
        for uid in uids:
            assert uid.startswith("2.25.") and len(uid) <= 44 and uid not in seen_uids, (name, uid)
            seen_uids.add(uid)
        assert ds.PatientName == "" and ds.PatientID == "", name
        assert int(ds.NumberOfFrames) == z * t and ds.Rows == H and ds.Columns == W, name
        pixels = ds.pixel_array
        frames = pixels.reshape(z * t, H, W, 3) if kind == "rgb" else pixels.reshape(z * t, H, W)
        for k in range(z * t):
            want = plane(kind, k, whole=True)
            got = frames[k]
            if kind == "f32":
                got = got.astype(np.float64) * float(ds.RescaleSlope) + float(ds.RescaleIntercept)
            assert np.array_equal(got, want), (name, k)
        per_frame = ds.PerFrameFunctionalGroupsSequence
        assert len(per_frame) == z * t, name
        for k, item in enumerate(per_frame):
            content = item.FrameContentSequence[0]
            assert content.InStackPositionNumber == k % z + 1, (name, k)
            assert content.TemporalPositionIndex == k // z + 1, (name, k)
        shared = ds.SharedFunctionalGroupsSequence[0]
        if spacing:
            measures = shared.PixelMeasuresSequence[0]
            assert np.allclose([float(v) for v in measures.PixelSpacing], [spacing[1], spacing[0]]), name
            assert np.isclose(float(measures.SliceThickness), spacing[2]), name
            assert np.isclose(float(measures.SpacingBetweenSlices), spacing[2]), name
        else:
            assert "PixelMeasuresSequence" not in shared, name
        dump = subprocess.run(["dcmdump", "-q", str(path)], capture_output=True, text=True)
        assert dump.returncode == 0 and dump.stderr == "", (name, dump.stderr)
        warn = subprocess.run(["dcmdump", str(path)], capture_output=True, text=True)
        assert warn.returncode == 0 and "W:" not in warn.stderr and "E:" not in warn.stderr, (name, warn.stderr)
    print("pydicom and dcmdump: ok")


def main():
    writer = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        subprocess.run([writer, str(folder)], check=True)
        check_nifti(folder)
        check_dicom(folder)


if __name__ == "__main__":
    main()
