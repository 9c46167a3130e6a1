// Verifies an image triangulation made of QEXEdge half-edges and CQEX2DRegion2 triangles against the
// mesh invariants, independently of the code that built it. Returns one readable line per violation,
// so a test writes  EXPECT_TRUE(v.empty()) << JoinViolations(v);
//
// Checked (the mesh conventions of mesh/qexmesh.h):
//  - half-edges: twin of twin, twin starts at the destination with negated du/dv and the same len,
//    len = floor(sqrt(du^2 + dv^2) + 0.5), endpoints inside the rectangle, no flip-queue flag left;
//  - rings: pNext/pPrev consistent, one origin, closed, sorted by angle atan2(dv, du) with v down
//    (exact integer comparison), and holding every half-edge of that origin;
//  - faces: the triangle of an edge is the face between it and pNext, the face across it is
//    pTriangle of pPrev and of the twin; each triangle has exactly three edges, all naming it, with
//    du1*dv2 - dv1*du2 > 0 in face order; an edge without triangle lies on the rectangle's border;
//  - coverage: the triangles tile the rectangle (their doubled areas add up to the rectangle's), each
//    triangle's nPix is the number of pixels of its closed triangle, and the triangle map holds for
//    every pixel the last triangle in class order whose closed triangle contains it (null outside);
//  - points: every vertex has a point; nPts and ppPts are the points of the triangle's pixels in
//    row-major order, each point's pTriangle is its pixel's triangle-map entry; N is the integer
//    normal of the vertices (N2 >= 0);
//  - tolerance: every valid triangle (flag 0x10 clear) has all its points within uvdTol (disparity)
//    of its plane, and no triangle is left that the refinement would still split;
//  - validity: flag 0x10 exactly for the fill rule, zero lenN or a normal steeper than N2*1000/lenN
//    < 100;
//  - Delaunay: every interior edge passes the legality test of the edge flip;
//  - vertex list (with a triangulation): one node per vertex, nVertices of them, ppVertex of each
//    vertex pixel at its node and null elsewhere; the edge list holds exactly the mesh's half-edges.
#pragma once

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexmesh.h"
#include "object/qexobject.h"

#include <string>
#include <vector>

namespace segmira_test
{
struct MeshView
{
    const CQEXClass* pTriangles = nullptr;
    int width = 0;
    int height = 0;
    QEXRect rect = {0, -1, 0, -1};                       // the triangulated rectangle (inclusive)
    QEXDepthPoint* const* ppPointMap = nullptr;          // per pixel: its point or null
    CQEX2DRegion2* const* ppTriangleMap = nullptr;       // optional
    const QEXTriangulation* pTriangulation = nullptr;    // optional: edge and vertex lists
    int uvdTol = 4;
    int minFillPerc = 50;
};

struct MeshCheckOptions
{
    bool bDelaunay = true;      // interior edges locally Delaunay
    bool bRefined = true;       // tolerance and "nothing left to refine"
    bool bValidity = true;      // flag 0x10 as the validity rules give it
    bool bPoints = true;        // nPts, ppPts, pTriangle of points
    int maxViolations = 40;     // further violations are counted in one last line
};

// The view of the detector's mesh after SegmentSTRM on `triangles`.
MeshView ViewOfDetector(const CQEXPlanarSurfaceDetector& detector, const CQEXClass& triangles);

std::vector<std::string> CheckMesh(const MeshView& view, const MeshCheckOptions& options = {});

// CheckMesh(ViewOfDetector(detector, triangles), options).
std::vector<std::string> CheckDetectorMesh(const CQEXPlanarSurfaceDetector& detector, const CQEXClass& triangles,
                                           const MeshCheckOptions& options = {});

// One violation per line.
std::string JoinViolations(const std::vector<std::string>& violations);
} // namespace segmira_test
