// Convex segmentation of the mesh and the segment boundaries, on meshes built by hand.
#include "mesh/QEXSegmentation.h"
#include "convex_checker.h"
#include "detector_fixture.h"
#include "mesh_builder.h"
#include "mesh_checker.h"
#include "qeximport.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace
{
using segmira_test::CheckConvexHull;
using segmira_test::CheckConvexLabels;
using segmira_test::HullCheck;
using segmira_test::MakeGridMesh;
using segmira_test::MeshBuilder;
using segmira_test::MeshInput;
using segmira_test::MeshPoint;
using segmira_test::MeshTriangle;

constexpr int kThr = 7;
constexpr int kBase = 500; // disparity of the flat fixtures

// Collects what the segmentation reports after every accepted triangle, and checks the hull there
// (after every triangle, or only when a segment is complete).
struct Observer
{
    const CQEXClass* pFaces = nullptr;
    const CQEXClass* pTriangles = nullptr;
    QEXDepthPoint* const* ppPointMap = nullptr;
    int thr = kThr;
    bool bCheckHull = true;
    bool bEveryTriangle = true;
    std::vector<CQEX2DRegion2*> accepted;
    std::vector<std::string> errors;
    long nRepeated = 0; // support entries beyond one per vertex, over the completed segments
    long nForeign = 0;  // support entries of vertices outside the segment, the same
    long nChecks = 0;

    static void Observe(void* pContext, CQEX2DRegion2* pTriangle, int k)
    {
        Observer& o = *static_cast<Observer*>(pContext);
        if (pTriangle)
            o.accepted.push_back(pTriangle);
        if (!o.bCheckHull || (pTriangle && !o.bEveryTriangle))
            return;
        const HullCheck c = CheckConvexHull(*o.pFaces, *o.pTriangles, k, o.thr, o.ppPointMap);
        ++o.nChecks;
        if (!c.ok() && o.errors.size() < 10)
            o.errors.push_back("segment " + std::to_string(k) + ": " + c.error);
        if (!pTriangle)
        {
            o.nRepeated += c.nRepeated;
            o.nForeign += c.nForeign;
        }
    }

    QEXConvexOptions Options(bool bScan)
    {
        QEXConvexOptions options;
        options.bScanCandidates = bScan;
        options.pfnObserve = &Observer::Observe;
        options.pContext = this;
        return options;
    }
};

int Segment(MeshBuilder& m, int thr = kThr, bool bScan = false, Observer* pObserver = nullptr)
{
    QEXConvexOptions options;
    options.bScanCandidates = bScan;
    if (pObserver)
    {
        pObserver->pFaces = &m.faces;
        pObserver->pTriangles = &m.triangles;
        pObserver->ppPointMap = m.PointMap();
        pObserver->thr = thr;
        options = pObserver->Options(bScan);
    }
    return SegmentConvex(&m.triangles, &m.faces, thr, m.width, m.height, m.PointMap(), &m.mem, &options);
}

void Build(MeshBuilder& m, const std::vector<MeshPoint>& points, const std::vector<MeshTriangle>& triangles)
{
    std::string error;
    ASSERT_TRUE(m.Build(points, triangles, &error)) << error;
}

bool IsBoundary(const QEXEdge* e)
{
    return (e->flags & QEX_EDGE_BOUNDARY) != 0;
}

std::vector<CQEX2DRegion2*> LiveFaces(const CQEXClass& faces)
{
    std::vector<CQEX2DRegion2*> out;
    for (QEXPtrChainElement* e = faces.Chain.pFirst; e; e = e->pNext)
    {
        CQEX2DRegion2* f = static_cast<CQEX2DRegion2*>(e->pRecord);
        if (!(f->flags & QEX_FACE_REMOVED))
            out.push_back(f);
    }
    return out;
}

// Positions of triangles in the class.
std::vector<int> Indices(const MeshBuilder& m, const std::vector<CQEX2DRegion2*>& triangles)
{
    std::vector<int> out;
    for (CQEX2DRegion2* t : triangles)
        for (int i = 0; i < m.TriangleCount(); ++i)
            if (m.Triangle(i) == t)
                out.push_back(i);
    return out;
}

// A bumpy grid: disparities base + a random offset in [-amplitude, amplitude] at every point.
MeshInput BumpyGrid(unsigned seed, int amplitude)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> offset(-amplitude, amplitude);
    return MakeGridMesh(9, 7, 6, 2, 2, [&](int, int) { return kBase + offset(random); });
}
} // namespace

//   C
//   |\        one valid triangle: segment 0, its three edges (both halves) on the boundary
//   A--B
TEST(ConvexSegmentation, SingleTriangleIsOneSegmentWithThreeBoundaryEdges)
{
    MeshBuilder m(40, 40);
    Build(m, {{5, 5, kBase}, {25, 5, kBase}, {5, 25, kBase}}, {{0, 1, 2}});
    EXPECT_EQ(Segment(m), 1);
    MarkSegmentBoundaries(&m.triangles);
    EXPECT_EQ(m.Triangle(0)->iLabel, 0);
    EXPECT_EQ(m.Triangle(0)->area2, 400);
    for (QEXEdge* e : m.Edges())
        EXPECT_TRUE(IsBoundary(e)) << "edge from pixel " << e->iPix;
}

TEST(ConvexSegmentation, NoValidTriangleGivesNoSegment)
{
    MeshBuilder empty(10, 10);
    EXPECT_EQ(Segment(empty), 0);

    // A plane steeper than the validity limit: the one triangle is invalid.
    MeshBuilder steep(40, 40);
    Build(steep, {{5, 5, kBase}, {25, 5, kBase + 400}, {5, 25, kBase}}, {{0, 1, 2}});
    ASSERT_TRUE(steep.Triangle(0)->flags & QEX_TRIANGLE_INVALID);
    EXPECT_EQ(Segment(steep), 0);
    EXPECT_EQ(steep.Triangle(0)->iLabel, -1);
}

