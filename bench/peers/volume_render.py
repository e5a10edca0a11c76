#!/usr/bin/python3
"""Peer timings for bench/volume_render.cpp: CPU maximum-intensity projections of a 256³ 16-bit volume.

NumPy's max along z is the axis-aligned projection (no resampling); SciPy's trilinear affine_transform
followed by a max is the CPU way to an oblique projection like the renderer's second camera (yaw 0.6,
pitch -0.4), resampled onto a 256³ grid. A copy of the 512×512×256 float samples is the upload baseline.
Run with /usr/bin/python3. Prints the median of several runs in milliseconds."""
import numpy as np
from scipy import ndimage
from scipy.spatial.transform import Rotation

from peer_timing import median_ms


def main():
    z, y, x = np.mgrid[0:256, 0:256, 0:256].astype(np.float32)
    v = (60000 * np.exp(-(((x - 100) / 256) ** 2 + ((y - 128) / 256) ** 2 + ((z - 140) / 256) ** 2) / 0.05)
         ).astype(np.uint16)
    print(f"numpy max along z, 256^3 u16: {median_ms(lambda: v.max(axis=0), 5):.1f} ms")
    rot = Rotation.from_euler("yx", [0.6, -0.4]).as_matrix()
    centre = np.array([127.5, 127.5, 127.5])
    offset = centre - rot @ centre
    f = v.astype(np.float32)
    oblique = lambda: ndimage.affine_transform(f, rot, offset=offset, order=1).max(axis=0)
    print(f"scipy affine_transform(order=1) + max, 256^3: {median_ms(oblique, 3):.1f} ms")
    big = np.ones(512 * 512 * 256, np.float32)
    print(f"numpy copy of 512x512x256 float32 (256 MiB): {median_ms(lambda: big.copy(), 5):.1f} ms")


if __name__ == "__main__":
    main()
