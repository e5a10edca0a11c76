#!/usr/bin/python3
"""Writes ImageJ hyperstacks and OME-TIFF files with tifffile, then runs the C++ checker on them.

The manifest handed to the checker lists, per file, the dimensions, pixel type, calibration, display ranges,
LUT names, composite flag and sample values the project must read back. Usage: tiff_interop.py CHECKER
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import tifffile


def ramp_lut(r, g, b):
    k = np.arange(256, dtype=np.uint16)
    return np.stack([k * r // 255, k * g // 255, k * b // 255]).astype(np.uint8)


def samples_tzcyx(data, picks):
    """[c, z, t, x, y, value] for ImageJ-ordered data (T, Z, C, Y, X)."""
    return [[c, z, t, x, y, float(data[t, z, c, y, x])] for (c, z, t, x, y) in picks]


def main():
    checker = sys.argv[1]
    cases = []
    with tempfile.TemporaryDirectory(prefix="qv-interop-") as tmp:
        def path(name):
            return os.path.join(tmp, name)

        rng = np.random.default_rng(7)

        # 8-bit, C x Z x T with calibration, ranges and composite mode.
        d8 = rng.integers(0, 256, size=(2, 3, 2, 5, 7), dtype=np.uint8)
        tifffile.imwrite(path("ij8.tif"), d8, imagej=True, resolution=(2.0, 4.0),
                         metadata={"axes": "TZCYX", "spacing": 2.5, "unit": "um",
                                   "Ranges": (0.0, 100.0, 10.0, 200.0), "mode": "composite"})
        cases.append({"path": path("ij8.tif"), "dims": [7, 5, 2, 3, 2], "type": "8-bit",
                      "calibration": ["\u00b5m", 0.5, 0.25, 2.5], "ranges": [[0, 100], [10, 200]],
                      "composite": True, "luts": ["Red", "Green"],
                      "samples": samples_tzcyx(d8, [(0, 0, 0, 0, 0), (1, 2, 1, 6, 4), (1, 1, 0, 3, 2)])})

        # 16-bit with LUTs of its own and mode=color.
        d16 = rng.integers(0, 65536, size=(1, 4, 3, 6, 8), dtype=np.uint16)
        luts = [ramp_lut(255, 0, 0), ramp_lut(0, 255, 0), ramp_lut(100, 50, 200)]
        tifffile.imwrite(path("ij16.tif"), d16, imagej=True, resolution=(10.0, 10.0),
                         metadata={"axes": "TZCYX", "spacing": 0.3, "unit": "nm", "LUTs": luts, "mode": "color"})
        cases.append({"path": path("ij16.tif"), "dims": [8, 6, 3, 4, 1], "type": "16-bit",
                      "calibration": ["nm", 0.1, 0.1, 0.3], "composite": False,
                      "luts": ["Red", "Green", "Custom"],
                      "samples": samples_tzcyx(d16, [(2, 3, 0, 7, 5), (0, 1, 0, 2, 3)])})

        # 32-bit float time series.
        d32 = rng.standard_normal(size=(3, 1, 1, 5, 4)).astype(np.float32)
        tifffile.imwrite(path("ij32.tif"), d32, imagej=True, resolution=(4.0, 4.0),
                         metadata={"axes": "TZCYX", "unit": "micron"})
        cases.append({"path": path("ij32.tif"), "dims": [4, 5, 1, 1, 3], "type": "32-bit float",
                      "calibration": ["\u00b5m", 0.25, 0.25, 1.0],
                      "samples": samples_tzcyx(d32, [(0, 0, 2, 3, 4), (0, 0, 1, 1, 1)])})

        # Over 4 GiB of declared contiguous planes: tifffile keeps only the first directory, and the file is
        # sparse (only the touched pages exist on disk).
        big = tifffile.memmap(path("big.tif"), shape=(4, 70, 2, 2048, 2048), dtype="uint16", imagej=True,
                              metadata={"axes": "TZCYX"})
        big[3, 69, 1, 100, 200] = 4242
        big[2, 10, 0, 2047, 2047] = 17
        big[0, 0, 0, 0, 0] = 7
        big.flush()
        del big
        cases.append({"path": path("big.tif"), "dims": [2048, 2048, 2, 70, 4], "type": "16-bit", "lazy": True,
                      "samples": [[1, 69, 3, 200, 100, 4242], [0, 10, 2, 2047, 2047, 17], [0, 0, 0, 0, 0, 7],
                                  [1, 5, 1, 9, 9, 0]]})

        # OME-TIFF in several dimension orders, with physical sizes.
        o = rng.integers(0, 65536, size=(2, 3, 4, 5), dtype=np.uint16)  # C Z Y X
        tifffile.imwrite(path("czyx.ome.tif"), o, ome=True,
                         metadata={"axes": "CZYX", "PhysicalSizeX": 0.5, "PhysicalSizeXUnit": "nm",
                                   "PhysicalSizeY": 0.001, "PhysicalSizeYUnit": "\u00b5m"})
        cases.append({"path": path("czyx.ome.tif"), "dims": [5, 4, 2, 3, 1], "type": "16-bit",
                      "calibration": ["nm", 0.5, 1.0, 1.0], "composite": True, "luts": ["Red", "Green"],
                      "samples": [[c, z, 0, 4, 3, float(o[c, z, 3, 4])] for c in range(2) for z in range(3)]})

        for axes in ("TZCYX", "ZTCYX", "CTZYX"):
            shape = {"T": 3, "Z": 2, "C": 2}
            data = rng.integers(0, 256, size=tuple(shape[a] for a in axes[:3]) + (4, 5), dtype=np.uint8)
            name = f"{axes.lower()}.ome.tif"
            tifffile.imwrite(path(name), data, ome=True,
                             metadata={"axes": axes, "PhysicalSizeX": 0.25, "PhysicalSizeY": 0.5,
                                       "PhysicalSizeZ": 2.0})
            picks = []
            for c in range(2):
                for z in range(2):
                    for t in range(3):
                        index = {"C": c, "Z": z, "T": t}
                        picks.append([c, z, t, 1, 2, float(data[tuple(index[a] for a in axes[:3]) + (2, 1)])])
            cases.append({"path": path(name), "dims": [5, 4, 2, 2, 3], "type": "8-bit",
                          "calibration": ["\u00b5m", 0.25, 0.5, 2.0], "samples": picks})

        # A 16-bit single image with a LUT as the microscopy program saves it: min-is-black, and a colour map
        # of 3 x 256 entries (not 3 x 65,536) holding the LUT.
        single = rng.integers(0, 65536, size=(6, 9), dtype=np.uint16)
        cmap = np.zeros((3, 256), dtype=np.uint16)
        cmap[0] = np.arange(256, dtype=np.uint16) * 257
        tifffile.imwrite(path("lut16.tif"), single, imagej=True, photometric="minisblack",
                         extratags=[(320, "H", 3 * 256, cmap.ravel().tolist(), True)])
        cases.append({"path": path("lut16.tif"), "dims": [9, 6, 1, 1, 1], "type": "16-bit", "luts": ["Red"],
                      "samples": [[0, 0, 0, 8, 5, float(single[5, 8])], [0, 0, 0, 0, 0, float(single[0, 0])]]})

        rgb = rng.integers(0, 256, size=(2, 4, 5, 3), dtype=np.uint8)
        tifffile.imwrite(path("rgb.ome.tif"), rgb, ome=True, photometric="rgb", metadata={"axes": "ZYXS"})
        cases.append({"path": path("rgb.ome.tif"), "dims": [5, 4, 1, 2, 1], "type": "RGB",
                      "samples": [[0, 1, 0, 4, 3, [int(v) for v in rgb[1, 3, 4]]],
                                  [0, 0, 0, 0, 0, [int(v) for v in rgb[0, 0, 0]]]]})

        # Two OME images of different sizes in one file: the first opens; the second's pages are not its own.
        first = rng.integers(0, 256, size=(3, 4, 5), dtype=np.uint8)
        with tifffile.TiffWriter(path("two-images.ome.tif"), ome=True) as tif:
            tif.write(first, metadata={"axes": "ZYX", "PhysicalSizeX": 0.5})
            tif.write(rng.integers(0, 256, size=(2, 3, 2), dtype=np.uint8), metadata={"axes": "ZYX"})
        cases.append({"path": path("two-images.ome.tif"), "dims": [5, 4, 1, 3, 1], "type": "8-bit",
                      "calibration": ["\u00b5m", 0.5, 0.5, 1.0],
                      "samples": [[0, z, 0, 4, 3, float(first[z, 3, 4])] for z in range(3)]})

        # Reduced-resolution pages in the main chain (a thumbnail after each of two planes, as scanners and
        # some pyramid writers keep them): the full-resolution pages form the stack.
        full = rng.integers(0, 65536, size=(2, 6, 9), dtype=np.uint16)
        with tifffile.TiffWriter(path("thumbnails.tif")) as tif:
            for plane in full:
                tif.write(plane, photometric="minisblack", metadata=None)
                tif.write(plane[::3, ::3], photometric="minisblack", subfiletype=1, metadata=None)
        cases.append({"path": path("thumbnails.tif"), "dims": [9, 6, 1, 2, 1], "type": "16-bit",
                      "samples": [[0, z, 0, 8, 5, float(full[z, 5, 8])] for z in range(2)]})

        # Many small pages as tifffile writes them by default (a shape description, every page's samples
        # one after another) and without metadata: every page's samples as tifffile reads them, in page order.
        pages = (np.arange(3000 * 32 * 32, dtype=np.uint32) * 7 % 65521).astype(np.uint16).reshape(3000, 32, 32)
        for name, options in (("pages.tif", {}), ("pages-plain.tif", {"metadata": None})):
            tifffile.imwrite(path(name), pages, photometric="minisblack", **options)
            tifffile.imread(path(name)).tofile(path(name + ".raw"))
            cases.append({"path": path(name), "dims": [32, 32, 1, 3000, 1], "type": "16-bit",
                          "raw": path(name + ".raw"), "samples": []})

        manifest = path("manifest.json")
        with open(manifest, "w", encoding="utf-8") as f:
            json.dump(cases, f)
        return subprocess.run([checker, manifest], check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
