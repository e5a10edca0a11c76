"""Reads a TIFF hyperstack and the TIFFs saved from its split channels with tifffile and checks that file
k holds channel k of the source, plane for plane.

Usage: split_channels_interop.py SOURCE.tif CHANNEL_1.tif [CHANNEL_2.tif ...]
"""
import sys

import numpy as np
import tifffile

source_path, channel_paths = sys.argv[1], sys.argv[2:]
with tifffile.TiffFile(source_path) as tif:
    series = tif.series[0]
    axes, source = series.axes, series.asarray()
if "C" not in axes:
    sys.exit("the source has no channel axis: %s %s" % (axes, source.shape))
channel_axis = axes.index("C")
if source.shape[channel_axis] != len(channel_paths):
    sys.exit("%d channels in the source, %d files" % (source.shape[channel_axis], len(channel_paths)))
for c, path in enumerate(channel_paths):
    expected = np.take(source, c, axis=channel_axis)
    with tifffile.TiffFile(path) as tif:
        got = tif.series[0].asarray()
    if got.dtype != expected.dtype or got.shape != expected.shape or not np.array_equal(got, expected):
        sys.exit("channel %d: %s %s against %s %s" % (c + 1, got.dtype, got.shape, expected.dtype, expected.shape))
print("checked %d channels of %s" % (len(channel_paths), axes))
