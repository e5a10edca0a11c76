#!/usr/bin/python3
"""Peer timings for bench/volume_view.cpp: VTK's volume ray casters on the same volumes, 800 × 600 output,
one sample per voxel (sample distance the smallest voxel side, image sample distance 1, automatic
adjustment off):
- "pattern 256³": the 16-bit pattern (a bright shell and a gradient) at 256³, the grid the 3-D view
  renders every frame of its 512³ pyramid from (equal work: the headline ratio);
- "pattern 512³": the same pattern at full resolution (labelled; more work than the 3-D view does);
- "CT": 512 × 512 × 120 of 0.7 × 0.7 × 1 mm, the bench's CT-like volume (Hounsfield values, window
  −160 … 239), as 16-bit signed values.

Per mapper: the first frame after the volume is handed over (the run's mappers share one render window,
so the first mapper's first frame includes opening it), and the frame rate while the camera turns (azimuth
steps, one render each). Mappers: the CPU fixed-point ray caster with maximum-intensity blending
and with shaded composite blending (opacity stepping from 0 to 1 at the surface threshold: 2000 for the
pattern's shell, −160 for the CT's skin), and the OpenGL ray caster (on llvmpipe where there is no GPU).
The thread count follows the process's CPU affinity, so pin it like ours:
  taskset -c 6,7 xvfb-run -a /usr/bin/python3 volume_view.py [--no-gpu] [--volume=NAME] [SECONDS]
NAME is pattern256, pattern512 or ct (all three when not given). --zoom=F zooms the camera in F times
after fitting the volume (bench_volume_view's BM_RotateZoomed, which zooms the CT 4 and 20 times);
--size=WxH renders W × H instead of 800 × 600 (the program's canvas, to compare with its frames). Prints
one line per volume and mapper: first frame in ms and frames per second while rotating (SECONDS 0: the
first frame only).

--file=PATH reads the volume from a 16-bit multi-page TIFF instead (bench_volume_first_frame's file, the
512³ pattern), with tifffile, or from a NIfTI file (.nii: its CT, int16 words with a rescale intercept),
with nibabel, the words rescaled to int16 Hounsfield values in z, y, x order; the array goes to VTK without
a further copy. It prints, per mapper, the file read, the first frame after the hand-over, and their sum
(the counterpart of the program's menu click to its first MIP frame, where the planes are read from the
file too)."""
import os
import sys
import time

import numpy as np
import vtk
from vtk.util import numpy_support


def pattern(n):
    c = n / 2
    z, y, x = np.ogrid[0:n, 0:n, 0:n]
    dx, dy, dz = (x - c) / c, (y - c) / c, (z - c) / c
    r = dx * dx + dy * dy + dz * dz
    shell = np.where(np.abs(r - 0.5) < 0.05, 3000.0, 0.0)
    return (shell + 1000.0 * (x + y) / (2.0 * n)).astype(np.uint16)


def ct_volume():
    """The CT-like volume of bench/volume_view.cpp (function ct_value), value for value."""
    z, y, x = np.ogrid[0:120, 0:512, 0:512]
    x = x.astype(np.uint32)
    y = y.astype(np.uint32)
    z = z.astype(np.uint32)
    with np.errstate(over="ignore"):
        h = (x * np.uint32(73856093)) ^ (y * np.uint32(19349663)) ^ (z * np.uint32(83492791))
        h = (h ^ (h >> np.uint32(13))) * np.uint32(0x5bd1e995)
        h ^= h >> np.uint32(15)
    noise = (h % np.uint32(61)).astype(np.int32) - 30
    dx = (x - 255.5) / 230.0
    dy = (y - 255.5) / 170.0
    body = dx * dx + dy * dy
    hu = np.where(body > 0.85, -100, 40) * np.ones((120, 1, 1), dtype=np.int32)
    sx, sy = x - 256.0, y - 330.0
    hu = np.where(sx * sx + sy * sy < 18.0 * 18.0, 900, hu)
    ax, ay, bx, by = x - 230.0, y - 260.0, x - 290.0, y - 250.0
    hu = np.where((ax * ax + ay * ay < 64.0) | (bx * bx + by * by < 36.0), 320, hu)
    hu = np.where((z % 40 < 3) & (x % 97 < 3) & (y % 83 < 3), 1400, hu)
    hu = np.where(body < 1.0, hu, -1000)
    return np.clip(hu + noise, -1024, 3071).astype(np.int16)


def image_data(volume, spacing=(1.0, 1.0, 1.0), deep=True):
    nz, ny, nx = volume.shape
    image = vtk.vtkImageData()
    image.SetDimensions(nx, ny, nz)
    image.SetSpacing(*spacing)
    kind = vtk.VTK_SHORT if volume.dtype == np.int16 else vtk.VTK_UNSIGNED_SHORT
    array = numpy_support.numpy_to_vtk(volume.ravel(), deep=deep, array_type=kind)
    if not deep:
        array._numpy_source = volume  # the array borrows the samples
    image.GetPointData().SetScalars(array)
    return image


