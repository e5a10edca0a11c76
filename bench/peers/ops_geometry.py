#!/usr/bin/python3
"""Peer timings for bench/ops_geometry.cpp, on the same inputs built by the same formulas.

Run with /usr/bin/python3 (Debian's numpy, scipy, scikit-image and OpenCV). Prints the median of
several runs of each operation in milliseconds."""
import sys

import cv2
import numpy as np
from scipy import ndimage
from skimage import feature, morphology, segmentation

from peer_timing import median_ms

SIDE = 4096


def disc_mask():
    m = np.zeros((SIDE, SIDE), np.uint8)
    pitch, r = 91, 50
    yy, xx = np.mgrid[-r:r + 1, -r:r + 1]
    disc = xx * xx + yy * yy <= r * r
    for k in range(2000):
        i, j = k % 45, k // 45
        cx = i * pitch + 45 + (i * 7 + j * 13) % 11 - 5
        cy = j * pitch + 45 + (i * 5 + j * 3) % 9 - 4
        y0, y1 = max(0, cy - r), min(SIDE - 1, cy + r)
        x0, x1 = max(0, cx - r), min(SIDE - 1, cx + r)
        sub = disc[y0 - (cy - r):y1 - (cy - r) + 1, x0 - (cx - r):x1 - (cx - r) + 1]
        m[y0:y1 + 1, x0:x1 + 1][sub] = 255
    return m


def gray_plane():
    y, x = np.mgrid[0:SIDE, 0:SIDE].astype(np.int64)
    return ((x * 3 + y * 5 + (x * y) % 7) & 255).astype(np.uint8)


def watershed_pipeline(mask):
    dist = ndimage.distance_transform_edt(mask)
    peaks = feature.peak_local_max(dist, min_distance=10, labels=mask > 0, exclude_border=False)
    markers = np.zeros(mask.shape, np.int32)
    markers[tuple(peaks.T)] = np.arange(1, len(peaks) + 1)
    return segmentation.watershed(-dist, markers, mask=mask > 0, watershed_line=True)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    mask = disc_mask()
    gray = gray_plane()
    k3 = np.ones((3, 3), np.uint8)
    dist = ndimage.distance_transform_edt(mask)
    peaks = feature.peak_local_max(dist, min_distance=10, labels=mask > 0, exclude_border=False)
    markers = np.zeros(mask.shape, np.int32)
    markers[tuple(peaks.T)] = np.arange(1, len(peaks) + 1)
    rot = cv2.getRotationMatrix2D(((SIDE - 1) / 2, (SIDE - 1) / 2), -30, 1.0)
    cases = [
        ("distance map (scipy distance_transform_edt)", lambda: ndimage.distance_transform_edt(mask), runs),
        ("distance map (OpenCV distanceTransform L2 precise)",
         lambda: cv2.distanceTransform(mask, cv2.DIST_L2, cv2.DIST_MASK_PRECISE), runs),
        ("erode 3x3 (OpenCV)", lambda: cv2.erode(mask, k3, borderType=cv2.BORDER_CONSTANT, borderValue=0), runs),
        ("dilate 3x3 (OpenCV)", lambda: cv2.dilate(mask, k3, borderType=cv2.BORDER_CONSTANT, borderValue=0), runs),
        ("skeletonize (skimage)", lambda: morphology.skeletonize(mask > 0), max(1, runs // 2)),
        ("watershed, edt + peaks + flood (scipy, skimage)", lambda: watershed_pipeline(mask), max(1, runs // 2)),
        ("watershed, flood only (skimage)",
         lambda: segmentation.watershed(-dist, markers, mask=mask > 0, watershed_line=True), max(1, runs // 2)),
        ("resize bilinear 0.5 (OpenCV)", lambda: cv2.resize(gray, (SIDE // 2, SIDE // 2), interpolation=cv2.INTER_LINEAR), runs),
        ("resize bilinear 2 (OpenCV)", lambda: cv2.resize(gray, (SIDE * 2, SIDE * 2), interpolation=cv2.INTER_LINEAR), runs),
        ("resize bicubic 0.5 (OpenCV)", lambda: cv2.resize(gray, (SIDE // 2, SIDE // 2), interpolation=cv2.INTER_CUBIC), runs),
        ("resize bicubic 2 (OpenCV)", lambda: cv2.resize(gray, (SIDE * 2, SIDE * 2), interpolation=cv2.INTER_CUBIC), runs),
        ("resize area 0.5 (OpenCV)", lambda: cv2.resize(gray, (SIDE // 2, SIDE // 2), interpolation=cv2.INTER_AREA), runs),
        ("rotate 30 bilinear (OpenCV warpAffine)", lambda: cv2.warpAffine(gray, rot, (SIDE, SIDE), flags=cv2.INTER_LINEAR), runs),
        ("rotate 30 bicubic (OpenCV warpAffine)", lambda: cv2.warpAffine(gray, rot, (SIDE, SIDE), flags=cv2.INTER_CUBIC), runs),
    ]
    print(f"OpenCV threads: {cv2.getNumThreads()}")
    for name, fn, n in cases:
        print(f"{name:50s} {median_ms(fn, n):10.2f} ms")


if __name__ == "__main__":
    main()
