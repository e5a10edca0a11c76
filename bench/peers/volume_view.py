#!/usr/bin/python3
"""Peer timings for bench/volume_view.cpp: VTK's volume ray casters on the same 512³ 16-bit pattern (a
bright shell and a gradient), 800 × 600 output, full resolution (sample distance 1 voxel, image sample
distance 1, automatic adjustment off).

Per mapper: the first frame after the volume is handed over, and the frame rate while the camera turns
(azimuth steps, one render each). Mappers: the CPU fixed-point ray caster with maximum-intensity blending
and with shaded composite blending, and the OpenGL ray caster (on llvmpipe where there is no GPU).
The thread count follows the process's CPU affinity, so pin it like ours:
  taskset -c 6,7 xvfb-run -a /usr/bin/python3 volume_view.py [--no-gpu] [SECONDS]
Prints one line per mapper: first frame in ms and frames per second while rotating."""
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


def image_data(volume):
    n = volume.shape[0]
    image = vtk.vtkImageData()
    image.SetDimensions(n, n, n)
    array = numpy_support.numpy_to_vtk(volume.ravel(), deep=True, array_type=vtk.VTK_UNSIGNED_SHORT)
    image.GetPointData().SetScalars(array)
    return image


def grey_property(shaded):
    colour = vtk.vtkColorTransferFunction()
    colour.AddRGBPoint(0, 0, 0, 0)
    colour.AddRGBPoint(4000, 1, 1, 1)
    opacity = vtk.vtkPiecewiseFunction()
    if shaded:
        opacity.AddPoint(0, 0)
        opacity.AddPoint(1999, 0)
        opacity.AddPoint(2000, 1)
        opacity.AddPoint(65535, 1)
    else:
        opacity.AddPoint(0, 1)
        opacity.AddPoint(65535, 1)
    prop = vtk.vtkVolumeProperty()
    prop.SetColor(colour)
    prop.SetScalarOpacity(opacity)
    prop.SetInterpolationTypeToLinear()
    if shaded:
        prop.ShadeOn()
    return prop


def measure(kind, image, seconds):
    if kind == "gpu":
        mapper = vtk.vtkGPUVolumeRayCastMapper()
    else:
        mapper = vtk.vtkFixedPointVolumeRayCastMapper()
        mapper.SetImageSampleDistance(1.0)
        mapper.SetMinimumImageSampleDistance(1.0)
        mapper.SetMaximumImageSampleDistance(1.0)
    mapper.SetAutoAdjustSampleDistances(0)
    mapper.SetSampleDistance(1.0)
    mapper.SetInputData(image)
    if kind == "shaded":
        mapper.SetBlendModeToComposite()
    else:
        mapper.SetBlendModeToMaximumIntensity()
    volume = vtk.vtkVolume()
    volume.SetMapper(mapper)
    volume.SetProperty(grey_property(kind == "shaded"))
    renderer = vtk.vtkRenderer()
    renderer.AddVolume(volume)
    window = vtk.vtkRenderWindow()
    window.SetOffScreenRendering(1)
    window.SetSize(800, 600)
    window.AddRenderer(renderer)
    renderer.ResetCamera()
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
    fps = frames / (time.perf_counter() - start)
    window.Finalize()
    return first_ms, fps


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    seconds = float(args[0]) if args else 5.0
    cores = len(os.sched_getaffinity(0))
    vtk.vtkMultiThreader.SetGlobalMaximumNumberOfThreads(cores)
    os.environ.setdefault("LP_NUM_THREADS", str(cores))
    image = image_data(pattern(512))
    kinds = ["mip", "shaded"] + ([] if "--no-gpu" in sys.argv else ["gpu"])
    names = {"mip": "VTK fixed-point CPU, MIP", "shaded": "VTK fixed-point CPU, shaded composite",
             "gpu": "VTK GPU ray cast (OpenGL), MIP"}
    for kind in kinds:
        first_ms, fps = measure(kind, image, seconds)
        print(f"{names[kind]}, {cores} cores: first frame {first_ms:.0f} ms, rotating {fps:.2f} frames/s",
              flush=True)


if __name__ == "__main__":
    main()
