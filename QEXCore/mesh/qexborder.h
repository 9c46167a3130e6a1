// Border competition, a step of the pixel refinement ("PSD.Refine.Border", mesh/qexrefine.h), taken
// after the growth and the joining.
//
// The band of the refinement reaches "PSD.Refine.Band" pixels from the mesh-level borders; where
// the grouping put a border further from the fold, a corner of one face stays with its neighbour
// however badly that neighbour's plane explains it. Here the borders move to where the planes say:
// a labelled valid pixel of segment A with a 4-neighbour of segment B goes to B when
//
//     r_B < t  and  r_B / s_B + m < r_A / s_A,      r_X = |d - (a_X u + b_X v + c_X)|
//
// with the planes d = a u + b v + c of the segments' valid pixels, s_X = max(n, RMS residual of X's
// pixels from its plane) the segment's own spread (a steep face, whose disparities jump between
// neighbouring pixels, spreads far more than the frame's noise level n), t = max(1,
// "PSD.Refine.Tolerance" * n), m = "PSD.Refine.BorderMargin", the best such B when there are
// several. Its neighbours are then looked at again, so that a border walks as far as it has to:
//
//     A A A A|B B        A A|B B B B       the fold lies where the residuals meet; pixels between
//     A A A A|B B   ->   A A|B B B B       the mesh border and the fold leave A one after another,
//     A A A A A|B        A A A|B B B       each explained better by B by more than the margin
//
// The planes and spreads stay fixed during a pass, so every move lowers a pixel's scaled residual and
// a pass ends; the next pass ("PSD.Refine.Border" passes in all, fewer when one moves nothing) starts
// from the planes of the pixels as they then are. Unlabelled pixels and pixels without a valid depth keep their
// label.
//
// In:  the detector's planarLabels (per pixel segment number 0 .. nSegments - 1 or -1) and
//      pointDisparity with its valid range, the noise level (disparity units), pSums[k] the sums of
//      the valid pixels of segment k (mesh/qexplanesums.h).
// Out: planarLabels with the moved pixels' new numbers, pSums brought up to date. Returns the number
//      of moves.
//
// Storage: scratch arrays from pScratch (nothing from the heap): per segment its plane and spread,
// per pixel a queue byte, a ring of pixel numbers and the list of the pixels queued. The first pass
// is linear in the pixels, the moves and later passes in the pixels along the borders.
#pragma once

#include "mem/qexmem.h"
#include "mesh/qexplanesums.h"

class CQEXPlanarSurfaceDetector;

int CompeteBorders(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, int nSegments, double noise,
                   QEXPlaneSums* pSums);
