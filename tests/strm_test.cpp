#include "detector_fixture.h"
#include "mesh/qexstrm.h"
#include "mesh_checker.h"
#include "qexsynth.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <vector>

using segmira_test::CheckDetectorMesh;
using segmira_test::DetectorFixture;
using segmira_test::JoinViolations;
using segmira_test::MeshCheckOptions;

namespace
{
void ExpectSoundMesh(const DetectorFixture& f, const MeshCheckOptions& options = {})
{
    const std::vector<std::string> v = CheckDetectorMesh(f.detector, f.image.RegionClass, options);
    EXPECT_TRUE(v.empty()) << JoinViolations(v);
}

// The pixels joined to vertex (u, v) by an edge, or empty when (u, v) is no vertex.
std::set<int> Neighbours(const DetectorFixture& f, int u, int v)
{
    std::set<int> out;
    const void* pNode = f.triangulation.ppVertex[v * f.Width() + u];
    if (!pNode)
        return out;
    const QEXEdge* start = static_cast<const QEXEdgeNode*>(pNode)->pEdge;
    const QEXEdge* e = start;
    do
    {
        out.insert(e->pTwin->iPix);
        e = e->pNext;
    } while (e != start);
    return out;
}

int Pix(const DetectorFixture& f, int u, int v) { return v * f.Width() + u; }

// The half-edge from a to b, or null.
const QEXEdge* EdgeBetween(const DetectorFixture& f, int a, int b)
{
    const void* pNode = f.triangulation.ppVertex[a];
    if (!pNode)
        return nullptr;
    const QEXEdge* start = static_cast<const QEXEdgeNode*>(pNode)->pEdge;
    const QEXEdge* e = start;
    do
    {
        if (e->pTwin->iPix == b)
            return e;
        e = e->pNext;
    } while (e != start);
    return nullptr;
}

int CountValid(const std::vector<CQEX2DRegion2*>& tris)
{
    return static_cast<int>(std::count_if(tris.begin(), tris.end(),
                                          [](const CQEX2DRegion2* t) { return !(t->flags & QEX_TRIANGLE_INVALID); }));
}

// Points only at the four corners and at (pu, pv): exactly one insertion, then the flips it needs.
void DrawCornersAndPixel(DetectorFixture& f, int pu, int pv, short dCorner, short dPixel)
{
    f.Fill(QEX_NO_DEPTH);
    f.At(0, 0) = dCorner;
    f.At(f.Width() - 1, 0) = dCorner;
    f.At(0, f.Height() - 1) = dCorner;
    f.At(f.Width() - 1, f.Height() - 1) = dCorner;
    f.At(pu, pv) = dPixel;
}
} // namespace

TEST(ScanTriangle, GivesTheClosedTriangleRowByRow)
{
    // Triangle (0,0) (6,0) (6,3) of a 7 x 4 image, built as STRM's first triangle: rows get u from
    // ceil(2 v) to 6.
    DetectorFixture f(7, 4);
    f.Fill(600);
    f.RunSTRM();
    const std::vector<CQEX2DRegion2*> tris = f.Triangles();
    ASSERT_EQ(tris.size(), 2u);
    std::vector<int> first(4), last(4);
    int r0 = -1, r1 = -1;
    ScanTriangle(7, 4, tris[0]->pEdge, first.data(), last.data(), r0, r1);
    EXPECT_EQ(r0, 0);
    EXPECT_EQ(r1, 3);
    const int expectFirstU[4] = {0, 2, 4, 6};
    for (int r = 0; r < 4; ++r)
    {
        SCOPED_TRACE(r);
        EXPECT_EQ(first[r], r * 7 + expectFirstU[r]);
        EXPECT_EQ(last[r], r * 7 + 6);
    }
    // The second triangle (0,0) (6,3) (0,3): u from 0 to floor(2 v).
    ScanTriangle(7, 4, tris[1]->pEdge, first.data(), last.data(), r0, r1);
    const int expectLastU[4] = {0, 2, 4, 6};
    for (int r = 0; r < 4; ++r)
    {
        SCOPED_TRACE(r);
        EXPECT_EQ(first[r], r * 7);
        EXPECT_EQ(last[r], r * 7 + expectLastU[r]);
    }
}

namespace
{
// One positively oriented triangle (A, B, C) of a W-wide image as half-edges, for ScanTriangle.
struct LoneTriangle
{
    QEXEdge ab{}, ba{}, bc{}, cb{}, ca{}, ac{};

    LoneTriangle(int width, int a, int b, int c)
    {
        auto set = [width](QEXEdge& e, QEXEdge& twin, int from, int to) {
            e.iPix = from;
            e.du = to % width - from % width;
            e.dv = to / width - from / width;
            e.pTwin = &twin;
        };
        set(ab, ba, a, b);
        set(ba, ab, b, a);
        set(bc, cb, b, c);
        set(cb, bc, c, b);
        set(ca, ac, c, a);
        set(ac, ca, a, c);
        // Rings of two: at A the face lies between A->B and A->C, at B between B->C and B->A, at C
        // between C->A and C->B.
        for (auto [x, y] : {std::pair{&ab, &ac}, std::pair{&bc, &ba}, std::pair{&ca, &cb}})
        {
            x->pNext = x->pPrev = y;
            y->pNext = y->pPrev = x;
        }
    }
};
} // namespace

