// Border competition of the pixel refinement (mesh/qexborder.h).
#include "detector/qexplanarsurfacedetector.h"
#include "detector_fixture.h"
#include "mesh/qexborder.h"
#include "mesh/qexnoise.h"
#include "refine_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace
{
using segmira_test::DetectorFixture;
using segmira_test::FoldScene;
using segmira_test::MeanBorderError;

// The sums of the valid pixels of segments 0 and 1.
std::vector<QEXPlaneSums> SumsOf(const std::vector<int>& L, const std::vector<short>& depth, int w)
{
    std::vector<QEXPlaneSums> sums(2, QEXPlaneSums{});
    for (std::size_t p = 0; p < L.size(); ++p)
    {
        if (L[p] < 0)
            continue;
        const double u = static_cast<double>(p % w), v = static_cast<double>(p / w), d = depth[p];
        AddPlanePixel(sums[static_cast<std::size_t>(L[p])], 1.0, u, v, d);
    }
    return sums;
}

// The fold scene (0.8 disparity units per column of slope difference) labelled with its border
// `shift` columns right of the fold in the upper half and left of it in the lower half: further
// than the refinement's band reaches.
//
//     0 0 0 0 0|1 1        upper half: the left plane's label reaches past the fold
//     0 0 0 0 0|1 1
//     0 0|1 1 1 1 1        lower half: the right plane's label reaches past it
TEST(BorderCompetition, MovesAFarBorderOntoTheFold)
{
    struct Case
    {
        const char* name;
        int passes;        // "PSD.Refine.Border"
        int shift;         // columns between the labels' border and the fold
        double maxError;   // largest mean distance of the border from the fold afterwards: about a
                           // pixel, as the margin of one spread stops a border short of the fold
    };
    const Case cases[] = {
        {"key at zero: nothing moves", 0, 6, 1e9},
        {"border 6 columns off, two passes", 2, 6, 1.25},
        // The planes of the first pass lean towards the pixels of the other side: the border walks
        // part of the way, the refitted planes take it further.
        {"border 15 columns off, one pass", 1, 15, 5.0},
        {"border 15 columns off, eight passes", 8, 15, 1.25},
        {"border on the fold stays", 2, 0, 1.25},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FoldScene s;
        s.sigma = 0.4;
        const std::vector<short> depth = segmira_test::RenderFold(s);
        DetectorFixture f(s.width, s.height);
        ASSERT_TRUE(f.LoadDepth(depth, s.width, s.height));
        f.BeginFrame();
        f.detector.refineBorder = c.passes;
        f.detector.refineBorderMargin = 1.0;
        f.detector.refineTolerance = 6.0;
        const double n = EstimateDepthNoise(f.detector);
        std::vector<int>& L = f.detector.planarLabels;
        for (int v = 0; v < s.height; ++v)
            for (int u = 0; u < s.width; ++u)
            {
                const double border = s.FoldAt(v) + (v < s.height / 2 ? c.shift : -c.shift);
                L[static_cast<std::size_t>(v) * s.width + u] = u < border ? 0 : 1;
            }
        const double before = MeanBorderError(s, L);
        std::vector<QEXPlaneSums> sums = SumsOf(L, depth, s.width);
        const int nMoves = CompeteBorders(f.detector, &f.mem2, 2, n, sums.data());
        const double after = MeanBorderError(s, L);
        const std::vector<QEXPlaneSums> expected = SumsOf(L, depth, s.width);
        for (std::size_t k = 0; k < 2; ++k)
        {
            EXPECT_EQ(sums[k].n, expected[k].n) << "the sums follow the moved pixels";
            EXPECT_EQ(sums[k].ud, expected[k].ud);
            EXPECT_EQ(sums[k].dd, expected[k].dd);
        }
        if (c.passes == 0)
        {
            EXPECT_EQ(nMoves, 0);
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_LE(after, c.maxError) << "before " << before;
        if (c.shift > 0)
        {
            EXPECT_GT(nMoves, c.shift * s.height / 2);
        }
    }
}
} // namespace
