"""DICOM files written by pydicom (explicit and implicit VR little endian, explicit big endian; signed and
unsigned 8/12/16-bit; rescale and window; RGB interleaved and planar; classic multi-frame stacked and timed;
enhanced multi-frame with functional groups), and the same files re-encoded by dcmtk (dcmcrle, dcmcjpls,
dcmcjpeg lossless) and GDCM (gdcmconv JPEG 2000), read back through the DICOM file reader. Each must report
the frame count, frame table, geometry, window, rescaling and layout that pydicom reads, and decode frame 0
to the samples of the uncompressed original. A YBR_FULL RLE file must decode to RGB, a YBR_FULL_422 JPEG file
to pydicom's colour conversion; a one-frame file with a FrameIncrementPointer and an empty SliceThickness opens.
Usage: dicom_interop.py CHECKER (the dicom_file_check program)."""

import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.pixel_data_handlers.util import convert_color_space
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRBigEndian, ExplicitVRLittleEndian, ImplicitVRLittleEndian, generate_uid

checker = sys.argv[1]
folder = tempfile.mkdtemp(prefix="qv-dicom-")
rng = np.random.default_rng(5)
failures = []


def base(rows, cols, ts, frames=1):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ts
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.SeriesInstanceUID = "1.2.826.0.1.3680043.8.498.1"
    ds.Modality = "OT"
    ds.Rows, ds.Columns = rows, cols
    if frames > 1:
        ds.NumberOfFrames = frames
    ds.is_little_endian = ts != ExplicitVRBigEndian
    ds.is_implicit_VR = ts == ImplicitVRLittleEndian
    return ds


def gray(ds, arr, bits_stored=None, signed=False):
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = arr.dtype.itemsize * 8
    ds.BitsStored = bits_stored or ds.BitsAllocated
    ds.HighBit = ds.BitsStored - 1
    ds.PixelRepresentation = 1 if signed else 0
    order = ">" if not ds.is_little_endian else "<"
    ds.PixelData = arr.astype(arr.dtype.newbyteorder(order)).tobytes()


def save(ds, name):
    path = os.path.join(folder, name)
    ds.save_as(path, write_like_original=False)
    return path


def run(path):
    report = path + ".txt"
    samples = path + ".raw"
    if os.path.exists(samples):
        os.remove(samples)
    subprocess.run([checker, path, report, samples], check=True)
    lines = open(report).read().splitlines()
    data = open(samples, "rb").read() if os.path.exists(samples) else None
    return lines, data


def field(lines, key):
    for line in lines:
        if line.startswith(key + " "):
            return line[len(key) + 1:]
    return None


def frame_line(lines, k):
    prefix = "frame %d " % k
    for line in lines:
        if line.startswith(prefix):
            return dict(kv.split("=", 1) for kv in line[len(prefix):].split(" "))
    return None


def numbers(text):
    return None if text == "none" else [float(v) for v in text.split(",")]


def check(name, cond, what):
    if not cond:
        failures.append("%s: %s" % (name, what))


