// Small planes peeled out of the segments that took them in (mesh/qexpeel.h, mesh/qexpeelblocks.h).
#include "detector/qexplanarsurfacedetector.h"
#include "detector_fixture.h"
#include "mesh/qexpeel.h"
#include "mesh/qexpeelblocks.h"
#include "mesh/qexplanesums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{
using segmira_test::DetectorFixture;

constexpr int kW = 160;
constexpr int kH = 120;

// One segment (label 0) over the whole image; its least-squares plane is fitted by the test.
//
//   +-------------------------------+
//   |  d = 600 + 0.2 u + 0.1 v      |
//   |             +-------+         |   the bevel, columns 100-129, rows 40-69: folds away from
//   |             | bevel |         |   the plane along column 100, 0.8 units per column
//   |             +-------+         |
//   +-------------------------------+
//
// The curved scene instead bends the whole image gently (a paraboloid, 14 units from centre to
// corner): every part of it is off the segment's plane a little, none is a plane of its own.
struct QEXPeelScene
{
    std::vector<short> depth = std::vector<short>(static_cast<std::size_t>(kW) * kH);

    static bool Bevel(int u, int v) { return u >= 100 && u < 130 && v >= 40 && v < 70; }

    explicit QEXPeelScene(bool bCurved)
    {
        for (int v = 0; v < kH; ++v)
            for (int u = 0; u < kW; ++u)
            {
                double d = 600.0 + 0.2 * u + 0.1 * v;
                if (bCurved)
                    d += 0.001 * ((u - 80) * (u - 80) + (v - 60) * (v - 60));
                else if (Bevel(u, v))
                    d += 0.8 * (u - 99);
                depth[static_cast<std::size_t>(v) * kW + u] = static_cast<short>(std::lround(d));
            }
    }
};

// One noisy plane, segment 0, with a small face in it and an unlabelled object beside the face:
//
//   +-------------------------------------+
//   |  d = 600 + 0.2 u + 0.1 v + noise    |
//   |              +------+ o             |   the face, columns 60-71, rows 40-51: 1.5 units off the
//   |              | face | o             |   plane at column 60, 0.3 more per column (1.5-4.8, about
//   |              +------+ o             |   3 noise levels, the offset of the faces the grouping
//   |               o o o o o             |   runs together); o: unlabelled pixels 50 units off,
//   +-------------------------------------+   columns 72-75 and rows 52-55
//
// The noise is uniform in [-1.5, 1.5] before rounding (an RMS of about 0.95 units). The curved
// scene has no face but bends (a paraboloid, 14 units from centre to corner).
struct QEXFaceScene
{
    std::vector<short> depth = std::vector<short>(static_cast<std::size_t>(kW) * kH);

    static bool Face(int u, int v) { return u >= 60 && u < 72 && v >= 40 && v < 52; }
    static bool Object(int u, int v) { return u >= 60 && u < 76 && v >= 36 && v < 56 && !Face(u, v); }

    explicit QEXFaceScene(bool bCurved)
    {
        std::uint32_t state = 12345u;
        for (int v = 0; v < kH; ++v)
            for (int u = 0; u < kW; ++u)
            {
                state = state * 1664525u + 1013904223u;
                const double noise = 3.0 * ((state >> 8) / 16777216.0) - 1.5;
                double d = 600.0 + 0.2 * u + 0.1 * v + noise;
                if (bCurved)
                    d += 0.001 * ((u - 80) * (u - 80) + (v - 60) * (v - 60));
                else if (Face(u, v))
                    d += 1.5 + 0.4 * (u - 60);
                else if (Object(u, v))
                    d += 50.0;
                depth[static_cast<std::size_t>(v) * kW + u] = static_cast<short>(std::lround(d));
            }
    }
};

// Segment 0 over the pixels p with bIn(p) (the others unlabelled), with its least-squares plane;
// null when the pixels span no plane.
template <class Scene, class In> CQEX2DRegion2* OneSegment(DetectorFixture& f, const Scene& scene, In bIn)
{
    const int n = kW * kH;
    const CQEX2DRegion2 prototype;
    CQEX2DRegion2* s = prototype.NewIn(&f.image.SurfaceClass);
    s->iLabel = 0;
    s->nPix = 0;
    s->piPix = f.mem.NewUninitialised<int>(static_cast<std::size_t>(n));
    f.detector.planarLabels.assign(static_cast<std::size_t>(n), -1);
    QEXPlaneSums sums{};
    for (int p = 0; p < n; ++p)
    {
        if (!bIn(p))
            continue;
        s->piPix[s->nPix++] = p;
        f.detector.planarLabels[static_cast<std::size_t>(p)] = 0;
        const double u = p % kW, v = p / kW, d = scene.depth[static_cast<std::size_t>(p)];
        AddPlanePixel(sums, 1.0, u, v, d);
    }
    s->nPts = s->nPix;
    f.detector.planarSegmentTable[0] = s;
    return SolvePlane(sums, s->Plane) ? s : nullptr;
}

