// Noise estimate and pixel refinement of the planar segments (mesh/qexnoise.h, mesh/qexrefine.h).
#include "config/qexshipped.h"
#include "detector/qexplanarsurfacedetector.h"
#include "detector_fixture.h"
#include "mesh/qexjoin.h"
#include "mesh/qexnoise.h"
#include "mesh/qexplanar.h"
#include "mesh/qexrefine.h"
#include "planar_support.h"
#include "qexsynth.h"
#include "refine_support.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
using segmira_test::DetectorFixture;
using segmira_test::FoldScene;
using segmira_test::MeanBorderError;

constexpr unsigned kWer = QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR | QEX_PSD_STRM_WER | QEX_PSD_NOISE;

} // namespace

TEST(DepthNoise, RecoversTheAddedNoiseWithinAFifth)
{
    struct Case
    {
        double sigma;
        double step; // a depth step through the middle, which the median must not see
    };
    const Case cases[] = {{0.7, 0.0}, {1.0, 0.0}, {2.0, 0.0}, {4.0, 0.0}, {2.0, 60.0}, {6.0, 80.0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE("sigma " + std::to_string(c.sigma) + ", step " + std::to_string(c.step));
        DetectorFixture f(320, 240);
        ASSERT_TRUE(f.LoadDepth(segmira_test::RenderNoisyPlane(320, 240, 0.4, -0.25, 700.0, c.sigma, 11, c.step), 320,
                                240));
        f.BeginFrame();
        // Rounding to whole units adds a uniform error of variance 1/12.
        const double expected = std::sqrt(c.sigma * c.sigma + 1.0 / 12.0);
        const double n = EstimateDepthNoise(f.detector);
        EXPECT_NEAR(n, expected, 0.2 * expected);
        EXPECT_DOUBLE_EQ(f.detector.noiseLevel, n);
    }
}

TEST(DepthNoise, NoUsableBlockGivesZero)
{
    DetectorFixture f(64, 48);
    f.Fill(2047);
    for (int u = 0; u < 64; ++u)
        f.At(u, 5) = 700; // one line of depth: no block has half its pixels
    f.BeginFrame();
    EXPECT_EQ(EstimateDepthNoise(f.detector), 0.0);
}

TEST(DepthNoise, ScaledSettingsHoldForTheFrameOnly)
{
    DetectorFixture f(320, 240);
    f.detector.noiseUvdTol = 1.5;
    f.detector.noiseMergeCost = 2.0;
    f.detector.noiseMergeRise = 1.0;
    {
        const CQEXNoiseScaledSettings scaled(f.detector, true, 3.0);
        EXPECT_EQ(f.detector.uvdTol, 5);                 // round(4.5)
        EXPECT_EQ(f.detector.mergeSignificantCost, 60);  // 2 n in tenths
        EXPECT_EQ(f.detector.mergeSignificantRise, 30);
    }
    EXPECT_EQ(f.detector.uvdTol, 4);
    EXPECT_EQ(f.detector.mergeSignificantCost, QEX_MERGE_SIGNIFICANT_COST);
    EXPECT_EQ(f.detector.mergeSignificantRise, QEX_MERGE_SIGNIFICANT_RISE);
    {
        const CQEXNoiseScaledSettings scaled(f.detector, true, 0.0); // never below 1
        EXPECT_EQ(f.detector.uvdTol, 1);
        EXPECT_EQ(f.detector.mergeSignificantCost, 1);
    }
    const CQEXNoiseScaledSettings unscaled(f.detector, false, 3.0);
    EXPECT_EQ(f.detector.uvdTol, 4);
}

// Two planes at a shallow fold (0.8 disparity units per pixel of slope difference) on a slanted line:
// the mesh groups follow triangle edges, the refined border follows the fold.
TEST(PixelRefinement, BorderOfAShallowFoldLiesWithinOnePixel)
{
    FoldScene s;
    s.sigma = 0.4;
    const std::vector<short> depth = segmira_test::RenderFold(s);
    // Unrefined, refined, refined with a second band and growth.
    double error[3] = {};
    for (int refined = 0; refined < 3; ++refined)
    {
        DetectorFixture f(s.width, s.height);
        ASSERT_TRUE(f.LoadDepth(depth, s.width, s.height));
        f.detector.refineSecondBand = refined == 2 ? 1 : 0;
        f.RunSTRM(kWer | (refined ? QEX_PSD_REFINE : 0u));
        EXPECT_EQ(f.detector.bPlanarRefined, refined >= 1);
        error[refined] = MeanBorderError(s, segmira_test::PlanarLabelsOf(f));
    }
    RecordProperty("unrefined", std::to_string(error[0]));
    RecordProperty("refined", std::to_string(error[1]));
    RecordProperty("second band", std::to_string(error[2]));
    EXPECT_GT(error[0], 1.0) << "the unrefined border is already on the fold; the scene shows nothing";
    EXPECT_LE(error[1], 1.0);
    EXPECT_LE(error[2], 1.0);
}

// A fragment cut out of the left plane next to the right one (a few triangles of fewer valid pixels
// than the minimum size, made a segment of their own) goes back to the left plane, which fits it,
// not to the right one.
TEST(PixelRefinement, FragmentIsAbsorbedByTheNeighbourThatFitsIt)
{
    FoldScene s;
    s.sigma = 0.4;
    std::vector<int> truth;
    const std::vector<short> depth = segmira_test::RenderFold(s, &truth);
    DetectorFixture f(s.width, s.height);
    ASSERT_TRUE(f.LoadDepth(depth, s.width, s.height));
    // Tolerance scaled to the noise: a fine mesh, whose triangles are smaller than the minimum size.
    f.RunSTRM(QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR | QEX_PSD_NOISE);
    CQEXClass& segments = f.image.SurfaceClass;
    CQEXClass& triangles = f.image.RegionClass;
    ASSERT_GE(segments.Chain.count, 2);

    // The fragment: left-plane triangles whose vertices lie 4 to 30 pixels left of the fold.
    const CQEX2DRegion2 prototype;
    CQEX2DRegion2* pFragment = prototype.NewIn(&segments);
    pFragment->iLabel = segments.Chain.count - 1;
    pFragment->Index = static_cast<short>(pFragment->iLabel);
    int nFragmentPoints = 0;
    for (CQEX2DRegion2* t : f.Triangles())
    {
        if ((t->flags & QEX_TRIANGLE_INVALID) || nFragmentPoints + t->nPts >= f.detector.refineMinSize)
            continue;
        bool bInside = true;
        const QEXEdge* e = t->pEdge;
        for (int k = 0; k < 3; ++k, e = e->pNext->pTwin)
        {
            const double x = e->iPix % s.width - s.FoldAt(e->iPix / s.width);
            bInside = bInside && x < -4.0 && x > -30.0;
        }
        if (!bInside)
            continue;
        t->SetAttribute(triangles.DataOffset7, pFragment);
        nFragmentPoints += t->nPts;
    }
    ASSERT_GT(nFragmentPoints, 20);
    std::vector<int> before(truth.size());
    PlanarSegmentLabels(f.detector, triangles, segments, before.data());

    const int nLeft = RefinePlanarSegments(f.detector, &triangles, &segments, &f.mem, 1.0);
    EXPECT_EQ(nLeft, segments.Chain.count);
    const std::vector<int> after = segmira_test::PlanarLabelsOf(f);
    // The grouping may split the left plane; each pixel of the fragment must go to a segment that is
    // mostly the left plane.
    std::map<int, int> nLeftPlane, nAll;
    for (std::size_t p = 0; p < truth.size(); ++p)
        if (after[p] >= 0 && before[p] != pFragment->iLabel)
        {
            ++nAll[after[p]];
            nLeftPlane[after[p]] += truth[p] == 1;
        }
    int nMoved = 0;
    for (std::size_t p = 0; p < truth.size(); ++p)
        if (before[p] == pFragment->iLabel && f.detector.pointMap[p])
        {
            ASSERT_GE(after[p], 0) << "pixel " << p << " was dropped";
            EXPECT_GT(nLeftPlane[after[p]], 0.9 * nAll[after[p]]) << "pixel " << p;
            ++nMoved;
        }
    EXPECT_GE(nMoved, 20);
    // The fragment's object has left the class; the segments are numbered 0, 1, ... in class order.
    int k = 0;
    for (QEXPtrChainElement* e = segments.Chain.pFirst; e; e = e->pNext, ++k)
    {
        EXPECT_NE(e->pRecord, pFragment);
        EXPECT_EQ(static_cast<CQEX2DRegion2*>(e->pRecord)->iLabel, k);
        EXPECT_EQ(PlanarSegmentAt(f.detector, triangles, segments,
                                  static_cast<CQEX2DRegion2*>(e->pRecord)->piPix[0]),
                  e->pRecord);
    }
}

// With "PSD.Refine.Outliers" the pixels off their own segment's plane are handed out again beside the
// band: the band's pixels, already free, must stay in the growth's list, so that the fold's two planes
// are labelled whole and the border still lies on the fold.
TEST(PixelRefinement, OutliersKeepTheBandInTheGrowth)
{
    FoldScene s;
    s.sigma = 0.4;
    const std::vector<short> depth = segmira_test::RenderFold(s);
    for (const int outliers : {0, 1})
    {
        SCOPED_TRACE(outliers ? "outliers handed out" : "outliers kept");
        DetectorFixture f(s.width, s.height);
        ASSERT_TRUE(f.LoadDepth(depth, s.width, s.height));
        f.detector.refineOutliers = outliers;
        f.RunSTRM(kWer | QEX_PSD_REFINE);
        ASSERT_TRUE(f.detector.bPlanarRefined);
        const std::vector<int> L = segmira_test::PlanarLabelsOf(f);
        int nFree = 0;
        for (int label : L)
            nFree += label < 0;
        EXPECT_LT(nFree, static_cast<int>(L.size()) / 200);
        EXPECT_LE(MeanBorderError(s, L), 1.0);
    }
}

// A gentle plane (left, 0.5 units of noise) beside a steep face seen at a grazing angle (right of
// column 100, 6 units of disparity per column, its pixels jittered sideways by 0.5 columns: 3 units of
// noise along d, 0.5 across the face). Measured along d, the growth leaves much of the steep face
// unlabelled, since its noise exceeds the tolerance drawn from the frame's (gentle) noise level;
// measured across the plane ("PSD.Refine.Across"), the face is labelled nearly whole.
TEST(PixelRefinement, SteepFaceIsGrownAcrossItsPlane)
{
    constexpr int kW = 160;
    constexpr int kH = 120;
    constexpr int kFace = 100;
    std::mt19937 rng(3);
    std::normal_distribution<double> gentle(0.0, 0.5);
    std::normal_distribution<double> sideways(0.0, 0.5);
    std::vector<short> depth(static_cast<std::size_t>(kW) * kH);
    for (int v = 0; v < kH; ++v)
        for (int u = 0; u < kW; ++u)
        {
            const double d = u < kFace ? 600.0 + 0.2 * u + 0.1 * v + gentle(rng)
                                       : 620.0 + 6.0 * (u - kFace + sideways(rng)) + 0.1 * v;
            depth[static_cast<std::size_t>(v) * kW + u] = static_cast<short>(std::lround(d));
        }
    double unlabelled[2] = {};
    for (int across = 0; across < 2; ++across)
    {
        SCOPED_TRACE(across ? "across the plane" : "along d");
        DetectorFixture f(kW, kH);
        ASSERT_TRUE(f.LoadDepth(depth, kW, kH));
        f.detector.paramList.LoadText(QEX_SHIPPED_SEGMENTATION);
        f.detector.refineAcross = across;
        f.RunSTRM(kWer | QEX_PSD_REFINE);
        ASSERT_TRUE(f.detector.bPlanarRefined);
        const std::vector<int> L = segmira_test::PlanarLabelsOf(f);
        int nFace = 0, nFree = 0;
        for (int v = 2; v < kH - 2; ++v)
            for (int u = kFace + 2; u < kW - 2; ++u)
            {
                ++nFace;
                nFree += L[static_cast<std::size_t>(v) * kW + u] < 0;
            }
        unlabelled[across] = static_cast<double>(nFree) / nFace;
    }
    RecordProperty("unlabelled along d", std::to_string(unlabelled[0]));
    RecordProperty("unlabelled across", std::to_string(unlabelled[1]));
    EXPECT_GT(unlabelled[0], 0.1) << "along d the face is labelled already; the scene shows nothing";
    EXPECT_LT(unlabelled[1], 0.02);
}

// Segments drawn over two scenes: the parts of one plane are joined, two planes at a fold or a step
// of a few noise levels are not, nor parts that touch along fewer than ten pixels, nor anything with
// the key at 0; parts kept apart by a strip without a label only when the reach spans it.
TEST(SegmentJoin, JoinsThePartsOfOnePlaneOnly)
{
    struct Case
    {
        const char* name;
        bool bStep;    // the noisy plane with a step at the middle column, else the fold scene
        int splitCol;  // 0, or the first column of the lower part (the upper part ends 4 columns on)
        double join;   // "PSD.Refine.Join"
        bool bJoined;  // the upper and the lower part of the left side become one
        int wedgeRows = 0; // rows at the middle where the left side is unlabelled
        int reach = 0;     // "PSD.Refine.JoinReach"
    };
    const Case cases[] = {
        {"fold, halves of each plane", false, 0, 2.0, true},
        {"fold, key at zero", false, 0, 0.0, false},
        {"fold, parts touching along a pixel", false, 156, 2.0, false},
        {"step of 6 units", true, 0, 2.0, true},
        {"fold, halves apart by a wedge of 3 rows, reach 4", false, 0, 2.0, true, 3, 4},
        {"fold, halves apart by a wedge of 3 rows, reach 2", false, 0, 2.0, false, 3, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FoldScene s;
        s.sigma = 0.5;
        const std::vector<short> depth = c.bStep ? segmira_test::RenderNoisyPlane(s.width, s.height, 0.4, -0.25, 700.0,
                                                                                  0.5, 11, 6.0)
                                                 : segmira_test::RenderFold(s);
        DetectorFixture f(s.width, s.height);
        ASSERT_TRUE(f.LoadDepth(depth, s.width, s.height));
        f.BeginFrame();
        f.detector.refineJoin = c.join;
        f.detector.refineJoinReach = c.reach;
        const double n = EstimateDepthNoise(f.detector);
        // Left and right of the fold (or the step), each in an upper part (rows above the middle,
        // columns left of splitCol + 4) and a lower part.
        std::vector<int>& L = f.detector.planarLabels;
        for (int v = 0; v < s.height; ++v)
            for (int u = 0; u < s.width; ++u)
            {
                const bool bRight = c.bStep ? u >= s.width / 2 : u >= s.FoldAt(v);
                const bool bUpper = v < s.height / 2 && (c.splitCol == 0 || u < c.splitCol + 4);
                const bool bLower = v >= s.height / 2 && (c.splitCol == 0 || u >= c.splitCol);
                int& label = L[static_cast<std::size_t>(v) * s.width + u];
                label = bUpper ? (bRight ? 2 : 0) : bLower ? (bRight ? 3 : 1) : -1;
                if (!bRight && std::abs(2 * v - s.height) < c.wedgeRows)
                    label = -1;
            }
        const std::vector<int> before = L;
        JoinAgreeingSegments(f.detector, &f.mem2, 4, n);
        const auto at = [&](int u, int v) { return L[static_cast<std::size_t>(v) * s.width + u]; };
        const int upperLeft = at(5, 5);
        const int lowerLeft = at(c.bStep ? 5 : static_cast<int>(s.FoldAt(s.height - 5)) - 3, s.height - 5);
        const int upperRight = at(s.width - 5, 5);
        if (c.splitCol == 0 && c.join > 0.0)
        {
            EXPECT_EQ(upperLeft, 0);
            EXPECT_EQ(upperRight, 2);
            EXPECT_EQ(at(s.width - 5, s.height - 5), 2) << "the right plane's halves are one segment";
        }
        if (c.bStep)
        {
            EXPECT_NE(upperLeft, upperRight) << "the step is a border";
        }
        EXPECT_EQ(upperLeft == lowerLeft, c.bJoined);
        if (c.join <= 0.0)
        {
            EXPECT_EQ(L, before);
        }
        // Every pixel keeps its label or takes the joined part's, never another.
        for (std::size_t p = 0; p < L.size(); ++p)
            ASSERT_TRUE(L[p] == before[p] || L[p] == (before[p] == 1 ? 0 : before[p] == 3 ? 2 : -2)) << "pixel " << p;
    }
}

// A rough surface (2 units of noise, columns 60 on) cut into an upper and a lower part, beside a
// clean plane at a fold (0.3 units of noise, the frame's noise level): curved along the rows, its parts do not fit one
// plane to the frame's noise, but they do to their own spread, and "PSD.Refine.JoinSpread" joins
// them; folded along the middle row, they stay apart with it too.
TEST(SegmentJoin, RoughPartsOfOneSurfaceAreJoinedByTheirOwnSpread)
{
    struct Case
    {
        const char* name;
        bool bFold;     // folded along the middle row, else curved
        double spread;  // "PSD.Refine.JoinSpread"
        bool bJoined;
    };
    const Case cases[] = {
        {"curved, key at zero", false, 0.0, false},
        {"curved, spread 2", false, 2.0, true},
        {"folded, spread 2", true, 2.0, false},
    };
    constexpr int kW = 160;
    constexpr int kH = 120;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(9);
        std::normal_distribution<double> clean(0.0, 0.3);
        std::normal_distribution<double> rough(0.0, 2.0);
        std::vector<short> depth(static_cast<std::size_t>(kW) * kH);
        DetectorFixture f(kW, kH);
        std::vector<int>& L = f.detector.planarLabels;
        for (int v = 0; v < kH; ++v)
            for (int u = 0; u < kW; ++u)
            {
                const std::size_t p = static_cast<std::size_t>(v) * kW + u;
                double d;
                if (u >= 60)
                    d = 600.0 + 0.2 * u + 0.1 * v + rough(rng) +
                        (c.bFold ? 0.4 * std::abs(v - kH / 2) : 0.002 * (v - kH / 2) * (v - kH / 2));
                else
                    d = 648.0 - 0.6 * u + 0.1 * v + clean(rng);
                depth[p] = static_cast<short>(std::lround(d));
            }
        ASSERT_TRUE(f.LoadDepth(depth, kW, kH));
        f.BeginFrame();
        for (int v = 0; v < kH; ++v)
            for (int u = 0; u < kW; ++u)
                L[static_cast<std::size_t>(v) * kW + u] = u < 60 ? 0 : v < kH / 2 ? 1 : 2;
        f.detector.refineJoin = 5.0;
        f.detector.refineJoinSpread = c.spread;
        JoinAgreeingSegments(f.detector, &f.mem2, 3, 0.3);
        EXPECT_EQ(L[5 * kW + 5], 0) << "the clean plane stays itself";
        EXPECT_NE(L[5 * kW + kW - 5], 0);
        EXPECT_EQ(L[5 * kW + kW - 5] == L[(kH - 5) * kW + kW - 5], c.bJoined);
    }
}

// The shipped configuration on frames of the bundled sample room: every ground-truth plane of more
// than 2 % of the image is covered by one segment (at least 80 % of the plane, and the segment at
// least 80 % that plane).
TEST(ShippedSegmentation, CoversEveryLargeSamplePlaneWithOneSegment)
{
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    for (int k = 0; k < 10; k += 3)
    {
        SCOPED_TRACE("frame " + std::to_string(k));
        QEXSynthFrame frame;
        scene.Render(QEXSynthIntrinsics{}, SamplePose(k, true), SampleSensor(), k, frame);
        DetectorFixture f(frame.width, frame.height);
        segmira_test::TempDir dir;
        f.detector.paramList.Load(dir.Write("Segmira.cfg", std::string(QEX_SHIPPED_SEGMENTATION) + "end\n").c_str());
        ASSERT_TRUE(f.LoadDepth(frame.depth.data(), frame.width, frame.height));
        f.RunSegment(0);
        const std::vector<int> truth(frame.labels.begin(), frame.labels.end());
        const std::vector<int> labels = segmira_test::PlanarLabelsOf(f);
        std::map<int, int> segmentSize;
        for (int L : labels)
            if (L >= 0)
                ++segmentSize[L];
        const auto cover = segmira_test::CoverPlanes(truth, labels, frame.width * frame.height / 50);
        EXPECT_GE(cover.size(), 5u);
        for (const segmira_test::PlaneCoverage& c : cover)
        {
            SCOPED_TRACE("plane " + std::to_string(c.id));
            EXPECT_GE(c.Fraction(), 0.8);
            ASSERT_GE(c.iSegment, 0);
            EXPECT_GE(c.nCovered, 0.8 * segmentSize[c.iSegment]);
        }
    }
}
