// Spikes of disparity (mesh/qexspikes.h) and what the pixel refinement's steps make of them.
#include "detector/qexplanarsurfacedetector.h"
#include "detector_fixture.h"
#include "mesh/qexsmallplanes.h"
#include "mesh/qexspikes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <set>
#include <vector>

namespace
{
using segmira_test::DetectorFixture;

constexpr int kW = 40;
constexpr int kH = 30;

std::size_t At(int u, int v)
{
    return static_cast<std::size_t>(v) * kW + static_cast<std::size_t>(u);
}

// A gentle plane (left of column 20) beside a steep face (30 units per column), with, on the plane,
// a single spike at (5, 5), a vertical pair at (10, 10) and (10, 11), a one-pixel ridge along row 20
// (columns 3 to 12; its two ends count as spikes, each having one neighbour along it), a spike at the
// image corner (0, 0) and one at (15, 5) whose left and right neighbours have no depth; on the face a
// single spike at (30, 15).
struct QEXSpikeScene
{
    std::vector<short> depth = std::vector<short>(static_cast<std::size_t>(kW) * kH);
    std::set<std::size_t> spikes;

    QEXSpikeScene()
    {
        for (int v = 0; v < kH; ++v)
            for (int u = 0; u < kW; ++u)
                depth[At(u, v)] = static_cast<short>(
                    std::lround(u < 20 ? 600.0 + 0.2 * u + 0.1 * v : 604.0 + 30.0 * (u - 19) + 0.1 * v));
        for (const auto& [u, v] : {std::pair{5, 5}, {10, 10}, {10, 11}, {0, 0}, {15, 5}, {30, 15}})
        {
            depth[At(u, v)] = static_cast<short>(depth[At(u, v)] - 300);
            spikes.insert(At(u, v));
        }
        depth[At(14, 5)] = depth[At(16, 5)] = -1;
        for (int u = 3; u <= 12; ++u)
            depth[At(u, 20)] = static_cast<short>(depth[At(u, 20)] + 300);
        spikes.insert(At(3, 20));
        spikes.insert(At(12, 20));
    }
};
} // namespace

TEST(Spikes, MarksSinglesAndPairsNotRidgesOrSteepFaces)
{
    const QEXSpikeScene scene;
    struct Case
    {
        const char* name;
        double key;   // "PSD.Refine.Spikes"
        double limit; // disparity units
        bool bMarks;
    };
    const Case cases[] = {
        {"key at zero", 0.0, 40.0, false},
        {"limit above the face's slope", 1.0, 40.0, true},
        {"limit above the spikes", 1.0, 400.0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DetectorFixture f(kW, kH);
        ASSERT_TRUE(f.LoadDepth(scene.depth, kW, kH));
        f.BeginFrame();
        f.detector.refineSpikes = c.key;
        int nSpikes = -1;
        const unsigned char* pSpike = MarkSpikes(f.detector, &f.mem2, c.limit, &nSpikes);
        if (!c.bMarks)
        {
            EXPECT_EQ(pSpike, nullptr);
            EXPECT_EQ(nSpikes, 0);
            continue;
        }
        ASSERT_NE(pSpike, nullptr);
        const bool bAny = c.limit < 300.0;
        EXPECT_EQ(nSpikes, bAny ? static_cast<int>(scene.spikes.size()) : 0);
        for (int v = 0; v < kH; ++v)
            for (int u = 0; u < kW; ++u)
            {
                const bool bSpike = bAny && scene.spikes.count(At(u, v)) > 0;
                ASSERT_EQ(pSpike[At(u, v)], bSpike ? 0xff : 0) << "pixel (" << u << ", " << v << ")";
            }
    }
}

// A flat unlabelled 10 x 10 patch holding two spikes of 600 units (RMS 85 about any plane, far above
// the small planes' tolerance of 16) between two labelled halves: with the spikes left out it becomes a
// segment, without them the two spikes keep it unlabelled.
TEST(Spikes, LeftOutOfASmallPlane)
{
    std::vector<short> depth(static_cast<std::size_t>(kW) * kH);
    std::vector<int> labels(depth.size());
    auto patch = [](int u, int v) { return u >= 15 && u < 25 && v >= 10 && v < 20; };
    for (int v = 0; v < kH; ++v)
        for (int u = 0; u < kW; ++u)
        {
            depth[At(u, v)] =
                static_cast<short>(std::lround((patch(u, v) ? 650.0 : 600.0) + 0.2 * u + 0.1 * v));
            labels[At(u, v)] = patch(u, v) ? -1 : u < 20 ? 0 : 1;
        }
    depth[At(17, 12)] = static_cast<short>(depth[At(17, 12)] + 600);
    depth[At(21, 16)] = static_cast<short>(depth[At(21, 16)] + 600);
    for (const bool bSpikes : {false, true})
    {
        SCOPED_TRACE(bSpikes ? "spikes left out" : "spikes counted");
        DetectorFixture f(kW, kH);
        ASSERT_TRUE(f.LoadDepth(depth, kW, kH));
        f.BeginFrame();
        f.detector.refineSmall = 50;
        f.detector.refineSpikes = bSpikes ? 1.0 : 0.0;
        CQEXClass& segments = f.image.SurfaceClass;
        f.SetPlanarSegments(labels, 2);
        const unsigned char* pSpike = MarkSpikes(f.detector, &f.mem2, 40.0);
        const int nNew = AddSmallPlanes(f.detector, &f.mem2, &segments, &f.mem, 2, 1.0, pSpike);
        ASSERT_EQ(nNew, bSpikes ? 1 : 0);
        if (!bSpikes)
            continue;
        const CQEX2DRegion2* s = f.detector.planarSegmentTable[2];
        EXPECT_EQ(s->nPix, 98);
        EXPECT_EQ(f.detector.planarLabels[At(17, 12)], -1);
        EXPECT_EQ(f.detector.planarLabels[At(18, 12)], 2);
        EXPECT_NEAR(s->Plane[0], 0.2, 0.02);
        EXPECT_NEAR(s->Plane[0] * 20 + s->Plane[1] * 15 + s->Plane[2], 650.0 + 4.0 + 1.5, 0.5);
    }
}