TEST(ScanTriangle, MatchesTheClosedTriangleOfRandomAndTallTriangles)
{
    struct Case
    {
        int width, height, nTriangles;
    };
    // The tall image has edges over thousands of rows.
    for (const Case k : {Case{50, 40, 3000}, Case{7, 20000, 20}})
    {
        SCOPED_TRACE(testing::Message() << k.width << " x " << k.height);
        std::mt19937 rng(5);
        std::uniform_int_distribution<int> pu(0, k.width - 1), pv(0, k.height - 1);
        std::vector<int> first(k.height), last(k.height);
        int nTested = 0;
        while (nTested < k.nTriangles)
        {
            int u[3], v[3];
            for (int j = 0; j < 3; ++j)
            {
                u[j] = pu(rng);
                v[j] = pv(rng);
            }
            if (k.height > 1000)
            {
                v[0] = 0;
                v[1] = k.height - 1;
            }
            const long cross = long(u[1] - u[0]) * (v[2] - v[0]) - long(v[1] - v[0]) * (u[2] - u[0]);
            if (cross == 0)
                continue;
            if (cross < 0)
            {
                std::swap(u[1], u[2]);
                std::swap(v[1], v[2]);
            }
            ++nTested;
            LoneTriangle t(k.width, v[0] * k.width + u[0], v[1] * k.width + u[1], v[2] * k.width + u[2]);
            int r0 = -1, r1 = -1;
            ScanTriangle(k.width, k.height, &t.ab, first.data(), last.data(), r0, r1);
            ASSERT_EQ(r0, std::min({v[0], v[1], v[2]}));
            ASSERT_EQ(r1, std::max({v[0], v[1], v[2]}));
            for (int r = r0; r <= r1; ++r)
            {
                // Brute force: the columns of row r inside the closed triangle.
                int lo = k.width, hi = -1;
                for (int x = 0; x < k.width; ++x)
                {
                    bool bInside = true;
                    for (int j = 0; j < 3; ++j)
                    {
                        const int a = j, b = (j + 1) % 3;
                        if (long(u[b] - u[a]) * (r - v[a]) - long(v[b] - v[a]) * (x - u[a]) < 0)
                            bInside = false;
                    }
                    if (bInside)
                    {
                        lo = std::min(lo, x);
                        hi = std::max(hi, x);
                    }
                }
                if (hi < 0)
                    ASSERT_GT(first[r], last[r]) << "row " << r;
                else
                {
                    ASSERT_EQ(first[r], r * k.width + lo) << "row " << r;
                    ASSERT_EQ(last[r], r * k.width + hi) << "row " << r;
                }
            }
        }
    }
}

TEST(FlipEdge, LeavesTheLegalDiagonalOfALegalisedMeshAlone)
{
    // After the two-way split at (4,0) of a 9 x 5 image the diagonal (0,0)-(8,4) faced 135 degrees at
    // (4,0) and 90 degrees at (0,4) and was flipped to (4,0)-(0,4); flipping it back is illegal.
    DetectorFixture f(9, 5);
    DrawCornersAndPixel(f, 4, 0, 600, 700);
    f.RunSTRM();
    QEXEdge* e = const_cast<QEXEdge*>(EdgeBetween(f, Pix(f, 4, 0), Pix(f, 0, 4)));
    ASSERT_NE(e, nullptr);
    QEXEdge* out[8] = {};
    EXPECT_EQ(FlipEdge(e, out), 0);
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(e->iPix, Pix(f, 4, 0));
    ExpectSoundMesh(f);
}

namespace
{
// Two triangles T1 = (A, B, C) and T2 = (A, D, B) on the edge A->B, built by hand in a W-wide image
// (C below the line A-B, D above it, v down).
struct Quad
{
    static constexpr int W = 16;
    QEXEdge ab{}, ba{}, ac{}, ca{}, bc{}, cb{}, ad{}, da{}, bd{}, db{};
    CQEX2DRegion2 t1, t2;

    static void Set(QEXEdge& e, QEXEdge& twin, int from, int to)
    {
        e.iPix = from;
        e.du = to % W - from % W;
        e.dv = to / W - from / W;
        e.len = static_cast<int>(std::floor(std::sqrt(double(e.du) * e.du + double(e.dv) * e.dv) + 0.5));
        e.pTwin = &twin;
    }
    static void Ring(std::initializer_list<QEXEdge*> ring)
    {
        std::vector<QEXEdge*> r(ring);
        for (std::size_t i = 0; i < r.size(); ++i)
        {
            r[i]->pNext = r[(i + 1) % r.size()];
            r[(i + 1) % r.size()]->pPrev = r[i];
        }
    }
    Quad(int a, int b, int c, int d)
    {
        Set(ab, ba, a, b);
        Set(ba, ab, b, a);
        Set(ac, ca, a, c);
        Set(ca, ac, c, a);
        Set(bc, cb, b, c);
        Set(cb, bc, c, b);
        Set(ad, da, a, d);
        Set(da, ad, d, a);
        Set(bd, db, b, d);
        Set(db, bd, d, b);
        // Rings in increasing angle: A: AB, AC, AD; B: BC, BA, BD; C: CA, CB; D: DB, DA.
        Ring({&ab, &ac, &ad});
        Ring({&bc, &ba, &bd});
        Ring({&ca, &cb});
        Ring({&db, &da});
        ab.pTriangle = bc.pTriangle = ca.pTriangle = &t1;
        ad.pTriangle = db.pTriangle = ba.pTriangle = &t2;
        t1.pEdge = &ab;
        t2.pEdge = &ad;
    }
};

int P16(int u, int v) { return v * Quad::W + u; }
} // namespace

