"""DICOM series written with pydicom (and re-encoded with dcmtk and GDCM tools) import through the series
import with pydicom's samples, order, spacing, affine and names, or fail with the import's text: shuffled
files, two series in one folder, a 4-D series with time groups, stack-mode ordering, feet-first normals,
irregular spacing, a tilted series, mixed pixel types, rescaled float output, MONOCHROME1, RGB, and RLE,
JPEG-LS, JPEG lossless and JPEG 2000 copies of an uncompressed series. The XZ and YZ sections are compared
with the same sections cut from pydicom's volume.
Usage: dicom_series_interop.py CHECKER (the dicom_series_check program)."""

import os
import random
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

checker = sys.argv[1]
rng = np.random.default_rng(17)
shuffler = random.Random(5)
failures = []
W, H = 11, 7  # not square, so a transposed plane shows


def dataset(pixels, series_uid, position=None, orientation=None, spacing=(0.7, 0.6), **extra):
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
    ds.Modality = "CT"
    if series_uid is not None:
        ds.SeriesInstanceUID = series_uid
    ds.FrameOfReferenceUID = "1.2.3.4"
    if position is not None:
        ds.ImagePositionPatient = [f"{v:.10g}" for v in position]
    if orientation is not None:
        ds.ImageOrientationPatient = [f"{v:.10g}" for v in orientation]
    if spacing is not None:
        ds.PixelSpacing = [f"{v:.10g}" for v in spacing]
    ds.Rows, ds.Columns = pixels.shape[0], pixels.shape[1]
    color = pixels.ndim == 3
    ds.SamplesPerPixel = 3 if color else 1
    ds.PhotometricInterpretation = "RGB" if color else extra.pop("photometric", "MONOCHROME2")
    if color:
        ds.PlanarConfiguration = extra.pop("planar", 0)
    bits = pixels.dtype.itemsize * 8
    ds.BitsAllocated = bits
    ds.BitsStored = extra.pop("bits_stored", bits)
    ds.HighBit = ds.BitsStored - 1
    ds.PixelRepresentation = 1 if pixels.dtype.kind == "i" else 0
    for key, value in extra.items():
        setattr(ds, key, value)
    if color and ds.PlanarConfiguration == 1:
        ds.PixelData = np.ascontiguousarray(pixels.transpose(2, 0, 1)).tobytes()
    else:
        ds.PixelData = pixels.astype(pixels.dtype.newbyteorder("<")).tobytes()
    return ds


def write(folder, datasets):
    paths = []
    for k, ds in enumerate(datasets):
        path = os.path.join(folder, f"f{k:04d}.dcm")
        ds.save_as(path, write_like_original=False)
        paths.append(path)
    return paths


def run(paths, folder):
    report_path = os.path.join(folder, "report.txt")
    prefix = os.path.join(folder, "out")
    subprocess.run([checker, report_path, prefix] + paths, check=True)
    with open(report_path) as f:
        lines = f.read().splitlines()
    if lines and lines[0].startswith("error "):
        return lines[0][6:], []
    docs = []
    current = None
    for line in lines[1:]:
        key, _, rest = line.partition(" ")
        if key == "document":
            current = {"index": int(rest)}
            docs.append(current)
        else:
            current[key] = rest
    for doc in docs:
        with open(f"{prefix}{doc['index']}.bin", "rb") as f:
            doc["bytes"] = f.read()
    return None, docs


def numbers(text):
    return [float(v) for v in text.split()]


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def expect_error(name, datasets, text):
    folder = tempfile.mkdtemp(prefix="qv-dicom-")
    try:
        error, _ = run(write(folder, datasets), folder)
        check(name, error == text, f"expected {text!r}, got {error!r}")
    finally:
        shutil.rmtree(folder)


def values_of(ds):
    """The plane values the import promises: stored values, rescaled to float32 when signed or rescaled."""
    a = ds.pixel_array
    slope = float(getattr(ds, "RescaleSlope", 1.0))
    intercept = float(getattr(ds, "RescaleIntercept", 0.0))
    return a, slope, intercept


