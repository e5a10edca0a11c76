"""Opens the files written by export_writer with outside readers (tifffile, PIL, glymur, opj_decompress)
and checks shape, values, calibration and display metadata. Usage: check_exports.py WRITER_EXECUTABLE"""

import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import glymur
import tifffile
from PIL import Image, JpegImagePlugin

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def gray_planes(kind, count, h, w):
    i = np.arange(h * w, dtype=np.int64)
    planes = []
    for k in range(count):
        if kind == "u8":
            planes.append(((i * 7 + k * 13) % 256).astype(np.uint8))
        elif kind == "u16":
            planes.append(((i * 257 + k * 1000) % 65536).astype(np.uint16))
        else:
            planes.append((i * 0.5 - k).astype(np.float32))
    return [p.reshape(h, w) for p in planes]


def rgb_plane(k, h, w):
    i = np.arange(h * w, dtype=np.int64)
    return np.stack([(i * 3 + k) % 256, (i * 5 + k) % 256, (i * 11 + k) % 256], axis=-1).astype(np.uint8).reshape(h, w, 3)


def smooth(h, w, rgb):
    y, x = np.mgrid[0:h, 0:w]
    v = (x * 4 + y * 2) % 256
    if not rgb:
        return v.astype(np.uint8)
    return np.stack([v, (255 - v) % 256, (y * 6) % 256], axis=-1).astype(np.uint8)


def lut_list(md):
    luts = md.get("LUTs")
    if luts is None:
        return []
    arr = np.asarray(luts)
    return list(arr.reshape(-1, 3, 256))


def resolution(page, tag):
    num, den = page.tags[tag].value
    return den / num


def check_tiffs(folder):
    with tifffile.TiffFile(os.path.join(folder, "u8.tif")) as tif:
        check(tif.is_imagej, "u8.tif is an ImageJ file")
        data = tif.asarray()
        check(data.shape == (5, 7) and data.dtype == np.uint8, f"u8.tif shape {data.shape} {data.dtype}")
        check(np.array_equal(data, gray_planes("u8", 1, 5, 7)[0]), "u8.tif values")
        md = tif.imagej_metadata
        check(md.get("min") == 0 and md.get("max") == 255, f"u8.tif range {md}")
        check(len(tif.pages) == 1, "u8.tif has one page")

    with tifffile.TiffFile(os.path.join(folder, "u16_hyper.tif")) as tif:
        series = tif.series[0]
        check(series.axes == "TZCYX", f"u16 axes {series.axes}")
        data = tif.asarray()
        check(data.shape == (2, 3, 2, 4, 6) and data.dtype == np.uint16, f"u16 shape {data.shape} {data.dtype}")
        planes = gray_planes("u16", 12, 4, 6)
        for t in range(2):
            for z in range(3):
                for c in range(2):
                    check(np.array_equal(data[t, z, c], planes[c + 2 * (z + 3 * t)]), f"u16 plane c{c} z{z} t{t}")
        md = tif.imagej_metadata
        check(md.get("channels") == 2 and md.get("slices") == 3 and md.get("frames") == 2, f"u16 dims {md}")
        check(md.get("unit") == "micron", f"u16 unit {md.get('unit')}")
        check(md.get("spacing") == 2.5, f"u16 spacing {md.get('spacing')}")
        check(md.get("mode") == "composite", f"u16 mode {md.get('mode')}")
        check(md.get("min") == 10 and md.get("max") == 5000, f"u16 min/max {md.get('min')} {md.get('max')}")
        check(tuple(md.get("Ranges", ())) == (10.0, 5000.0, 20.0, 60000.0), f"u16 ranges {md.get('Ranges')}")
        luts = lut_list(md)
        check(len(luts) == 2, f"u16 LUT count {len(luts)}")
        if len(luts) == 2:
            ramp = np.arange(256, dtype=np.uint8)
            check(np.array_equal(luts[0][0], ramp) and not luts[0][1].any() and not luts[0][2].any(), "red LUT")
            check(np.array_equal(luts[1][1], ramp) and not luts[1][0].any() and not luts[1][2].any(), "green LUT")
        page = tif.pages[0]
        check(abs(resolution(page, "XResolution") - 0.5) < 1e-12, "u16 pixel width")
        check(abs(resolution(page, "YResolution") - 0.25) < 1e-12, "u16 pixel height")
        check(len(tif.pages) == 12, f"u16 page count {len(tif.pages)}")

    with tifffile.TiffFile(os.path.join(folder, "f32_stack.tif")) as tif:
        data = tif.asarray()
        check(tif.series[0].axes == "ZYX", f"f32 axes {tif.series[0].axes}")
        check(data.shape == (4, 3, 5) and data.dtype == np.float32, f"f32 shape {data.shape} {data.dtype}")
        expected = np.stack(gray_planes("f32", 4, 3, 5))
        check(np.array_equal(data, expected), "f32 values")
        md = tif.imagej_metadata
        check(md.get("unit") == "mm" and md.get("spacing") == 0.75, f"f32 calibration {md}")
        check(md.get("min") == 0.0 and md.get("max") == 7.0, f"f32 range {md.get('min')} {md.get('max')}")
        check(abs(resolution(tif.pages[0], "XResolution") - 0.125) < 1e-12, "f32 pixel width")

    with tifffile.TiffFile(os.path.join(folder, "rgb_stack.tif")) as tif:
        data = tif.asarray()
        check(data.shape == (2, 3, 4, 3) and data.dtype == np.uint8, f"rgb shape {data.shape}")
        for z in range(2):
            check(np.array_equal(data[z], rgb_plane(z, 3, 4)), f"rgb plane {z}")
        check(tif.pages[0].photometric == tifffile.PHOTOMETRIC.RGB, "rgb photometric")
        check("min" not in tif.imagej_metadata, "rgb has no range lines")

    with tifffile.TiffFile(os.path.join(folder, "u8_fire.tif")) as tif:
        md = tif.imagej_metadata
        luts = lut_list(md)
        check(len(luts) == 1 and "Ranges" not in md, f"fire metadata {list(md)}")
        if luts:
            # Fire starts black and ends white.
            check(luts[0][:, 0].tolist() == [0, 0, 0] and luts[0][:, 255].tolist() == [255, 255, 255], "fire LUT")

    with tifffile.TiffFile(os.path.join(folder, "u8_ct.tif")) as tif:
        data = tif.asarray()
        check(tif.series[0].axes == "TCYX", f"ct axes {tif.series[0].axes}")
        planes = gray_planes("u8", 12, 2, 3)
        check(data.shape == (4, 3, 2, 3), f"ct shape {data.shape}")
        for t in range(4):
            for c in range(3):
                check(np.array_equal(data[t, c], planes[c + 3 * t]), f"ct plane c{c} t{t}")
        check(tif.imagej_metadata.get("mode") == "color", "ct mode color")

    # A unit the ASCII description cannot hold keeps its physical size in one it can.
    with tifffile.TiffFile(os.path.join(folder, "u16_angstrom.tif")) as tif:
        md = tif.imagej_metadata
        check(md.get("unit") == "nm" and md.get("spacing") == 0.3, f"angstrom calibration {md}")
        check(abs(resolution(tif.pages[0], "XResolution") - 0.15) < 1e-7, "angstrom pixel width")
        check(abs(resolution(tif.pages[0], "YResolution") - 0.25) < 1e-12, "angstrom pixel height")