def compare(name, path, expected_samples, ybr_to_rgb=False):
    """The reader's report against pydicom's reading of the same file."""
    lines, data = run(path)
    if field(lines, "error") is not None:
        failures.append("%s: refused: %s" % (name, field(lines, "error")))
        return
    ds = pydicom.dcmread(path, stop_before_pixels=True)
    frames = int(getattr(ds, "NumberOfFrames", 1))
    check(name, field(lines, "frames") == str(frames), "frames %s" % field(lines, "frames"))
    layout = field(lines, "layout").split()
    check(name, [int(layout[0]), int(layout[1])] == [ds.Columns, ds.Rows], "size %s" % layout[:2])
    check(name, [int(v) for v in layout[2:5]] == [ds.BitsAllocated, ds.BitsStored, ds.HighBit], "bits %s" % layout)
    check(name, field(lines, "syntax") == str(ds.file_meta.TransferSyntaxUID), "syntax")
    if ds.file_meta.TransferSyntaxUID.is_compressed:
        # The frame table against pydicom's own walk of the encapsulated items.
        with open(path, "rb") as f:
            full = pydicom.dcmread(f)
        table = field(lines, "encapsulated")
        check(name, table is not None, "not encapsulated")
        if table:
            counts = [int(v) for v in table.split()[1:]]
            expected = [len(fr) for fr in pydicom.encaps.generate_pixel_data(full.PixelData, frames)]
            check(name, counts == expected, "fragments per frame %s, pydicom %s" % (counts, expected))
    for k in range(frames):
        got = frame_line(lines, k)
        check(name, got is not None, "frame %d missing" % k)
        if not got:
            continue
        slope = float(getattr(ds, "RescaleSlope", 1.0))
        check(name, float(got["slope"]) == slope, "slope %s" % got["slope"])
        if "ImageOrientationPatient" in ds:
            check(name, numbers(got["ori"]) == [float(v) for v in ds.ImageOrientationPatient], "orientation")
        if "PixelSpacing" in ds:
            check(name, numbers(got["spacing"]) == [float(v) for v in ds.PixelSpacing], "spacing")
    if expected_samples is not None:
        if data is None:
            failures.append("%s: frame 0 not decoded: %s" % (name, field(lines, "decode-error")))
            return
        if ybr_to_rgb:
            got = np.frombuffer(data, np.uint8).astype(int)
            diff = np.abs(got - expected_samples.astype(int).ravel()).max()
            check(name, diff <= 1, "YBR_FULL to RGB differs by %d" % diff)
        else:
            check(name, data == expected_samples.tobytes(), "frame 0 samples differ")
    return lines


def recode(tool_args, source, name):
    target = os.path.join(folder, name)
    subprocess.run(tool_args + [source, target], check=True, stdout=subprocess.DEVNULL)
    return target


def recode_gdcm(source, name):
    target = os.path.join(folder, name)
    subprocess.run(["gdcmconv", "--j2k", source, target], check=True, stdout=subprocess.DEVNULL)
    return target


# Gray images in three encodings and several sample types, re-encoded losslessly.
u16 = rng.integers(0, 65535, size=(40, 48), dtype=np.uint16)
u12 = rng.integers(0, 4095, size=(40, 48), dtype=np.uint16)
s16 = rng.integers(-2048, 2047, size=(40, 48), dtype=np.int16)
u8 = rng.integers(0, 255, size=(40, 48), dtype=np.uint8)
for ts, tag in [(ExplicitVRLittleEndian, "el"), (ImplicitVRLittleEndian, "il"), (ExplicitVRBigEndian, "eb")]:
    for arr, bits, signed, label in [(u16, 16, False, "u16"), (u12, 12, False, "u12"), (s16, 12, True, "s16"),
                                     (u8, 8, False, "u8")]:
        ds = base(40, 48, ts)
        gray(ds, arr, bits, signed)
        ds.RescaleSlope = 2
        ds.RescaleIntercept = -1024
        ds.WindowCenter = 40
        ds.WindowWidth = 400
        ds.ImagePositionPatient = [1.5, -2, 3.25]
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.PixelSpacing = [0.5, 0.25]
        path = save(ds, "%s_%s.dcm" % (tag, label))
        lines = compare(path, path, arr.astype(arr.dtype.newbyteorder("<")))
        if lines:
            f0 = frame_line(lines, 0)
            check(path, f0["window"] == "-160,239", "window %s" % f0["window"])
            check(path, f0["intercept"] == "-1024", "intercept %s" % f0["intercept"])
            check(path, f0["pos"] == "1.5,-2,3.25", "position %s" % f0["pos"])
        if tag == "el":
            compare("rle " + label, recode(["dcmcrle"], path, "rle_%s.dcm" % label), arr)
            compare("jpls " + label, recode(["dcmcjpls"], path, "jls_%s.dcm" % label), arr)
            if label != "s16":
                compare("jpeg " + label, recode(["dcmcjpeg", "+e1"], path, "jpg_%s.dcm" % label), arr)
            compare("j2k " + label, recode_gdcm(path, "j2k_%s.dcm" % label), arr)