// Two separate triangles; the larger area2 seeds first, equal areas go in class order.
TEST(ConvexSegmentation, SeedsByDecreasingAreaThenClassOrder)
{
    struct Case
    {
        int legFirst; // legs of the right triangles: area2 = leg * 10
        int legSecond;
        int labelFirst;
        int labelSecond;
    };
    const Case cases[] = {{10, 10, 0, 1}, {10, 20, 1, 0}, {20, 10, 0, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE("legs " + std::to_string(c.legFirst) + ", " + std::to_string(c.legSecond));
        MeshBuilder m(80, 40);
        Build(m,
              {{2, 2, kBase},
               {2 + c.legFirst, 2, kBase},
               {2, 12, kBase},
               {40, 2, kBase},
               {40 + c.legSecond, 2, kBase},
               {40, 12, kBase}},
              {{0, 1, 2}, {3, 4, 5}});
        EXPECT_EQ(Segment(m), 2);
        EXPECT_EQ(m.Triangle(0)->iLabel, c.labelFirst);
        EXPECT_EQ(m.Triangle(1)->iLabel, c.labelSecond);
    }
}

// Seed A B C with one neighbour across each edge. The candidate list holds the seed's edges in
// backward walking order A->B, C->A, B->C; the neighbours join by decreasing normal cosine, and in
// list order when the cosines are equal.
//
//        D2  C
//          \ |\  D3
//            | \/
//   D1 ...   A--B
TEST(ConvexSegmentation, NeighboursJoinByCosineEarlierCandidateOnTies)
{
    struct Case
    {
        const char* name;
        int d1, d2, d3;         // disparity offsets of D1 (across AB), D2 (CA), D3 (BC)
        std::vector<int> order; // neighbour triangles (1, 2, 3) in the order they join
    };
    const Case cases[] = {
        {"equal cosines", 0, 0, 0, {1, 2, 3}},
        // Tilts away from the camera (always convex): slopes 0.6, 0.1 and about 0.42.
        {"different cosines", -6, -1, -3, {2, 3, 1}},
    };
    for (const Case& c : cases)
        for (bool bScan : {false, true})
        {
            SCOPED_TRACE(std::string(c.name) + (bScan ? ", plain scan" : ", heap"));
            MeshBuilder m(50, 50);
            Build(m,
                  {{10, 10, kBase},
                   {30, 10, kBase},
                   {10, 30, kBase},
                   {20, 0, kBase + c.d1},
                   {0, 20, kBase + c.d2},
                   {25, 25, kBase + c.d3}},
                  {{0, 1, 2}, {0, 3, 1}, {2, 4, 0}, {1, 5, 2}});
            ASSERT_EQ(m.Triangle(0)->pEdge, m.Edge(0, 1));
            Observer o;
            EXPECT_EQ(Segment(m, kThr, bScan, &o), 1);
            EXPECT_TRUE(o.errors.empty()) << o.errors.front();
            EXPECT_EQ(Indices(m, o.accepted), c.order);
        }
}

// A fan of four coplanar triangles around O. The last one to join shares two edges with the segment
// and is taken without offering its third vertex to the hull again: every vertex of the segment is in
// exactly one support list.
//
//        N
//      / | \ .
//     W--O--E
//      \ | /
//        S
TEST(ConvexSegmentation, NeighbourSharingSecondEdgeJoinsWithoutHullTest)
{
    MeshBuilder m(60, 60);
    Build(m, {{30, 30, kBase}, {30, 2, kBase}, {58, 30, kBase}, {30, 50, kBase}, {12, 30, kBase}},
          {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}});
    Observer o;
    EXPECT_EQ(Segment(m, kThr, false, &o), 1);
    EXPECT_TRUE(o.errors.empty()) << o.errors.front();
    for (int i = 0; i < m.TriangleCount(); ++i)
        EXPECT_EQ(m.Triangle(i)->iLabel, 0);
    const HullCheck c = CheckConvexHull(m.faces, m.triangles, 0, kThr, m.PointMap());
    EXPECT_TRUE(c.ok()) << c.error;
    EXPECT_EQ(c.nSegmentVertices, 5);
    EXPECT_EQ(c.nRepeated, 0);
    EXPECT_EQ(c.nForeign, 0);
}

