// Planar grouping of the STRM mesh: seeds, growth and the segment records on meshes built by hand,
// the wiring into the STRM step, and the coverage of known planes on synthetic and recorded frames.
#include "detector_fixture.h"
#include "mesh/qexplanar.h"
#include "planar_support.h"
#include "qexplanar_draw.h"
#include "qexsynth.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
using segmira_test::CoverPlanes;
using segmira_test::DetectorFixture;
using segmira_test::MakeGridMesh;
using segmira_test::MeshInput;
using segmira_test::MeshPoint;
using segmira_test::MeshTriangle;
using segmira_test::PlanarMesh;
using segmira_test::PlaneCoverage;

constexpr int kBase = 700; // disparity of the flat fixtures

// A square of side s split along its diagonal from (0, 0) to (s, s):
//
//   0 ------- 1        T "upper" = (0, 1, 2), T "lower" = (0, 2, 3); both have area2 = s * s
//   |  .  up  |
//   | lo   .  |
//   3 ------- 2
std::vector<MeshPoint> Square(int s, int d0, int d1, int d2, int d3)
{
    return {{0, 0, d0}, {s, 0, d1}, {s, s, d2}, {0, s, d3}};
}
const MeshTriangle kUpper = {0, 1, 2};
const MeshTriangle kLower = {0, 2, 3};

int OffsetOf(const CQEX2DRegion2* t, const PlanarMesh& m)
{
    const QEXDepthPoint* a = m.detector.pointMap[static_cast<std::size_t>(t->pEdge->iPix)];
    return t->N[0] * a->u + t->N[1] * a->v + t->N[2] * a->d;
}
} // namespace

TEST(PlanarGrouping, TriangleWithTenPointsNeverSeedsButJoins)
{
    struct Case
    {
        int nUpper;
        int nLower;
        int nSegments;
        std::vector<int> range; // of the one segment
    };
    for (const Case& c : {Case{10, 11, 1, {1, 0}}, Case{11, 10, 1, {0, 1}}, Case{10, 10, 0, {}}})
    {
        SCOPED_TRACE(testing::Message() << c.nUpper << " and " << c.nLower << " points");
        PlanarMesh m(24, 24);
        ASSERT_TRUE(m.Build(Square(16, kBase, kBase, kBase, kBase), {kUpper, kLower}));
        m.GivePoints(0, c.nUpper);
        m.GivePoints(1, c.nLower);
        EXPECT_EQ(m.Group(), c.nSegments);
        ASSERT_EQ(m.Segments().size(), static_cast<std::size_t>(c.nSegments));
        if (c.nSegments == 1)
        {
            EXPECT_EQ(m.RangeOf(m.Segments()[0]), c.range);
        }
    }
}

TEST(PlanarGrouping, SeedsOfEqualAreaStartInClassOrder)
{
    // The lower triangle's free corner lies 60 disparity units off the upper one's plane, so neither
    // takes the other in and each seeds its own segment.
    for (const bool bUpperFirst : {true, false})
    {
        SCOPED_TRACE(bUpperFirst ? "upper triangle first" : "lower triangle first");
        PlanarMesh m(24, 24);
        const std::vector<MeshTriangle> order = bUpperFirst ? std::vector<MeshTriangle>{kUpper, kLower}
                                                            : std::vector<MeshTriangle>{kLower, kUpper};
        ASSERT_TRUE(m.Build(Square(16, kBase, kBase, kBase, kBase + 60), order));
        m.GivePoints(0, 12);
        m.GivePoints(1, 12);
        ASSERT_EQ(m.Group(), 2);
        EXPECT_EQ(m.Triangle(0)->area2, m.Triangle(1)->area2);
        EXPECT_EQ(m.Triangle(0)->iLabel, 0);
        EXPECT_EQ(m.Triangle(1)->iLabel, 1);
        EXPECT_EQ(m.RangeOf(m.Segments()[0]), std::vector<int>{0});
        EXPECT_EQ(m.RangeOf(m.Segments()[1]), std::vector<int>{1});
    }
}

