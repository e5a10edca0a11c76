"""Reads the TIFF that the parameter-dialog test saved after Set Scale (a line of 50 pixels said to be 25
microns long, so 0.5 micron per pixel) with tifffile and checks the resolution and unit it carries.

Usage: params_interop.py FILE
"""
import sys

import tifffile

failures = []
with tifffile.TiffFile(sys.argv[1]) as tif:
    page = tif.pages[0]
    for tag in ("XResolution", "YResolution"):
        numerator, denominator = page.tags[tag].value
        if abs(numerator / denominator - 2.0) > 1e-9:
            failures.append(f"{tag} {numerator}/{denominator}, expected 2 pixels per micron")
    unit = (tif.imagej_metadata or {}).get("unit")
    if unit not in ("micron", "\u00b5m", "um"):
        failures.append(f"unit {unit!r}")
    if page.shape != (100, 200):
        failures.append(f"shape {page.shape}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("tifffile agrees")
