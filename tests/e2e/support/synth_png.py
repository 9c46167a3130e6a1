"""Writes a synthetic depth frame as a 640 x 480 16-bit PNG in millimetres.

    synth_png.py DEPTH_TEXT OUT.png

DEPTH_TEXT is a depth text file of segmira-synth (Kinect disparities, 320 x 240); each pixel becomes a
2 x 2 block of its depth in millimetres, so that halving gives the frame back.
"""
import math
import sys

import numpy as np
from PIL import Image


def main():
    with open(sys.argv[1]) as f:
        width = int(f.readline().split()[1])
        height = int(f.readline().split()[1])
        d = np.array(f.read().split(), dtype=np.int32).reshape(height, width)
    mm = np.zeros(d.shape, dtype=np.uint16)
    valid = d < 1090
    mm[valid] = np.round(np.tan(d[valid] / 2842.5 + 1.1863) * 123.6).astype(np.uint16)
    Image.fromarray(np.kron(mm, np.ones((2, 2), dtype=np.uint16))).save(sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
