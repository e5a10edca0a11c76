"""Starts the real quellvista program (offscreen) once per damaged or unusual input, with the input on the
command line, and checks the exact status line: the file named once and the reason in words, never a
system error number or a reader's internal phrase. An OME-TIFF one byte short still opens, as a plain
stack, and says in the status line that its channels, slices and frames were not read.

Usage: open_failures.py QUELLVISTA OUTPUT_DIR
The intact files are written by the peers (tifffile, Pillow, nibabel) into a temporary folder and then cut.
"""
import os
import re
import subprocess
import sys
import tempfile

import nibabel
import numpy as np
import tifffile
from PIL import Image

QUELLVISTA, OUTPUT = sys.argv[1], sys.argv[2]
os.makedirs(OUTPUT, exist_ok=True)
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def run(path, name, as_user=None):
    """The program's report lines for one input; `as_user` runs it under that user id (for a file that the
    user may not read while this test runs as root)."""
    config = os.path.join(OUTPUT, "config-" + name)
    os.makedirs(config, exist_ok=True)
    os.chmod(config, 0o777)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=config)
    if as_user is not None:
        runtime = os.path.join(OUTPUT, "runtime-" + name)
        os.makedirs(runtime, exist_ok=True)
        os.chown(runtime, as_user, as_user)
        os.chmod(runtime, 0o700)
        env.update(HOME=config, XDG_RUNTIME_DIR=runtime)
    try:
        result = subprocess.run([QUELLVISTA, "--first-image", path], capture_output=True, text=True, env=env,
                                timeout=120, preexec_fn=(lambda: os.setuid(as_user)) if as_user is not None
                                else None)
    except subprocess.TimeoutExpired:
        check(False, "%s: still waiting after 120 s" % name)
        return {}
    report = {}
    for line in result.stdout.splitlines():
        m = re.match(r"quellvista: no image; status: (.*); detail: .*$", line)
        if m:
            report["failed"] = m.group(1)
        m = re.match(r"quellvista: status: (.*)$", line)
        if m:
            report["status"] = m.group(1)
    if not report:
        check(False, "%s: no report in %r (stderr %r)" % (name, result.stdout, result.stderr[-2000:]))
    return report


def cut(source, target, size):
    with open(source, "rb") as f:
        data = f.read()
    with open(target, "wb") as f:
        f.write(data[:size] if size >= 0 else data[:len(data) + size])
    return target


with tempfile.TemporaryDirectory() as folder:
    os.chmod(folder, 0o755)

    def at(name):
        return os.path.join(folder, name)

    ramp = (np.arange(64 * 48) % 251).astype(np.uint8).reshape(48, 64)
    tifffile.imwrite(at("whole.tif"), ramp)
    Image.fromarray(ramp).save(at("whole.png"))
    nibabel.save(nibabel.Nifti1Image(np.zeros((8, 8, 4), np.int16), np.eye(4)), at("whole.nii"))
    with open(at("whole.tif"), "rb") as f:
        tiff_size = len(f.read())
    os.mkdir(at("empty folder"))
    os.mkfifo(at("pipe.tif"))
    with open(at("locked.tif"), "wb") as f:
        f.write(b"II*\x00")
    os.chmod(at("locked.tif"), 0)

    # (name, input, status line after "Could not open {path}: ")
    cases = [
        ("empty", cut(at("whole.tif"), at("empty.tif"), 0), "TIFF: the file ends inside its header"),
        ("tiff header", cut(at("whole.tif"), at("header.tif"), 4), "TIFF: the file ends inside its header"),
        ("tiff directory", cut(at("whole.tif"), at("directory.tif"), 8),
         "TIFF: the file ends inside an image directory"),
        ("tiff strip", cut(at("whole.tif"), at("strip.tif"), tiff_size // 2),
         "TIFF page 0: the file ends before its image data"),
        ("tiff last byte", cut(at("whole.tif"), at("last.tif"), -1),
         "TIFF page 0: the file ends before its image data"),
        ("png", cut(at("whole.png"), at("cut.png"), 40), "image error: the file ends before the image data"),
        ("nifti header", cut(at("whole.nii"), at("header.nii"), 100),
         "NIfTI: truncated header: the file ends inside its header"),
        ("nifti payload", cut(at("whole.nii"), at("payload.nii"), -1),
         "NIfTI: truncated pixel payload: need 864 bytes, found 863"),
        ("missing", at("gone.tif"), "no such file or folder"),
        ("folder", at("empty folder"), "no supported images found in it (looked in subfolders too)"),
        ("pipe", at("pipe.tif"), "TIFF: it is a pipe or socket, not a file"),
        ("unreadable", at("locked.tif"), "permission denied"),
    ]
    for name, path, reason in cases:
        report = run(path, name.replace(" ", "-"), as_user=65534 if name == "unreadable" and os.getuid() == 0
                     else None)
        print("%s: %r" % (name, report))
        expected = "Could not open " + path + ": " + reason
        check(report.get("failed") == expected, "%s: status %r, expected %r" % (name, report.get("failed"),
                                                                              expected))
        check("os error" not in report.get("failed", "") and "fill whole buffer" not in report.get("failed", ""),
              "%s: a system number or an internal phrase reaches the user" % name)

    # An OME-TIFF of 2 frames, 3 channels and 4 slices: whole, it opens as such; one byte short (the end of
    # its OME-XML), as a plain stack of its 24 pages that says what it lost.
    tifffile.imwrite(at("cells.ome.tif"), np.zeros((2, 3, 4, 16, 16), np.uint16), metadata={"axes": "TCZYX"})
    whole = run(at("cells.ome.tif"), "ome-whole")
    check(whole.get("status") == "16×16 · 16-bit · c 1/3 (composite) · z 1/4 · t 1/2 · display 0–1 · Red",
          "ome whole: status %r" % whole.get("status"))
    short = run(cut(at("cells.ome.tif"), at("short.ome.tif"), -1), "ome-short")
    check(short.get("status") == "16×16 · 16-bit · z 1/24 · display 0–1 · channels, slices and frames not read: "
          "the file ends inside its OME-XML", "ome short: status %r" % short.get("status"))

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("every damaged input named once with its reason in words")
