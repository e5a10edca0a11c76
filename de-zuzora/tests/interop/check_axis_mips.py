#!/usr/bin/env python3
"""Axis-aligned maximum-intensity projections of the renderer against NumPy's max along the same axis.

Runs the dump tool (its path is the one argument), reads each two-channel volume it wrote and each frame,
and requires every pixel to be exactly (max of channel 0 - window minimum, max of channel 1 - window
minimum, 0, 255): red and green ramp LUTs over windows 255 wide.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np


def expected_frame(volumes, axis, lo):
    rgb = []
    for v in volumes:
        m = v.max(axis=2 - axis)  # the volume is (Z, Y, X)
        if axis == 0:    # screen right is -z, down is +y: m is (Z, Y)
            m = m[::-1, :].T
        elif axis == 1:  # screen right is +x, down is -z: m is (Z, X)
            m = m[::-1, :]
        rgb.append(np.rint(m - lo).astype(np.int64))
    h, w = rgb[0].shape
    out = np.zeros((h, w, 4), dtype=np.int64)
    out[..., 0] = rgb[0]
    out[..., 1] = rgb[1]
    out[..., 3] = 255
    return out


def main():
    tool = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([tool, folder], check=True)
        with open(os.path.join(folder, "manifest.txt")) as f:
            lines = [line.split() for line in f if line.strip()]
        assert len(lines) == 12, lines
        for name, volume, axis, x, y, z, w, h, lo in lines:
            axis, x, y, z, w, h, lo = int(axis), int(x), int(y), int(z), int(w), int(h), float(lo)
            volumes = [np.fromfile(os.path.join(folder, f"{volume}_{c}.f32"), dtype="<f4").reshape(z, y, x)
                       .astype(np.float64) for c in range(2)]
            frame = np.fromfile(os.path.join(folder, name + ".rgba"), dtype=np.uint8).reshape(h, w, 4)
            want = expected_frame(volumes, axis, lo)
            bad = np.argwhere(frame.astype(np.int64) != want)
            if len(bad):
                failures += 1
                r, c, k = bad[0]
                print(f"{name}: {len(bad)} components differ; first at row {r} column {c} component {k}: "
                      f"{frame[r, c, k]} instead of {want[r, c, k]}")
            else:
                print(f"{name}: {w}x{h} equal to NumPy's max along axis {'xyz'[axis]}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