// A flat seed and one neighbour whose third vertex D lies off the seed's plane. Towards the camera
// (larger d) D is accepted up to the threshold and rejected one beyond it; away from the camera it
// is always accepted (the surface stays convex from behind).
TEST(ConvexSegmentation, VertexInFrontAcceptedUpToThreshold)
{
    struct Case
    {
        int dD;
        int thr;
        int nSegments;
    };
    const Case cases[] = {{kThr, kThr, 1}, {kThr + 1, kThr, 2}, {3, 3, 1}, {4, 3, 2}, {-40, kThr, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE("D at " + std::to_string(c.dD) + ", threshold " + std::to_string(c.thr));
        MeshBuilder m(50, 50);
        Build(m, {{5, 5, kBase}, {35, 5, kBase}, {5, 35, kBase}, {30, 30, kBase + c.dD}},
              {{0, 1, 2}, {1, 3, 2}});
        ASSERT_GT(m.Triangle(0)->area2, m.Triangle(1)->area2);
        Observer o;
        EXPECT_EQ(Segment(m, c.thr, false, &o), c.nSegments);
        EXPECT_TRUE(o.errors.empty()) << o.errors.front();
        EXPECT_EQ(m.Triangle(1)->iLabel, c.nSegments - 1);
    }
}

// The initial hull: a flat double-sided triangle whose front face supports the seed's vertices.
TEST(ConvexHull, InitialHullIsFlatWithFrontFaceSupport)
{
    MeshBuilder m(40, 40);
    Build(m, {{5, 5, kBase}, {25, 5, kBase + 2}, {5, 25, kBase + 4}}, {{0, 1, 2}});
    CQEX2DRegion2* T = m.Triangle(0);
    ASSERT_EQ(InitConvexHull(T, &m.faces, m.PointMap(), &m.mem), 0);
    T->iLabel = 0;
    const std::vector<CQEX2DRegion2*> faces = LiveFaces(m.faces);
    ASSERT_EQ(faces.size(), 2u);
    const CQEX2DRegion2* F = faces[0];
    const CQEX2DRegion2* G = faces[1];
    EXPECT_LT(F->N[2], 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(G->N[i], -F->N[i]);
    EXPECT_EQ(G->offset, -F->offset);
    EXPECT_EQ(F->pEdge->pTwin, G->pEdge);
    ASSERT_EQ(F->nPts, 3);
    EXPECT_EQ(G->nPts, 0);
    QEXEdge* const* pp = reinterpret_cast<QEXEdge* const*>(F->ppPts);
    EXPECT_EQ(pp[0], T->pEdge);
    EXPECT_EQ(pp[1], T->pEdge->pNext->pTwin);
    EXPECT_EQ(pp[2], T->pEdge->pTwin->pPrev);
    const HullCheck c = CheckConvexHull(m.faces, m.triangles, 0, kThr, m.PointMap());
    EXPECT_TRUE(c.ok()) << c.error;
    EXPECT_EQ(c.nVertices, 3);
    EXPECT_EQ(c.nFaces, 2);
}

// Inside a hull with volume (base A B C, apex P two above it), a vertex Q that no face sees is
// accepted when its distance from the front face is at most the threshold and rejected beyond it;
// a rejection leaves the hull as it was.
TEST(ConvexHull, InsideVertexAcceptedAtThresholdRejectedBeyond)
{
    struct Case
    {
        int dQ;
        int accepted;
    };
    for (const Case& c : {Case{2, 1}, Case{3, 0}})
    {
        SCOPED_TRACE("Q at " + std::to_string(c.dQ));
        MeshBuilder m(60, 60);
        // Seed A B C, and apart from it a small triangle P Q R that only lends P and Q half-edges.
        Build(m,
              {{0, 0, kBase},
               {50, 0, kBase},
               {0, 50, kBase},
               {12, 12, kBase + 5},
               {14, 12, kBase + c.dQ},
               {12, 14, kBase}},
              {{0, 1, 2}, {3, 4, 5}});
        CQEX2DRegion2* T = m.Triangle(0);
        ASSERT_EQ(InitConvexHull(T, &m.faces, m.PointMap(), &m.mem), 0);
        T->iLabel = 0;
        ASSERT_EQ(AddConvexHullVertex(&m.faces, m.PointMap(), m.Edge(3, 4), 10, &m.mem), 1);
        HullCheck before = CheckConvexHull(m.faces, m.triangles, 0, 10, m.PointMap());
        ASSERT_TRUE(before.ok()) << before.error;
        ASSERT_EQ(before.nVertices, 4);
        for (CQEX2DRegion2* f : LiveFaces(m.faces))
            ASSERT_GE(f->offset -
                          (static_cast<long long>(f->N[0]) * 14 + static_cast<long long>(f->N[1]) * 12 +
                           static_cast<long long>(f->N[2]) * (kBase + c.dQ)),
                      0)
                << "Q must lie inside the hull";

        EXPECT_EQ(AddConvexHullVertex(&m.faces, m.PointMap(), m.Edge(4, 5), 2, &m.mem), c.accepted);
        const HullCheck after = CheckConvexHull(m.faces, m.triangles, 0, 10, m.PointMap());
        EXPECT_TRUE(after.ok()) << after.error;
        EXPECT_EQ(after.nVertices, 4);
        EXPECT_EQ(after.nFaces, before.nFaces);
        int entries = 0;
        for (CQEX2DRegion2* f : LiveFaces(m.faces))
            entries += f->nPts;
        EXPECT_EQ(entries, 4 + c.accepted);
    }
}

// A vertex behind the flat hull (seen by its front face) turns the hull into a tetrahedron whose
// three new faces are front faces; the seed's vertices move to them.
TEST(ConvexHull, VertexBehindHullMakesTetrahedron)
{
    MeshBuilder m(60, 60);
    Build(m,
          {{0, 0, kBase},
           {50, 0, kBase},
           {0, 50, kBase},
           {12, 12, kBase - 30},
           {14, 12, kBase},
           {12, 14, kBase}},
          {{0, 1, 2}, {3, 4, 5}});
    CQEX2DRegion2* T = m.Triangle(0);
    ASSERT_EQ(InitConvexHull(T, &m.faces, m.PointMap(), &m.mem), 0);
    T->iLabel = 0;
    ASSERT_EQ(AddConvexHullVertex(&m.faces, m.PointMap(), m.Edge(3, 4), kThr, &m.mem), 1);
    const HullCheck c = CheckConvexHull(m.faces, m.triangles, 0, kThr, m.PointMap());
    EXPECT_TRUE(c.ok()) << c.error;
    EXPECT_EQ(c.nVertices, 4);
    EXPECT_EQ(c.nFaces, 4);
    int nFront = 0;
    int entries = 0;
    for (CQEX2DRegion2* f : LiveFaces(m.faces))
    {
        nFront += f->N[2] < 0;
        entries += f->nPts;
        EXPECT_EQ(f->pEdge->pTriangle, f);
    }
    EXPECT_EQ(nFront, 3);
    EXPECT_EQ(entries, 4);
}

//   steep (invalid) triangle beside a valid one: never a seed, never joins, keeps -1; the edge
//   between them is a boundary edge
TEST(ConvexSegmentation, UnreachedTrianglesKeepMinusOne)
{
    MeshBuilder m(50, 50);
    Build(m, {{5, 5, kBase}, {35, 5, kBase}, {5, 35, kBase}, {30, 30, kBase + 900}}, {{0, 1, 2}, {1, 3, 2}});
    ASSERT_FALSE(m.Triangle(0)->flags & QEX_TRIANGLE_INVALID);
    ASSERT_TRUE(m.Triangle(1)->flags & QEX_TRIANGLE_INVALID);
    m.Triangle(1)->iLabel = 5; // the planar grouping's label, overwritten by the run
    EXPECT_EQ(Segment(m), 1);
    MarkSegmentBoundaries(&m.triangles);
    EXPECT_EQ(m.Triangle(0)->iLabel, 0);
    EXPECT_EQ(m.Triangle(1)->iLabel, -1);
    EXPECT_TRUE(IsBoundary(m.Edge(1, 2)));
    EXPECT_TRUE(IsBoundary(m.Edge(2, 1)));
    // The invalid triangle's outer edges are not walked.
    EXPECT_FALSE(IsBoundary(m.Edge(1, 3)));
    EXPECT_FALSE(IsBoundary(m.Edge(3, 2)));
}

// A fold towards the camera, far beyond the threshold: two segments, one on each side of the fold;
// the fold and the outline are boundary edges, the diagonals inside the segments are not.
//
//   0---1---2
//   | \ | \ |      0, 2, 3, 5 raised by 40: the far side of the second flat half is in front of
//   3---4---5      the first half's plane
TEST(ConvexSegmentation, FoldTowardsCameraSplitsIntoTwoSegments)
{
    MeshBuilder m(50, 50);
    Build(m,
          {{0, 0, kBase + 40},
           {20, 0, kBase},
           {40, 0, kBase + 40},
           {0, 20, kBase + 40},
           {20, 20, kBase},
           {40, 20, kBase + 40}},
          {{0, 1, 4}, {0, 4, 3}, {1, 2, 5}, {1, 5, 4}});
    EXPECT_EQ(Segment(m), 2);
    MarkSegmentBoundaries(&m.triangles);
    EXPECT_EQ(m.Triangle(0)->iLabel, 0);
    EXPECT_EQ(m.Triangle(1)->iLabel, 0);
    EXPECT_EQ(m.Triangle(2)->iLabel, 1);
    EXPECT_EQ(m.Triangle(3)->iLabel, 1);
    EXPECT_TRUE(IsBoundary(m.Edge(1, 4)) && IsBoundary(m.Edge(4, 1)));
    EXPECT_FALSE(IsBoundary(m.Edge(0, 4)) || IsBoundary(m.Edge(4, 0)));
    EXPECT_FALSE(IsBoundary(m.Edge(1, 5)) || IsBoundary(m.Edge(5, 1)));
    for (auto [a, b] : {std::pair{0, 1}, {1, 2}, {2, 5}, {5, 4}, {4, 3}, {3, 0}})
        EXPECT_TRUE(IsBoundary(m.Edge(a, b)) && IsBoundary(m.Edge(b, a))) << a << "-" << b;
}

// Surfaces of grids: a plane and a gently curved bowl stay one segment; sharp folds (a valley whose
// far arm rises in front of the near arm's plane, a roof) split.
TEST(ConvexSegmentation, GridSurfaces)
{
    struct Case
    {
        const char* name;
        int (*depth)(int u, int v);
        bool bOneSegment;
    };
    const Case cases[] = {
        {"tilted plane", [](int u, int v) { return kBase + u / 2 + v; }, true},
        {"valley", [](int u, int) { return kBase + 2 * std::abs(u - 26); }, false},
        {"bowl", [](int u, int v) { return kBase + ((u - 26) * (u - 26) + (v - 20) * (v - 20)) / 20; }, true},
        {"roof", [](int u, int) { return kBase - 2 * std::abs(u - 26); }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MeshBuilder m(60, 50);
        const MeshInput grid = MakeGridMesh(9, 7, 6, 2, 2, c.depth);
        Build(m, grid.points, grid.triangles);
        Observer o;
        const int n = Segment(m, kThr, false, &o);
        EXPECT_TRUE(o.errors.empty()) << o.errors.front();
        EXPECT_EQ(n == 1, c.bOneSegment) << n << " segments";
        const auto labels = CheckConvexLabels(m.triangles, n);
        EXPECT_TRUE(labels.ok()) << labels.error;
    }
}

// On random surfaces the hull passes every check after every accepted triangle, the labels form
// connected segments, and the plain scan of the candidates makes the same choices as the heap.
TEST(ConvexSegmentation, RandomSurfacesKeepHullInvariantsAndSameChoices)
{
    for (unsigned seed = 1; seed <= 40; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const MeshInput grid = BumpyGrid(seed, 4 + static_cast<int>(seed % 12));
        std::vector<std::vector<int>> labels;
        std::vector<std::vector<int>> orders;
        for (bool bScan : {false, true})
        {
            MeshBuilder m(60, 50);
            Build(m, grid.points, grid.triangles);
            Observer o;
            const int n = Segment(m, kThr, bScan, &o);
            EXPECT_TRUE(o.errors.empty()) << o.errors.front();
            const auto check = CheckConvexLabels(m.triangles, n);
            EXPECT_TRUE(check.ok()) << check.error;
            labels.emplace_back();
            for (int i = 0; i < m.TriangleCount(); ++i)
                labels.back().push_back(m.Triangle(i)->iLabel);
            orders.push_back(Indices(m, o.accepted));
        }
        EXPECT_EQ(labels[0], labels[1]);
        EXPECT_EQ(orders[0], orders[1]);
    }
}

// What later steps read after a run: the labels, the plane and support count of the face each mesh
// half-edge names, and every face of the class (the last segment's hull, removed faces included).
std::vector<long long> RunObjects(MeshBuilder& m, int n)
{
    std::vector<long long> out{n};
    for (int i = 0; i < m.TriangleCount(); ++i)
        out.push_back(m.Triangle(i)->iLabel);
    for (const QEXEdge* e : m.Edges())
    {
        const CQEX2DRegion2* F = e->pFace;
        out.push_back(F != nullptr);
        if (F)
            out.insert(out.end(), {F->N[0], F->N[1], F->N[2], F->offset, F->lenN, F->nPts});
    }
    for (QEXPtrChainElement* e = m.faces.Chain.pFirst; e; e = e->pNext)
    {
        const CQEX2DRegion2* F = static_cast<const CQEX2DRegion2*>(e->pRecord);
        out.insert(out.end(), {F->flags, F->N[0], F->N[1], F->N[2], F->offset, F->lenN, F->nPts, F->pEdge != nullptr});
    }
    return out;
}

// The same objects whether every hull keeps its removed faces (as with an observer), or the hulls are
// kept dense and only the last segment is grown again with them; and whether the mesh vertices are
// found through the per-pixel index or, when the pool's blocks are too small for one, by sorting.
TEST(ConvexSegmentation, DenseHullsAndSortedVerticesGiveTheSameObjects)
{
    struct Mode
    {
        const char* name;
        bool bObserve;
        int size;
        int poolBytes;
    };
    // 200 x 200 ints do not fit a block of 64 KiB.
    const Mode modes[] = {{"removed faces kept", true, 60, 1 << 22},
                          {"dense hulls", false, 60, 1 << 22},
                          {"dense hulls, vertices sorted", false, 200, 1 << 16}};
    for (unsigned seed = 1; seed <= 20; ++seed)
    {
        const MeshInput grid = BumpyGrid(seed, 2 + static_cast<int>(seed % 10));
        std::vector<long long> expected;
        for (const Mode& mode : modes)
        {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + mode.name);
            MeshBuilder m(mode.size, mode.size, mode.poolBytes);
            Build(m, grid.points, grid.triangles);
            Observer o;
            o.bCheckHull = false;
            const int n = Segment(m, kThr, false, mode.bObserve ? &o : nullptr);
            const HullCheck c = CheckConvexHull(m.faces, m.triangles, n - 1, kThr, m.PointMap());
            EXPECT_TRUE(c.ok()) << c.error;
            const std::vector<long long> objects = RunObjects(m, n);
            if (expected.empty())
                expected = objects;
            else
                EXPECT_EQ(objects, expected);
        }
    }
}

// After the run, each half-edge of the last segment that leaves a supported vertex names a face of
// the hull that lists the vertex.
TEST(ConvexSegmentation, FaceOfEverySupportedVertexIsRecorded)
{
    MeshBuilder m(60, 50);
    const MeshInput grid =
        MakeGridMesh(6, 5, 8, 2, 2, [](int u, int v) { return kBase + (u * u + v * v) / 40; });
    Build(m, grid.points, grid.triangles);
    const int n = Segment(m);
    ASSERT_EQ(n, 1);
    const std::vector<CQEX2DRegion2*> faces = LiveFaces(m.faces);
    int nChecked = 0;
    for (QEXEdge* e : m.Edges())
    {
        if (!e->pTriangle || e->pTriangle->iLabel != 0)
            continue;
        ASSERT_NE(e->pFace, nullptr) << "edge from pixel " << e->iPix;
        bool bListed = false;
        QEXEdge* const* pp = reinterpret_cast<QEXEdge* const*>(e->pFace->ppPts);
        for (int i = 0; i < e->pFace->nPts; ++i)
            bListed = bListed || pp[i]->iPix == e->iPix;
        EXPECT_TRUE(bListed) << "edge from pixel " << e->iPix;
        EXPECT_NE(std::find(faces.begin(), faces.end(), e->pFace), faces.end());
        ++nChecked;
    }
    EXPECT_EQ(nChecked, 3 * m.TriangleCount());
}

// Coordinates whose planes do not fit the 32-bit face fields: no hull is made and each triangle
// stays a segment of its own instead of wrapping around.
TEST(ConvexSegmentation, PlaneBeyondFaceFieldsLeavesSeedAlone)
{
    MeshBuilder m(50, 50);
    const int far = 1 << 26;
    Build(m, {{5, 5, far}, {35, 5, far}, {5, 35, far}, {30, 30, far}}, {{0, 1, 2}, {1, 3, 2}});
    EXPECT_EQ(InitConvexHull(m.Triangle(0), &m.faces, m.PointMap(), &m.mem), 1);
    m.faces.Clear();
    EXPECT_EQ(Segment(m), 2);
    EXPECT_EQ(m.Triangle(0)->iLabel, 0);
    EXPECT_EQ(m.Triangle(1)->iLabel, 1);
}

// Regions without half-edges (the "3D" mode's segments) are not mesh triangles: they are marked
// invalid and left alone by both steps.
TEST(ConvexSegmentation, RegionWithoutHalfEdgesIsSkipped)
{
    MeshBuilder m(50, 50);
    Build(m, {{5, 5, kBase}, {35, 5, kBase}, {5, 35, kBase}}, {{0, 1, 2}});
    static const CQEX2DRegion2 prototype;
    CQEX2DRegion2* pRegion = prototype.NewIn(&m.triangles);
    EXPECT_EQ(Segment(m), 1);
    MarkSegmentBoundaries(&m.triangles);
    EXPECT_EQ(pRegion->iLabel, -1);
    EXPECT_TRUE(pRegion->flags & QEX_TRIANGLE_INVALID);
    EXPECT_EQ(m.Triangle(0)->iLabel, 0);
}

// The builder's meshes hold the conventions the segmentation relies on.
TEST(MeshBuilder, RingsFacesAndPlanesAsTheTriangulationLeavesThem)
{
    MeshBuilder m(60, 50);
    const MeshInput grid = MakeGridMesh(4, 3, 10, 5, 5, [](int u, int v) { return kBase + u - v; });
    Build(m, grid.points, grid.triangles);
    ASSERT_EQ(m.TriangleCount(), 12);
    for (QEXEdge* e : m.Edges())
    {
        EXPECT_EQ(e->pTwin->pTwin, e);
        EXPECT_EQ(e->pNext->pPrev, e);
        EXPECT_EQ(e->pTwin->pTriangle, e->pPrev->pTriangle);
    }
    for (int i = 0; i < m.TriangleCount(); ++i)
    {
        CQEX2DRegion2* T = m.Triangle(i);
        const QEXEdge* e = T->pEdge;
        int n = 0;
        do
        {
            EXPECT_EQ(e->pTriangle, T);
            const QEXEdge* next = e->pTwin->pPrev; // next edge in face order
            EXPECT_GT(e->du * next->dv - e->dv * next->du, 0);
            e = e->pNext->pTwin;
        } while (e != T->pEdge && ++n < 4);
        EXPECT_EQ(n, 2);
        EXPECT_EQ(T->N[2], T->area2);
        EXPECT_EQ(T->area2, 100);
        // d = u - v + const: N is proportional to (1, -1, -1) with N2 > 0, here (-100, 100, 100).
        EXPECT_EQ(T->N[0], -100);
        EXPECT_EQ(T->N[1], 100);
        EXPECT_EQ(T->lenN, 173);
        EXPECT_EQ(T->flags, 0u);
    }
}

// A grid that tiles the whole image passes the mesh checker of the triangulation tests.
TEST(MeshBuilder, GridPassesTheMeshChecker)
{
    MeshBuilder m(31, 21);
    const MeshInput grid = MakeGridMesh(4, 3, 10, 0, 0, [](int u, int v) { return kBase + u / 3 - v / 2; });
    Build(m, grid.points, grid.triangles);
    segmira_test::MeshView view;
    view.pTriangles = &m.triangles;
    view.width = m.width;
    view.height = m.height;
    view.rect = {0, 30, 0, 20};
    view.ppPointMap = m.PointMap();
    segmira_test::MeshCheckOptions options;
    options.bRefined = false;
    options.bValidity = false;
    const std::vector<std::string> violations = segmira_test::CheckMesh(view, options);
    EXPECT_TRUE(violations.empty()) << segmira_test::JoinViolations(violations);
}

TEST(MeshBuilder, RejectsInputThatIsNoTriangulation)
{
    struct Case
    {
        const char* name;
        std::vector<MeshPoint> points;
        std::vector<MeshTriangle> triangles;
    };
    const std::vector<MeshPoint> square = {{0, 0, 1}, {10, 0, 1}, {10, 10, 1}, {0, 10, 1}};
    const Case cases[] = {
        {"point outside", {{0, 0, 1}, {50, 0, 1}, {0, 5, 1}}, {{0, 1, 2}}},
        {"repeated pixel", {{0, 0, 1}, {0, 0, 2}, {0, 5, 1}}, {{0, 1, 2}}},
        {"collinear", {{0, 0, 1}, {5, 0, 1}, {9, 0, 1}}, {{0, 1, 2}}},
        {"index out of range", square, {{0, 1, 7}}},
        {"same side twice", square, {{0, 1, 2}, {0, 1, 3}}},
        {"overlap at a vertex",
         {{0, 0, 1}, {10, 0, 1}, {10, 10, 1}, {0, 10, 1}, {10, 5, 1}},
         {{0, 1, 2}, {0, 4, 3}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MeshBuilder m(20, 20);
        std::string error;
        EXPECT_FALSE(m.Build(c.points, c.triangles, &error));
        EXPECT_FALSE(error.empty());
    }
}

// Real depth frames (halved to 320 x 240), triangulated by STRM and segmented. Skipped when the data
// is absent.
namespace
{
struct RealFrame
{
    std::string path; // relative to the shared data folder
    double unitsPerMetre;
};

std::vector<RealFrame> RealFrames()
{
    std::vector<RealFrame> frames;
    for (int i = 0; i < 12; ++i)
    {
        char name[64];
        std::snprintf(name, sizeof name, "kinect-oni/depth-png/depth_%04d.png", i);
        frames.push_back({name, QEX_IMPORT_MILLIMETRES});
    }
    for (int i = 0; i < 5; ++i)
        frames.push_back(
            {"rgbd-formats/redwood/depth/0000" + std::to_string(i) + ".png", QEX_IMPORT_MILLIMETRES});
    for (const char* name :
         {"openni-frames/depth-png/office1_depth_mm.png",
          "openni-frames/depth-png/milk_cartoon_all_small_clorox_depth_mm.png",
          "openni-frames/tiff/frame_20121214T142255.814212_depth.tiff", "rgbd-formats/formats/NYU_depth.pgm"})
        frames.push_back({name, QEX_IMPORT_MILLIMETRES});
    frames.push_back({"rgbd-formats/formats/TUM_depth.png", 5000.0});
    return frames;
}

// Loads a frame into the fixture and triangulates it; false (with a test failure) when unreadable.
bool TriangulateFrame(segmira_test::DetectorFixture& f, const RealFrame& frame)
{
    std::vector<short> data;
    int w = 0;
    int h = 0;
    std::string error;
    const std::string path = (segmira_test::SharedData() / frame.path).string();
    if (!ImportDepthFile(path, frame.unitsPerMetre, false, data, w, h, error) || !f.LoadDepth(data, w, h))
    {
        ADD_FAILURE() << path << ": " << error;
        return false;
    }
    f.RunSTRM();
    return true;
}

int SegmentFrame(segmira_test::DetectorFixture& f, Observer* pObserver, bool bScan = false)
{
    QEXConvexOptions options;
    options.bScanCandidates = bScan;
    if (pObserver)
    {
        pObserver->pFaces = &f.image.FaceClass;
        pObserver->pTriangles = &f.image.RegionClass;
        pObserver->ppPointMap = f.detector.pointMap.data();
        options = pObserver->Options(bScan);
    }
    return SegmentConvex(&f.image.RegionClass, &f.image.FaceClass, kThr, f.Width(), f.Height(),
                         f.detector.pointMap.data(), &f.mem, &options);
}

#define SEGMIRA_REQUIRE_REAL_FRAMES() SEGMIRA_REQUIRE_DATA("kinect-oni/depth-png/depth_0000.png")

// Runs body() on every recorded frame that is present and triangulates, with the frame's name traced.
template <class Body> void ForEachRealFrame(segmira_test::DetectorFixture& f, Body body)
{
    for (const RealFrame& frame : RealFrames())
    {
        SCOPED_TRACE(frame.path);
        if (std::filesystem::exists(segmira_test::SharedData() / frame.path) && TriangulateFrame(f, frame))
            body();
    }
}
} // namespace

// Every valid triangle gets a label, the labels run from 0 without gaps, every segment is connected
// through its triangles, and every vertex of every segment lies within the threshold of a front face
// of the segment's hull (checked when the segment is complete). Boundary flags mark exactly the
// edges whose two sides differ.
TEST(ConvexRealFrames, SegmentsAreLabelledConnectedAndWithinThreshold)
{
    SEGMIRA_REQUIRE_REAL_FRAMES();
    segmira_test::DetectorFixture f(320, 240);
    ForEachRealFrame(f, [&]
    {
        Observer o;
        o.bEveryTriangle = false;
        const int n = SegmentFrame(f, &o);
        EXPECT_GT(n, 0);
        EXPECT_TRUE(o.errors.empty()) << o.errors.front();
        EXPECT_EQ(o.nChecks, n);
        const auto labels = CheckConvexLabels(f.image.RegionClass, n);
        EXPECT_TRUE(labels.ok()) << labels.error;

        MarkSegmentBoundaries(&f.image.RegionClass);
        long nWrong = 0;
        for (CQEX2DRegion2* t : f.Triangles())
        {
            if (t->flags & QEX_TRIANGLE_INVALID)
                continue;
            QEXEdge* e = t->pEdge;
            do
            {
                const CQEX2DRegion2* o2 = e->pTwin->pTriangle;
                const bool bBoundary = !o2 || (o2->flags & QEX_TRIANGLE_INVALID) || o2->iLabel != t->iLabel;
                nWrong += bBoundary != IsBoundary(e) || bBoundary != IsBoundary(e->pTwin);
                e = e->pNext->pTwin;
            } while (e != t->pEdge);
        }
        EXPECT_EQ(nWrong, 0);
    });
}

// The hull stays a closed, consistently oriented convex polyhedron with exact planes after every
// accepted triangle.
TEST(ConvexRealFrames, HullInvariantsHoldAfterEveryAcceptedTriangle)
{
    SEGMIRA_REQUIRE_REAL_FRAMES();
    segmira_test::DetectorFixture f(320, 240);
    const std::vector<RealFrame> frames = RealFrames();
    for (std::size_t i : {std::size_t{0}, std::size_t{12}, frames.size() - 2})
    {
        SCOPED_TRACE(frames[i].path);
        if (!std::filesystem::exists(segmira_test::SharedData() / frames[i].path) ||
            !TriangulateFrame(f, frames[i]))
            continue;
        Observer o;
        const int n = SegmentFrame(f, &o);
        EXPECT_TRUE(o.errors.empty()) << o.errors.front();
        EXPECT_GT(o.nChecks, n);
    }
}

// The heap makes exactly the choices of the plain scan of the candidate list: same labels, same
// order of acceptance, same number of segments.
TEST(ConvexRealFrames, HeapMakesTheChoicesOfThePlainScan)
{
    SEGMIRA_REQUIRE_REAL_FRAMES();
    segmira_test::DetectorFixture f(320, 240);
    ForEachRealFrame(f, [&]
    {
        std::vector<std::vector<int>> labels;
        std::vector<std::vector<CQEX2DRegion2*>> orders;
        std::vector<int> counts;
        for (bool bScan : {false, true})
        {
            Observer o;
            o.bCheckHull = false;
            counts.push_back(SegmentFrame(f, &o, bScan));
            orders.push_back(o.accepted);
            labels.emplace_back();
            for (CQEX2DRegion2* t : f.Triangles())
                labels.back().push_back(t->iLabel);
        }
        EXPECT_EQ(counts[0], counts[1]);
        EXPECT_EQ(labels[0], labels[1]);
        EXPECT_TRUE(orders[0] == orders[1])
            << orders[0].size() << " and " << orders[1].size() << " acceptances";
    });
}

namespace
{
// Everything SegmentConvex writes that a later step or output reads: the count, each triangle's label,
// area2 and validity, the plane of the face on each of its half-edges, and the face class (flags,
// plane, the support list as positions of the collection's half-edges). The half-edges' pFace is
// reset, so that the next run starts from the same objects.
std::vector<long long> ConvexResult(segmira_test::DetectorFixture& f, int n)
{
    const QEXEdge* const pEdges = f.detector.meshTable.pEdges;
    std::vector<long long> r = {n};
    for (CQEX2DRegion2* t : f.Triangles())
    {
        r.insert(r.end(), {t->iLabel, t->area2, t->flags});
        QEXEdge* e = t->pEdge;
        do
        {
            const CQEX2DRegion2* F = e->pFace;
            r.insert(r.end(), {F ? F->N[0] : 0, F ? F->N[1] : 0, F ? F->N[2] : 0, F ? F->offset : 0});
            e->pFace = nullptr;
            e = e->pNext->pTwin;
        } while (e != t->pEdge);
    }
    for (QEXPtrChainElement* p = f.image.FaceClass.Chain.pFirst; p; p = p->pNext)
    {
        const CQEX2DRegion2* F = static_cast<const CQEX2DRegion2*>(p->pRecord);
        r.insert(r.end(), {F->flags, F->N[0], F->N[1], F->N[2], F->offset, F->lenN, F->nPts});
        QEXEdge* const* ppEntries = reinterpret_cast<QEXEdge* const*>(F->ppPts);
        for (int i = 0; i < F->nPts; ++i)
            r.push_back(ppEntries[i] - pEdges);
    }
    return r;
}
} // namespace

// SegmentConvex on the detector reads a collection's mesh from its index records and gives what the
// objects give: with the planar grouping's sides and without them, with compact and whole point
// records, and (falling back to the objects) after a triangle's first half-edge was moved to another
// of its sides.
TEST(ConvexRealFrames, IndexRecordsGiveTheResultsOfTheObjects)
{
    SEGMIRA_REQUIRE_REAL_FRAMES();
    struct Case
    {
        const char* name;
        unsigned flags;
        bool bCompact;
        bool bTurnFirstEdge;
    };
    const Case cases[] = {
        {"STRM, the sides read from the flat records", QEX_PSD_MODE_STRM, false, false},
        {"STRM + PLANAR, the grouping's sides", QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR, false, false},
        {"STRM + PLANAR, compact records", QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR, true, false},
        {"a triangle's first half-edge moved", QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        segmira_test::DetectorFixture f(320, 240);
        f.detector.compactPoints = c.bCompact ? 1 : 0;
        f.detector.configFlags = c.bCompact ? QEX_PSD_INTERNAL_FLAGS | QEX_PSD_MODE_STRM : 0;
        for (const RealFrame& frame : RealFrames())
        {
            SCOPED_TRACE(frame.path);
            std::vector<short> data;
            int w = 0;
            int h = 0;
            std::string error;
            const std::string path = (segmira_test::SharedData() / frame.path).string();
            if (!std::filesystem::exists(path))
                continue;
            ASSERT_TRUE(ImportDepthFile(path, frame.unitsPerMetre, false, data, w, h, error) && f.LoadDepth(data, w, h))
                << error;
            f.RunSTRM(c.flags);
            ASSERT_EQ(f.detector.bPointsCompact, c.bCompact);
            ASSERT_EQ(f.detector.meshTable.pSides != nullptr, (c.flags & QEX_PSD_STRM_PLANAR) != 0);
            if (c.bTurnFirstEdge)
            {
                // The same triangle, walked from its second side.
                CQEX2DRegion2* t = f.Triangles()[f.Triangles().size() / 2];
                t->pEdge = t->pEdge->pNext->pTwin;
            }
            const std::vector<long long> fromTable =
                ConvexResult(f, SegmentConvex(f.detector, &f.image.RegionClass, &f.image.FaceClass, kThr, &f.mem));
            const std::vector<long long> fromObjects =
                ConvexResult(f, SegmentConvex(&f.image.RegionClass, &f.image.FaceClass, kThr, f.Width(), f.Height(),
                                              f.detector.pointMap.data(), &f.mem));
            EXPECT_GT(fromTable.size(), 1u);
            EXPECT_TRUE(fromTable == fromObjects);
        }
    }
}

// The vector scan of the hull's face planes makes the choices of the scalar scan: same labels, same
// supporting face planes on the mesh half-edges, same hull faces of the last segment.
TEST(ConvexRealFrames, VectorPlaneScanMakesTheChoicesOfTheScalarScan)
{
    SEGMIRA_REQUIRE_REAL_FRAMES();
    segmira_test::DetectorFixture f(320, 240);
    ForEachRealFrame(f, [&]
    {
        std::vector<std::vector<long long>> results;
        for (bool bScalar : {false, true})
        {
            QEXConvexOptions options;
            options.bScalarPlaneScan = bScalar;
            results.push_back(ConvexResult(f, SegmentConvex(&f.image.RegionClass, &f.image.FaceClass, kThr, f.Width(),
                                                            f.Height(), f.detector.pointMap.data(), &f.mem, &options)));
        }
        EXPECT_GT(results[0].size(), 1u);
        EXPECT_TRUE(results[0] == results[1]);
    });
}
