// Planar grouping of the adaptive (STRM) mesh: region growing of planar segments over the valid
// triangles, seeds in order of decreasing image area.
//
// In:  the triangle class after the triangulation (mesh triangles with pEdge, N, lenN, nPix, nPts,
//      ppPts and object flag QEX_TRIANGLE_INVALID; attributes pSegment (kind 7) and pPolygon (kind 5)
//      in their attribute blocks), the detector's point map and "PSD.STRM.uvdTol".
// Out: one CQEX2DRegion2 per planar segment in the segment class, in creation order, with
//      N, lenN, offset   the integer plane of its seed triangle (offset = N . (u, v, d) of a vertex),
//      Plane             d = a*u + b*v + c fitted by least squares to the seed's points,
//      nPix, nPts, area2 sums over its triangles (area2 = twice the image area, square pixels),
//      Index, iLabel     its number 0, 1, ... in the class (Index is 16 bits; iLabel holds it whole),
//      triangle range    list head ListIndex9 of the segment class: a (ppBegin, ppEnd) slice of one
//                        shared array of triangle pointers (frame pool), seed first, then the
//                        triangles in the order they joined;
//      and on every triangle: offset, area2, iLabel (segment number, -1 for none), pSegment (null for
//      none), pPolygon = null, object flag QEX_TRIANGLE_VISITED cleared.
//
// A segment grows across the edges of its triangles, the pair with the most similar normals first
// (largest cosine; the earlier candidate among equals). A neighbour joins when it is valid and either
// shares a second edge with the segment or its third vertex D lies strictly within the tolerance of
// the seed's plane: |N . D - offset| < uvdTol * lenN (N-scaled disparity units).
//
// Storage: the segment objects and the triangle array come from the frame pool; the candidate heap
// from the detector's scratch pool (given back at the end), or the frame pool when there is none.
#pragma once

#include "detector/qexpoolmark.h"
#include "mem/qexmem.h"
#include "mesh/qexmesh.h"
#include "object/qexobject.h"

#include <optional>

class CQEXPlanarSurfaceDetector;

// Object flag of a mesh triangle: visited by the polygon step of hierarchical merging.
constexpr unsigned QEX_TRIANGLE_VISITED = 0x400000;

// A triangle with at most this many points never seeds a segment (it may still join one).
constexpr int QEX_PLANAR_MIN_SEED_POINTS = 10;

// Scratch storage of one step: the detector's scratch pool, given back when the scope ends; or, when
// there is no scratch pool or it is a pool the step's results come from, that result pool without a
// mark (the scratch then stays until the frame's pool is cleared).
class CQEXScratchScope
{
  public:
    CQEXScratchScope(CQEXMem* pScratch, CQEXMem* pResults, CQEXMem* pResults2 = nullptr)
        : pMem(pScratch && pScratch != pResults && pScratch != pResults2 ? pScratch : pResults)
    {
        if (pMem && pMem != pResults)
            mark.emplace(pMem);
    }
    CQEXScratchScope(const CQEXScratchScope&) = delete;
    CQEXScratchScope& operator=(const CQEXScratchScope&) = delete;

    CQEXMem* const pMem;

  private:
    std::optional<CQEXMemMark> mark;
};

// A candidate of the segment being grown: a half-edge of one of its triangles, and the normal cosine
// between that triangle and the one across.
struct QEXPlanarCandidate
{
    QEXEdge* pEdge;
    CQEX2DRegion2* pOther; // the triangle across pEdge, kept so that the choice need not walk the edges
    double cosine;
    int iOrder; // position in the candidate list: the earlier wins among equal cosines
};

// Candidate storage of one grouping run, reused from the start by every segment. A segment holds at
// most 3 + 2 * (valid triangles) candidates: three seed edges and two per joining triangle.
struct QEXPlanarWork
{
    QEXPlanarCandidate* pHeap = nullptr; // binary max-heap by (cosine, -iOrder)
    int nHeap = 0;
    int capacity = 0;
    int nOrder = 0;
};

// Groups the valid triangles of pTriangles into planar segments of pSegments (emptied first); the
// triangle array comes from pMem. Returns the number of segments. O(t log t) for t triangles.
// Does nothing and returns 0 when the triangle class lacks the pSegment attribute.
int GroupPlanarTriangles(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXClass* pSegments,
                         CQEXMem* pMem);

// Grows segment k from its seed (already at ppOut[-1], with pSegment set): fits the seed's Plane,
// labels the seed, then writes each joining triangle (as CQEX2DRegion2*) to ppOut in joining order and adds
// its nPix and nPts to the segment's. nJoined receives the number of triangles written. Returns the sum of
// the area2 of the seed and the joined triangles.
int GrowPlanarSegment(CQEXPlanarSurfaceDetector& detector, void** ppOut, CQEX2DRegion2* pSeed,
                      CQEX2DRegion2* pSegment, QEXPlanarWork& work, CQEXMem* pMem, int k, int& nJoined,
                      CQEXClass* pTriangles);

// The (ppBegin, ppEnd) triangle slice held in list head `listIndex` of an object; empty when the
// object has no such head.
inline QEXObjectRange ObjectRange(const CQEXObject2* pObject, int listIndex)
{
    if (!pObject->pLists || listIndex < 0 || !pObject->pClass || listIndex >= pObject->pClass->NumLists)
        return QEXObjectRange{nullptr, nullptr};
    return pObject->pLists[listIndex].range;
}

// The planar segment of a mesh triangle of `triangles` (its pSegment attribute), or null. Only the
// groupings write that attribute, and each writes it on every triangle; a frame that grouped nothing
// (STRM alone) leaves it as the pool left it, so it is read only while `segments` holds segments.
const CQEX2DRegion2* TrianglePlanarSegment(const CQEX2DRegion2* pTriangle, const CQEXClass& triangles,
                                           const CQEXClass& segments);

// True when segments of the class carry their own pixel lists (piPix, made by hierarchical merging):
// those are then the segments' pixels, whatever later steps make of the triangle map.
bool SegmentsHavePixelLists(const CQEXClass& segments);

// The planar segment of pixel iPix, or null. After the pixel refinement (detector.bPlanarRefined) it
// reads the detector's planarLabels and planarSegmentTable; otherwise the triangle map after either
// grouping: an entry is the pixel's triangle (whose pSegment gives the segment) or, once hierarchical
// merging has built its pixel lists, the segment itself. Constant time.
const CQEX2DRegion2* PlanarSegmentAt(const CQEXPlanarSurfaceDetector& detector, const CQEXClass& triangles,
                                     const CQEXClass& segments, int iPix);

// The number (iLabel) of every pixel's planar segment, -1 for none, into pLabels (one entry per pixel
// of the triangle map). Linear in the pixels.
void PlanarSegmentLabels(const CQEXPlanarSurfaceDetector& detector, const CQEXClass& triangles,
                         const CQEXClass& segments, int* pLabels);