def expected_bytes(volume, float_output, slopes=None, intercepts=None):
    """Planes of volume (N, H, W[, 3]) in order, then the XZ section at the middle row and the YZ section
    at the middle column of the first Z slices (caller passes frame 0's slices as `volume[:Z]`)."""
    if float_output:
        v = volume.astype(np.float64)
        if slopes is not None:
            v = v * np.asarray(slopes)[:, None, None] + np.asarray(intercepts)[:, None, None]
        return v.astype("<f4")
    return volume.astype(volume.dtype.newbyteorder("<"))


def check_series(name, doc, planes, z, float_output, slopes=None, intercepts=None):
    """planes: the expected stored planes in stack order (N, H, W[, 3])."""
    values = expected_bytes(planes, float_output, slopes, intercepts)
    first = values[:z]
    xz = first[:, first.shape[1] // 2, :]
    yz = first[:, :, first.shape[2] // 2]
    want = values.tobytes() + np.ascontiguousarray(xz).tobytes() + np.ascontiguousarray(yz).tobytes()
    check(name + " status", doc.get("status") == "ok", doc.get("error", "no status"))
    check(name + " samples", doc["bytes"] == want, f"{len(doc['bytes'])} bytes vs {len(want)}")


def geometry_series(n, uid, spacing=1.25, orientation=(1, 0, 0, 0, 1, 0), origin=(-20.0, 10.0, 5.0),
                    dtype="<u2", **extra):
    o = np.array(orientation, dtype=float)
    normal = np.cross(o[:3], o[3:])
    info = np.iinfo(np.dtype(dtype))
    planes = rng.integers(max(info.min, -3000), min(info.max, 4000), size=(n, H, W), endpoint=True).astype(dtype)
    datasets = [dataset(planes[k], uid, np.array(origin) + k * spacing * normal, orientation, **extra)
                for k in range(n)]
    return planes, datasets, normal


def case_shuffled():
    planes, datasets, normal = geometry_series(6, "1.2.826.0.1.1")
    order = list(range(6))
    shuffler.shuffle(order)
    folder = tempfile.mkdtemp(prefix="qv-dicom-")
    try:
        paths = write(folder, [datasets[k] for k in order])
        error, docs = run(paths, folder)
        check("shuffled", error is None and len(docs) == 1, str(error))
        if error:
            return
        doc = docs[0]
        check("shuffled name", doc["name"] == "DICOM series", doc["name"])
        check("shuffled dims", doc["dims"] == f"{W} {H} 1 6 1", doc["dims"])
        check("shuffled type", doc["type"] == "1", doc["type"])
        cal = doc["calibration"].split()
        check("shuffled calibration", cal[0] == "mm" and np.allclose(numbers(" ".join(cal[1:])), [0.6, 0.7, 1.25]),
              doc["calibration"])
        aff = doc["affine"].split()
        matrix = np.array(numbers(" ".join(aff[2:]))).reshape(4, 4)
        want = np.array([[0.6, 0, 0, -20], [0, 0.7, 0, 10], [0, 0, 1.25, 5], [0, 0, 0, 1]])
        check("shuffled affine", aff[0] == "mm" and aff[1] == "1" and np.allclose(matrix, want), doc["affine"])
        check("shuffled path", doc["path"] == os.path.basename(paths[0]), doc["path"])
        check("shuffled display", doc["display"].startswith("Grays"), doc["display"])
        check("shuffled rescale", doc["rescale"] == "1 0", doc["rescale"])
        check_series("shuffled", doc, planes, 6, False)
    finally:
        shutil.rmtree(folder)


def case_feet_first():
    # Column direction towards the feet side flips the normal to −z: decreasing patient z is ascending order.
    planes, datasets, normal = geometry_series(4, "1.2.826.0.1.2", orientation=(1, 0, 0, 0, -1, 0))
    check("feet normal", np.allclose(normal, [0, 0, -1]))
    folder = tempfile.mkdtemp(prefix="qv-dicom-")
    try:
        error, docs = run(write(folder, list(reversed(datasets))), folder)
        check("feet", error is None, str(error))
        if not error:
            check_series("feet", docs[0], planes, 4, False)
            z = [float(p.ImagePositionPatient[2]) for p in datasets]
            check("feet decreasing z", z == sorted(z, reverse=True), str(z))
    finally:
        shutil.rmtree(folder)


def case_two_series():
    planes_b, datasets_b, _ = geometry_series(3, "1.2.826.0.2.20")
    planes_a, datasets_a, _ = geometry_series(2, "1.2.826.0.2.3")
    folder = tempfile.mkdtemp(prefix="qv-dicom-")
    try:
        error, docs = run(write(folder, datasets_b + datasets_a), folder)
        check("two series", error is None and len(docs) == 2, str(error))
        if error or len(docs) != 2:
            return
        # "1.2.826.0.2.20" < "1.2.826.0.2.3" byte by byte.
        check("two series names", [d["name"] for d in docs] == ["DICOM series 1", "DICOM series 2"])
        check_series("two series first", docs[0], planes_b, 3, False)
        check_series("two series second", docs[1], planes_a, 2, False)
    finally:
        shutil.rmtree(folder)


def case_time_groups():
    o = (1, 0, 0, 0, 1, 0)
    planes = rng.integers(0, 4000, size=(3, 4, H, W)).astype("<u2")  # t, z
    datasets = []
    for t in range(3):
        for z in range(4):
            datasets.append(dataset(planes[t, z], "1.2.826.0.3", (0.0, 0.0, 2.0 * z), o,
                                    TemporalPositionIdentifier=t + 3))
    shuffler.shuffle(datasets)
    folder = tempfile.mkdtemp(prefix="qv-dicom-")
    try:
        error, docs = run(write(folder, datasets), folder)
        check("time groups", error is None, str(error))
        if not error:
            check("time groups dims", docs[0]["dims"] == f"{W} {H} 1 4 3", docs[0]["dims"])
            check_series("time groups", docs[0], planes.reshape(12, H, W), 4, False)
    finally:
        shutil.rmtree(folder)
    bad = [dataset(planes[0, 0], "1.2.826.0.3", (0.0, 0.0, 0.0), o, TemporalPositionIdentifier=1),
           dataset(planes[0, 1], "1.2.826.0.3", (0.0, 0.0, 0.0), o, TemporalPositionIdentifier=3)]
    expect_error("time gap", bad, "DICOM: DICOM temporal positions are not a consecutive grid")


def case_stack_mode():
    planes = rng.integers(0, 255, size=(3, H, W)).astype("u1")
    datasets = [dataset(planes[k], "1.2.826.0.4", spacing=None, StackID="1", InStackPositionNumber=k + 1)
                for k in range(3)]
    folder = tempfile.mkdtemp(prefix="qv-dicom-")
    try:
        error, docs = run(write(folder, [datasets[2], datasets[0], datasets[1]]), folder)
        check("stack mode", error is None, str(error))
        if not error:
            check("stack mode type", docs[0]["type"] == "0", docs[0]["type"])
            check("stack mode no calibration", "calibration" not in docs[0])
            check_series("stack mode", docs[0], planes, 3, False)
    finally:
        shutil.rmtree(folder)
    no_order = [dataset(planes[k], "1.2.826.0.4", spacing=None) for k in range(2)]
    expect_error("no geometry", no_order,
                 "DICOM: A DICOM volume needs patient geometry or explicit StackID/InStackPositionNumber; "
                 "filename/InstanceNumber ordering is unsafe")
    gap = [dataset(planes[k], "1.2.826.0.4", spacing=None, StackID="1", InStackPositionNumber=k + 2)
           for k in range(2)]
    expect_error("in-stack gap", gap, "DICOM: DICOM in-stack positions must form a consecutive grid")


def case_refusals():
    o = (1, 0, 0, 0, 1, 0)
    p = rng.integers(0, 1000, size=(H, W)).astype("<u2")
    irregular = [dataset(p, "9.1", (0, 0, z), o) for z in (0.0, 1.0, 2.001)]
    expect_error("irregular", irregular,
                 "DICOM: DICOM series has duplicate positions or irregular slice spacing; "
                 "open separate consistent series")
    duplicate = [dataset(p, "9.1", (0, 0, 0.0), o) for _ in range(2)]
    expect_error("duplicate", duplicate,
                 "DICOM: DICOM series has duplicate positions or irregular slice spacing; "
                 "open separate consistent series")
    tilted = [dataset(p, "9.2", (0.01 * k, 0, 1.0 * k), o) for k in range(5)]
    expect_error("tilted", tilted,
                 "DICOM: DICOM series has in-plane displacement/gantry tilt; a regular orthogonal volume is "
                 "required")
    mixed = [dataset(p, "9.3", (0, 0, 0.0), o), dataset(p.astype("u1"), "9.3", (0, 0, 1.0), o)]
    expect_error("mixed pixel types", mixed,
                 "DICOM: DICOM series has inconsistent dimensions, pixel format, frame of reference, orientation "
                 "or calibration")


def case_rescaled_float():
    planes, datasets, _ = geometry_series(3, "1.2.826.0.5", dtype="<i2", RescaleSlope="2", RescaleIntercept="-1024")
    folder = tempfile.mkdtemp(prefix="qv-dicom-")
    try:
        error, docs = run(write(folder, datasets), folder)
        check("rescaled", error is None, str(error))
        if not error:
            check("rescaled type", docs[0]["type"] == "2", docs[0]["type"])
            check("rescaled source", docs[0]["rescale"] == "2 -1024", docs[0]["rescale"])
            # Signed 16-bit stored range through the rescaling.
            check("rescaled display", docs[0]["display"] == "Grays -66560 64510", docs[0]["display"])
            check_series("rescaled", docs[0], planes, 3, True, [2] * 3, [-1024] * 3)
    finally:
        shutil.rmtree(folder)
    # One frame at another intercept: float output, no rescale values in the source record.
    planes, datasets, _ = geometry_series(2, "1.2.826.0.6")
    datasets[1].RescaleIntercept = "-1024"
    folder = tempfile.mkdtemp(prefix="qv-dicom-")
    try:
        error, docs = run(write(folder, datasets), folder)
        check("mixed rescale", error is None, str(error))
        if not error:
            check("mixed rescale source", docs[0]["rescale"] == "none none", docs[0]["rescale"])
            check_series("mixed rescale", docs[0], planes, 2, True, [1, 1], [0, -1024])
    finally:
        shutil.rmtree(folder)


def case_monochrome1_and_window():
    planes, datasets, _ = geometry_series(2, "1.2.826.0.7", photometric="MONOCHROME1", WindowCenter="40",
                                          WindowWidth="400", bits_stored=12)
    planes &= 0x0FFF
    folder = tempfile.mkdtemp(prefix="qv-dicom-")
    try:
        error, docs = run(write(folder, datasets), folder)
        check("monochrome1", error is None, str(error))
        if not error:
            check("monochrome1 display", docs[0]["display"] == "Inverted -160 239", docs[0]["display"])
            check_series("monochrome1", docs[0], planes, 2, False)
    finally:
        shutil.rmtree(folder)


def case_rgb():
    planes = rng.integers(0, 255, size=(3, H, W, 3), endpoint=True).astype("u1")
    o = (1, 0, 0, 0, 1, 0)
    for planar in (0, 1):
        datasets = [dataset(planes[k], "1.2.826.0.8", (0, 0, 1.5 * k), o, planar=planar) for k in range(3)]
        folder = tempfile.mkdtemp(prefix="qv-dicom-")
        try:
            error, docs = run(write(folder, datasets), folder)
            check(f"rgb planar {planar}", error is None, str(error))
            if not error:
                check("rgb type", docs[0]["type"] == "3", docs[0]["type"])
                check_series(f"rgb planar {planar}", docs[0], planes, 3, False)
        finally:
            shutil.rmtree(folder)


def compressed(tool, args, src, dst):
    subprocess.run([tool] + args + [src, dst], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def case_compressed():
    gray, gray_sets, _ = geometry_series(4, "1.2.826.0.9", bits_stored=12, dtype="<u2")
    gray &= 0x0FFF
    for ds, plane in zip(gray_sets, gray):
        ds.PixelData = plane.astype("<u2").tobytes()
    signed, signed_sets, _ = geometry_series(3, "1.2.826.0.10", dtype="<i2", RescaleSlope="1",
                                             RescaleIntercept="-1024")
    rgb = rng.integers(0, 255, size=(2, H, W, 3), endpoint=True).astype("u1")
    rgb_sets = [dataset(rgb[k], "1.2.826.0.11", (0, 0, 1.0 * k), (1, 0, 0, 0, 1, 0)) for k in range(2)]
    codecs = [
        ("RLE", "dcmcrle", []),
        ("JPEG-LS", "dcmcjpls", []),
        ("JPEG lossless", "dcmcjpeg", ["--encode-lossless-sv1"]),
        ("JPEG 2000", "gdcmconv", ["--j2k"]),
    ]
    series = [("gray12", gray, gray_sets, False, None), ("signed", signed, signed_sets, True, -1024),
              ("rgb", rgb, rgb_sets, False, None)]
    for label, tool, args in codecs:
        if shutil.which(tool) is None:
            failures.append(f"{tool} is missing")
            continue
        for kind, planes, sets, float_output, intercept in series:
            if kind == "rgb" and label == "JPEG 2000":
                continue  # gdcmconv stores colour JPEG 2000 as YBR_RCT, converted by the decoder itself
            folder = tempfile.mkdtemp(prefix="qv-dicom-")
            try:
                originals = write(folder, sets)
                paths = []
                for path in originals:
                    out = path + ".enc.dcm"
                    compressed(tool, args, path, out)
                    paths.append(out)
                syntax = pydicom.dcmread(paths[0], stop_before_pixels=True).file_meta.TransferSyntaxUID
                check(f"{label} {kind} encapsulated", syntax.is_compressed, str(syntax))
                error, docs = run(paths, folder)
                check(f"{label} {kind}", error is None, str(error))
                if not error:
                    n = len(sets)
                    slopes = [1] * n if float_output else None
                    intercepts = [intercept] * n if float_output else None
                    check_series(f"{label} {kind}", docs[0], planes, n, float_output, slopes, intercepts)
            finally:
                shutil.rmtree(folder)


def case_cine():
    frames = rng.integers(0, 255, size=(10, H, W)).astype("u1")
    ds = dataset(frames[0], "1.2.826.0.12", spacing=None, NumberOfFrames=10, FrameTime="40",
                 FrameIncrementPointer=0x00181063)
    ds.PixelData = frames.tobytes()
    folder = tempfile.mkdtemp(prefix="qv-dicom-")
    try:
        error, docs = run(write(folder, [ds]), folder)
        check("cine", error is None, str(error))
        if not error:
            check("cine dims", docs[0]["dims"] == f"{W} {H} 1 1 10", docs[0]["dims"])
            check("cine time axis", docs[0].get("time") == "s 0.040000000000000001 0", docs[0].get("time"))
            check_series("cine", docs[0], frames, 1, False)
    finally:
        shutil.rmtree(folder)


for case in (case_shuffled, case_feet_first, case_two_series, case_time_groups, case_stack_mode,
             case_refusals, case_rescaled_float, case_monochrome1_and_window, case_rgb, case_cine, case_compressed):
    case()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all DICOM series cases passed")