def check_rasters(folder):
    img = Image.open(os.path.join(folder, "u8.png"))
    check(img.mode == "L" and np.array_equal(np.array(img), gray_planes("u8", 1, 7, 9)[0]), "u8.png")
    img = Image.open(os.path.join(folder, "u16.png"))
    check(img.mode.startswith("I"), f"u16.png mode {img.mode}")
    check(np.array_equal(np.array(img).astype(np.int64), gray_planes("u16", 1, 7, 9)[0].astype(np.int64)), "u16.png values")
    img = Image.open(os.path.join(folder, "rgb.png"))
    check(img.mode == "RGB" and np.array_equal(np.array(img), rgb_plane(0, 7, 9)), "rgb.png")

    for name, rgb in (("gray.jpg", False), ("rgb.jpeg", True)):
        img = Image.open(os.path.join(folder, name))
        check(img.format == "JPEG" and "jfif" in img.info, f"{name} is JFIF")
        check(img.mode == ("RGB" if rgb else "L"), f"{name} mode {img.mode}")
        check(img.quantization[0][0] == 2, f"{name} quality-95 table {img.quantization[0][:4]}")
        if rgb:
            check(JpegImagePlugin.get_sampling(img) == 0, f"{name} 4:4:4 sampling")
        diff = np.abs(np.array(img).astype(np.int64) - smooth(24, 32, rgb).astype(np.int64))
        check(diff.max() <= 12 and diff.mean() < 2.0, f"{name} error max {diff.max()} mean {diff.mean()}")


def read_netpbm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    magic, w, h, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    channels = 3 if magic == b"P6" else 1
    dtype = np.dtype(">u2") if maxval > 255 else np.uint8
    arr = np.frombuffer(data[pos:], dtype=dtype, count=w * h * channels)
    return arr.reshape((h, w, 3) if channels == 3 else (h, w)).astype(np.int64)


def check_jpeg2000(folder):
    expected = {
        "u8.j2k": gray_planes("u8", 1, 20, 33)[0],
        "u16.jp2": gray_planes("u16", 1, 36, 40)[0],
        "rgb.jpc": rgb_plane(0, 64, 17),
        "rgb.jp2": rgb_plane(0, 64, 17),
    }
    for name, want in expected.items():
        path = os.path.join(folder, name)
        got = glymur.Jp2k(path)[:]
        check(got.shape == want.shape and np.array_equal(got.astype(np.int64), want.astype(np.int64)), f"glymur {name}")
        out = os.path.join(folder, name + (".ppm" if want.ndim == 3 else ".pgm"))
        run = subprocess.run(["/usr/bin/opj_decompress", "-i", path, "-o", out], capture_output=True)
        check(run.returncode == 0, f"opj_decompress {name}: {run.stderr[-300:]}")
        if run.returncode == 0:
            check(np.array_equal(read_netpbm(out), want.astype(np.int64)), f"opj_decompress values {name}")
    with open(os.path.join(folder, "rgb.jp2"), "rb") as f:
        check(f.read(12) == b"\x00\x00\x00\x0cjP  \r\n\x87\n", "JP2 signature")
    with open(os.path.join(folder, "rgb.jpc"), "rb") as f:
        check(f.read(2) == b"\xff\x4f", "codestream starts with SOC")


def main():
    writer = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="qv-interop-")
    try:
        run = subprocess.run([writer, folder], capture_output=True, text=True)
        if run.returncode != 0:
            print("writer failed:", run.stderr)
            return 1
        check_tiffs(folder)
        check_rasters(folder)
        check_jpeg2000(folder)
        leftovers = [n for n in os.listdir(folder) if n.startswith(".tmp")]
        check(not leftovers, f"temporary files left: {leftovers}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all export interoperability checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
