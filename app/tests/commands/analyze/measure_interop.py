"""Reads the results CSV that Save CSV wrote with Python's csv module and checks it against the table the
results panel showed (a tab-separated copy of its titles and cells) and, for the first four rows, against
the statistics NumPy computes from the same pixels (the worked examples of measure_test.cpp).

Usage: measure_interop.py RESULTS.csv SHOWN.tsv
"""
import csv
import math
import sys

import numpy as np

csv_path, shown_path = sys.argv[1], sys.argv[2]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def cell_text(field):
    """The panel's text of a CSV value: whole numbers below 1e15 bare, others with three decimals."""
    if field == "":
        return ""
    value = float(field)
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if value == math.trunc(value) and abs(value) < 1e15:
        return "%.0f" % value
    return "%.3f" % value


with open(csv_path, newline="", encoding="utf-8") as f:
    raw = f.read()
check(raw.endswith("\n") and "\r" not in raw, "lines end with a single line feed")
check(not raw.startswith("\ufeff"), "no byte-order mark")
with open(csv_path, newline="", encoding="utf-8") as f:
    table = list(csv.reader(f))
with open(shown_path, encoding="utf-8") as f:
    shown = [line.rstrip("\n").split("\t") for line in f]

header, rows = table[0], table[1:]
check(header == shown[0], "header %r, shown %r" % (header, shown[0]))
check(len(rows) == len(shown) - 1, "%d rows, %d shown" % (len(rows), len(shown) - 1))
for number, (row, cells) in enumerate(zip(rows, shown[1:]), start=1):
    check(len(row) == len(header), "row %d has %d fields" % (number, len(row)))
    check(row[0] == str(number), "row %d numbered %r" % (number, row[0]))
    check(row[1] == cells[1], "row %d label %r, shown %r" % (number, row[1], cells[1]))
    for name, field, text in zip(header[2:], row[2:], cells[2:]):
        check("e" not in field.lower() or field in ("inf", "-inf"), "row %d %s written %r" % (number, name, field))
        check(cell_text(field) == text, "row %d %s: csv %r, shown %r" % (number, name, field, text))

# The worked examples: pixels under the measured region and the pixel area.
y, x = np.mgrid[0:4, 0:4]
words = (1000 * y + 100 * x).astype(np.uint16)
examples = [
    (np.array([1, 2, 3, 4, 5, 9], dtype=np.uint8), 1.0),
    (words[1:3, 1:3].ravel(), 1.0),
    (np.array([-1.5, 0.25, 2.0, 3.25], dtype=np.float32), 1.0),
    (np.array([10, 20, 30, 40, 50, 60, 70, 80], dtype=np.uint8), 0.5 * 0.25),
]
column = {name: i for i, name in enumerate(header)}
for number, (pixels, pixel_area) in enumerate(examples, start=1):
    row = rows[number - 1]
    values = pixels.astype(np.float64)
    expected = {
        "Area": values.size * pixel_area,
        "Mean": values.mean(),
        "Min": values.min(),
        "Max": values.max(),
        "StdDev": values.std(ddof=1),
    }
    for name, want in expected.items():
        got = float(row[column[name]])
        check(math.isclose(got, want, rel_tol=1e-12, abs_tol=0.0), "row %d %s: %r, NumPy %r" % (number, name, got, want))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("checked %d rows" % len(rows))