TEST(FlipEdge, FlipsOnlyWhenTheOppositeAnglesExceed180Degrees)
{
    struct Case
    {
        const char* name;
        int a, b, c, d;
        int flipped;
    };
    const Case cases[] = {
        {"obtuse angles at C and D (127 + 127)", P16(0, 2), P16(8, 2), P16(4, 4), P16(4, 0), 1},
        {"acute angles (77 + 77)", P16(0, 6), P16(8, 6), P16(4, 11), P16(4, 1), 0},
        {"cocircular (90 + 90)", P16(0, 4), P16(8, 4), P16(4, 8), P16(4, 0), 0},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        Quad q(k.a, k.b, k.c, k.d);
        QEXEdge* out[8] = {};
        EXPECT_EQ(FlipEdge(&q.ab, out), k.flipped);
        if (!k.flipped)
        {
            EXPECT_EQ(q.ab.iPix, k.a);
            EXPECT_EQ(q.ab.pNext, &q.ac);
            continue;
        }
        // A->B became C->D and its twin D->C.
        EXPECT_EQ(q.ab.iPix, k.c);
        EXPECT_EQ(q.ab.du, k.d % Quad::W - k.c % Quad::W);
        EXPECT_EQ(q.ab.dv, k.d / Quad::W - k.c / Quad::W);
        EXPECT_EQ(q.ab.len, 4);
        EXPECT_EQ(q.ba.iPix, k.d);
        EXPECT_EQ(q.ba.du, -q.ab.du);
        const QEXEdge* expected[8] = {&q.ca, &q.bc, &q.db, &q.ad, &q.ac, &q.cb, &q.bd, &q.da};
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(out[i], expected[i]) << "output " << i;
        // Rings: A and B lost the edge; C->D sits between C->A and C->B, D->C between D->B and D->A.
        EXPECT_EQ(q.ac.pNext, &q.ad);
        EXPECT_EQ(q.ad.pPrev, &q.ac);
        EXPECT_EQ(q.bc.pNext, &q.bd);
        EXPECT_EQ(q.ca.pNext, &q.ab);
        EXPECT_EQ(q.ab.pNext, &q.cb);
        EXPECT_EQ(q.db.pNext, &q.ba);
        EXPECT_EQ(q.ba.pNext, &q.da);
        // T1 = (A, D, C) from C->A, T2 = (B, C, D) from C->D.
        EXPECT_EQ(q.t1.pEdge, &q.ca);
        EXPECT_EQ(q.t2.pEdge, &q.ab);
        EXPECT_EQ(q.ca.pTriangle, &q.t1);
        EXPECT_EQ(q.ad.pTriangle, &q.t1);
        EXPECT_EQ(q.ba.pTriangle, &q.t1);
        EXPECT_EQ(q.ab.pTriangle, &q.t2);
        EXPECT_EQ(q.db.pTriangle, &q.t2);
        EXPECT_EQ(q.bc.pTriangle, &q.t2);
    }
}

TEST(SegmentSTRM, NoPointsLeavesNoMeshAndClearsTheTriangleMap)
{
    DetectorFixture f(10, 8);
    f.Fill(600);
    f.RunSTRM();
    ASSERT_FALSE(f.Triangles().empty());
    f.Fill(QEX_NO_DEPTH);
    f.RunSTRM();
    EXPECT_TRUE(f.Triangles().empty());
    for (CQEX2DRegion2* t : f.detector.triangleMap)
        EXPECT_EQ(t, nullptr);
    EXPECT_EQ(f.triangulation.edges.pFirst, nullptr);
    EXPECT_EQ(f.triangulation.vertices.pFirst, nullptr);
    EXPECT_EQ(f.triangulation.nVertices, 0);
}

TEST(SegmentSTRM, PlanarImageKeepsTheTwoInitialTriangles)
{
    struct Case
    {
        const char* name;
        double a, b, c;
    };
    const Case cases[] = {{"flat", 0.0, 0.0, 700.0}, {"integer slopes", 2.0, -1.0, 650.0},
                          {"rounded slopes", 0.3, 0.7, 600.0}};
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        DetectorFixture f(40, 30);
        for (int v = 0; v < 30; ++v)
            for (int u = 0; u < 40; ++u)
                f.At(u, v) = static_cast<short>(std::floor(k.a * u + k.b * v + k.c + 0.5));
        f.RunSTRM();
        const std::vector<CQEX2DRegion2*> tris = f.Triangles();
        EXPECT_EQ(tris.size(), 2u);
        EXPECT_EQ(CountValid(tris), 2);
        EXPECT_EQ(f.triangulation.nVertices, 4);
        ExpectSoundMesh(f);
    }
}

