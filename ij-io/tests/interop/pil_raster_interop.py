#!/usr/bin/python3
"""Files written by PIL (Pillow) must open here with the pixels PIL itself reads back.

Writes one file per format and colour layout into a scratch folder, with a manifest and the expected plane
bytes (what PIL decodes, reduced to the plane's layout: alpha dropped, palettes expanded, 16-bit samples in
little-endian order), then runs the C++ check of the test binary given as the first argument on them.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image


def gradient(mode, w, h, seed):
    rng = np.random.default_rng(seed)
    if mode == "I;16":
        return Image.fromarray(rng.integers(0, 65536, (h, w), dtype=np.uint16), "I;16")
    if mode == "I":
        return Image.fromarray(rng.integers(0, 65536, (h, w), dtype=np.int32), "I")
    bands = {"1": 1, "L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "P": 1}[mode]
    # Smooth content with some noise, so that lossy codecs stay close and palettes stay small.
    y, x = np.mgrid[0:h, 0:w]
    base = ((x * 7 + y * 5) % 256).astype(np.uint8)
    planes = [np.clip(base.astype(int) + rng.integers(-8, 9, (h, w)) + 40 * b, 0, 255).astype(np.uint8)
              for b in range(bands)]
    if mode == "1":
        return Image.fromarray((planes[0] > 128).astype(np.uint8) * 255, "L").convert("1")
    if mode == "P":
        return Image.merge("RGB", [Image.fromarray(planes[0])] * 3).convert("P", palette=Image.ADAPTIVE, colors=64)
    arr = np.stack(planes, axis=-1) if bands > 1 else planes[0]
    return Image.fromarray(arr, mode)


def expected_plane(path):
    """(type, width, height, bytes) of the plane a lossless reader gives for what PIL reads back."""
    im = Image.open(path)
    im.load()
    if im.format == "BMP" and im.mode in ("1", "L", "P"):
        # BMP stores grey and bilevel images as palette images; readers expand palettes to RGB.
        im = im.convert("RGB")
    if im.mode in ("I;16", "I;16B", "I;16L", "I"):
        return "U16", im.width, im.height, np.asarray(im).astype("<u2").tobytes()
    if im.mode == "1":
        return "U8", im.width, im.height, np.asarray(im.convert("L")).tobytes()
    if im.mode in ("L", "LA"):
        return "U8", im.width, im.height, np.asarray(im.getchannel(0)).tobytes()
    if im.mode == "P":
        im = im.convert("RGB")
    if im.mode in ("RGB", "RGBA"):
        return "RGB", im.width, im.height, np.asarray(im)[:, :, :3].tobytes()
    raise ValueError(f"{path}: unexpected mode {im.mode}")


CASES = [
    # file name, PIL mode, size, save options, reader
    ("l.png", "L", (23, 17), {}, "raster"),
    ("la.png", "LA", (23, 17), {}, "raster"),
    ("rgb.png", "RGB", (23, 17), {}, "raster"),
    ("rgba.png", "RGBA", (23, 17), {}, "raster"),
    ("p.png", "P", (23, 17), {}, "raster"),
    ("one.png", "1", (23, 17), {}, "raster"),
    ("i16.png", "I;16", (23, 17), {}, "raster"),
    ("interlaced.png", "RGB", (40, 30), {"interlace": 1}, "raster"),
    ("l.jpg", "L", (40, 24), {"quality": 90}, "raster"),
    ("rgb.jpg", "RGB", (40, 24), {"quality": 90}, "raster"),
    ("progressive.jpg", "RGB", (40, 24), {"quality": 80, "progressive": True}, "raster"),
    ("p.gif", "P", (40, 24), {}, "raster"),
    ("rgb.bmp", "RGB", (23, 17), {}, "raster"),
    ("p.bmp", "P", (23, 17), {}, "raster"),
    ("l.bmp", "L", (23, 17), {}, "raster"),
    ("one.bmp", "1", (23, 17), {}, "raster"),
    ("l.tga", "L", (23, 17), {}, "raster"),
    ("rgb.tga", "RGB", (23, 17), {}, "raster"),
    ("rgba_rle.tga", "RGBA", (23, 17), {"compression": "tga_rle"}, "raster"),
    ("l.pgm", "L", (23, 17), {}, "raster"),
    ("i.pgm", "I", (23, 17), {}, "raster"),
    ("rgb.ppm", "RGB", (23, 17), {}, "raster"),
    ("one.pbm", "1", (23, 17), {}, "raster"),
    ("rgba.ico", "RGBA", (32, 32), {"sizes": [(16, 16), (32, 32)]}, "raster"),
    ("rgba_bmp.ico", "RGBA", (32, 32), {"sizes": [(16, 16), (32, 32)], "bitmap_format": "bmp"}, "raster"),
    ("rgba.dds", "RGBA", (20, 12), {}, "raster"),
    ("rgb.dds", "RGB", (20, 12), {}, "raster"),
    ("l.j2k", "L", (45, 33), {"irreversible": False}, "jpeg2000"),
    ("rgb.jp2", "RGB", (45, 33), {"irreversible": False}, "jpeg2000"),
    ("i16.jp2", "I;16", (45, 33), {"irreversible": False}, "jpeg2000"),
    ("tiled.jp2", "L", (70, 50), {"irreversible": False, "tile_size": (32, 32)}, "jpeg2000"),
]


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="qv-pil-") as folder:
        lines = []
        for seed, (name, mode, size, options, reader) in enumerate(CASES):
            path = os.path.join(folder, name)
            gradient(mode, size[0], size[1], seed).save(path, **options)
            kind, w, h, data = expected_plane(path)
            with open(path + ".expected", "wb") as f:
                f.write(data)
            lines.append(f"{name} {kind} {w} {h} {reader}\n")
        with open(os.path.join(folder, "manifest.txt"), "w") as f:
            f.writelines(lines)
        env = dict(os.environ, QV_PIL_DIR=folder)
        run = subprocess.run([binary], env=env,
                             capture_output=True, text=True)
        sys.stdout.write(run.stdout)
        sys.stderr.write(run.stderr)
        if run.returncode != 0:
            return run.returncode
        if "[  PASSED  ] 1 test." not in run.stdout:
            print("the interoperability check did not run")
            return 1
        print(f"{len(CASES)} files written by PIL read back exactly")
        return 0


if __name__ == "__main__":
    sys.exit(main())
