"""Peer timings for bench_particles_project: skimage label + regionprops and OpenCV connected components,
contours and distance transform on the same 4096x4096 disc mask, and NumPy max / mean / median along Z of
a 2048x2048x128 16-bit stack. Run with /usr/bin/python3."""
import time

import cv2
import numpy as np

try:  # scikit-image is optional: without it only the OpenCV and NumPy rows run
    from skimage import measure
except ImportError:
    measure = None


def disc_mask():
    n = 4096
    m = np.zeros((n, n), np.uint8)
    # Same layout as the C++ bench, with NumPy's generator: the sizes differ, the count and density match.
    rng = np.random.default_rng(7)
    yy, xx = np.mgrid[-12:13, -12:13]
    for gy in range(100):
        for gx in range(100):
            r = 5 + rng.integers(8)
            cx = int(gx * 40.96 + 20) + rng.integers(5) - 2
            cy = int(gy * 40.96 + 20) + rng.integers(5) - 2
            disc = (xx * xx + yy * yy) <= r * r
            m[cy - 12:cy + 13, cx - 12:cx + 13][disc] = 255
    return m


def median_of(f, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return sorted(times)[len(times) // 2] * 1000


def main():
    m = disc_mask()

    def particles():
        labels = measure.label(m > 0, connectivity=2)
        props = measure.regionprops(labels)
        return [(p.area, p.centroid, p.perimeter, p.bbox) for p in props]

    if measure is not None:
        print(f"particles skimage label+regionprops: {median_of(particles, 3):.1f} ms ({len(particles())} particles)")

    def opencv_particles():
        count, labels, stats, centroids = cv2.connectedComponentsWithStats(m, connectivity=8)
        contours, _ = cv2.findContours(m, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
        return [(cv2.contourArea(c), cv2.arcLength(c, True)) for c in contours], stats, centroids

    print(f"particles OpenCV connected components + contours: {median_of(opencv_particles, 5):.1f} ms")
    print(f"distance map OpenCV distanceTransform L2 precise: "
          f"{median_of(lambda: cv2.distanceTransform(m, cv2.DIST_L2, cv2.DIST_MASK_PRECISE), 5):.1f} ms")
    rng = np.random.default_rng(3)
    stack = rng.integers(0, 65536, size=(128, 2048, 2048), dtype=np.uint16)
    print(f"zproject numpy max:    {median_of(lambda: stack.max(axis=0), 3):.1f} ms")
    print(f"zproject numpy mean:   {median_of(lambda: stack.mean(axis=0), 3):.1f} ms")
    print(f"zproject numpy sum:    {median_of(lambda: stack.sum(axis=0, dtype=np.float64), 3):.1f} ms")
    print(f"zproject numpy std:    {median_of(lambda: stack.std(axis=0, ddof=1), 1):.1f} ms")
    print(f"zproject numpy median: {median_of(lambda: np.median(stack, axis=0), 1):.1f} ms")


if __name__ == "__main__":
    main()