TEST(SegmentSTRM, PixelInsideATriangleSplitsItInThreeAndFlipsTheDiagonal)
{
    DetectorFixture f(9, 5);
    DrawCornersAndPixel(f, 6, 1, 600, 700);
    f.RunSTRM();
    EXPECT_EQ(f.Triangles().size(), 4u);
    EXPECT_EQ(f.triangulation.nVertices, 5);
    const std::set<int> corners = {Pix(f, 0, 0), Pix(f, 8, 0), Pix(f, 8, 4), Pix(f, 0, 4)};
    EXPECT_EQ(Neighbours(f, 6, 1), corners);
    EXPECT_EQ(EdgeBetween(f, Pix(f, 0, 0), Pix(f, 8, 4)), nullptr);
    ExpectSoundMesh(f);
}

TEST(SegmentSTRM, PixelOnTheBorderSplitsTheBorderEdge)
{
    DetectorFixture f(9, 5);
    DrawCornersAndPixel(f, 4, 0, 600, 700);
    f.RunSTRM();
    // Two triangles out of one: three in all, the top border now runs (0,0)-(4,0)-(8,0).
    EXPECT_EQ(f.Triangles().size(), 3u);
    EXPECT_EQ(EdgeBetween(f, Pix(f, 0, 0), Pix(f, 8, 0)), nullptr);
    const QEXEdge* left = EdgeBetween(f, Pix(f, 0, 0), Pix(f, 4, 0));
    const QEXEdge* right = EdgeBetween(f, Pix(f, 4, 0), Pix(f, 8, 0));
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(left->pTwin->pTriangle, nullptr);
    EXPECT_EQ(right->pTwin->pTriangle, nullptr);
    EXPECT_NE(left->pTriangle, nullptr);
    EXPECT_NE(right->pTriangle, nullptr);
    ExpectSoundMesh(f);
}

TEST(SegmentSTRM, PixelOnTheDiagonalSplitsBothTrianglesInTwo)
{
    DetectorFixture f(9, 5);
    DrawCornersAndPixel(f, 4, 2, 600, 700);
    f.RunSTRM();
    EXPECT_EQ(f.Triangles().size(), 4u);
    EXPECT_EQ(EdgeBetween(f, Pix(f, 0, 0), Pix(f, 8, 4)), nullptr);
    EXPECT_NE(EdgeBetween(f, Pix(f, 0, 0), Pix(f, 4, 2)), nullptr);
    EXPECT_NE(EdgeBetween(f, Pix(f, 4, 2), Pix(f, 8, 4)), nullptr);
    const std::set<int> corners = {Pix(f, 0, 0), Pix(f, 8, 0), Pix(f, 8, 4), Pix(f, 0, 4)};
    EXPECT_EQ(Neighbours(f, 4, 2), corners);
    ExpectSoundMesh(f);
}

TEST(SegmentSTRM, PiecewisePlanarImagesAreFittedExactly)
{
    // Dense images made of the planes of the split they force, so the mesh after the split fits
    // every point and every triangle is valid.
    struct Case
    {
        const char* name;
        int pu, pv;
        size_t nTriangles;
    };
    const Case cases[] = {{"border pixel (4,0)", 4, 0, 3}, {"diagonal pixel (4,2)", 4, 2, 4}};
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        DetectorFixture f(9, 5);
        for (int v = 0; v < 5; ++v)
            for (int u = 0; u < 9; ++u)
            {
                int d;
                if (k.pv == 0)
                    // Roof over (4,0): planes 600 + 5u, 620 - 5v and 640 - 5u, whichever is lowest.
                    d = std::min({600 + 5 * u, 620 - 5 * v, 640 - 5 * u});
                else
                    // Pyramid over (4,2), slopes below the steepness limit.
                    d = 600 + std::min({4 * u, 8 * v, 32 - 4 * u, 32 - 8 * v});
                f.At(u, v) = static_cast<short>(d);
            }
        f.RunSTRM();
        const std::vector<CQEX2DRegion2*> tris = f.Triangles();
        EXPECT_EQ(tris.size(), k.nTriangles);
        EXPECT_EQ(CountValid(tris), static_cast<int>(k.nTriangles));
        EXPECT_FALSE(Neighbours(f, k.pu, k.pv).empty());
        ExpectSoundMesh(f);
    }
}

TEST(SegmentSTRM, CornersTakeTheFirstPointAlongAntiDiagonals)
{
    // Points only in the upper-left part u + v <= 9 of a 10 x 8 image, d = 500 + 10 v + u, with
    // (0,7), (2,7), (3,6) and (9,0) missing. Eight layers per corner:
    //   top-left: its own pixel;
    //   bottom-left (0,7): layer 1 runs (0,6), (1,7): (0,6);
    //   bottom-right (9,7): layer 7 runs (2,7), (3,6), (4,5), ...: (4,5);
    //   top-right (9,0): layer 1 runs (9,1), (8,0): (8,0).
    DetectorFixture f(10, 8);
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 10; ++u)
            if (u + v <= 9)
                f.At(u, v) = static_cast<short>(500 + 10 * v + u);
    for (const auto& [u, v] : {std::pair{0, 7}, std::pair{2, 7}, std::pair{3, 6}, std::pair{9, 0}})
        f.At(u, v) = QEX_NO_DEPTH;
    f.RunSTRM();
    struct Expect
    {
        int u, v;    // corner pixel
        int su, sv;  // pixel whose point it took
    };
    const Expect expected[4] = {{0, 0, 0, 0}, {0, 7, 0, 6}, {9, 7, 4, 5}, {9, 0, 8, 0}};
    for (int k = 0; k < 4; ++k)
    {
        SCOPED_TRACE(k);
        const QEXDepthPoint& c = f.detector.cornerPoints[k];
        EXPECT_EQ(c.u, expected[k].u);
        EXPECT_EQ(c.v, expected[k].v);
        EXPECT_EQ(c.iPix, Pix(f, expected[k].u, expected[k].v));
        EXPECT_EQ(c.d, 500 + 10 * expected[k].sv + expected[k].su);
        EXPECT_EQ(c.U[2], c.d);
        EXPECT_GT(c.P[2], 0.0);  // the Kinect model gives it a depth
        EXPECT_EQ(f.PointAt(expected[k].u, expected[k].v), &c);
    }
    EXPECT_FALSE(f.Triangles().empty());
    ExpectSoundMesh(f);
}