# RGB, interleaved and planar.
rgb = rng.integers(0, 255, size=(20, 30, 3), dtype=np.uint8)
for planar in (0, 1):
    ds = base(20, 30, ExplicitVRLittleEndian)
    ds.SamplesPerPixel = 3
    ds.PhotometricInterpretation = "RGB"
    ds.PlanarConfiguration = planar
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = (rgb.transpose(2, 0, 1) if planar else rgb).tobytes()
    path = save(ds, "rgb%d.dcm" % planar)
    lines = compare(path, path, rgb.transpose(2, 0, 1) if planar else rgb)
    check(path, field(lines, "layout").split()[6:8] == ["1", str(planar)], "colour/planar")
    if planar == 0:
        compare("rle rgb", recode(["dcmcrle"], path, "rle_rgb.dcm"), rgb)
        compare("jpls rgb", recode(["dcmcjpls"], path, "jls_rgb.dcm"), rgb)
        compare("j2k rgb", recode_gdcm(path, "j2k_rgb.dcm"), rgb)
        # YBR_FULL_422 JPEG, as dcmcjpeg writes colour with +cy (and ultrasound and endoscopy are stored):
        # the decoder's full-resolution YCbCr must come out as pydicom's colour conversion of the frame.
        ybr422 = recode(["dcmcjpeg", "+eb", "+cy"], path, "jpg_ybr422.dcm")
        decoded = pydicom.dcmread(ybr422)
        check(ybr422, decoded.PhotometricInterpretation == "YBR_FULL_422", "dcmcjpeg wrote YBR_FULL_422")
        compare("jpeg ybr_full_422", ybr422, convert_color_space(decoded.pixel_array, "YBR_FULL", "RGB"),
                ybr_to_rgb=True)

# YBR_FULL stored natively (which the reader refuses), then RLE-encoded: it must decode to RGB.
ybr = rgb.astype(float)
y = 0.299 * ybr[..., 0] + 0.587 * ybr[..., 1] + 0.114 * ybr[..., 2]
cb = 128 - 0.168736 * ybr[..., 0] - 0.331264 * ybr[..., 1] + 0.5 * ybr[..., 2]
cr = 128 + 0.5 * ybr[..., 0] - 0.418688 * ybr[..., 1] - 0.081312 * ybr[..., 2]
ybr8 = np.clip(np.round(np.stack([y, cb, cr], axis=-1)), 0, 255).astype(np.uint8)
ds = base(20, 30, ExplicitVRLittleEndian)
ds.SamplesPerPixel = 3
ds.PhotometricInterpretation = "YBR_FULL"
ds.PlanarConfiguration = 0
ds.BitsAllocated = ds.BitsStored = 8
ds.HighBit = 7
ds.PixelRepresentation = 0
ds.PixelData = ybr8.tobytes()
path = save(ds, "ybr_native.dcm")
lines, _ = run(path)
check(path, field(lines, "error") ==
      "DICOM: Native DICOM YBR pixels are unsupported; use RGB or an encapsulated transfer syntax", "native YBR")
ybr_rle = recode(["dcmcrle"], path, "ybr_rle.dcm")
check(ybr_rle, pydicom.dcmread(ybr_rle).PhotometricInterpretation == "YBR_FULL", "dcmcrle kept YBR_FULL")
compare("rle ybr_full", ybr_rle, rgb, ybr_to_rgb=True)