TEST(PeelPlanes, BevelInsideASegmentIsPeeledACurvedSurfaceIsNot)
{
    struct Case
    {
        const char* name;
        bool bCurved;
        int minSize; // "PSD.Refine.Peel"
        int nExpected;
    };
    const Case cases[] = {
        {"key at zero", false, 0, 0},
        {"bevel of 900 pixels, minimum 30", false, 30, 1},
        {"minimum above the bevel", false, 2000, 0},
        {"curved surface", true, 30, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const QEXPeelScene scene(c.bCurved);
        DetectorFixture f(kW, kH);
        ASSERT_TRUE(f.LoadDepth(scene.depth, kW, kH));
        f.BeginFrame();
        f.detector.refinePeel = c.minSize;
        f.detector.refineTolerance = 6.0;
        const int n = kW * kH;
        CQEXClass& segments = f.image.SurfaceClass;
        CQEX2DRegion2* s = OneSegment(f, scene, [](int) { return true; });
        ASSERT_NE(s, nullptr);

        const int nNew = PeelPlanes(f.detector, &f.mem2, &segments, &f.mem, 1, 1.0);
        EXPECT_EQ(nNew, c.nExpected);
        EXPECT_EQ(segments.Chain.count, 1 + nNew);
        const std::vector<int>& L = f.detector.planarLabels;
        if (nNew == 0)
        {
            for (int p = 0; p < n; ++p)
                ASSERT_EQ(L[static_cast<std::size_t>(p)], 0) << "pixel " << p;
            EXPECT_EQ(s->nPix, n);
            continue;
        }
        // The peeled segment is the bevel, its border within a pixel of the fold and of the bevel's
        // other sides; the plane segment keeps the rest, refitted to the plane.
        int nWrong = 0;
        for (int v = 0; v < kH; ++v)
            for (int u = 0; u < kW; ++u)
            {
                const int label = L[static_cast<std::size_t>(v) * kW + u];
                const bool bNearBorder = u >= 99 && u <= 100;
                if (!bNearBorder && label != (QEXPeelScene::Bevel(u, v) ? 1 : 0))
                    ++nWrong;
            }
        EXPECT_LE(nWrong, kH / 4) << "pixels off the bevel's sides by more than one";
        const CQEX2DRegion2* peeled = f.detector.planarSegmentTable[1];
        EXPECT_EQ(peeled->iLabel, 1);
        EXPECT_EQ(peeled->nPix, peeled->nPts);
        EXPECT_EQ(s->nPix + peeled->nPix, n);
        EXPECT_EQ(s->nPts, s->nPix);
        EXPECT_NEAR(peeled->Plane[0], 1.0, 0.05);
        EXPECT_NEAR(s->Plane[0], 0.2, 0.01);
        EXPECT_NEAR(s->Plane[1], 0.1, 0.01);
        for (int i = 1; i < s->nPix; ++i)
            ASSERT_LT(s->piPix[i - 1], s->piPix[i]);
        for (int i = 0; i < peeled->nPix; ++i)
            ASSERT_EQ(L[static_cast<std::size_t>(peeled->piPix[i])], 1);
    }
}

// The segment a plane was peeled out of is refitted to the pixels it keeps, and only those: the
// unlabelled pixels inside the bevel that the peeled plane takes were never the segment's.
TEST(PeelPlanes, SegmentKeepsThePlaneOfThePixelsLeftToIt)
{
    const QEXPeelScene scene(false);
    DetectorFixture f(kW, kH);
    ASSERT_TRUE(f.LoadDepth(scene.depth, kW, kH));
    f.BeginFrame();
    f.detector.refinePeel = 30;
    f.detector.refineTolerance = 6.0;
    // A 10 x 10 block inside the bevel (columns 110-119, rows 50-59) without a segment.
    const auto bHole = [](int p) { return p % kW >= 110 && p % kW < 120 && p / kW >= 50 && p / kW < 60; };
    CQEX2DRegion2* s = OneSegment(f, scene, [&](int p) { return !bHole(p); });
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(PeelPlanes(f.detector, &f.mem2, &f.image.SurfaceClass, &f.mem, 1, 1.0), 1);
    const CQEX2DRegion2* peeled = f.detector.planarSegmentTable[1];
    const std::vector<int>& L = f.detector.planarLabels;
    for (int p = 0; p < kW * kH; ++p)
    {
        if (bHole(p))
        {
            ASSERT_EQ(L[static_cast<std::size_t>(p)], 1) << "pixel " << p << " of the block";
        }
    }
    EXPECT_EQ(s->nPix + peeled->nPix, kW * kH);
    QEXPlaneSums kept{};
    for (int i = 0; i < s->nPix; ++i)
    {
        const int p = s->piPix[i];
        ASSERT_EQ(L[static_cast<std::size_t>(p)], 0);
        AddPlanePixel(kept, 1.0, p % kW, p / kW, scene.depth[static_cast<std::size_t>(p)]);
    }
    double plane[3];
    ASSERT_TRUE(SolvePlane(kept, plane));
    for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(s->Plane[j], plane[j], 1e-9 * (1.0 + std::fabs(plane[j]))) << "coefficient " << j;
}

TEST(PeelBlockPlanes, FaceAFewNoiseLevelsOffIsFoundWherePixelPeelingFindsNone)
{
    struct Case
    {
        const char* name;
        bool bCurved;
        int blocks; // "PSD.Refine.PeelBlocks"; 0: the pixel peeling, "PSD.Refine.Peel" 30, instead
        int nExpected;
    };
    const Case cases[] = {
        {"blocks of 4", false, 4, 1},
        {"pixel peeling", false, 0, 0},
        {"key below 2", false, 1, 0},
        {"curved surface", true, 4, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const QEXFaceScene scene(c.bCurved);
        DetectorFixture f(kW, kH);
        ASSERT_TRUE(f.LoadDepth(scene.depth, kW, kH));
        f.BeginFrame();
        f.detector.refineTolerance = 6.0;
        f.detector.refinePeelBlocks = c.blocks;
        f.detector.refinePeel = c.blocks == 0 ? 30 : 0;
        CQEXClass& segments = f.image.SurfaceClass;
        CQEX2DRegion2* s = OneSegment(f, scene, [](int p) { return !QEXFaceScene::Object(p % kW, p / kW); });
        ASSERT_NE(s, nullptr);
        const int nBefore = s->nPix;

        const int nNew = c.blocks == 0 ? PeelPlanes(f.detector, &f.mem2, &segments, &f.mem, 1, 1.0)
                                       : PeelBlockPlanes(f.detector, &f.mem2, &segments, &f.mem, 1, 1.0);
        ASSERT_EQ(nNew, c.nExpected);
        EXPECT_EQ(segments.Chain.count, 1 + nNew);
        const std::vector<int>& L = f.detector.planarLabels;
        if (nNew == 0)
        {
            EXPECT_EQ(s->nPix, nBefore);
            continue;
        }
        // The new segment holds most of the face (the pixels of its low side, 1.5 units off, are
        // as close to the plane as to the face) and nothing a pixel beyond its sides.
        int nFace = 0, nBeyond = 0, nObject = 0;
        for (int v = 0; v < kH; ++v)
            for (int u = 0; u < kW; ++u)
            {
                const bool bNearSide = u >= 59 && u <= 72 && v >= 39 && v <= 52;
                const int label = L[static_cast<std::size_t>(v) * kW + u];
                nFace += QEXFaceScene::Face(u, v) && label == 1 ? 1 : 0;
                nBeyond += !bNearSide && label == 1 ? 1 : 0;
                nObject += QEXFaceScene::Object(u, v) && label != -1 ? 1 : 0;
            }
        EXPECT_GE(nFace, 12 * 12 * 85 / 100);
        EXPECT_EQ(nBeyond, 0);
        EXPECT_EQ(nObject, 0) << "the object 50 units off joined the face";
        const CQEX2DRegion2* face = f.detector.planarSegmentTable[1];
        EXPECT_EQ(face->iLabel, 1);
        EXPECT_EQ(face->nPix, face->nPts);
        EXPECT_EQ(s->nPix + face->nPix, nBefore);
        EXPECT_EQ(s->nPts, s->nPix);
        EXPECT_NEAR(face->Plane[0], 0.5, 0.1);
        for (int i = 1; i < s->nPix; ++i)
            ASSERT_LT(s->piPix[i - 1], s->piPix[i]);
        for (int i = 1; i < face->nPix; ++i)
            ASSERT_LT(face->piPix[i - 1], face->piPix[i]);
        for (int i = 0; i < face->nPix; ++i)
            ASSERT_EQ(L[static_cast<std::size_t>(face->piPix[i])], 1);
    }
}
} // namespace
