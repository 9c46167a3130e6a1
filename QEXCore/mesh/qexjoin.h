// Joining of adjacent refined segments whose planes agree, a step of the pixel refinement
// ("PSD.Refine.Join", mesh/qexrefine.h), taken after the growth and before the final fit.
//
// WER's cut leaves some large planes in two or more segments, and the growth then gives each part a
// clean border against the other; their pixel planes show that they are one. Two segments touch when
// two 4-neighbouring valid pixels carry their labels. The cost of joining A and B is
//
//     c(A, B) = (RSS(A u B) - RSS(A) - RSS(B)) / min(|A|, |B|)
//
// with RSS the residual sum of squares of a set's least-squares plane d = a*u + b*v + c: about the
// mean squared distance of the smaller part from the plane they would share, so that a small plane
// beside a large one is not joined because its misfit is spread over many pixels. Pairs are joined
// cheapest first while c < (j * n)^2, j = detector.refineJoin, n the frame's noise level; costs are
// brought up to date after each join. With f = detector.refineJoinSpread above 0 the limit of a pair
// is max((j * n)^2, f^2 * min(RSS(A) / |A|, RSS(B) / |B|)): parts that both spread far more than the
// noise (a curved surface cut in two) are judged by their own misfit (the pairs are then taken in
// the order of their cost over their limit).
//
// In:  the detector's planarLabels (per pixel segment number 0 .. nSegments - 1 or -1) and
//      pointDisparity with its valid range, the noise level (disparity units).
// Out: planarLabels rewritten so that every pixel of a joined segment carries the number of the part
//      with the lowest number; the other part is left without pixels. Returns the number of joins.
//      Pixels without a valid depth are relabelled like the others.
//
// Storage: scratch arrays from pScratch (nothing from the heap). Linear in the pixels plus
// O(joins * pairs) for the greedy order; touching pairs are at most 3 * nSegments (a planar map).
#pragma once

#include "mem/qexmem.h"

class CQEXPlanarSurfaceDetector;

struct QEXPlaneSums;

// pSums, when given, holds the sums of every segment's valid pixels (as the labels stand), which
// saves summing them here. pParts, when given, receives (after at least one join) each segment's
// part, the number its pixels are to carry, and planarLabels is left as it is for the caller to
// rewrite in a pass of its own.
int JoinAgreeingSegments(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, int nSegments, double noise,
                         const QEXPlaneSums* pSums = nullptr, int* pParts = nullptr);