TEST(SegmentSTRM, CornerSearchReachesCornersMadeBefore)
{
    // In a square image the last layer of the bottom-right corner is the anti-diagonal from the
    // bottom-left corner: with points only in the top-left 3 x 3 block (d = 600 + u + 3 v), the
    // bottom-left corner takes (0,2) in layer 5, the bottom-right corner then the bottom-left corner
    // record in layer 7, and the top-right corner (2,0) in layer 5.
    DetectorFixture f(8, 8);
    for (int v = 0; v < 3; ++v)
        for (int u = 0; u < 3; ++u)
            f.At(u, v) = static_cast<short>(600 + u + 3 * v);
    f.RunSTRM();
    EXPECT_EQ(f.detector.cornerPoints[1].d, 606);
    EXPECT_EQ(f.detector.cornerPoints[2].d, 606);
    EXPECT_EQ(f.detector.cornerPoints[3].d, 602);
    EXPECT_FALSE(f.Triangles().empty());
    ExpectSoundMesh(f);
}

TEST(SegmentSTRM, CornerWithoutAnyPointLeavesNoMesh)
{
    // Points only in the top-left 3 x 3 block of a 16 x 8 image: the bottom-right corner finds none
    // within its 8 layers.
    DetectorFixture f(16, 8);
    f.Fill(700);
    f.RunSTRM();
    ASSERT_FALSE(f.Triangles().empty());
    f.Fill(QEX_NO_DEPTH);
    for (int v = 0; v < 3; ++v)
        for (int u = 0; u < 3; ++u)
            f.At(u, v) = static_cast<short>(600 + u + 3 * v);
    f.RunSTRM();
    EXPECT_TRUE(f.Triangles().empty());
    for (CQEX2DRegion2* t : f.detector.triangleMap)
        EXPECT_EQ(t, nullptr);
    EXPECT_EQ(f.triangulation.edges.pFirst, nullptr);
    // The corners made before the failure stay in the point map: top-left its own point, bottom-left
    // the first point of layer 5, (0,2).
    EXPECT_EQ(f.PointAt(0, 0), &f.detector.cornerPoints[0]);
    EXPECT_EQ(f.PointAt(0, 7), &f.detector.cornerPoints[1]);
    EXPECT_EQ(f.detector.cornerPoints[1].d, 606);
}

TEST(SegmentSTRM, SteepPlanesAreMarkedInvalidButStay)
{
    // d = 300 + s u: the normal is (-s, 0, 1) up to scale; N2 * 1000 / lenN is 110 for s = 9 and 99
    // for s = 10.
    struct Case
    {
        int slope;
        bool bValid;
    };
    for (const Case k : {Case{9, true}, Case{10, false}, Case{20, false}})
    {
        SCOPED_TRACE(k.slope);
        DetectorFixture f(20, 10);
        for (int v = 0; v < 10; ++v)
            for (int u = 0; u < 20; ++u)
                f.At(u, v) = static_cast<short>(300 + k.slope * u);
        f.RunSTRM();
        const std::vector<CQEX2DRegion2*> tris = f.Triangles();
        ASSERT_EQ(tris.size(), 2u);
        for (const CQEX2DRegion2* t : tris)
            EXPECT_EQ((t->flags & QEX_TRIANGLE_INVALID) == 0, k.bValid);
        ExpectSoundMesh(f);
    }
}

TEST(SegmentSTRM, FillRuleSplitsLargeSparseTrianglesOnlyWhenTheyDeviate)
{
    // Every third pixel has a point (33 percent), all within the tolerance of d = 600.
    struct Case
    {
        const char* name;
        int w, h;
        bool bBump;      // one point at 602 (within the tolerance of 4)
        bool bSplit;     // more than the two initial triangles
    };
    const Case cases[] = {
        {"large, deviating", 12, 9, true, true},
        {"large, exact plane", 12, 9, false, false},
        {"fewer than 20 pixels per triangle", 5, 4, true, false},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        DetectorFixture f(k.w, k.h);
        for (int v = 0; v < k.h; ++v)
            for (int u = 0; u < k.w; ++u)
                if ((u + v * k.w) % 3 == 0)
                    f.At(u, v) = 600;
        for (int u : {0, k.w - 1})
            for (int v : {0, k.h - 1})
                f.At(u, v) = 600;
        if (k.bBump)
            f.At(k.w / 2, k.h / 2 - 1) = 602;
        f.RunSTRM();
        const std::vector<CQEX2DRegion2*> tris = f.Triangles();
        EXPECT_EQ(tris.size() > 2, k.bSplit) << tris.size() << " triangles";
        ExpectSoundMesh(f);
    }
}

