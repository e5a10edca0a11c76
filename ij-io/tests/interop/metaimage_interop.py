#!/usr/bin/python3
"""MetaImage files and VTK's MetaImage reader and writer: a volume VTK writes (origin, spacing, samples) reads
back here with its origin as the affine's translation, and its export reads back in VTK; a header with an
origin and rotated axes, as ITK-based tools write it, reads into the affine and its export keeps the origin,
spacing, orientation letters and samples in VTK and the directions in its header. Usage: metaimage_interop.py CHECKER (the volume_read_check program)."""

import os
import subprocess
import sys
import tempfile

import numpy as np
import vtk
from vtk.util import numpy_support

checker = sys.argv[1]
failures = []


def run(path, export=None):
    report, samples = path + ".txt", path + ".bin"
    subprocess.run([checker, path, report, samples] + ([export] if export else []), check=True)
    lines = dict(line.rstrip("\n").split(" ", 1) for line in open(report, encoding="utf-8"))
    return lines, np.fromfile(samples, dtype="<u2")


def vtk_read(path):
    reader = vtk.vtkMetaImageReader()
    reader.SetFileName(path)
    reader.Update()
    image = reader.GetOutput()
    values = numpy_support.vtk_to_numpy(image.GetPointData().GetScalars())
    return reader, image, values


def expect(label, ok, detail):
    if not ok:
        failures.append(f"{label}: {detail}")


def header_fields(path):
    fields = {}
    with open(path, "rb") as f:
        for raw in f:
            key, _, value = raw.decode("ascii").partition("=")
            fields[key.strip()] = value.strip()
            if key.strip() == "ElementDataFile":
                return fields
    return fields


def affine_of(lines):
    return np.array([float(v) for v in lines["affine"].split()]).reshape(4, 4)


with tempfile.TemporaryDirectory(prefix="qv-metaimage-") as folder:
    # 1. VTK writes; the reader here keeps origin, spacing and samples.
    data = (np.arange(4 * 3 * 2, dtype=np.uint16) * 977 % 65536).astype(np.uint16)
    image = vtk.vtkImageData()
    image.SetDimensions(4, 3, 2)
    image.SetSpacing(0.5, 0.25, 2.0)
    image.SetOrigin(10.0, -20.5, 5.25)
    image.GetPointData().SetScalars(numpy_support.numpy_to_vtk(data))
    written = os.path.join(folder, "vtk.mha")
    writer = vtk.vtkMetaImageWriter()
    writer.SetFileName(written)
    writer.SetCompression(False)
    writer.SetInputData(image)
    writer.Write()
    export = os.path.join(folder, "back.mha")
    lines, samples = run(written, export)
    expect("vtk.mha", "error" not in lines, lines.get("error"))
    if "error" not in lines:
        expect("vtk.mha", lines["dims"] == "4 3 1 2 1", lines["dims"])
        expect("vtk.mha", np.array_equal(samples, data), "samples")
        want = np.array([[0.5, 0, 0, 10.0], [0, 0.25, 0, -20.5], [0, 0, 2.0, 5.25], [0, 0, 0, 1]])
        expect("vtk.mha", np.allclose(affine_of(lines), want), lines["affine"])
        # 2. Exported again, VTK reads the same volume.
        reader, back, values = vtk_read(export)
        expect("back.mha", np.allclose(back.GetOrigin(), (10.0, -20.5, 5.25)), back.GetOrigin())
        expect("back.mha", np.allclose(back.GetSpacing(), (0.5, 0.25, 2.0)), back.GetSpacing())
        expect("back.mha", back.GetDimensions() == (4, 3, 2), back.GetDimensions())
        expect("back.mha", np.array_equal(values, data), "samples")

    # 3. An origin with rotated axes (x along world y, y along world -x), as ITK writes it.
    header = ("ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
              "CompressedData = False\nTransformMatrix = 0 1 0 -1 0 0 0 0 1\nOffset = -7.5 3 120\n"
              "CenterOfRotation = 0 0 0\nAnatomicalOrientation = ALI\nElementSpacing = 0.8 0.8 3\n"
              "DimSize = 4 3 2\nElementType = MET_USHORT\nElementDataFile = LOCAL\n")
    rotated = os.path.join(folder, "rotated.mha")
    with open(rotated, "wb") as f:
        f.write(header.encode("ascii"))
        f.write(data.astype("<u2").tobytes())
    export = os.path.join(folder, "rotated-back.mha")
    lines, samples = run(rotated, export)
    expect("rotated.mha", "error" not in lines, lines.get("error"))
    if "error" not in lines:
        want = np.array([[0, -0.8, 0, -7.5], [0.8, 0, 0, 3], [0, 0, 3, 120], [0, 0, 0, 1]])
        expect("rotated.mha", np.allclose(affine_of(lines), want), lines["affine"])
        expect("rotated.mha", np.array_equal(samples, data), "samples")
        reader, back, values = vtk_read(export)
        expect("rotated-back.mha", np.allclose(reader.GetDataOrigin(), (-7.5, 3, 120)), reader.GetDataOrigin())
        # VTK 9.1 reads no directions (its reader leaves them the identity), so the export's own line is
        # compared.
        fields = header_fields(export)
        expect("rotated-back.mha", np.allclose([float(v) for v in fields["TransformMatrix"].split()],
                                               (0, 1, 0, -1, 0, 0, 0, 0, 1)), fields["TransformMatrix"])
        expect("rotated-back.mha", np.allclose(reader.GetDataSpacing(), (0.8, 0.8, 3)), reader.GetDataSpacing())
        expect("rotated-back.mha", reader.GetAnatomicalOrientation() == "ALI", reader.GetAnatomicalOrientation())
        expect("rotated-back.mha", np.array_equal(values, data), "samples")

for line in failures:
    print("FAIL", line)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