TEST(PlanarGrouping, SeedsByDecreasingArea)
{
    // Three disjoint flat triangles of areas 2 x 8, 2 x 12 and 2 x 10 (doubled: 64, 144, 100).
    PlanarMesh m(48, 16);
    const std::vector<MeshPoint> points = {{0, 0, kBase},  {8, 0, kBase},  {8, 8, kBase},
                                           {12, 0, kBase}, {24, 0, kBase}, {24, 12, kBase},
                                           {30, 0, kBase}, {40, 0, kBase}, {40, 10, kBase}};
    ASSERT_TRUE(m.Build(points, {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}}));
    for (int i = 0; i < 3; ++i)
        m.GivePoints(i, 12);
    EXPECT_EQ(m.Group(), 3);
    EXPECT_EQ(m.Triangle(1)->iLabel, 0);
    EXPECT_EQ(m.Triangle(2)->iLabel, 1);
    EXPECT_EQ(m.Triangle(0)->iLabel, 2);
}

TEST(PlanarGrouping, NeighbourJoinsOnlyStrictlyWithinTheTolerance)
{
    // The upper triangle (16 x 16, flat, N = (0, 0, 256), lenN 256) seeds; the lower one's free corner
    // lies `delta` disparity units off that plane, |N . D - offset| = 256 |delta|, against
    // uvdTol * lenN = 4 * 256.
    struct Case
    {
        int delta;
        bool bJoins;
    };
    for (const Case& c : {Case{3, true}, Case{4, false}, Case{-3, true}, Case{-4, false}, Case{0, true}})
    {
        SCOPED_TRACE(testing::Message() << "corner " << c.delta << " off the plane");
        PlanarMesh m(24, 24);
        ASSERT_TRUE(m.Build(Square(16, kBase, kBase, kBase, kBase + c.delta), {kUpper, kLower}));
        ASSERT_EQ(m.Triangle(1)->flags, 0u);
        m.GivePoints(0, 12);
        m.GivePoints(1, 6);
        EXPECT_EQ(m.Group(), 1);
        EXPECT_EQ(m.Triangle(1)->iLabel, c.bJoins ? 0 : -1);
        EXPECT_EQ(m.SegmentOf(1), c.bJoins ? m.Segments()[0] : nullptr);
    }
}

TEST(PlanarGrouping, NeighbourWithASecondEdgeOnTheSegmentAlwaysJoins)
{
    // Seed U = (0, 1, 2); L = (0, 2, 3) has its free corner 3 far off U's plane; X = (3, 2, 4) lies
    // across L's edge 2-3. When X already belongs to the segment, L shares two edges with it.
    //
    //   0 ----- 1
    //   | .  U  |
    //   | L  .  |
    //   3 ----- 2
    //    \  X  /
    //       4
    for (const bool bXInSegment : {false, true})
    {
        SCOPED_TRACE(bXInSegment ? "X in the segment" : "X outside");
        PlanarMesh m(24, 32);
        std::vector<MeshPoint> points = Square(16, kBase, kBase, kBase, kBase + 40);
        points.push_back({8, 26, kBase});
        ASSERT_TRUE(m.Build(points, {kUpper, kLower, {3, 2, 4}}));
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(m.Triangle(i)->flags, 0u) << "triangle " << i;
        m.GivePoints(0, 12);
        CQEX2DRegion2* seed = m.Triangle(0);
        seed->offset = OffsetOf(seed, m);
        CQEX2DRegion2 prototype;
        CQEX2DRegion2* segment = prototype.NewIn(&m.segments);
        for (int j = 0; j < 3; ++j)
            segment->N[j] = seed->N[j];
        segment->lenN = seed->lenN;
        segment->offset = seed->offset;
        for (int i = 0; i < 3; ++i)
            m.Triangle(i)->SetAttribute(m.mesh.triangles.DataOffset7, nullptr);
        if (bXInSegment)
            m.Triangle(2)->iLabel = 0;

        std::vector<void*> out(4, nullptr);
        QEXPlanarWork work;
        std::vector<QEXPlanarCandidate> heap(16);
        work.pHeap = heap.data();
        work.capacity = static_cast<int>(heap.size());
        int nJoined = -1;
        GrowPlanarSegment(m.detector, out.data(), seed, segment, work, &m.mesh.mem, 0, nJoined,
                          &m.mesh.triangles);
        EXPECT_EQ(nJoined, bXInSegment ? 1 : 0);
        EXPECT_EQ(m.Triangle(1)->iLabel, bXInSegment ? 0 : -1);
        if (bXInSegment)
        {
            EXPECT_EQ(out[0], m.Triangle(1));
        }
    }
}

