"""Zarr v3 stores written by the exporter, read without the project's code: the metadata checked field by field
against the Zarr v3 and OME-NGFF layouts (0.5 under "ome" for code 6, flat for code 5), and every chunk
decoded with numcodecs' GZip and assembled with NumPy, element for element against the expected samples.

Debian's zarr-python (2.x) reads only Zarr v2 stores, so the store is read here with the codec library it
uses. Usage: zarr_export_interop.py WRITER (the zarr_export_writer program)."""

import json
import os
import subprocess
import sys
import tempfile

import numcodecs
import numpy as np

writer = sys.argv[1]

# name: (dtype, width, height, channels as stored, slices, frames, OME layout, rgb)
cases = {
    "u8": ("<u1", 300, 200, 1, 1, 1, True, False),
    "u16": ("<u2", 270, 300, 2, 3, 2, False, False),
    "f32": ("<f4", 257, 129, 3, 2, 1, True, False),
    "rgb": ("<u1", 100, 300, 3, 2, 2, False, True),
}
dtype_names = {"<u1": "uint8", "<u2": "uint16", "<f4": "float32"}
failures = []


def expect(label, got, want):
    if got != want:
        failures.append(f"{label}: got {got!r}, want {want!r}")


def read_json(path):
    with open(path, "rb") as f:
        text = f.read()
    expect(f"{path} ends with one line feed", text.endswith(b"}\n") and not text.endswith(b"\n\n"), True)
    expect(f"{path} is compact", b": " in text or b", " in text, False)
    return json.loads(text)


def check(folder, name):
    dtype, w, h, c, z, t, ome, rgb = cases[name]
    store = os.path.join(folder, name + ".zarr")
    group = read_json(os.path.join(store, "zarr.json"))
    expect(f"{name} group keys", list(group), ["zarr_format", "node_type", "attributes"])
    expect(f"{name} group format", (group["zarr_format"], group["node_type"]), (3, "group"))
    attrs = group["attributes"]
    if ome:
        expect(f"{name} attribute keys", list(attrs), ["ome"])
        ngff = attrs["ome"]
        expect(f"{name} ome keys", list(ngff), ["version", "multiscales", "omero"])
        expect(f"{name} version", ngff["version"], "0.5")
    else:
        expect(f"{name} attribute keys", list(attrs), ["multiscales", "omero"])
        ngff = attrs
    expect(f"{name} multiscale count", len(ngff["multiscales"]), 1)
    m = ngff["multiscales"][0]
    expect(f"{name} multiscale keys", list(m), ["axes", "name", "datasets"])
    mm = {"unit": "millimeter"}
    expect(f"{name} axes", m["axes"], [{"name": "t", "type": "time"}, {"name": "c", "type": "channel"},
                                       {"name": "z", "type": "space", **mm}, {"name": "y", "type": "space", **mm},
                                       {"name": "x", "type": "space", **mm}])
    expect(f"{name} title", m["name"], name)
    expect(f"{name} datasets", m["datasets"],
           [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1.0, 1.0, 0.002, 0.00025, 0.0005]}]}])
    channels = ngff["omero"]["channels"]
    expect(f"{name} channel count", len(channels), c)
    for i, ch in enumerate(channels):
        expect(f"{name} channel {i} keys", list(ch), ["label", "active", "color", "window"])
        if rgb:
            expect(f"{name} rgb label", (ch["label"], ch["color"]), (["Red", "Green", "Blue"][i], ["FF0000", "00FF00", "0000FF"][i]))
            expect(f"{name} rgb window", ch["window"], {"start": 3.0, "end": 200.5, "min": 3.0, "max": 200.5})
            expect(f"{name} rgb active", ch["active"], True)
        else:
            label = "DAPI" if (c > 1 and i == 0) else f"Channel {i + 1}"
            expect(f"{name} channel {i} label", ch["label"], label)
            expect(f"{name} channel {i} color", ch["color"], "FFFFFF")
            expect(f"{name} channel {i} active", ch["active"], i % 2 == 0)
            expect(f"{name} channel {i} window", ch["window"],
                   {"start": 3.0 + i, "end": 200.5 + i, "min": 3.0 + i, "max": 200.5 + i})

    array = read_json(os.path.join(store, "0", "zarr.json"))
    ch, cw = min(h, 256), min(w, 256)
    expect(f"{name} array document", array, {
        "zarr_format": 3, "node_type": "array", "shape": [t, c, z, h, w], "data_type": dtype_names[dtype],
        "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [1, 1, 1, ch, cw]}},
        "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}}, "fill_value": 0,
        "codecs": [{"name": "bytes", "configuration": {"endian": "little"}}, {"name": "gzip", "configuration": {"level": 1}}],
        "dimension_names": ["t", "c", "z", "y", "x"], "attributes": {"quellvista_rgb": rgb}})
    expect(f"{name} array keys", list(array), ["zarr_format", "node_type", "shape", "data_type", "chunk_grid",
                                               "chunk_key_encoding", "fill_value", "codecs", "dimension_names",
                                               "attributes"])

    gz = numcodecs.GZip(level=1)
    rows, cols = -(-h // ch), -(-w // cw)
    got = np.zeros((t, c, z, rows * ch, cols * cw), dtype=dtype)
    keys = set()
    for root, _, files in os.walk(os.path.join(store, "0", "c")):
        for f in files:
            keys.add(os.path.relpath(os.path.join(root, f), store))
    expected_keys = {f"0/c/{ti}/{ci}/{zi}/{i}/{j}" for ti in range(t) for ci in range(c) for zi in range(z)
                     for i in range(rows) for j in range(cols)}
    expect(f"{name} chunk keys", keys, expected_keys)
    for key in sorted(expected_keys & keys):
        ti, ci, zi, i, j = map(int, key.split("/")[2:])
        with open(os.path.join(store, key), "rb") as f:
            raw = gz.decode(f.read())
        chunk = np.frombuffer(raw, dtype=dtype).reshape(ch, cw)
        got[ti, ci, zi, i * ch:(i + 1) * ch, j * cw:(j + 1) * cw] = chunk
    want = np.fromfile(os.path.join(folder, name + ".raw"), dtype=dtype).reshape(t, c, z, h, w)
    if not np.array_equal(got[..., :h, :w], want):
        failures.append(f"{name}: samples differ at {np.argwhere(got[..., :h, :w] != want)[:3].tolist()}")
    if np.any(got[..., h:, :]) or np.any(got[..., :, w:]):
        failures.append(f"{name}: edge chunks are not zero outside the image")


with tempfile.TemporaryDirectory() as folder:
    subprocess.run([writer, folder], check=True)
    for name in cases:
        check(folder, name)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{len(cases)} stores read back identically")