TEST(SegmentSTRM, TrianglesWithTooFewPointsAreInvalid)
{
    // Points in the left half only: the triangles of the right half are empty.
    DetectorFixture f(16, 8);
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            f.At(u, v) = 640;
    for (int v : {0, 7})
        f.At(15, v) = 640;
    f.RunSTRM();
    const std::vector<CQEX2DRegion2*> tris = f.Triangles();
    EXPECT_GT(static_cast<int>(tris.size()), CountValid(tris));
    EXPECT_GT(CountValid(tris), 0);
    ExpectSoundMesh(f);
}

TEST(SegmentSTRM, NoisyImagesNeedMoreQueueEntriesThanPixelsAndStaySound)
{
    // Noise far above the tolerance makes almost every pixel a vertex, with several evaluations per
    // insertion: more refinement entries than the width * height kept in the detector.
    struct Case
    {
        int w, h, amplitude;
    };
    for (const Case k : {Case{16, 12, 200}, Case{33, 17, 60}, Case{64, 48, 12}})
    {
        SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << " +-" << k.amplitude);
        DetectorFixture f(k.w, k.h);
        std::mt19937 rng(k.w);
        std::uniform_int_distribution<int> noise(-k.amplitude, k.amplitude);
        for (int v = 0; v < k.h; ++v)
            for (int u = 0; u < k.w; ++u)
                f.At(u, v) = static_cast<short>(800 + noise(rng));
        f.RunSTRM();
        ExpectSoundMesh(f);
    }
}

TEST(SegmentSTRM, LargeResidualsGoToTheLastBucket)
{
    // Residuals of 1000 disparities with 4 buckets: E div (16 N2) = 62 lands in bucket 3.
    segmira_test::DetectorFixtureOptions options;
    options.disparityRange = 4;
    DetectorFixture f(24, 16, options);
    f.Fill(100);
    f.At(7, 5) = 1100;
    f.At(15, 11) = 1060;
    f.RunSTRM();
    EXPECT_FALSE(Neighbours(f, 7, 5).empty());
    EXPECT_FALSE(Neighbours(f, 15, 11).empty());
    ExpectSoundMesh(f);
}

TEST(SegmentSTRM, SecondFrameGivesTheSameMesh)
{
    DetectorFixture f(40, 30);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> noise(-8, 8);
    for (int v = 0; v < 30; ++v)
        for (int u = 0; u < 40; ++u)
            f.At(u, v) = static_cast<short>(600 + 3 * u + (u > 20 ? 40 : 0) + noise(rng));
    auto fingerprint = [&] {
        std::vector<int> out;
        for (const CQEX2DRegion2* t : f.Triangles())
        {
            const QEXEdge* e = t->pEdge;
            out.insert(out.end(), {e->iPix, e->pTwin->iPix, e->pNext->pTwin->iPix, static_cast<int>(t->flags)});
        }
        return out;
    };
    f.RunSTRM();
    const std::vector<int> first = fingerprint();
    f.RunSTRM();
    EXPECT_EQ(fingerprint(), first);
    ExpectSoundMesh(f);
}

TEST(SegmentSTRM, RegionOfInterestLimitsTheMesh)
{
    DetectorFixture f(30, 20);
    f.Fill(650);
    f.At(12, 9) = 700;
    QEXRect roi = {5, 24, 3, 15};
    f.triangulation.pROI = &roi;
    f.RunSTRM();
    EXPECT_EQ(f.TriangleAt(0, 0), nullptr);
    EXPECT_NE(f.TriangleAt(5, 3), nullptr);
    EXPECT_EQ(f.PointAt(5, 3), &f.detector.cornerPoints[0]);
    ExpectSoundMesh(f);
    f.triangulation.pROI = nullptr;
}

TEST(SegmentSTRM, SegmentRunsSTRMForTheConfiguredFlags)
{
    DetectorFixture f(20, 16);
    f.Fill(700);
    f.At(9, 9) = 760;
    f.detector.configFlags = QEX_PSD_INTERNAL_FLAGS | QEX_PSD_MODE_STRM;
    f.RunSegment(QEX_PSD_MAIN_LOOP_FLAGS);
    EXPECT_GT(f.Triangles().size(), 2u);
    ExpectSoundMesh(f);
}

TEST(SegmentSTRM, SyntheticScenesWithNoiseGiveSoundMeshes)
{
    struct Case
    {
        int width;
        int frame;
        double noise;
    };
    for (const Case k : {Case{320, 0, 0.0}, Case{320, 3, 0.5}, Case{320, 7, 1.5}, Case{640, 1, 0.5}})
    {
        SCOPED_TRACE(testing::Message() << k.width << " frame " << k.frame << " noise " << k.noise);
        CQEXSynthScene scene;
        BuildSampleScene(scene);
        QEXSynthIntrinsics camera;
        const double s = k.width / 320.0;
        camera.width = k.width;
        camera.height = k.width * 3 / 4;
        camera.fu *= s;
        camera.fv *= s;
        camera.uc *= s;
        camera.vc *= s;
        QEXSynthSensor sensor = SampleSensor();
        sensor.noiseSigma = k.noise;
        QEXSynthFrame frame;
        scene.Render(camera, SamplePose(k.frame, true), sensor, k.frame, frame);
        DetectorFixture f(frame.width, frame.height);
        ASSERT_TRUE(f.LoadDepth(frame.depth.data(), frame.width, frame.height));
        f.RunSTRM();
        const std::vector<CQEX2DRegion2*> tris = f.Triangles();
        EXPECT_GT(CountValid(tris), 20);
        ExpectSoundMesh(f);
    }
}

