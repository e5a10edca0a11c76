"""ROI-set archives against Python's zipfile: archives written by roi_set_tool must be sound ZIP files
whose entries hold ImageJ ROI records of the expected layout, and archives that zipfile writes (Deflate,
stored, streamed with data descriptors) must read back. Usage: check_roi_sets.py TOOL_EXECUTABLE"""

import io
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def parse_record(data):
    """The header fields and the name of one record, decoded from the byte layout."""
    magic, version, kind = data[0:4], *struct.unpack(">HB", data[4:7])
    top, left, bottom, right, n = struct.unpack(">hhhhH", data[8:18])
    path_length, = struct.unpack(">I", data[36:40])
    options, = struct.unpack(">H", data[50:52])
    h, = struct.unpack(">I", data[60:64])
    c, z, t, name_offset, name_units = struct.unpack(">IIIII", data[h + 4:h + 24])
    name = data[name_offset:name_offset + 2 * name_units].decode("utf-16-be")
    return dict(magic=magic, version=version, kind=kind, bounds=(top, left, bottom, right), n=n,
                path_length=path_length, options=options, position=(c, z, t), name=name, size=len(data),
                h=h)


def record(kind, top, left, bottom, right, points=(), subpixel=None, name="", position=(0, 0, 0), version=227):
    """A record laid out field by field, with a second header and a name."""
    n = len(points)
    coords = b""
    if points:
        coords += b"".join(struct.pack(">h", int(x) - left) for x, _ in points)
        coords += b"".join(struct.pack(">h", int(y) - top) for _, y in points)
        if subpixel:
            coords += b"".join(struct.pack(">f", x) for x, _ in points)
            coords += b"".join(struct.pack(">f", y) for _, y in points)
    header = bytearray(64)
    header[0:4] = b"Iout"
    struct.pack_into(">HB", header, 4, version, kind)
    struct.pack_into(">hhhhH", header, 8, top, left, bottom, right, n)
    struct.pack_into(">H", header, 50, 0x80 if subpixel else 0)
    h = 64 + len(coords)
    struct.pack_into(">I", header, 60, h)
    units = name.encode("utf-16-be")
    second = bytearray(64)
    struct.pack_into(">IIIII", second, 4, *position, h + 64, len(units) // 2)
    return bytes(header) + coords + bytes(second) + units


def read_with_tool(tool, path):
    out = subprocess.run([tool, "read", path], check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        # 1. Our archive, opened by zipfile.
        ours = os.path.join(tmp, "ours.zip")
        subprocess.run([tool, "write", ours], check=True)
        with zipfile.ZipFile(ours) as z:
            check(z.testzip() is None, "zipfile finds a corrupt entry in our archive")
            names = z.namelist()
            check(names == ["rect.roi", "oval.roi", "poly.roi", "poly-2.roi", "ring.roi", "line.roi",
                            "Zelle \u00b5.roi"], f"entry names {names}")
            check(all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist()), "entries not Deflate")
            recs = {name: parse_record(z.read(name)) for name in names}
        rect = recs["rect.roi"]
        check(rect["magic"] == b"Iout" and rect["version"] == 228 and rect["kind"] == 1, f"rect header {rect}")
        check(rect["bounds"] == (4, 3, 9, 13) and rect["size"] == 64 + 64 + 8, f"rect bounds {rect}")
        check(recs["oval.roi"]["kind"] == 2 and recs["oval.roi"]["position"] == (1, 3, 2), "oval position")
        check(recs["poly.roi"]["kind"] == 0 and recs["poly.roi"]["options"] == 0 and recs["poly.roi"]["h"] == 64 + 12,
              "integral polygon layout")
        check(recs["poly-2.roi"]["kind"] == 7 and recs["poly-2.roi"]["options"] == 0x80 and
              recs["poly-2.roi"]["h"] == 64 + 36, "subpixel freehand layout")
        check(recs["ring.roi"]["kind"] == 1 and recs["ring.roi"]["path_length"] == 2 * (3 + 3 * 3 + 1),
              "composite path length")
        check(recs["line.roi"]["kind"] == 3, "line type")
        check(recs["Zelle \u00b5.roi"]["kind"] == 10 and recs["Zelle \u00b5.roi"]["name"] == "Zelle \u00b5",
              "points name")

        # 2. Archives written by zipfile, read here.
        entries = [
            ("a.roi", record(1, 3, 2, 8, 7, name="py-rect"), zipfile.ZIP_DEFLATED),
            ("dir/b.roi", record(0, 1, 1, 9, 8, points=[(1, 1), (8, 2), (4, 9)]), zipfile.ZIP_STORED),
            ("c.roi", record(10, 0, 0, 3, 4, points=[(0.5, 0.25), (3.5, 2.75)], subpixel=True, name="sub",
                             position=(2, 1, 1)), zipfile.ZIP_DEFLATED),
            ("notes.txt", b"not a region", zipfile.ZIP_DEFLATED),
            ("bad.roi", b"Iout" + bytes(10), zipfile.ZIP_DEFLATED),
        ]
        want = ["skipped 1",
                "py-rect|-|Rect(SelRect { x: 2, y: 3, w: 5, h: 5 })",
                "b|-|Polygon { points: [(1.0, 1.0), (8.0, 2.0), (4.0, 9.0)], freehand: false }",
                "sub|1,0,0|Points([(0.5, 0.25), (3.5, 2.75)])"]
        seekable = os.path.join(tmp, "seekable.zip")
        with zipfile.ZipFile(seekable, "w") as z:
            for name, data, method in entries:
                z.writestr(name, data, compress_type=method)
        got = read_with_tool(tool, seekable)
        check(got == want, f"zipfile archive read as {got}")

        # Written to a stream that cannot seek: zipfile puts sizes and CRCs in data descriptors.
        class Unseekable(io.RawIOBase):
            def __init__(self):
                self.buf = bytearray()
            def writable(self):
                return True
            def write(self, b):
                self.buf += b
                return len(b)
        stream = Unseekable()
        with zipfile.ZipFile(stream, "w") as z:
            for name, data, method in entries:
                with z.open(zipfile.ZipInfo(name), "w") as f:
                    f.write(data)
        streamed = os.path.join(tmp, "streamed.zip")
        with open(streamed, "wb") as f:
            f.write(stream.buf)
        with zipfile.ZipFile(streamed) as z:
            check(all(i.flag_bits & 0x08 for i in z.infolist()), "streamed entries without data descriptors")
        got = read_with_tool(tool, streamed)
        check(got == want, f"streamed archive read as {got}")

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all ROI-set interoperability checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
