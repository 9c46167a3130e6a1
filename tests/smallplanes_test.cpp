// Segments made of the pixels the refinement left unlabelled (mesh/qexsmallplanes.h).
#include "detector/qexplanarsurfacedetector.h"
#include "detector_fixture.h"
#include "mesh/qexsmallplanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace
{
using segmira_test::DetectorFixture;

constexpr int kW = 160;
constexpr int kH = 120;

// Two gentle planes (labels 0 and 1) with a 4-column steep face between them (columns 70-73, 30
// disparity units per column, unlabelled), a rough 10 x 10 patch (uniform over 150 units, RMS 43 about any plane; unlabelled)
// and a 3 x 3 unlabelled hole in the left plane.
struct QEXStripScene
{
    std::vector<short> depth = std::vector<short>(static_cast<std::size_t>(kW) * kH);
    std::vector<int> labels = std::vector<int>(static_cast<std::size_t>(kW) * kH);

    // Half-open ranges, so this is columns 70 to 73, and over 120 rows the strip has 480 pixels.
    static bool Strip(int u) { return u >= 70 && u < 74; }
    static bool Rough(int u, int v) { return u >= 20 && u < 30 && v >= 20 && v < 30; }
    // Nine pixels lying exactly on the left plane, so their fit is good and only their number can
    // keep them from becoming a segment.
    static bool Hole(int u, int v) { return u >= 40 && u < 43 && v >= 80 && v < 83; }

    QEXStripScene()
    {
        // The fixed seed repeats the same rough patch on every run with the same library.
        std::mt19937 rng(5);
        std::uniform_int_distribution<int> rough(0, 150);
        for (int v = 0; v < kH; ++v)
            for (int u = 0; u < kW; ++u)
            {
                const std::size_t p = static_cast<std::size_t>(v) * kW + u;
                double d;
                if (u < 70)
                    d = 600.0 + 0.2 * u + 0.1 * v;
                else if (Strip(u))
                    d = 614.0 + 30.0 * (u - 69) + 0.1 * v;
                else
                    d = 734.0 + 0.3 * (u - 74) + 0.1 * v;
                if (Rough(u, v))
                    d += rough(rng);
                // Rounding to whole units moves depths by up to half a unit, which is why the
                // fitted plane is compared with tolerances below.
                depth[p] = static_cast<short>(std::lround(d));
                labels[p] = Strip(u) || Rough(u, v) || Hole(u, v) ? -1 : u < 70 ? 0 : 1;
            }
    }
};

// The two refusals have different causes. With a minimum of 30 the rough patch has enough pixels
// (100) but no plane fits it, while the hole is flat but has 9 pixels.
TEST(SmallPlanes, StripBecomesASegmentRoughPatchAndTinyHoleDoNot)
{
    struct Case
    {
        const char* name;
        int minSize;    // "PSD.Refine.Small"
        int nExpected;  // new segments
    };
    const Case cases[] = {
        {"key at zero", 0, 0},
        {"strip of 480 pixels, minimum 30", 30, 1},
        {"minimum above the strip", 500, 0},
    };
    const QEXStripScene scene;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case, so labels and segments added in one case cannot reach the
        // next; the scene itself is const and shared.
        DetectorFixture f(kW, kH);
        ASSERT_TRUE(f.LoadDepth(scene.depth, kW, kH));
        f.BeginFrame();
        f.detector.refineSmall = c.minSize;
        CQEXClass& segments = f.image.SurfaceClass;
        f.SetPlanarSegments(scene.labels, 2);

        // The two segments set above hold labels 0 and 1, so the first new one is expected at
        // label 2.
        const int nNew = AddSmallPlanes(f.detector, &f.mem2, &segments, &f.mem, 2, 1.0);
        EXPECT_EQ(nNew, c.nExpected);
        EXPECT_EQ(segments.Chain.count, 2 + nNew);
        const std::vector<int>& L = f.detector.planarLabels;
        for (int v = 0; v < kH; ++v)
            for (int u = 0; u < kW; ++u)
            {
                const std::size_t p = static_cast<std::size_t>(v) * kW + u;
                // Even when the strip is promoted, the rough patch and the hole must keep -1 and
                // the two planes their old labels.
                const int expected = nNew > 0 && QEXStripScene::Strip(u) ? 2 : scene.labels[p];
                ASSERT_EQ(L[p], expected) << "pixel (" << u << ", " << v << ")";
            }
        if (nNew == 0)
            continue;
        const CQEX2DRegion2* s = f.detector.planarSegmentTable[2];
        EXPECT_EQ(static_cast<CQEX2DRegion2*>(segments.Chain.pLast->pRecord), s);
        EXPECT_EQ(s->iLabel, 2);
        EXPECT_EQ(s->nPix, 4 * kH);
        // The pixel list runs in row order, from (70, 0) to (73, 119), which is 119 * 160 + 73 =
        // 19113.
        EXPECT_EQ(s->piPix[0], 70);
        EXPECT_EQ(s->piPix[s->nPix - 1], (kH - 1) * kW + 73);
        // d = 30 u + 0.1 v - 1456 across the face.
        EXPECT_NEAR(s->Plane[0], 30.0, 0.1);
        EXPECT_NEAR(s->Plane[1], 0.1, 0.02);
        // The offset is checked at the middle of the strip, where the height is 614 + 75 + 6 =
        // 695. Plane[2] alone is the height at u = 0, where a slope error of 0.1 would already
        // shift it by about 7.
        EXPECT_NEAR(s->Plane[0] * 71.5 + s->Plane[1] * 60 + s->Plane[2], 614.0 + 30.0 * 2.5 + 6.0, 0.5);
    }
}
} // namespace
