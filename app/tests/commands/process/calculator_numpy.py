"""Computes the image calculator's thirteen operations with NumPy for two 16-bit planes, as 16-bit
results and as 32-bit float results, following the per-pixel rules of the calculator.

Usage: calculator_numpy.py FOLDER   (reads a.raw and b.raw, writes u16_{code}.raw and f32_{code}.raw)
"""
import os
import sys

import numpy as np

folder = sys.argv[1]
a = np.fromfile(os.path.join(folder, "a.raw"), dtype="<u2")
b = np.fromfile(os.path.join(folder, "b.raw"), dtype="<u2")
ai, bi = a.astype(np.int64), b.astype(np.int64)
top = 65535

with np.errstate(divide="ignore", invalid="ignore"):
    integer = [
        np.minimum(ai + bi, top),
        np.where(ai > bi, ai - bi, 0),
        np.minimum(ai * bi, top),
        np.where(bi == 0, top, ai // np.where(bi == 0, 1, bi)),
        ai & bi,
        ai | bi,
        ai ^ bi,
        np.minimum(ai, bi),
        np.maximum(ai, bi),
        (ai + bi) // 2,
        np.abs(ai - bi),
        bi,
        np.where(bi == 0, ai, bi),
    ]
    af, bf = a.astype(np.float32), b.astype(np.float32)
    ia, ib = af.astype(np.int32), bf.astype(np.int32)
    floating = [
        af + bf,
        af - bf,
        af * bf,
        af / bf,
        (ia & ib).astype(np.float32),
        (ia | ib).astype(np.float32),
        (ia ^ ib).astype(np.float32),
        np.where(af < bf, af, bf),
        np.where(af > bf, af, bf),
        (af + bf) * np.float32(0.5),
        np.abs(af - bf),
        bf,
        np.where(bf == 0, af, bf),
    ]
for code, (i, f) in enumerate(zip(integer, floating)):
    i.astype("<u2").tofile(os.path.join(folder, f"u16_{code}.raw"))
    f.astype("<f4").tofile(os.path.join(folder, f"f32_{code}.raw"))
print("wrote 13 operations")
