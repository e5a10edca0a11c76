"""Checks a ROI set that the ROIs tab's Save... wrote, with Python's own ZIP reader, then repacks its
records into a second archive the way another program might (stored and deflated entries, a folder entry,
a text file beside them) for the Open... side to read.

Usage: roi_set_interop.py ARCHIVE EXPECTED_NAMES REPACKED
  EXPECTED_NAMES: the entry names in order, joined by "|".
"""
import stat
import sys
import zipfile

archive, expected, repacked = sys.argv[1], sys.argv[2].split("|"), sys.argv[3]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


with zipfile.ZipFile(archive) as z:
    check(z.testzip() is None, "a CRC does not match")
    infos = z.infolist()
    check([i.filename for i in infos] == expected, f"entries {[i.filename for i in infos]}")
    records = []
    for info in infos:
        check(info.compress_type == zipfile.ZIP_DEFLATED, f"{info.filename}: method {info.compress_type}")
        check(info.date_time == (1980, 1, 1, 0, 0, 0), f"{info.filename}: time {info.date_time}")
        mode = info.external_attr >> 16
        check(stat.S_ISREG(mode) and stat.S_IMODE(mode) == 0o644, f"{info.filename}: mode {oct(mode)}")
        check(not info.is_dir(), f"{info.filename} is a folder")
        data = z.read(info)
        check(data[:4] == b"Iout", f"{info.filename}: signature {data[:4]!r}")
        records.append((info.filename, data))

with zipfile.ZipFile(repacked, "w") as out:
    out.writestr(zipfile.ZipInfo("rois/"), b"")
    out.writestr("readme.txt", b"not a region")
    for n, (name, data) in enumerate(records):
        method = zipfile.ZIP_STORED if n % 2 == 0 else zipfile.ZIP_DEFLATED
        out.writestr("rois/" + name, data, compress_type=method)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("the peer agrees")
