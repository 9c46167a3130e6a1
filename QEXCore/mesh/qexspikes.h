// Isolated spikes of disparity, which the pixel refinement ("PSD.Refine.Spikes", mesh/qexrefine.h)
// treats as pixels without depth.
//
// A range sensor gives a few pixels at a depth edge, or on a steep face seen at a grazing angle, a
// disparity tens or hundreds of units off from everything around them. The mesh puts them into the
// triangles of a segment, and a few such pixels pull a small segment's least-squares plane far from
// its other pixels, so that the growth, the border competition and the small planes then misjudge
// the faces beside it. A valid pixel is a spike when its disparity differs by more than `limit` from
// every valid 4-neighbour but at most one, and from at least two of them:
//
//        .                  .
//      . X .    X: spike    . X .    a pair of spikes: each differs from three of its four
//        .                  . X .    neighbours
//                             .
//
// so a single pixel or a pair stands out (and so do the two ends of a one-pixel ridge), while the
// rest of such a ridge (two neighbours along it agree)
// and every pixel of a surface, however steep its disparities run (its neighbours on one side agree
// within the slope), do not.
//
// In:  the detector's pointDisparity with its valid range (width x height), the limit (disparity
//      units, above 0).
// Out: one byte per pixel from pScratch, 0xff for a spike and 0 otherwise; nullptr when
//      "PSD.Refine.Spikes" is 0 or below or the disparities do not have the detector's size.
//      *pCount, when given, receives the number of spikes.
//
// Storage: pScratch only. One pass over the pixels.
#pragma once

#include "mem/qexmem.h"

class CQEXPlanarSurfaceDetector;

const unsigned char* MarkSpikes(const CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, double limit,
                                int* pCount = nullptr);
