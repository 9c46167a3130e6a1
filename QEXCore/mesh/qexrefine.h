// Pixel refinement of the planar segments after the mesh-level grouping ("PSD.Quality: REFINE").
//
// The grouping gives segments that are unions of mesh triangles, so their borders follow triangle
// edges and small groups of triangles stay as fragments. This step works on pixels:
//
//   1 labels     every pixel's segment from the grouping (PlanarSegmentLabels)
//   1b spikes    with "PSD.Refine.Spikes" above 0, isolated spikes of disparity (mesh/qexspikes.h) count
//                as pixels without depth in every step below and in the small planes
//   2 band       segments with fewer valid pixels than "PSD.Refine.MinSize" lose their pixels, and so
//                does every valid pixel within "PSD.Refine.Band" pixels of a change of label
//   3 fit        each segment's least-squares plane d = a*u + b*v + c over the valid pixels it kept
//   4 grow       the unlabelled valid pixels are handed out by seeded region growing: a pixel next
//                to a segment joins the segment whose plane explains it best, smallest residual
//                first over the whole image, while the residual is below the tolerance
//                t = max(1, "PSD.Refine.Tolerance" * n) with n the frame's noise level; so fragments
//                are absorbed by the neighbour that fits them, border pixels go to the better plane
//                and valid pixels the mesh left out join an adjacent plane that fits them; with
//                "PSD.Refine.Across" the residual is taken across the plane in (u, v, d),
//                |d - a*u - b*v - c| / sqrt(1 + a^2 + b^2), so that steep faces grow whole
//   4b join      with "PSD.Refine.Join" above 0, touching segments whose planes agree are joined
//                (mesh/qexjoin.h)
//   4c border    with "PSD.Refine.Border" above 0, pixels move across the borders to the adjacent
//                segment whose plane explains them better (mesh/qexborder.h)
//   4d again     with "PSD.Refine.SecondBand" above 0, steps 2 to 4 once more with a band of that
//                width, from the planes of the grown and joined segments
//   5 refit      segments left with fewer pixels than the minimum are dropped; the others get the
//                least-squares plane of their pixels (Plane), nPix, nPts, their pixel list (piPix,
//                row-major) and numbers 0, 1, ... in class order (iLabel, Index); dropped segment
//                objects leave the class. The valid triangles of a dropped segment get as pSegment
//                (and iLabel) the segment of the pixel at their centroid, null for none; the others
//                keep theirs (a triangle across a refined border stays with its mesh-level segment).
//
// Pixels without a valid depth keep the segment they had when that segment stays (so that a segment
// is painted over its small holes) and are never moved.
//
// Out: the detector's planarLabels (per pixel the final segment number, -1 for none) and
// planarSegmentTable (segment of each number), with bPlanarRefined set: PlanarSegmentAt and
// PlanarSegmentLabels then read them, so that everything downstream sees the refined segments.
//
// Storage: work arrays from the detector's scratch pool (given back at the end), pixel lists from
// pMem. Linear in the pixels (the growth queue has 32 buckets of residual).
#pragma once

#include "mem/qexmem.h"
#include "object/qexobject.h"

class CQEXPlanarSurfaceDetector;

// Wall-clock milliseconds of the steps of one refinement, for benchmarks.
struct QEXRefineTimes
{
    double labels = 0.0;
    double spikes = 0.0; // the spikes left out of the steps ("PSD.Refine.Spikes", mesh/qexspikes.h)
    double band = 0.0; // with the fit of the planes
    double grow = 0.0;
    double join = 0.0; // the joining of segments whose planes agree (mesh/qexjoin.h)
    double border = 0.0;    // the border competition ("PSD.Refine.Border", mesh/qexborder.h)
    double second = 0.0;    // the second band and growth ("PSD.Refine.SecondBand")
    double refit = 0.0;
    double peel = 0.0;      // the small planes peeled out of segments (mesh/qexpeel.h, mesh/qexpeelblocks.h)
    double small = 0.0;     // the small planes from unlabelled pixels (mesh/qexsmallplanes.h)
    double triangles = 0.0; // the triangles' segments
};

// Refines the segments of pSegments (numbered 0, 1, ... in class order by either grouping) over
// the triangles of pTriangles with noise level `noise` (disparity units). Returns the number of
// segments left. Leaves everything as it is and returns the segment count when the work areas do
// not have the detector's size. pTimes, when given, receives the steps' times.
int RefinePlanarSegments(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXClass* pSegments,
                         CQEXMem* pMem, double noise, QEXRefineTimes* pTimes = nullptr);