TEST(PlanarGrouping, InvalidTrianglesNeitherSeedNorJoin)
{
    struct Case
    {
        bool bUpperInvalid;
        bool bLowerInvalid;
        int nSegments;
    };
    for (const Case& c : {Case{true, false, 1}, Case{false, true, 1}, Case{true, true, 0}})
    {
        SCOPED_TRACE(testing::Message() << "upper " << (c.bUpperInvalid ? "invalid" : "valid") << ", lower "
                                        << (c.bLowerInvalid ? "invalid" : "valid"));
        PlanarMesh m(24, 24);
        ASSERT_TRUE(m.Build(Square(16, kBase, kBase, kBase, kBase), {kUpper, kLower}));
        m.GivePoints(0, 40);
        m.GivePoints(1, 40);
        m.Triangle(0)->flags = c.bUpperInvalid ? QEX_TRIANGLE_INVALID : 0;
        m.Triangle(1)->flags = c.bLowerInvalid ? QEX_TRIANGLE_INVALID : 0;
        EXPECT_EQ(m.Group(), c.nSegments);
        for (int i = 0; i < 2; ++i)
        {
            const bool bInvalid = i == 0 ? c.bUpperInvalid : c.bLowerInvalid;
            EXPECT_EQ(m.Triangle(i)->iLabel, bInvalid ? -1 : 0) << "triangle " << i;
            EXPECT_EQ(m.SegmentOf(i) == nullptr, bInvalid) << "triangle " << i;
        }
    }
}

TEST(PlanarGrouping, NeighboursJoinMostSimilarNormalFirst)
{
    // Seed (0, 1, 2) is flat; (1, 4, 2) across edge 1-2 and (0, 2, 3) across the diagonal are tilted
    // by their free corners 4 and 3, both within the tolerance. The smaller tilt joins first, whichever
    // edge it lies across.
    struct Case
    {
        int tilt3;
        int tilt4;
        std::vector<int> range;
    };
    for (const Case& c : {Case{1, 3, {0, 2, 1}}, Case{3, 1, {0, 1, 2}}})
    {
        SCOPED_TRACE(testing::Message() << "tilts " << c.tilt3 << " and " << c.tilt4);
        PlanarMesh m(40, 24);
        std::vector<MeshPoint> points = Square(16, kBase, kBase, kBase, kBase + c.tilt3);
        points.push_back({32, 8, kBase + c.tilt4});
        ASSERT_TRUE(m.Build(points, {kUpper, {1, 4, 2}, kLower}));
        m.GivePoints(0, 30);
        m.GivePoints(1, 5);
        m.GivePoints(2, 5);
        ASSERT_EQ(m.Group(), 1);
        EXPECT_EQ(m.RangeOf(m.Segments()[0]), c.range);
    }
}