TEST(SegmentSTRM, RealFramesGiveSoundMeshes)
{
    const char* folders[] = {"kinect-oni/depth-png", "rgbd-formats/redwood/depth", "openni-frames/depth-png"};
    std::vector<std::filesystem::path> files;
    for (const char* folder : folders)
    {
        const std::filesystem::path dir = segmira_test::SharedData() / folder;
        if (!std::filesystem::is_directory(dir))
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".png")
                files.push_back(entry.path());
    }
    if (files.empty())
        GTEST_SKIP() << "real data not found under " << segmira_test::SharedData().string();
    std::sort(files.begin(), files.end());
    DetectorFixture f(320, 240);
    for (const std::filesystem::path& file : files)
    {
        SCOPED_TRACE(file.string());
        std::string error;
        ASSERT_TRUE(f.LoadDepthFile(file.string(), error)) << error;
        f.RunSTRM();
        EXPECT_GT(CountValid(f.Triangles()), 20);
        ExpectSoundMesh(f);
    }
}

namespace
{
// A sound mesh to corrupt: a tilted plane with a bump, 24 x 16.
void DrawBump(DetectorFixture& f)
{
    for (int v = 0; v < 16; ++v)
        for (int u = 0; u < 24; ++u)
            f.At(u, v) = static_cast<short>(640 + u / 2 + (std::abs(u - 12) + std::abs(v - 8) < 5 ? 30 : 0));
}

bool Mentions(const std::vector<std::string>& violations, const std::string& phrase)
{
    return std::any_of(violations.begin(), violations.end(),
                       [&](const std::string& v) { return v.find(phrase) != std::string::npos; });
}

// An interior half-edge of the mesh whose origin has at least three edges.
QEXEdge* InteriorEdge(DetectorFixture& f)
{
    for (const QEXEdgeNode* n = f.triangulation.edges.pFirst; n; n = n->pNext)
    {
        QEXEdge* e = n->pEdge;
        if (e->pTriangle && e->pTwin->pTriangle && e->pNext != e->pPrev && e->pNext->pNext != e->pPrev)
            return e;
    }
    return nullptr;
}
} // namespace

TEST(MeshChecker, AcceptsTheMeshOfABump)
{
    DetectorFixture f(24, 16);
    DrawBump(f);
    f.RunSTRM();
    EXPECT_GT(f.Triangles().size(), 4u);
    ExpectSoundMesh(f);
}

TEST(MeshChecker, ReportsEachKindOfCorruption)
{
    struct Case
    {
        const char* phrase;
        void (*corrupt)(DetectorFixture&);
    };
    const Case cases[] = {
        {"twin's du, dv, len", [](DetectorFixture& f) { InteriorEdge(f)->pTwin->du += 1; }},
        {"names another triangle",
         [](DetectorFixture& f) {
             QEXEdge* e = InteriorEdge(f);
             e->pTriangle = e->pTwin->pTriangle;
         }},
        {"ring of",
         [](DetectorFixture& f) {
             // Two neighbours of one ring exchange their places.
             QEXEdge* a = InteriorEdge(f);
             QEXEdge* b = a->pNext;
             QEXEdge* p = a->pPrev;
             QEXEdge* n = b->pNext;
             p->pNext = b;
             b->pPrev = p;
             b->pNext = a;
             a->pPrev = b;
             a->pNext = n;
             n->pPrev = a;
         }},
        {"nPix", [](DetectorFixture& f) { f.Triangles()[0]->nPix += 1; }},
        {"triangle map entry",
         [](DetectorFixture& f) { f.detector.triangleMap[5] = f.Triangles().back(); }},
        {"against the validity rules",
         [](DetectorFixture& f) { f.Triangles()[1]->flags ^= QEX_TRIANGLE_INVALID; }},
        {"would still be split",
         [](DetectorFixture& f) {
             // A point of a triangle far off its plane (not a vertex).
             CQEX2DRegion2* t = f.Triangles()[0];
             for (int i = 0; i < t->nPts; ++i)
                 if (!f.triangulation.ppVertex[t->ppPts[i]->iPix])
                 {
                     t->ppPts[i]->d += 50;
                     return;
                 }
         }},
        {"edge list",
         [](DetectorFixture& f) { f.triangulation.edges.pFirst = f.triangulation.edges.pFirst->pNext; }},
        {"nVertices", [](DetectorFixture& f) { f.triangulation.nVertices += 1; }},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.phrase);
        DetectorFixture f(24, 16);
        DrawBump(f);
        f.RunSTRM();
        ASSERT_NE(InteriorEdge(f), nullptr);
        k.corrupt(f);
        const std::vector<std::string> v = CheckDetectorMesh(f.detector, f.image.RegionClass);
        EXPECT_TRUE(Mentions(v, k.phrase)) << JoinViolations(v);
    }
}