# One frame of nuclear-medicine origin: a FrameIncrementPointer to the energy-window and detector vectors
# (which the module requires even for one frame) and an empty SliceThickness, as scanners write them; native,
# JPEG lossless and JPEG 2000.
ds = base(40, 48, ExplicitVRLittleEndian)
gray(ds, u8)
ds.NumberOfFrames = 1
ds.FrameIncrementPointer = [pydicom.tag.Tag(0x0054, 0x0010), pydicom.tag.Tag(0x0054, 0x0020)]
ds.SliceThickness = None
path = save(ds, "nm_one_frame.dcm")
check(path, pydicom.dcmread(path).SliceThickness in (None, ""), "empty SliceThickness written")
compare(path, path, u8)
compare("jpeg nm", recode(["dcmcjpeg", "+e1"], path, "jpg_nm.dcm"), u8)
compare("j2k nm", recode_gdcm(path, "j2k_nm.dcm"), u8)

# Classic multi-frame: stacked along the normal, and timed cine frames.
stack = rng.integers(0, 4000, size=(3, 16, 20), dtype=np.uint16)
ds = base(16, 20, ExplicitVRLittleEndian, frames=3)
gray(ds, stack)
ds.ImagePositionPatient = [10, 20, 30]
ds.ImageOrientationPatient = [0, 1, 0, 0, 0, -1]
ds.SpacingBetweenSlices = 2.5
path = save(ds, "classic_stack.dcm")
lines = compare(path, path, stack[0])
for k in range(3):
    # The slice normal of rows along +y and columns along -z is -x.
    check(path, frame_line(lines, k)["pos"] == "%.17g,20,30" % (10 - 2.5 * k),
          "frame %d position %s" % (k, frame_line(lines, k)["pos"]))
compare("rle classic", recode(["dcmcrle"], path, "rle_classic.dcm"), stack[0])
compare("jpls classic", recode(["dcmcjpls"], path, "jls_classic.dcm"), stack[0])
ds = base(16, 20, ExplicitVRLittleEndian, frames=3)
gray(ds, stack)
ds.FrameTime = 40
ds.FrameIncrementPointer = pydicom.tag.Tag(0x0018, 0x1063)
path = save(ds, "classic_timed.dcm")
lines = compare(path, path, stack[0])
check(path, [frame_line(lines, k)["temporal"] for k in range(3)] == ["1", "2", "3"], "temporal indices")
check(path, frame_line(lines, 0)["timed"] == "1", "timed")

# Enhanced multi-frame: shared pixel measures, per-frame positions and stack positions.
ds = base(16, 20, ExplicitVRLittleEndian, frames=3)
gray(ds, stack)
measures = Dataset()
measures.PixelSpacing = [0.7, 0.8]
measures.SliceThickness = 1.25
orientation = Dataset()
orientation.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
shared = Dataset()
shared.PixelMeasuresSequence = Sequence([measures])
shared.PlaneOrientationSequence = Sequence([orientation])
ds.SharedFunctionalGroupsSequence = Sequence([shared])
per_frame = []
for k in range(3):
    item = Dataset()
    position = Dataset()
    position.ImagePositionPatient = [0, 0, 5.0 * k]
    content = Dataset()
    content.InStackPositionNumber = k + 1
    content.StackID = "1"
    item.PlanePositionSequence = Sequence([position])
    item.FrameContentSequence = Sequence([content])
    per_frame.append(item)
ds.PerFrameFunctionalGroupsSequence = Sequence(per_frame)
path = save(ds, "enhanced.dcm")
lines = compare(path, path, stack[0])
for k in range(3):
    f = frame_line(lines, k)
    check(path, f["pos"] == "0,0,%s" % ("%.17g" % (5.0 * k)), "enhanced position %s" % f["pos"])
    check(path, f["stackpos"] == str(k + 1) and f["spacing"] == "0.69999999999999996,0.80000000000000004" and
          f["slice"] == "1.25", "enhanced frame %d: %s" % (k, f))
compare("jpls enhanced", recode(["dcmcjpls"], path, "jls_enhanced.dcm"), stack[0])

shutil.rmtree(folder)
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
