// Small planes peeled out of the refined segments that took them in ("PSD.Refine.Peel",
// mesh/qexrefine.h), taken after the refit and before the small planes of unlabelled pixels.
//
// A small face beside or on a large one (a step a few units high, a narrow bevel at a fold) lies within
// the large segment's tolerance, so the mesh-level grouping and the growth give it to the large
// segment, whose plane it then pulls off by a few units of disparity. Its pixels stand out as a
// patch whose residuals from the segment's plane share one sign:
//
//   1 residual  r = d - (a*u + b*v + c) of every valid pixel from its segment's plane, and the
//               segment's spread s = max(n, RMS of r over its pixels), n the frame's noise level
//   2 mark      a pixel is off its plane when the mean residual over the labelled valid pixels of its
//               3 x 3 block exceeds t = "PSD.Refine.PeelThreshold" * s in magnitude and its own
//               residual lies beyond t / 2 on the same side
//   3 patch     each 4-connected patch of off pixels of one segment and one sign, with at least
//               "PSD.Refine.Peel" / 2 pixels, gets its least-squares plane; it is peeled when that
//               plane explains it at least twice as well (RMS) as the segment's and its squared
//               residuals from the segment's plane are at least 15 % of the segment's
//   4 grow      from the patch, breadth first, the segment's valid pixels that the patch's plane
//               explains better than the segment's (by n / 2), and the unlabelled valid pixels, join it when
//               within t = max(1, "PSD.Refine.Tolerance" * n) of its plane; a patch grown to fewer
//               than "PSD.Refine.Peel" pixels gives them back
//   5 refit     the peeled pieces become segments after the others (numbers nSegments, ...), the
//               segments they left get their pixel lists shortened and their planes fitted again
//
// In:  the detector's planarLabels and planarSegmentTable for segments 0 .. nSegments - 1 (the refined
//      ones, with their least-squares planes), pointDisparity with its valid range, the noise level
//      (disparity units).
// Out: the new segments appended to pSegments with Plane, nPix = nPts, piPix (row-major, from pMem),
//      iLabel and Index; the segments they came from with their lists, counts and planes brought up to
//      date; planarLabels and planarSegmentTable updated. Returns the number of new segments; none when
//      "PSD.Refine.Peel" is 0 or below.
//
// Storage: scratch arrays from pScratch, pixel lists and segment objects from the pools (nothing from
// the heap). Linear in the pixels.
#pragma once

#include "mem/qexmem.h"
#include "object/qexobject.h"

class CQEXPlanarSurfaceDetector;

int PeelPlanes(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, CQEXClass* pSegments, CQEXMem* pMem,
               int nSegments, double noise);
