// Small planes found in blocks of a large refined segment ("PSD.Refine.PeelBlocks"), taken after the
// pixel peeling (mesh/qexpeel.h) and before the small planes of unlabelled pixels.
//
// A small face a large segment took in lies only 2-3 n off the segment's plane (n the frame's noise),
// too little for a test of single pixels, but all its pixels lie off on one side: over a blob of m
// pixels the mean offset stands out against n / sqrt(m). The step looks at block means instead of
// pixels, so that it costs one pass over the image and a little per block:
//
//   1 blocks    the image is cut into B x B blocks, B = "PSD.Refine.PeelBlocks"; a block whose valid
//               pixels all belong to one segment of at least kHostBlocks blocks' worth of valid
//               pixels gets its integer moment sums (the tests below take the blocks with at least
//               3/4 of B^2 valid pixels)
//   2 offset    its mean residual m_b from the segment's plane is significant when
//               |m_b| sqrt(n_b) > kBlockZ s, s = max(n, the segment's RMS over its full blocks)
//   3 blob      8-connected blocks of one segment, significant on one side, form a candidate; its own
//               plane comes from the sum of the blocks' sums; it goes on when that plane's squared
//               residuals over the blob are below 1 / kGain^2 of the segment plane's, the blob holds at
//               most half of the segment, and the tests of step 4 pass at half their thresholds on
//               the blob and the ring of blocks around it
//   4 grow      the blob's pixels of the segment that the candidate's plane explains better (by n / 2)
//               and within t = max(1, "PSD.Refine.Tolerance" * n) seed it; from them, breadth first,
//               the segment's valid pixels that pass the same test and the unlabelled valid pixels
//               within t join it, up to kGrowMax times the blob's pixels; it is kept with at least
//               2 B^2 pixels when its mean offset from the segment's plane exceeds that of the
//               segment's pixels just outside it by kContrast n, its own plane tilts against the
//               segment's by kTilt n across its width, and kBorder of its outline borders other
//               segments or unlabelled pixels (the faces the grouping runs together are the narrow
//               ones at folds and edges; the range images show one-signed bumps of 2-3 n inside
//               large planes as well); otherwise its pixels go back
//   5 lists     the new segments come after the others (numbers nSegments, ...) with their
//               least-squares planes; the segments they left get their lists shortened and keep
//               their planes (a face is a small share of its host, and a refit would pass over all
//               of the host's pixels)
//
// In:  the detector's planarLabels and planarSegmentTable for segments 0 .. nSegments - 1 with their
//      least-squares planes and row-major pixel lists, pointDisparity with its valid range, the noise
//      level (disparity units).
// Out: as PeelPlanes (mesh/qexpeel.h): the new segments appended to pSegments with Plane, nPix, nPts,
//      piPix (row-major, from pMem), iLabel and Index; the segments they came from with their lists
//      and counts brought up to date;
//      planarLabels and planarSegmentTable updated. Returns the number of new segments; none when
//      "PSD.Refine.PeelBlocks" is below 2.
//
// Storage: scratch arrays from pScratch, pixel lists and segment objects from the pools (nothing from
// the heap). One pass over the pixels, then linear in the blocks and in the pixels of the candidates
// and of the segments they leave.
#pragma once

#include "mem/qexmem.h"
#include "object/qexobject.h"

class CQEXPlanarSurfaceDetector;

int PeelBlockPlanes(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, CQEXClass* pSegments,
                    CQEXMem* pMem, int nSegments, double noise);
