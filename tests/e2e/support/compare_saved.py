"""Compares the Python module with `segmira --save` on the same frames.

    compare_saved.py SAVED_DIR PNG...

Runs one detector over the PNGs in order (as the program ran the imported sequence: 640 x 480 halved
to the working size) and checks, frame by frame, that the label image equals n-planes.png and that
every plane row equals the row of n-planes.csv at the precision the file prints (a, b, c to nine
significant digits, the normal to 1e-6, distance and RMS to 1e-3 mm). Exit status 0 when all agree.
"""
import csv
import sys

import numpy as np
from PIL import Image

import segmira


def formatted(plane):
    """The row of n-planes.csv that the program writes for this plane."""
    row = [str(plane.index), str(plane.pixels), str(plane.points)]
    row += ["%.9g" % x for x in (plane.a, plane.b, plane.c)] if plane.has_image_plane else ["", "", ""]
    if plane.has_3d:
        row += ["%.6f" % x for x in plane.normal] + ["%.3f" % plane.distance, "%.3f" % plane.rms]
    else:
        row += [""] * 5
    return row


def main():
    saved, pngs = sys.argv[1], sys.argv[2:]
    detector = segmira.Detector(working_size="half")
    failures = 0
    for n, png in enumerate(pngs):
        depth = np.asarray(Image.open(png)).astype(np.uint16, copy=False)
        labels, planes = detector.detect(depth)
        expected = np.asarray(Image.open("%s/%05d-planes.png" % (saved, n)))
        if labels.shape != expected.shape or not np.array_equal(labels, expected):
            print("FAIL: frame %d: label image differs from %05d-planes.png" % (n, n))
            failures += 1
        with open("%s/%05d-planes.csv" % (saved, n), newline="") as f:
            rows = list(csv.reader(f))[1:]
        if len(rows) != len(planes):
            print("FAIL: frame %d: %d planes, the file has %d" % (n, len(planes), len(rows)))
            failures += 1
            continue
        for plane, row in zip(planes, rows):
            if formatted(plane) != row:
                print("FAIL: frame %d plane %d: %s, the file has %s" % (n, plane.index, formatted(plane), row))
                failures += 1
        print("frame %d: %d planes, %d labelled pixels" % (n, len(planes), int(np.count_nonzero(labels))))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
