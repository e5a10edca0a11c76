#!/usr/bin/python3
"""The peers of bench/filters: OpenCV, scipy.ndimage and scikit-image on the same planes (the same hash),
printed as median wall times in milliseconds. Run with /usr/bin/python3; `--only=TEXT` (repeatable) times
only the rows whose names contain one of the texts, `--quick` skips the slowest scipy rows."""
import statistics
import sys
import time

import cv2
import numpy as np
import scipy.ndimage as ndi


def planes(side):
    y, x = np.mgrid[0:side, 0:side].astype(np.uint64)
    h = ((x * 73856093) & 0xFFFFFFFF) ^ ((y * 19349663) & 0xFFFFFFFF)
    h = (h >> 8).astype(np.uint32)
    return {
        "u8": (h & 255).astype(np.uint8),
        "u16": (h & 65535).astype(np.uint16),
        "f32": (h & 65535).astype(np.float32) * np.float32(0.25),
    }, h, x, y


def disk(radius):
    """The circular neighbourhood of the rank filters (integer radius: r2 = r·r + 1)."""
    r2 = radius * radius + 1
    k = int(np.floor(np.sqrt(r2 + 1e-10)))
    dy, dx = np.mgrid[-k:k + 1, -k:k + 1]
    return (dx * dx + dy * dy) <= r2


ONLY = [a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--only=")]


def timed(name, fn, runs):
    if ONLY and not any(text in name for text in ONLY):
        return
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1000)
    print(f"{name:32s} {statistics.median(times):10.1f} ms  (runs {runs})", flush=True)


def main():
    quick = "--quick" in sys.argv
    p, h, x, y = planes(4096)
    for sigma in (2, 8):
        for t in ("u8", "u16", "f32"):
            img = p[t]
            timed(f"cv2.GaussianBlur s{sigma} {t}",
                  lambda: cv2.GaussianBlur(img, (0, 0), sigma, borderType=cv2.BORDER_REPLICATE), 5)
            timed(f"scipy.gaussian_filter s{sigma} {t}", lambda: ndi.gaussian_filter(img, sigma, mode="nearest"), 3)
    for t in ("u8", "u16"):
        img = p[t]
        timed(f"cv2.medianBlur 5 {t}", lambda: cv2.medianBlur(img, 5), 5)
        if t == "u8":
            timed(f"cv2.medianBlur 21 {t}", lambda: cv2.medianBlur(img, 21), 5)
        timed(f"scipy.median_filter r2 {t}", lambda: ndi.median_filter(img, footprint=disk(2), mode="nearest"), 1)
        if not quick:
            timed(f"scipy.median_filter r10 {t}",
                  lambda: ndi.median_filter(img, footprint=disk(10), mode="nearest"), 1)
    small_planes, h2048, _, _ = planes(2048)
    small = small_planes["u8"]
    timed("cv2.GaussianBlur s2 u8 2048", lambda: cv2.GaussianBlur(small, (0, 0), 2, borderType=cv2.BORDER_REPLICATE), 20)
    rgb = np.dstack([(h2048 >> s) & 255 for s in (0, 8, 16)]).astype(np.uint8)
    timed("cv2.GaussianBlur s2 rgb 2048", lambda: cv2.GaussianBlur(rgb, (0, 0), 2, borderType=cv2.BORDER_REPLICATE), 20)
    timed("cv2.medianBlur 5 rgb 2048", lambda: cv2.medianBlur(rgb, 5), 20)
    ellipse = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (11, 11))
    for t in ("u8", "u16", "f32"):
        img = p[t]
        timed(f"cv2.erode ellipse11 {t}", lambda: cv2.erode(img, ellipse, borderType=cv2.BORDER_REPLICATE), 5)
        timed(f"cv2.dilate ellipse11 {t}", lambda: cv2.dilate(img, ellipse, borderType=cv2.BORDER_REPLICATE), 5)
        timed(f"scipy.grey_erosion r5 {t}", lambda: ndi.grey_erosion(img, footprint=disk(5), mode="nearest"), 1)
    if ONLY and not any(text in "skimage.rolling_ball" for text in ONLY):
        return
    from skimage.restoration import rolling_ball

    side = 2048
    yy, xx = np.mgrid[0:side, 0:side].astype(np.uint64)
    hh = ((((xx * 73856093) & 0xFFFFFFFF) ^ ((yy * 19349663) & 0xFFFFFFFF)) >> 8) & 4095
    ball_img = (hh + (xx + yy) * 8).astype(np.uint16)
    timed("skimage.rolling_ball r50 u16 2048", lambda: rolling_ball(ball_img, radius=50), 1)


if __name__ == "__main__":
    main()