TEST(PlanarGrouping, SegmentHoldsItsSeedPlaneSumsAndTriangleRange)
{
    // A tilted plane d = 700 + u/4 + v/8 over a 3 x 3 grid of step 8: eight triangles of area2 64.
    PlanarMesh m(24, 24);
    const MeshInput grid = MakeGridMesh(3, 3, 8, 0, 0, [](int u, int v) { return kBase + u / 4 + v / 8; });
    ASSERT_TRUE(m.Build(grid.points, grid.triangles));
    for (int i = 0; i < m.TriangleCount(); ++i)
        m.GivePoints(i, 11 + i, 20 + i);
    ASSERT_EQ(m.Group(), 1);
    const CQEX2DRegion2* s = m.Segments()[0];
    const CQEX2DRegion2* seed = m.Triangle(0);
    const std::vector<int> range = m.RangeOf(s);
    ASSERT_EQ(range.size(), 8u);
    EXPECT_EQ(range[0], 0) << "the first of the equal seeds in class order";
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(s->N[j], seed->N[j]);
    EXPECT_EQ(s->lenN, seed->lenN);
    EXPECT_EQ(s->offset, OffsetOf(seed, m));
    EXPECT_NEAR(s->Plane[0], 0.25, 1e-9);
    EXPECT_NEAR(s->Plane[1], 0.125, 1e-9);
    EXPECT_NEAR(s->Plane[2], kBase, 1e-9);
    EXPECT_EQ(s->area2, 8 * 64);
    EXPECT_EQ(s->nPts, 8 * 11 + 28);
    EXPECT_EQ(s->nPix, 8 * 20 + 28);
    EXPECT_EQ(s->iLabel, 0);
    for (int i = 0; i < m.TriangleCount(); ++i)
    {
        EXPECT_EQ(m.SegmentOf(i), s) << "triangle " << i;
        EXPECT_EQ(m.Triangle(i)->offset, OffsetOf(m.Triangle(i), m)) << "triangle " << i;
    }
}

TEST(PlanarGrouping, WithoutAScratchPoolTheResultsStay)
{
    // The work storage then comes from the result pool and is not given back: later allocations from
    // that pool must not overwrite the segments.
    PlanarMesh m(24, 24);
    ASSERT_TRUE(m.Build(Square(16, kBase, kBase, kBase, kBase), {kUpper, kLower}));
    m.GivePoints(0, 12);
    m.GivePoints(1, 12);
    m.detector.pScratchMem = nullptr;
    ASSERT_EQ(m.Group(), 1);
    char* junk = m.mesh.mem.New<char>(1 << 16);
    std::fill(junk, junk + (1 << 16), static_cast<char>(0x5a));
    ASSERT_EQ(m.Segments().size(), 1u);
    EXPECT_EQ(m.RangeOf(m.Segments()[0]), (std::vector<int>{0, 1}));
    EXPECT_EQ(m.Segments()[0]->nPts, 24);
}

TEST(PlanarGrouping, ResetsEveryTriangleBeforeGrouping)
{
    PlanarMesh m(24, 24);
    ASSERT_TRUE(m.Build(Square(16, kBase, kBase, kBase, kBase), {kUpper, kLower}));
    CQEX2DRegion2 stale;
    for (int i = 0; i < 2; ++i)
    {
        CQEX2DRegion2* t = m.Triangle(i);
        t->iLabel = 7;
        t->area2 = 1;
        t->flags |= QEX_TRIANGLE_VISITED;
        t->SetAttribute(m.mesh.triangles.DataOffset5, &stale);
        t->SetAttribute(m.mesh.triangles.DataOffset7, &stale);
    }
    EXPECT_EQ(m.Group(), 0); // no triangle has points: no seed
    for (int i = 0; i < 2; ++i)
    {
        const CQEX2DRegion2* t = m.Triangle(i);
        EXPECT_EQ(t->iLabel, -1);
        EXPECT_EQ(t->area2, 256);
        EXPECT_EQ(t->flags & QEX_TRIANGLE_VISITED, 0u);
        EXPECT_EQ(t->GetAttribute(m.mesh.triangles.DataOffset5), nullptr);
        EXPECT_EQ(t->GetAttribute(m.mesh.triangles.DataOffset7), nullptr);
    }
}

namespace
{
constexpr unsigned kPlanar = QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR;
constexpr unsigned kMerge = kPlanar | QEX_PSD_STRM_WER;

// Two planes side by side: a ramp on the left, a flat wall 60 units behind on the right.
void DrawTwoPlanes(DetectorFixture& f)
{
    for (int v = 0; v < f.Height(); ++v)
        for (int u = 0; u < f.Width(); ++u)
            f.At(u, v) = static_cast<short>(u < f.Width() / 2 ? 700 + u / 4 + v / 8 : 760);
}
} // namespace

