"""OME-Zarr 0.4 (Zarr v2) stores written with zarr-python in the NGFF layout, scanned by the collection
checker: multiscale images of 3 to 5 axes with units, scales and omero channels, a plate with wells and
fields, a bioformats2raw layout, label images that must be left out. Usage: zarr_collection_interop.py
CHECKER (the zarr_collection_check program)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import zarr

checker = sys.argv[1]
failures = []


def scan(path):
    run = subprocess.run([checker, path], capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def write_image(group, letters, shapes, scales, units="micrometer", dtype="u2", omero=None, name=None):
    axes = []
    for c in letters:
        if c in "xyz":
            axis = {"name": c, "type": "space"}
            if units:
                axis["unit"] = units
        else:
            axis = {"name": c, "type": "channel" if c == "c" else "time"}
        axes.append(axis)
    datasets = []
    for i, (shape, scale) in enumerate(zip(shapes, scales)):
        group.create_dataset(str(i), shape=shape, chunks=shape, dtype=dtype, dimension_separator="/")
        datasets.append({"path": str(i), "coordinateTransformations": [{"type": "scale", "scale": scale}]})
    ms = {"version": "0.4", "axes": axes, "datasets": datasets}
    if name:
        ms["name"] = name
    group.attrs["multiscales"] = [ms]
    if omero is not None:
        group.attrs["omero"] = omero


root = tempfile.mkdtemp(prefix="qv-zarr-collections-")

# A 5-D image with three levels, micrometre units and two omero channels.
five = os.path.join(root, "five.zarr")
g = zarr.open_group(five, mode="w")
write_image(g, "tczyx", [(2, 2, 8, 64, 96), (2, 2, 8, 32, 48), (2, 2, 8, 16, 24)],
            [[1, 1, 2.0, 0.25, 0.25], [1, 1, 2.0, 0.5, 0.5], [1, 1, 2.0, 1.0, 1.0]],
            omero={"channels": [
                {"label": "DAPI", "color": "0000FF", "window": {"start": 100, "end": 2000, "min": 0, "max": 65535}},
                {"label": "GFP", "color": "00FF00", "active": False, "window": {"start": 0, "end": 500}}]},
            name="five")
# A label image inside the image group, as NGFF writes it.
labels = g.create_group("labels")
labels.attrs["labels"] = ["cells"]
cells = labels.create_group("cells")
write_image(cells, "tczyx", [(2, 1, 8, 64, 96)], [[1, 1, 2.0, 0.25, 0.25]], dtype="u4")
cells.attrs["image-label"] = {"version": "0.4"}

r = scan(five)
expect("five: one image", len(r.get("images", [])), 1)
if r.get("images"):
    img = r["images"][0]
    expect("five: label", img["label"], None)
    expect("five: name", img["name"], "five")
    expect("five: level shapes", [l["shape"] for l in img["levels"]],
           [[2, 2, 8, 64, 96], [2, 2, 8, 32, 48], [2, 2, 8, 16, 24]])
    expect("five: axes", img["levels"][0]["axes"], list("tczyx"))
    expect("five: calibration", [l["calibration"] for l in img["levels"]],
           [["µm", 0.25, 0.25, 2.0], ["µm", 0.5, 0.5, 2.0], ["µm", 1.0, 1.0, 2.0]])
    expect("five: displays", img["displays"], [["Blue", 100.0, 2000.0, True], ["Green", 0.0, 500.0, False]])
    expect("five: names", img["channel_names"], ["DAPI", "GFP"])
    expect("five: derived", img["derive_display_ranges"], False)
    expect("five: rows", r["rows"], [["", "DAPI"], ["", "GFP"]])
# Choosing .zattrs inside the store scans the same store.
expect("five via .zattrs", scan(os.path.join(five, ".zattrs")).get("rows"), r.get("rows"))

# A 3-D float image without omero and without units, and a 4-D one in millimetres.
three = os.path.join(root, "three.zarr")
g = zarr.open_group(three, mode="w")
write_image(g, "zyx", [(4, 10, 12), (4, 5, 6)], [[3, 2, 2], [3, 4, 4]], units=None, dtype="<f4")
r = scan(three)
if r.get("images"):
    img = r["images"][0]
    expect("three: calibration", [l["calibration"] for l in img["levels"]],
           [["pixel", 2.0, 2.0, 3.0], ["pixel", 4.0, 4.0, 3.0]])
    expect("three: displays", img["displays"], [["Grays", 0.0, 1.0, True]])
    expect("three: derived", img["derive_display_ranges"], True)
    expect("three: rows", r["rows"], [["", "C1"]])
    expect("three: type", img["levels"][0]["type"], "float32")
else:
    failures.append(f"three: {r}")
four = os.path.join(root, "four.zarr")
g = zarr.open_group(four, mode="w")
write_image(g, "czyx", [(3, 2, 8, 8)], [[1, 0.002, 0.001, 0.001]], units="millimeter", dtype="|u1")
r = scan(four)
if r.get("images"):
    expect("four: calibration", r["images"][0]["levels"][0]["calibration"], ["µm", 1.0, 1.0, 2.0])
    expect("four: displays", r["images"][0]["displays"], [["Grays", 0.0, 255.0, True]] * 3)
    expect("four: rows", r["rows"], [["", "C1"], ["", "C2"], ["", "C3"]])
else:
    failures.append(f"four: {r}")

# A plate: wells A/1 and B/2 with fields 0 and 1; every field has the same multiscales name.
plate_path = os.path.join(root, "plate.zarr")
plate = zarr.open_group(plate_path, mode="w")
plate.attrs["plate"] = {"version": "0.4", "columns": [{"name": "1"}, {"name": "2"}], "rows": [{"name": "A"}, {"name": "B"}],
                        "wells": [{"path": "A/1", "rowIndex": 0, "columnIndex": 0},
                                  {"path": "B/2", "rowIndex": 1, "columnIndex": 1}]}
for well_path in ["A/1", "B/2"]:
    well = plate.require_group(well_path)
    well.attrs["well"] = {"version": "0.4", "images": [{"path": "0"}, {"path": "1"}]}
    for field in ["0", "1"]:
        write_image(well.create_group(field), "cyx", [(1, 16, 16)], [[1, 0.5, 0.5]], name="field")
r = scan(plate_path)
expect("plate: labels", [i["label"] for i in r.get("images", [])],
       [f"plate.zarr — {p}" for p in ["A/1/0", "A/1/1", "B/2/0", "B/2/1"]])
expect("plate: rows", r.get("rows"), [[f"field ({p})", "C1"] for p in ["A/1/0", "A/1/1", "B/2/0", "B/2/1"]])

# bioformats2raw: numbered series groups and an OME group with its series list.
b2r_path = os.path.join(root, "b2r.zarr")
b2r = zarr.open_group(b2r_path, mode="w")
b2r.attrs["bioformats2raw.layout"] = 3
for s in ["0", "1"]:
    write_image(b2r.create_group(s), "yx", [(8, 8)], [[1, 1]], name=f"series {s}")
r = scan(b2r_path)
expect("b2r: rows", r.get("rows"), [["series 0", "C1"], ["series 1", "C1"]])
ome = b2r.create_group("OME")
ome.attrs["series"] = ["1"]
r = scan(b2r_path)
expect("b2r with OME: rows", r.get("rows"), [["", "C1"]])

# The folder holding all of them: every store, in natural order.
r = scan(root)
expect("folder: image count", len(r.get("images", [])), 1 + 1 + 1 + 4 + 1)

# A label image alone is no image.
lonely = os.path.join(root, "x", "labels-only.zarr")
g = zarr.open_group(lonely, mode="w")
write_image(g, "yx", [(8, 8)], [[1, 1]])
g.attrs["image-label"] = {"version": "0.4"}
expect("labels only", scan(lonely).get("error"), f"Zarr: {lonely} contains no Zarr images (label images are excluded)")

shutil.rmtree(root, ignore_errors=True)
for f in failures:
    print(f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
