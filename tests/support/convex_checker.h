// Invariant checks of the convex segmentation: the hull of the segment being grown and the labels
// of a whole run.
#pragma once

#include "mesh/qexmesh.h"
#include "object/qexobject.h"

#include <string>

namespace segmira_test
{
struct HullCheck
{
    std::string error; // first broken invariant; empty when all hold
    int nVertices = 0; // hull vertices
    int nHalfEdges = 0;
    int nFaces = 0;           // faces not removed
    int nSegmentVertices = 0; // vertices of the segment's triangles
    int nRepeated = 0;        // support entries of a vertex beyond its first
    int nForeign = 0;         // support entries whose vertex belongs to no triangle of the segment
    bool ok() const { return error.empty(); }
};

// Checks the hull in `faces` (the faces of the class without QEX_FACE_REMOVED) for segment k of
// `triangles` with threshold thr:
//  - closed and consistently oriented: every half-edge has a twin (twin of twin = itself, origin =
//    the other end) on a face of the hull; every face is a cycle of three half-edges carrying it,
//    walked backwards through pNext->pTwin; every vertex has one ring, pNext/pPrev inverse, one
//    origin, and the face across an edge is that of its pPrev; V - E + F = 2; du, dv match the
//    points; no horizon mark is left;
//  - exact planes: N = (C - A) x (B - A) in face order, offset = N . A, lenN rounded;
//  - convex: no face sees a hull vertex;
//  - support: each entry lies on a front face within the threshold ((offset - N.p) / lenN <= thr);
//    every vertex of the segment has an entry (repeated and foreign entries are counted).
HullCheck CheckConvexHull(const CQEXClass& faces, const CQEXClass& triangles, int k, int thr,
                          QEXDepthPoint* const* ppPointMap);

struct LabelCheck
{
    std::string error;
    int nSegments = 0;
    bool ok() const { return error.empty(); }
};

// After SegmentConvex returned nSegments: every valid triangle has a label in [0, nSegments), every
// label is used, invalid triangles keep -1, and the triangles of every segment are connected
// through shared edges.
LabelCheck CheckConvexLabels(const CQEXClass& triangles, int nSegments);
} // namespace segmira_test