TEST(PlanarGrouping, STRMWithPlanarGivesOneSegmentPerPlane)
{
    for (const unsigned flags : {kPlanar, kMerge})
    {
        SCOPED_TRACE(flags == kPlanar ? "region growing" : "merging");
        DetectorFixture f(64, 48);
        DrawTwoPlanes(f);
        f.RunSTRM(flags);
        std::vector<int> truth(static_cast<std::size_t>(f.Width() * f.Height()));
        for (int v = 0; v < f.Height(); ++v)
            for (int u = 0; u < f.Width(); ++u)
                truth[static_cast<std::size_t>(v * f.Width() + u)] =
                    u < f.Width() / 2 - 1 ? 1 : (u > f.Width() / 2 ? 2 : 0);
        const std::vector<PlaneCoverage> cover = CoverPlanes(truth, segmira_test::PlanarLabelsOf(f), 1);
        ASSERT_EQ(cover.size(), 2u);
        for (const PlaneCoverage& c : cover)
            EXPECT_GE(c.Fraction(), 0.95) << "plane " << c.id;
        EXPECT_NE(cover[0].iSegment, cover[1].iSegment);
    }
}

// What the grouping wrote: every segment's plane, sums and triangles, every triangle's label,
// offset and area.
std::vector<double> GroupingResult(const DetectorFixture& f)
{
    std::vector<double> out;
    for (const QEXPtrChainElement* el = f.image.SurfaceClass.Chain.pFirst; el; el = el->pNext)
    {
        const CQEX2DRegion2* s = static_cast<const CQEX2DRegion2*>(el->pRecord);
        out.insert(out.end(), {static_cast<double>(s->N[0]), static_cast<double>(s->N[1]),
                               static_cast<double>(s->N[2]), static_cast<double>(s->offset), s->Plane[0],
                               s->Plane[1], s->Plane[2], static_cast<double>(s->nPix),
                               static_cast<double>(s->nPts), static_cast<double>(s->area2)});
        const QEXObjectRange range = ObjectRange(s, f.image.SurfaceClass.ListIndex9);
        out.push_back(static_cast<double>(range.ppEnd - range.ppBegin));
    }
    for (const CQEX2DRegion2* t : f.Triangles())
        out.insert(out.end(), {static_cast<double>(t->iLabel), static_cast<double>(t->offset),
                               static_cast<double>(t->area2)});
    return out;
}

// The grouping reads the vertices' values and the seeds' plane sums from the disparities
// CreatePoints kept, and from the corner points where STRM put those into the map; the point
// records give the same segments, planes included, also where pixels without depth break the
// seeds' rows.
TEST(PlanarGrouping, KeptDisparitiesGiveTheSegmentsOfThePointRecords)
{
    struct Case
    {
        const char* name;
        int cornerHole; // pixels without depth at each image corner, along both axes
        int holeStep;   // every holeStep-th pixel has no depth; 0 for none
    };
    for (const Case& c : {Case{"depth everywhere", 0, 0}, Case{"no depth at the corners", 5, 0},
                          Case{"scattered pixels without depth", 5, 7}})
    {
        SCOPED_TRACE(c.name);
        DetectorFixture f(64, 48);
        DrawTwoPlanes(f);
        if (c.holeStep > 0)
            for (int v = 0; v < f.Height(); ++v)
                for (int u = 0; u < f.Width(); ++u)
                    if ((v * f.Width() + u) % c.holeStep == 0)
                        f.At(u, v) = QEX_NO_DEPTH;
        for (int v = 0; v < c.cornerHole; ++v)
            for (int u = 0; u < c.cornerHole; ++u)
                for (const auto& [cu, cv] : {std::pair{u, v}, std::pair{f.Width() - 1 - u, v},
                                             std::pair{u, f.Height() - 1 - v},
                                             std::pair{f.Width() - 1 - u, f.Height() - 1 - v}})
                    f.At(cu, cv) = QEX_NO_DEPTH;
        f.RunSTRM(kPlanar);
        ASSERT_GE(f.image.SurfaceClass.Chain.count, 2);
        if (c.cornerHole > 0)
        {
            EXPECT_NE(f.detector.cornerPoints[0].d, f.detector.pointDisparity[0]) << "the corner point is not the pixel's";
        }
        const std::vector<double> kept = GroupingResult(f);

        f.detector.pointDisparity.clear();
        GroupPlanarTriangles(f.detector, &f.image.RegionClass, &f.image.SurfaceClass, &f.mem);
        EXPECT_EQ(GroupingResult(f), kept);
    }
}

