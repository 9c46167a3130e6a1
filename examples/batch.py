#!/usr/bin/env python3
"""Planes of a folder of depth PNGs, with a pool of worker processes, into one CSV file.

    batch.py FOLDER OUT.csv [--jobs N] [--half] [--scale UNITS_PER_METRE] [--intrinsics FX FY CX CY]

Every 16-bit PNG of FOLDER (sorted by name) is one frame in millimetres (other units with --scale,
5000 for TUM). Each worker process builds one detector and keeps it for all its frames. The CSV has
one row per plane: file,index,pixels,points,nx,ny,nz,distance_mm,rms_mm,cx_mm,cy_mm,cz_mm.
"""
import argparse
import concurrent.futures
import csv
import os
import sys

import numpy as np
from PIL import Image

import segmira

_detector = None


def _start_worker(settings):
    """Builds the worker's detector once; frames of another size get their own."""
    global _detector
    _detector = (settings, None)


def read_depth_png(path):
    """A 16-bit single-channel PNG as a uint16 array, or None for any other image."""
    with Image.open(path) as image:
        if image.mode not in ("I;16", "I;16B", "I;16L", "I"):
            return None
        # Pillow opens some 16-bit PNGs as 32-bit integers ("I"); their values still fit 16 bits.
        return np.asarray(image).astype(np.uint16, copy=False)


def _planes_of(path):
    """The plane rows of one PNG (runs in a worker)."""
    global _detector
    settings, detector = _detector
    depth = read_depth_png(path)
    if depth is None:
        return path, None, "not a 16-bit single-channel image"
    if detector is None or detector.working_shape is None or settings.get("shape") != depth.shape:
        kwargs = {k: v for k, v in settings.items() if k != "shape"}
        detector = segmira.Detector(width=depth.shape[1], height=depth.shape[0], **kwargs)
        settings = dict(settings, shape=depth.shape)
        _detector = (settings, detector)
    _, planes = detector.detect(depth)
    rows = [[os.path.basename(path), p.index, p.pixels, p.points, *("%.6f" % x for x in p.normal),
             "%.3f" % p.distance, "%.3f" % p.rms, *("%.3f" % x for x in p.centroid)]
            for p in planes if p.has_3d]
    return path, rows, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("out")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--half", action="store_true", help="work on the frames halved")
    parser.add_argument("--scale", type=float, default=1000.0, help="image units per metre")
    parser.add_argument("--intrinsics", type=float, nargs=4, metavar=("FX", "FY", "CX", "CY"))
    args = parser.parse_args()

    files = sorted(os.path.join(args.folder, f) for f in os.listdir(args.folder) if f.lower().endswith(".png"))
    if not files:
        print("batch.py: no PNG files in %s" % args.folder, file=sys.stderr)
        return 1
    settings = {"units_per_metre": args.scale, "working_size": "half" if args.half else "full"}
    if args.intrinsics:
        settings.update(zip(("fx", "fy", "cx", "cy"), args.intrinsics))

    with open(args.out, "w", newline="") as f, concurrent.futures.ProcessPoolExecutor(
            max_workers=args.jobs, initializer=_start_worker, initargs=(settings,)) as pool:
        writer = csv.writer(f)
        writer.writerow(["file", "index", "pixels", "points", "nx", "ny", "nz", "distance_mm", "rms_mm",
                         "cx_mm", "cy_mm", "cz_mm"])
        for path, rows, error in pool.map(_planes_of, files):
            if error:
                print("batch.py: %s: %s; skipped" % (path, error), file=sys.stderr)
            else:
                writer.writerows(rows)
    print("batch.py: %d frames into %s" % (len(files), args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
