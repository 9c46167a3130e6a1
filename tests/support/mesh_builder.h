// Image meshes built by hand for tests: a few (u, v, d) points and triangles in, the records the
// adaptive triangulation would leave out.
//
// Out: one QEXDepthPoint per point in the point map (width * height entries); two half-edges per
// mesh edge from the builder's pool, with twins, du, dv, len, iDest and the pNext/pPrev rings sorted
// by atan2(dv, du) (v down); pTriangle on every half-edge of a triangle, null outside; triangles in
// the triangle class in the order given, each oriented so that du1*dv2 - dv1*du2 > 0 in face order,
// with pEdge from its first vertex (after orientation), N and lenN as the triangulation computes
// them (N2 > 0), area2, iLabel = -1, nPix (pixels of the closed triangle), nPts and ppPts (the
// points among them in row-major order; each point's pTriangle is the last triangle holding it) and
// flags QEX_TRIANGLE_INVALID when the plane is too steep (lenN = 0 or N2 * 1000 / lenN < 100), 0
// otherwise. Points exist at the vertices only, so the fill rule of the triangulation is not applied.
//
// The two classes are laid out like the active image's RegionClass and FaceClass.
#pragma once

#include "mem/qexmem.h"
#include "mesh/qexmesh.h"
#include "object/qexobject.h"

#include <array>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace segmira_test
{
struct MeshPoint
{
    int u;
    int v;
    int d;
};

using MeshTriangle = std::array<int, 3>; // indices into the point list

class MeshBuilder
{
  public:
    explicit MeshBuilder(int width, int height, int poolBytes = 1 << 22);
    MeshBuilder(const MeshBuilder&) = delete;
    MeshBuilder& operator=(const MeshBuilder&) = delete;

    // Builds the mesh once. False, with the reason in `error`, when the input is no planar
    // triangulation: a point outside the image or two on one pixel, a triangle with a repeated or
    // out-of-range index or without area, an edge with two triangles on one side, or overlapping
    // triangles around a vertex.
    bool Build(const std::vector<MeshPoint>& points, const std::vector<MeshTriangle>& triangles,
               std::string* error = nullptr);

    CQEX2DRegion2* Triangle(int i) const { return triangleObjects.at(static_cast<std::size_t>(i)); }
    int TriangleCount() const { return static_cast<int>(triangleObjects.size()); }
    // The half-edge from point a to point b, null when the mesh has no such edge.
    QEXEdge* Edge(int a, int b) const;
    // Every half-edge, in creation order.
    const std::vector<QEXEdge*>& Edges() const { return edges; }
    QEXDepthPoint** PointMap() { return pointMap.data(); }
    int PixelOf(int iPoint) const { return points.at(static_cast<std::size_t>(iPoint)).iPix; }

    int width;
    int height;
    CQEXMem mem;
    CQEXC2D triangles; // the mesh triangles, in the order given
    CQEXC2D faces;     // empty; for the faces a segmentation makes
    std::vector<QEXDepthPoint> points;
    std::vector<QEXDepthPoint*> pointMap;

  private:
    std::vector<CQEX2DRegion2*> triangleObjects;
    std::vector<QEXEdge*> edges;
    std::map<std::pair<int, int>, QEXEdge*> edgeByPoints;
};

struct MeshInput
{
    std::vector<MeshPoint> points;
    std::vector<MeshTriangle> triangles;
};

// A grid of nu x nv points (u0 + i * step, v0 + j * step), point index j * nu + i, with disparity
// depth(u, v); each cell split along its diagonal from top left to bottom right, cells row by row,
// the upper-right triangle of a cell first.
MeshInput MakeGridMesh(int nu, int nv, int step, int u0, int v0,
                       const std::function<int(int u, int v)>& depth);
} // namespace segmira_test