// After STRM the growth walks the collection's index records (QEXMeshTable) instead of the triangle
// objects and half-edges; without them (a mesh the collection did not make) it walks the objects.
// Both ways give the same segments on the frames of the synthetic sample room, and the records are
// not used for a class they do not describe.
TEST(PlanarGrouping, IndexRecordsGiveTheSegmentsOfTheObjects)
{
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    for (int k = 0; k < 3; ++k)
    {
        SCOPED_TRACE("frame " + std::to_string(k));
        QEXSynthFrame frame;
        scene.Render(QEXSynthIntrinsics{}, SamplePose(k, true), SampleSensor(), k, frame);
        DetectorFixture f(frame.width, frame.height);
        ASSERT_TRUE(f.LoadDepth(frame.depth.data(), frame.width, frame.height));
        f.RunSTRM(kPlanar);
        ASSERT_EQ(f.detector.meshTable.pClass, &f.image.RegionClass);
        ASSERT_GE(f.image.SurfaceClass.Chain.count, 5);
        const std::vector<double> indexed = GroupingResult(f);

        const QEXMeshTable table = f.detector.meshTable;
        f.detector.meshTable = {};
        GroupPlanarTriangles(f.detector, &f.image.RegionClass, &f.image.SurfaceClass, &f.mem);
        EXPECT_EQ(GroupingResult(f), indexed) << "objects";

        // Records of another class, or of another count of triangles, are passed over.
        for (const QEXMeshTable& other :
             {QEXMeshTable{&f.image.FaceClass, table.ppTriangle, table.nTriangles},
              QEXMeshTable{table.pClass, table.ppTriangle, table.nTriangles - 1}})
        {
            f.detector.meshTable = other;
            GroupPlanarTriangles(f.detector, &f.image.RegionClass, &f.image.SurfaceClass, &f.mem);
            EXPECT_EQ(GroupingResult(f), indexed) << "records that do not describe the class";
        }
    }
}

TEST(PlanarGrouping, SegmentRunsTheGroupingOfTheConfiguredFlags)
{
    struct Case
    {
        unsigned flags;
        bool bPixelLists;
    };
    for (const Case& c : {Case{QEX_PSD_MODE_STRM, false}, Case{kPlanar, false}, Case{kMerge, true}})
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        DetectorFixture f(64, 48);
        DrawTwoPlanes(f);
        f.detector.configFlags = QEX_PSD_INTERNAL_FLAGS | c.flags;
        f.RunSegment(QEX_PSD_MAIN_LOOP_FLAGS);
        const int nSegments = f.image.SurfaceClass.Chain.count;
        if (!(c.flags & QEX_PSD_STRM_PLANAR))
        {
            EXPECT_EQ(nSegments, 0);
            continue;
        }
        EXPECT_GE(nSegments, 2);
        for (const QEXPtrChainElement* el = f.image.SurfaceClass.Chain.pFirst; el; el = el->pNext)
            EXPECT_EQ(static_cast<CQEX2DRegion2*>(el->pRecord)->piPix != nullptr, c.bPixelLists);
    }
}