TEST(MeshChecker, ReportsAnEdgeThatIsNotLocallyDelaunay)
{
    // The quadrilateral of the flip test with its illegal diagonal left in place.
    Quad q(P16(0, 2), P16(8, 2), P16(4, 4), P16(4, 0));
    CQEXMem pool;
    pool.Create(1 << 16);
    CQEXC2D triangles;
    triangles.pMem = &pool;
    triangles.Init();
    triangles.Add(&q.t1);
    triangles.Add(&q.t2);
    std::vector<QEXDepthPoint> points(4);
    std::vector<QEXDepthPoint*> map(static_cast<std::size_t>(Quad::W) * 6, nullptr);
    const int vertices[4] = {P16(0, 2), P16(8, 2), P16(4, 4), P16(4, 0)};
    for (int i = 0; i < 4; ++i)
    {
        points[i].iPix = vertices[i];
        points[i].d = 600;
        map[vertices[i]] = &points[i];
    }
    segmira_test::MeshView view;
    view.pTriangles = &triangles;
    view.width = Quad::W;
    view.height = 6;
    view.rect = {0, Quad::W - 1, 0, 5};
    view.ppPointMap = map.data();
    // The two triangles do not tile the rectangle; only the Delaunay line matters here.
    MeshCheckOptions options;
    options.maxViolations = 1000;
    const std::vector<std::string> v = segmira_test::CheckMesh(view, options);
    EXPECT_TRUE(Mentions(v, "not locally Delaunay")) << JoinViolations(v);
    QEXEdge* out[8];
    ASSERT_EQ(FlipEdge(&q.ab, out), 1);
    EXPECT_FALSE(Mentions(segmira_test::CheckMesh(view, options), "not locally Delaunay"));
}

// A frame for the scans' comparisons: a noisy ramp, or with bWide one whose disparities span the
// 16-bit range (the valid range from minD to maxD); with bHoles scattered dropouts and a hole of
// disparity `hole`.
struct ScanCase
{
    const char* name;
    int w, h;
    bool bWide;
    bool bHoles = false;
    short maxD = 32767;
    short hole = -1;
    short minD = -32768;
};

// The mesh of SegmentSTRM on the case's frame: per triangle its vertex pixels, points and flags.
std::vector<int> ScanCaseMesh(const ScanCase& k, bool bVector)
{
    SetStrmVectorScan(bVector);
    DetectorFixture f(k.w, k.h);
    if (k.bWide)
    {
        f.detector.useMinDisparity = true;
        f.detector.minDisparity = k.minD;
        f.detector.maxDisparity = k.maxD;
    }
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(-6, 6);
    std::uniform_int_distribution<int> percent(0, 99);
    for (int v = 0; v < k.h; ++v)
        for (int u = 0; u < k.w; ++u)
        {
            const int d = k.bWide ? -30000 + 420 * u + (v > k.h / 2 ? 9000 : 0) : 600 + 2 * u + v / 3;
            f.At(u, v) = static_cast<short>(d + noise(rng));
            const bool bHole = u > k.w / 3 && u < k.w / 2 && v > k.h / 4 && v < k.h / 2;
            if (k.bHoles && (bHole || percent(rng) < 15))
                f.At(u, v) = k.hole;
        }
    f.RunSTRM();
    SetStrmVectorScan(true);
    ExpectSoundMesh(f);
    std::vector<int> mesh;
    for (const CQEX2DRegion2* t : f.Triangles())
    {
        const QEXEdge* e = t->pEdge;
        mesh.insert(mesh.end(),
                    {e->iPix, e->pTwin->iPix, e->pNext->pTwin->iPix, t->nPts, static_cast<int>(t->flags)});
    }
    return mesh;
}

TEST(SegmentSTRM, VectorAndScalarScansGiveTheSameMesh)
{
    // The large triangles of the 16-bit range take the 64-bit scan even with the vector scan on; the
    // point counts of spans of every length decide the fill rule among the dropouts. A valid range
    // from the least 16-bit value on leaves only values above it to mark the pixels without a point.
    for (const ScanCase k : {ScanCase{"noisy ramp", 64, 48, false}, ScanCase{"16-bit range", 140, 140, true},
                             ScanCase{"dropouts", 150, 110, false, true},
                             ScanCase{"dropouts above a range from the least 16-bit value", 140, 140, true, true,
                                      32000, 32100}})
    {
        SCOPED_TRACE(k.name);
        const std::vector<int> vector = ScanCaseMesh(k, true);
        EXPECT_GT(vector.size(), 10u);
        EXPECT_EQ(vector, ScanCaseMesh(k, false));
    }
}

TEST(SegmentSTRM, NoPointMarkIsNeverAPointsDisparity)
{
    // The same points with the valid range starting at the least 16-bit value (no point marked
    // above the range) and one above it (marked below): the frame has no pixel of the least value,
    // so the meshes agree unless a mark takes the value of some point.
    const ScanCase from = {"from the least value", 140, 140, true, true, 32000, 32100, -32768};
    ScanCase above = from;
    above.minD = -32767;
    for (bool bVector : {true, false})
    {
        SCOPED_TRACE(bVector ? "vector scan" : "scalar scan");
        const std::vector<int> mesh = ScanCaseMesh(from, bVector);
        EXPECT_GT(mesh.size(), 10u);
        EXPECT_EQ(mesh, ScanCaseMesh(above, bVector));
    }
}