def first_frames_from_file(path, kinds, names, size, cores, window):
    """Per mapper: the TIFF read with tifffile, then the first frame of the volume handed over unchanged."""
    for kind in kinds:
        start = time.perf_counter()
        if path.endswith(".nii"):
            import nibabel
            img = nibabel.load(path)
            words = np.asanyarray(img.dataobj.get_unscaled())
            intercept = float(img.dataobj.inter)
            volume = np.ascontiguousarray(words.T + np.int16(intercept))
            spacing = tuple(float(v) for v in img.header.get_zooms()[:3])
            levels, step, distance = (-160, 239), -160, min(spacing)
        else:
            import tifffile
            volume = tifffile.imread(path)
            spacing, levels, step, distance = (1.0, 1.0, 1.0), (0, 4000), 2000, 1.0
        read_ms = (time.perf_counter() - start) * 1000
        image = image_data(volume, spacing, deep=False)
        first_ms, _ = measure(window, kind, image, 0.0, levels, step, distance, 1.0)
        print(f"file {os.path.basename(path)} {'×'.join(str(n) for n in volume.shape[::-1])} "
              f"{size[0]}×{size[1]}: {names[kind]}, {cores} cores: file read {read_ms:.0f} ms, "
              f"first frame {first_ms:.0f} ms, read + first frame {read_ms + first_ms:.0f} ms", flush=True)
        del image, volume


def grey_property(shaded, window, step):
    lo, hi = window
    colour = vtk.vtkColorTransferFunction()
    colour.AddRGBPoint(lo, 0, 0, 0)
    colour.AddRGBPoint(hi, 1, 1, 1)
    opacity = vtk.vtkPiecewiseFunction()
    if shaded:
        opacity.AddPoint(-32768, 0)
        opacity.AddPoint(step - 1, 0)
        opacity.AddPoint(step, 1)
        opacity.AddPoint(65535, 1)
    else:
        opacity.AddPoint(-32768, 1)
        opacity.AddPoint(65535, 1)
    prop = vtk.vtkVolumeProperty()
    prop.SetColor(colour)
    prop.SetScalarOpacity(opacity)
    prop.SetInterpolationTypeToLinear()
    if shaded:
        prop.ShadeOn()
    return prop


def measure(window, kind, image, seconds, levels, step, sample_distance, zoom=1.0):
    """One mapper in `window`, which the run's mappers share: a render window opened per mapper made VTK
    abort now and then on a failed X server connection, ending the run before its last lines."""
    if kind == "gpu":
        mapper = vtk.vtkGPUVolumeRayCastMapper()
    else:
        mapper = vtk.vtkFixedPointVolumeRayCastMapper()
        mapper.SetImageSampleDistance(1.0)
        mapper.SetMinimumImageSampleDistance(1.0)
        mapper.SetMaximumImageSampleDistance(1.0)
    mapper.SetAutoAdjustSampleDistances(0)
    mapper.SetSampleDistance(sample_distance)
    mapper.SetInputData(image)
    if kind == "shaded":
        mapper.SetBlendModeToComposite()
    else:
        mapper.SetBlendModeToMaximumIntensity()
    volume = vtk.vtkVolume()
    volume.SetMapper(mapper)
    volume.SetProperty(grey_property(kind == "shaded", levels, step))
    renderer = vtk.vtkRenderer()
    renderer.AddVolume(volume)
    window.AddRenderer(renderer)
    renderer.ResetCamera()
    if zoom != 1.0:
        renderer.GetActiveCamera().Zoom(zoom)
    start = time.perf_counter()
    window.Render()
    first_ms = (time.perf_counter() - start) * 1000
    camera = renderer.GetActiveCamera()
    frames = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        camera.Azimuth(2.9)
        window.Render()
        frames += 1
    fps = frames / max(time.perf_counter() - start, 1e-9)
    window.RemoveRenderer(renderer)
    return first_ms, fps


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    seconds = float(args[0]) if args else 5.0
    cores = len(os.sched_getaffinity(0))
    vtk.vtkMultiThreader.SetGlobalMaximumNumberOfThreads(cores)
    os.environ.setdefault("LP_NUM_THREADS", str(cores))
    chosen = [a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--volume=")]
    zooms = [float(a.split("=", 1)[1]) for a in sys.argv[1:] if a.startswith("--zoom=")]
    zoom = zooms[-1] if zooms else 1.0
    sizes = [tuple(int(n) for n in a.split("=", 1)[1].split("x")) for a in sys.argv[1:] if a.startswith("--size=")]
    size = sizes[-1] if sizes else (800, 600)
    volumes = {
        "pattern256": ("pattern 256³ (the grid the 3-D view renders)", lambda: image_data(pattern(256)),
                       (0, 4000), 2000, 1.0),
        "pattern512": ("pattern 512³ (full resolution, more than the 3-D view samples)",
                       lambda: image_data(pattern(512)), (0, 4000), 2000, 1.0),
        "ct": ("CT 512×512×120, 0.7×0.7×1 mm", lambda: image_data(ct_volume(), (0.7, 0.7, 1.0)),
               (-160, 239), -160, 0.7),
    }
    kinds = ["mip", "shaded"] + ([] if "--no-gpu" in sys.argv else ["gpu"])
    names = {"mip": "VTK fixed-point CPU, MIP", "shaded": "VTK fixed-point CPU, shaded composite",
             "gpu": "VTK GPU ray cast (OpenGL), MIP"}
    files = [a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--file=")]
    window = vtk.vtkRenderWindow()
    window.SetOffScreenRendering(1)
    window.SetSize(*size)
    if files:
        first_frames_from_file(files[-1], [k for k in kinds if k != "shaded"], names, size, cores, window)
        window.Finalize()
        return
    for key in chosen or list(volumes):
        label, make, levels, step, distance = volumes[key]
        image = make()
        for kind in kinds:
            first_ms, fps = measure(window, kind, image, seconds, levels, step, distance, zoom)
            zoomed = f", zoom {zoom:g}" if zoom != 1.0 else ""
            zoomed += f", {size[0]}×{size[1]}" if size != (800, 600) else ""
            print(f"{label}{zoomed}: {names[kind]}, {cores} cores: first frame {first_ms:.0f} ms, "
                  f"rotating {fps:.2f} frames/s", flush=True)
    window.Finalize()


if __name__ == "__main__":
    main()