TEST(PlanarDisplay, PaintsEachSegmentInItsOwnColour)
{
    for (const unsigned flags : {kPlanar, kMerge})
    {
        SCOPED_TRACE(flags == kPlanar ? "region growing" : "merging");
        DetectorFixture f(64, 48);
        DrawTwoPlanes(f);
        f.RunSTRM(flags);
        const cv::Vec3b grey(100, 100, 100);
        cv::Mat image(48, 64, CV_8UC3, cv::Scalar(100, 100, 100));
        DrawPlanarSegments(image, f.detector, f.image.RegionClass, f.image.SurfaceClass, 1.0);
        int nPainted = 0;
        for (int v = 0; v < 48; ++v)
            for (int u = 0; u < 64; ++u)
            {
                const CQEX2DRegion2* s =
                    PlanarSegmentAt(f.detector, f.image.RegionClass, f.image.SurfaceClass, v * 64 + u);
                const cv::Vec3b expected = s ? PlanarSegmentColour(s->iLabel) : grey;
                ASSERT_EQ(image.at<cv::Vec3b>(v, u), expected) << "pixel " << u << ", " << v;
                nPainted += s ? 1 : 0;
            }
        EXPECT_GT(nPainted, 64 * 48 * 9 / 10);
        EXPECT_NE(image.at<cv::Vec3b>(24, 8), image.at<cv::Vec3b>(24, 56))
            << "the two planes differ in colour";

        cv::Mat zoomed(96, 128, CV_8UC3, cv::Scalar(100, 100, 100));
        DrawPlanarSegments(zoomed, f.detector, f.image.RegionClass, f.image.SurfaceClass, 1.0);
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < 128; ++x)
                ASSERT_EQ(zoomed.at<cv::Vec3b>(y, x), image.at<cv::Vec3b>(y / 2, x / 2))
                    << "zoomed pixel " << x << ", " << y;

        cv::Mat other(48, 65, CV_8UC3, cv::Scalar(100, 100, 100));
        DrawPlanarSegments(other, f.detector, f.image.RegionClass, f.image.SurfaceClass, 1.0);
        EXPECT_EQ(cv::countNonZero(other.reshape(1) != 100), 0) << "an image of another size is left alone";
        EXPECT_EQ(CountPlanarSegments(f.image.SurfaceClass), f.image.SurfaceClass.Chain.count);
        EXPECT_GE(CountPlanarSegments(f.image.SurfaceClass), 2);
    }
}

TEST(PlanarDisplay, BlendsTheColourWithTheImage)
{
    DetectorFixture f(64, 48);
    DrawTwoPlanes(f);
    f.RunSTRM(kPlanar);
    cv::Mat image(48, 64, CV_8UC3, cv::Scalar(0, 0, 0));
    DrawPlanarSegments(image, f.detector, f.image.RegionClass, f.image.SurfaceClass, 0.5);
    const CQEX2DRegion2* s =
        PlanarSegmentAt(f.detector, f.image.RegionClass, f.image.SurfaceClass, 24 * 64 + 8);
    ASSERT_NE(s, nullptr);
    const cv::Vec3b colour = PlanarSegmentColour(s->iLabel);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(image.at<cv::Vec3b>(24, 8)[c],
                  static_cast<unsigned char>(std::floor(0.5 * colour[c] + 0.5)));
}

