"""NIfTI files written by nibabel read back through the reader with nibabel's samples, shape, spacing, units
and affine: NIfTI-1 and NIfTI-2; .nii, .nii.gz and .hdr/.img; uint8, int16, uint16, float32 and RGB24; 3-D
and 4-D; qform only, sform only and both; scl_slope/scl_inter; both byte orders.
Usage: nifti_interop.py CHECKER (the volume_read_check program)."""

import os
import shutil
import subprocess
import sys
import tempfile

import nibabel as nib
import numpy as np

checker = sys.argv[1]
rng = np.random.default_rng(11)
failures = []
units = {"mm": "mm", "micron": "\u00b5m", "meter": "m", "unknown": "unknown"}
rgb_dtype = np.dtype([("R", "u1"), ("G", "u1"), ("B", "u1")])


def sample(shape, dtype):
    if dtype == "rgb":
        a = np.zeros(shape, dtype=rgb_dtype)
        for k in "RGB":
            a[k] = rng.integers(0, 255, size=shape, endpoint=True)
        return a
    dt = np.dtype(dtype)
    if dt.kind == "f":
        return rng.normal(0, 100, size=shape).astype(dt)
    info = np.iinfo(dt)
    return rng.integers(info.min, info.max, size=shape, endpoint=True).astype(dt)


def case(name, version, ext, dtype, shape, forms, scaling=None, endian="<"):
    folder = tempfile.mkdtemp(prefix="qv-nifti-")
    data = sample(shape, dtype)
    header_class = nib.Nifti1Header if version == 1 else nib.Nifti2Header
    hdr = header_class(endianness=endian)
    hdr.set_data_dtype(data.dtype)
    if ext == ".hdr":
        image_class = nib.Nifti1Pair if version == 1 else nib.Nifti2Pair
    else:
        image_class = nib.Nifti1Image if version == 1 else nib.Nifti2Image
    affine = np.array([[0.9, 0.1, 0, -10], [0, 1.1, 0.05, 20], [0, 0, 2.5, 5], [0, 0, 0, 1]])
    img = image_class(data, affine, header=hdr)
    img.header.set_xyzt_units("mm", "sec")
    img.header.set_qform(affine if "q" in forms else None, code=1 if "q" in forms else 0)
    img.header.set_sform(affine if "s" in forms else None, code=2 if "s" in forms else 0)
    if scaling:
        img.header.set_slope_inter(*scaling)
    path = os.path.join(folder, name + ext)
    nib.save(img, path)
    back = nib.load(path)
    report, samples = path + ".txt", path + ".bin"
    subprocess.run([checker, path, report, samples], check=True)
    lines = dict(line.rstrip("\n").split(" ", 1) for line in open(report, encoding="utf-8"))
    try:
        compare(name, ext, dtype, scaling, endian, path, back, lines, samples)
    finally:
        shutil.rmtree(folder)


def compare(name, ext, dtype, scaling, endian, path, back, lines, samples):
    label = f"{name}{ext}"
    if "error" in lines:
        failures.append(f"{label}: refused: {lines['error']}")
        return
    dims = [int(v) for v in lines["dims"].split()]
    full = list(back.shape) + [1] * (5 - len(back.shape))
    want_dims = [full[0], full[1], full[4], full[2], full[3]]
    if dims != want_dims:
        failures.append(f"{label}: dims {dims} != {want_dims}")
        return
    if dtype == "rgb":
        raw = np.asarray(back.dataobj)
        want = np.stack([raw["R"], raw["G"], raw["B"]], axis=-1).astype(np.uint8)
        got = np.fromfile(samples, dtype=np.uint8)
        # stack order: t, z, c outermost to innermost; then y, x, rgb
        want = np.transpose(want.reshape(full + [3]), (3, 2, 4, 1, 0, 5))
        ok = np.array_equal(got, want.reshape(-1))
    else:
        values = np.asanyarray(back.dataobj)
        kind = np.dtype(dtype)
        scaled = scaling is not None and not (scaling[0] == 1 and scaling[1] == 0)
        if scaled or kind.kind in "if" and kind not in (np.dtype("u1"), np.dtype("u2")):
            out_dtype = np.float32
            values = np.asarray(values, dtype=np.float64).astype(np.float32)
        else:
            out_dtype = kind.newbyteorder("<")
        got = np.fromfile(samples, dtype=out_dtype)
        want = np.transpose(np.asarray(values).reshape(full), (3, 2, 4, 1, 0)).reshape(-1)
        ok = np.array_equal(got, want.astype(out_dtype), equal_nan=True)
    if not ok:
        failures.append(f"{label}: samples differ")
    zooms = back.header.get_zooms()
    unit = units.get(back.header.get_xyzt_units()[0], "unknown")
    cal = lines.get("calibration", "").split()
    want_affine = back.affine
    if cal[0] != unit:
        failures.append(f"{label}: unit {cal[0]} != {unit}")
    spacing = np.sqrt((want_affine[:3, :3] ** 2).sum(axis=0))
    if not np.allclose([float(v) for v in cal[1:]], spacing, rtol=1e-6):
        failures.append(f"{label}: spacing {cal[1:]} != {spacing} (zooms {zooms})")
    got_affine = np.array([float(v) for v in lines["affine"].split()]).reshape(4, 4)
    if not np.allclose(got_affine, want_affine, atol=1e-5):
        failures.append(f"{label}: affine {got_affine.tolist()} != {want_affine.tolist()}")
    with open(path, "rb") as f:
        first = f.read(4)
    if ext == ".nii" and endian == ">" and first[0] != 0:
        failures.append(f"{label}: not written big-endian")


cases = []
for version in (1, 2):
    for ext in (".nii", ".nii.gz", ".hdr"):
        for dtype in ("u1", "i2", "u2", "f4", "rgb"):
            cases.append((f"v{version}_{dtype}", version, ext, dtype, (7, 5, 4), "qs"))
for version in (1, 2):
    cases += [
        (f"v{version}_4d", version, ".nii", "i2", (6, 5, 3, 2), "s"),
        (f"v{version}_qonly", version, ".nii.gz", "f4", (5, 4, 3), "q"),
        (f"v{version}_sonly", version, ".nii", "u2", (5, 4, 3), "s"),
        (f"v{version}_be", version, ".nii", "i2", (5, 4, 3), "qs", None, ">"),
        (f"v{version}_be_f4", version, ".hdr", "f4", (5, 4, 3), "q", None, ">"),
        (f"v{version}_scaled", version, ".nii", "i2", (5, 4, 3), "qs", (0.5, -3.0)),
        (f"v{version}_scaled_u1", version, ".nii.gz", "u1", (5, 4, 3, 2), "s", (2.0, 1.0)),
    ]
for c in cases:
    case(*c)
for f in failures:
    print("FAIL:", f)
print(f"{len(cases) - len(failures)} of {len(cases)} nibabel files read back as nibabel reads them")
sys.exit(1 if failures else 0)