namespace
{
// The share of the ground-truth planes covered for at least 80 % of their pixels by one segment.
double ShareCovered(const std::vector<PlaneCoverage>& cover)
{
    int n = 0;
    for (const PlaneCoverage& c : cover)
        n += c.Fraction() >= 0.8 ? 1 : 0;
    return cover.empty() ? 0.0 : static_cast<double>(n) / static_cast<double>(cover.size());
}

std::string Describe(const std::vector<PlaneCoverage>& cover)
{
    std::string out;
    char buf[48];
    for (const PlaneCoverage& c : cover)
    {
        std::snprintf(buf, sizeof buf, " %d:%.1f%%", c.id, 100.0 * c.Fraction());
        out += buf;
    }
    return out;
}

// Coverage of the planes of more than 2 % of the image in ten frames of the synthetic sample room
// (sensor noise, shadows and dropouts as in the sample), one list for all frames.
std::vector<PlaneCoverage> SyntheticCoverage(unsigned flags)
{
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    std::vector<PlaneCoverage> all;
    for (int k = 0; k < 10; ++k)
    {
        QEXSynthFrame frame;
        scene.Render(QEXSynthIntrinsics{}, SamplePose(k, true), SampleSensor(), k, frame);
        DetectorFixture f(frame.width, frame.height);
        EXPECT_TRUE(f.LoadDepth(frame.depth.data(), frame.width, frame.height));
        f.RunSTRM(flags);
        const std::vector<int> truth(frame.labels.begin(), frame.labels.end());
        const std::vector<PlaneCoverage> cover =
            CoverPlanes(truth, segmira_test::PlanarLabelsOf(f), frame.width * frame.height / 50);
        EXPECT_GE(cover.size(), 5u) << "frame " << k;
        testing::Test::RecordProperty("frame_" + std::to_string(k), Describe(cover));
        all.insert(all.end(), cover.begin(), cover.end());
    }
    return all;
}

// The same for the ABW range images of ../shared/data/segcomp-abw (every third one), whose ground
// truth labels planar regions. Empty when the data is absent.
std::vector<PlaneCoverage> RecordedCoverage(unsigned flags)
{
    std::vector<PlaneCoverage> all;
    for (int i = 0; i < 30; i += 3)
    {
        const std::string base =
            (segmira_test::SharedData() / "segcomp-abw" / ("abw.test." + std::to_string(i))).string();
        segmira_test::PlaneScene scene;
        std::string error;
        if (!segmira_test::LoadAbwScene(base + ".range", base + ".gt-seg", i, scene, error))
        {
            ADD_FAILURE() << error;
            continue;
        }
        DetectorFixture f(scene.width, scene.height);
        EXPECT_TRUE(f.LoadDepth(scene.depth, scene.width, scene.height));
        f.RunSTRM(flags);
        const std::vector<PlaneCoverage> cover =
            CoverPlanes(scene.truth, segmira_test::PlanarLabelsOf(f), scene.width * scene.height / 50);
        testing::Test::RecordProperty("abw_" + std::to_string(i), Describe(cover));
        all.insert(all.end(), cover.begin(), cover.end());
    }
    return all;
}
} // namespace

TEST(PlanarCoverage, MergingCoversEverySyntheticPlane)
{
    for (const PlaneCoverage& c : SyntheticCoverage(kMerge))
        EXPECT_GE(c.Fraction(), 0.8) << "plane " << c.id << " of " << c.nPixels << " pixels";
}

// Region growing tests every vertex against the integer plane through the seed's three vertices. A
// long thin seed (the largest triangles of a floor seen at a slant are such) fixes that plane poorly
// across its short side, so a large plane can end up split between two segments; hierarchical
// merging has no such limit. Measured: 85 of 89 plane instances covered for 80 %, the least at 53 %.
TEST(PlanarCoverage, RegionGrowingCoversMostSyntheticPlanes)
{
    const std::vector<PlaneCoverage> cover = SyntheticCoverage(kPlanar);
    EXPECT_GE(ShareCovered(cover), 0.9);
    for (const PlaneCoverage& c : cover)
        EXPECT_GE(c.Fraction(), 0.5) << "plane " << c.id << " of " << c.nPixels << " pixels";
}

// ABW range images: noisier than the synthetic frames (range steps of about one disparity unit,
// scanner noise). Measured on all 30 images: 120 of 122 planes covered for 80 % by merging (the
// others at 51 % and 61 %: noisy planes cut at a significant rise of their cost).
TEST(PlanarCoverage, MergingCoversRecordedPlanes)
{
    SEGMIRA_REQUIRE_DATA("segcomp-abw/abw.test.0.range");
    const std::vector<PlaneCoverage> cover = RecordedCoverage(kMerge);
    ASSERT_GE(cover.size(), 30u);
    EXPECT_GE(ShareCovered(cover), 0.95);
    for (const PlaneCoverage& c : cover)
        EXPECT_GE(c.Fraction(), 0.5) << "plane " << c.id << " of " << c.nPixels << " pixels";
}

// Region growing on the same images splits many planes (the thin-seed limit above, made worse by the
// noise): measured on all 30 images, 49 of 122 planes covered for 80 %, median 75 %.
TEST(PlanarCoverage, RegionGrowingOnRecordedPlanes)
{
    SEGMIRA_REQUIRE_DATA("segcomp-abw/abw.test.0.range");
    const std::vector<PlaneCoverage> cover = RecordedCoverage(kPlanar);
    ASSERT_GE(cover.size(), 30u);
    EXPECT_GE(ShareCovered(cover), 0.3);
}
