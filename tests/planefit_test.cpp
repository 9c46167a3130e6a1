// Plane through three points, least-squares plane, both consensus scores and random plane sampling.
#include "camera/qexmath.h"
#include "sampling_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace
{
using segmira_test::SamplingRig;

// Keeps the disparity twice: truncated to an integer in d, with its fraction in U[2]. A residual
// of 16.000001 is 16 in d, so tests that tell it from 16.0 hold only if the code under test reads
// U.
QEXDepthPoint MakePoint(int u, int v, double d)
{
    QEXDepthPoint p;
    p.u = u;
    p.v = v;
    p.d = static_cast<int>(d);
    p.U[0] = u;
    p.U[1] = v;
    p.U[2] = d;
    return p;
}

// Point records and the pointer list the operations take.
struct PointList
{
    // May move the records to new storage, which leaves earlier pointers dangling. Add all points
    // first, then call Pointers().
    void Add(int u, int v, double d) { points.push_back(MakePoint(u, v, d)); }
    // Points with the given residuals against the plane d = 0, on distinct pixels.
    static PointList WithResiduals(const std::vector<double>& residuals)
    {
        PointList list;
        // Fills rows of 37 pixels: residual 40 lands on pixel (3, 1).
        for (std::size_t i = 0; i < residuals.size(); ++i)
            list.Add(static_cast<int>(i % 37), static_cast<int>(i / 37), residuals[i]);
        return list;
    }
    // Rebuilds the list on each call, in the order the points were added. The array belongs to
    // this object, and for an empty list it may be null.
    QEXDepthPoint** Pointers()
    {
        pointers.clear();
        for (QEXDepthPoint& p : points)
            pointers.push_back(&p);
        return pointers.data();
    }
    int Count() const { return static_cast<int>(points.size()); }
    std::vector<QEXDepthPoint> points;
    std::vector<QEXDepthPoint*> pointers;
};

// Compares addresses, not coordinates, so two records on one pixel stay distinct.
bool Contains(QEXDepthPoint** ppList, int n, const QEXDepthPoint* p)
{
    for (int i = 0; i < n; ++i)
        if (ppList[i] == p)
            return true;
    return false;
}

void SetPlane(CQEX2DRegion2& holder, double a, double b, double c)
{
    holder.Plane[0] = a;
    holder.Plane[1] = b;
    holder.Plane[2] = c;
}

// Runs the adaptive score of `list` against the plane d = 0.
struct AdaptiveRun
{
    // The inlier array has room for the whole list, since a plane may take in each point. With
    // bestScore left at 0, a positive score is enough to get past the early return.
    AdaptiveRun(SamplingRig& rig, PointList& list, double bestScore = 0.0)
    {
        CQEX2DRegion2 zero;
        inliers.assign(static_cast<std::size_t>(list.Count()), nullptr);
        score = rig.detector.PlaneConsensus(list.Pointers(), list.Count(), &zero, inliers.data(), nInliers,
                                            QEX_PSD_ADAPTIVE_SCORE, bestScore);
    }
    std::vector<QEXDepthPoint*> inliers;
    // A value no count can take, so a call that returns before writing the count can be
    // recognised.
    int nInliers = -7;
    double score = 0.0;
};

constexpr unsigned kAdaptive = QEX_PSD_ADAPTIVE_SCORE;
} // namespace

TEST(PlaneThrough3Points, GivesThePlaneOfThreePoints)
{
    SamplingRig rig(8, 6);
    // The disparities are 26.5, 27.5 and 22. Truncated to integers they would give another plane,
    // so the tight tolerances also check that the fractions are used.
    const QEXDepthPoint p0 = MakePoint(1, 2, 0.5 * 1 - 2.0 * 2 + 30);
    const QEXDepthPoint p1 = MakePoint(7, 3, 0.5 * 7 - 2.0 * 3 + 30);
    const QEXDepthPoint p2 = MakePoint(4, 5, 0.5 * 4 - 2.0 * 5 + 30);
    CQEX2DRegion2 holder;
    ASSERT_TRUE(rig.detector.PlaneThrough3Points(&p0, &p1, &p2, &holder));
    EXPECT_NEAR(holder.Plane[0], 0.5, 1e-12);
    EXPECT_NEAR(holder.Plane[1], -2.0, 1e-12);
    EXPECT_NEAR(holder.Plane[2], 30.0, 1e-12);
}

TEST(PlaneThrough3Points, DegenerateTriplesFailAndLeaveTheHolder)
{
    SamplingRig rig(8, 6);
    const QEXDepthPoint a = MakePoint(1, 1, 10);
    const QEXDepthPoint b = MakePoint(3, 2, 20);
    // The pixel steps from a are (2, 1) and (4, 2), whose determinant 2 * 2 - 1 * 4 is 0. In space
    // the points are not in line (that would need disparity 30), but their plane is parallel to
    // the d axis and has no form d = a * u + b * v + c.
    const QEXDepthPoint c = MakePoint(5, 3, 40);  // on the image line through a and b
    // Same pixel as a but a different record and disparity, so comparing addresses or disparities
    // would not detect the repeat.
    const QEXDepthPoint aAgain = MakePoint(1, 1, 99);
    struct Case
    {
        const char* name;
        const QEXDepthPoint* p[3];
    };
    const Case cases[] = {
        {"one candidate drawn three times", {&a, &a, &a}},
        {"two points on one pixel", {&a, &b, &aAgain}},
        {"three points on one image line", {&a, &b, &c}},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        CQEX2DRegion2 holder;
        // Three different non-zero values, so that a partial write or a reset to zero would show.
        SetPlane(holder, 7, 8, 9);
        EXPECT_FALSE(rig.detector.PlaneThrough3Points(k.p[0], k.p[1], k.p[2], &holder));
        EXPECT_EQ(holder.Plane[0], 7);
        EXPECT_EQ(holder.Plane[1], 8);
        EXPECT_EQ(holder.Plane[2], 9);
    }
}

TEST(FitPlaneLS, RecoversThePlaneOfNoisyPoints)
{
    SamplingRig rig(8, 6);
    PointList list;
    // Residuals +-0.5 in a checkerboard: zero mean in every row and column, so the fit is exact.
    for (int v = 0; v < 10; ++v)
        for (int u = 0; u < 12; ++u)
            list.Add(u, v, 0.25 * u + 1.5 * v + 200 + (((u + v) % 2) ? 0.5 : -0.5));
    CQEX2DRegion2 holder;
    // The grid needs an even width and height. Column sums of zero cancel the u-weighted
    // residuals, row sums the v-weighted ones; with 9 rows each column would keep a residual of
    // 0.5 and the fit would shift.
    rig.detector.FitPlaneLS(list.Pointers(), list.Count(), &holder);
    EXPECT_NEAR(holder.Plane[0], 0.25, 1e-9);
    EXPECT_NEAR(holder.Plane[1], 1.5, 1e-9);
    EXPECT_NEAR(holder.Plane[2], 200.0, 1e-9);
}

TEST(FitPlaneLS, SingularNormalEquationsKeepThePreviousPlane)
{
    SamplingRig rig(8, 6);
    struct Case
    {
        const char* name;
        PointList list;
    };
    std::vector<Case> cases(3);
    cases[0].name = "points on one image row";
    // With v fixed at 37, the v terms are 37 times the constant terms. The matrix entries are not
    // zero themselves; only the determinant cancels.
    for (int u = 0; u < 50; ++u)
        cases[0].list.Add(u + 100, 37, 3.0 * u);
    cases[1].name = "points on a diagonal line";
    // Here 2u - 3v = 7 for each point, so u and v depend on each other although both vary.
    for (int i = 0; i < 50; ++i)
        cases[1].list.Add(3 * i + 11, 2 * i + 5, 1000 + i);
    cases[2].name = "no point";
    for (Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        CQEX2DRegion2 holder;
        SetPlane(holder, 1, 2, 3);
        rig.detector.FitPlaneLS(k.list.Pointers(), k.list.Count(), &holder);
        EXPECT_EQ(holder.Plane[0], 1);
        EXPECT_EQ(holder.Plane[1], 2);
        EXPECT_EQ(holder.Plane[2], 3);
    }
}

TEST(PlaneConsensusCount, BothThresholdBoundsAreInliers)
{
    SamplingRig rig(8, 6);
    rig.detector.inlierThr = 16.0;
    PointList list = PointList::WithResiduals({16.0, -16.0, 0.0, 16.000001, -16.000001, 3.0});
    std::vector<QEXDepthPoint*> inliers(6);
    int n = 0;
    CQEX2DRegion2 zero;
    // Flags of 0 select the plain count. A best score of 1e9, far above the 4 reached, does not
    // keep this mode from filling the inlier list, unlike the adaptive score.
    const double score = rig.detector.PlaneConsensus(list.Pointers(), 6, &zero, inliers.data(), n, 0, 1e9);
    EXPECT_EQ(score, 4.0);
    ASSERT_EQ(n, 4);
    // Input order kept.
    EXPECT_EQ(inliers[0], &list.points[0]);
    EXPECT_EQ(inliers[1], &list.points[1]);
    EXPECT_EQ(inliers[2], &list.points[2]);
    EXPECT_EQ(inliers[3], &list.points[5]);
    EXPECT_EQ(rig.detector.inlierThr, 16.0);
}

TEST(PlaneConsensusAdaptive, ResidualEqualToTheNewThresholdIsNoInlier)
{
    SamplingRig rig(64, 48);
    // Mean 0 and sum of squares 52 over 14 residuals: sigma = sqrt(52 / 13) = 2, threshold 5.
    std::vector<double> residuals = {5.0, -5.0, 1.0, -1.0};
    // Ten zeros bring the count to 14, so the divisor is 13 and 52 / 13 is exactly 4. The
    // threshold 2.5 * 2 then equals the residual 5.0 without rounding.
    residuals.resize(14, 0.0);
    PointList list = PointList::WithResiduals(residuals);
    AdaptiveRun run(rig, list);
    EXPECT_EQ(rig.detector.inlierThr, 5.0);
    // The two residuals of size 5 drop out: the adaptive test is strict, while the count score
    // accepts its bound.
    EXPECT_EQ(run.nInliers, 12);
    EXPECT_FALSE(Contains(run.inliers.data(), run.nInliers, &list.points[0]));
    EXPECT_FALSE(Contains(run.inliers.data(), run.nInliers, &list.points[1]));
    EXPECT_TRUE(Contains(run.inliers.data(), run.nInliers, &list.points[2]));
}

TEST(PlaneConsensusAdaptive, ResidualEqualToMaxResidualIsOutsideTheHistogram)
{
    SamplingRig rig(64, 48);
    rig.detector.maxResidual = 80.0;
    std::vector<double> residuals(30, 0.0);
    // Gives 1 to 4 once with each sign, and zeros, so the mean stays 0.
    for (int i = 0; i < 10; ++i)
        residuals[static_cast<std::size_t>(i)] = (i % 2 ? 1.0 : -1.0) * (i % 5);
    residuals.push_back(80.0);
    PointList list = PointList::WithResiduals(residuals);
    AdaptiveRun run(rig, list);
    int histogramTotal = 0;
    for (int count : rig.detector.histogram)
        histogramTotal += count;
    // 30 of the 31 points are counted: the range is half open, and 80.0 itself falls outside.
    EXPECT_EQ(histogramTotal, 30);
    EXPECT_FALSE(Contains(run.inliers.data(), run.nInliers, &list.points.back()));
}

TEST(PlaneConsensusAdaptive, WorkedExampleOfOneHundredPoints)
{
    SamplingRig rig(64, 48);
    // Bins 0 to 9 hold 10 points each: W = 2, C0 = 20, J = 40, R = 80.
    std::vector<double> residuals;
    // Residuals sit mid-bin, away from the edges. Bin 0 holds 10 points, short of 12 % of 100; bin
    // 1 brings the total to 20, hence W = 2 and C0 = 20.
    for (int bin = 0; bin < 10; ++bin)
        for (int i = 0; i < 10; ++i)
            residuals.push_back(bin + 0.5);
    PointList list = PointList::WithResiduals(residuals);
    AdaptiveRun run(rig, list);
    EXPECT_NEAR(run.score, 56.089, 5e-4);
    // Five equally full coarse bins weigh 1, 1/2, 1/3, 1/4 and 1/5, in sum 2.2833; 20^1.3 is about
    // 49.13, and 49.13 * 2.2833 / 2 gives 56.089.
    EXPECT_NEAR(run.score, std::pow(20.0, 1.3) * (1 + 1.0 / 2 + 1.0 / 3 + 1.0 / 4 + 1.0 / 5) / 2, 1e-9);
    // R = 80 takes every point into the spread estimate.
    double s1 = 0, s2 = 0;
    for (double r : residuals)
    {
        s1 += r;
        s2 += r * r;
    }
    // Sample variance with divisor n - 1: s1 = 500 and s2 = 3325 give (3325 - 2500) / 99 = 8.33,
    // so sigma is about 2.89 and the threshold about 7.22.
    const double sigma = std::sqrt((s2 - s1 * s1 / 100) / 99);
    EXPECT_NEAR(rig.detector.inlierThr, 2.5 * sigma, 1e-12);
}

TEST(PlaneConsensusAdaptive, FirstCoarseBinCoveringAllBinsDividesByTheirNumber)
{
    SamplingRig rig(64, 48);
    // 11 of 100 points in bin 0 stay below 12 %; only bin 79 completes the first coarse bin: W = B.
    std::vector<double> residuals(11, 0.5);
    residuals.resize(100, 79.5);
    PointList list = PointList::WithResiduals(residuals);
    AdaptiveRun run(rig, list);
    // The single coarse bin is 80 bins wide and holds all 100 points, so the score is 100^1.3 /
    // 80, about 4.98.
    EXPECT_NEAR(run.score, std::pow(100.0, 1.3) / 80.0, 1e-9);
}

TEST(PlaneConsensusAdaptive, ExactFitGivesZeroThresholdAndNoInliers)
{
    SamplingRig rig(64, 48);
    PointList list = PointList::WithResiduals(std::vector<double>(50, 0.0));
    AdaptiveRun run(rig, list);
    EXPECT_GT(run.score, 0.0);
    EXPECT_EQ(rig.detector.inlierThr, 0.0);
    // No residual is strictly below a threshold of 0, not even 0 itself. A perfect plane thus has
    // a positive score and an empty inlier list.
    EXPECT_EQ(run.nInliers, 0);
}

TEST(PlaneConsensusAdaptive, UndefinedSpreadKeepsTheThreshold)
{
    SamplingRig rig(64, 48);
    rig.detector.inlierThr = 16.0;
    // One residual inside the range: m = 1.
    PointList list = PointList::WithResiduals({3.0, 200.0, -90.0});
    AdaptiveRun run(rig, list);
    EXPECT_GT(run.score, 0.0);
    EXPECT_EQ(rig.detector.inlierThr, 16.0);
    // With m = 1 the divisor m - 1 is 0, so the earlier threshold of 16 selects the inliers and
    // only 3.0 lies within it.
    ASSERT_EQ(run.nInliers, 1);
    EXPECT_EQ(run.inliers[0], &list.points[0]);
}

TEST(PlaneConsensusAdaptive, ScoreNotAboveTheBestReturnsEarly)
{
    SamplingRig rig(64, 48);
    rig.detector.inlierThr = 16.0;
    std::vector<double> residuals = {5.0, -5.0, 1.0, -1.0};
    residuals.resize(14, 0.0);
    PointList list = PointList::WithResiduals(residuals);
    AdaptiveRun first(rig, list);
    // The first run set the threshold to 5. Without this reset a second run that recomputed it
    // would also end at 5, and the last check could not tell the difference.
    rig.detector.inlierThr = 16.0;
    // The same score again is not above it.
    AdaptiveRun again(rig, list, first.score);
    EXPECT_EQ(again.score, first.score);
    // The early return still reports the score but leaves the count, the list and the threshold as
    // they were.
    EXPECT_EQ(again.nInliers, -7);
    EXPECT_EQ(again.inliers[0], nullptr);
    EXPECT_EQ(rig.detector.inlierThr, 16.0);
}

TEST(SamplePlane, FewerThanThreeCandidatesLeaveTheHolder)
{
    SamplingRig rig(8, 6);
    PointList list;
    list.Add(1, 1, 10);
    list.Add(2, 3, 20);
    for (int n = 0; n < 3; ++n)
    {
        SCOPED_TRACE(n);
        CQEX2DRegion2 holder;
        SetPlane(holder, 4, 5, 6);
        // A return of 0 tells the caller that the holder still has its earlier plane.
        EXPECT_EQ(rig.detector.SamplePlane(&holder, list.Pointers(), std::min(n, 2), kAdaptive), 0);
        EXPECT_EQ(holder.Plane[0], 4);
        EXPECT_EQ(holder.Plane[1], 5);
        EXPECT_EQ(holder.Plane[2], 6);
    }
}

TEST(SamplePlane, FindsTheDominantPlaneAmongOutliers)
{
    struct Case
    {
        const char* name;
        unsigned flags;
    };
    const Case cases[] = {
        {"count", 0},
        {"count, refit", QEX_PSD_REFIT_LS},
        {"adaptive", kAdaptive},
        {"adaptive, refit", kAdaptive | QEX_PSD_REFIT_LS},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        SamplingRig rig(64, 48);
        rig.detector.inlierThr = 2.0;
        PointList list;
        // 300 points within +-0.5 of d = 0.5u - 0.25v + 300 (zero-mean pattern), 100 far from it.
        for (int i = 0; i < 400; ++i)
        {
            // 7 and 40 share no factor, so the ten points of a row fall on different columns: i =
            // 13 gives pixel (11, 1).
            const int u = (i * 7) % 40, v = i / 10;
            const double onPlane = 0.5 * u - 0.25 * v + 300;
            if (i % 4 == 3)
                list.Add(u, v, onPlane + 100 + (i % 13) * 7);
            else
                list.Add(u, v, onPlane + ((i % 3) - 1) * 0.5);
        }
        CQEX2DRegion2 holder;
        const int count = rig.detector.SamplePlane(&holder, list.Pointers(), list.Count(), k.flags);
        // The planes pass through points up to 0.5 off, so a tilted one may lose some of the 300;
        // the outliers, at least 100 away, must not add to them.
        EXPECT_GE(count, 250);
        EXPECT_LE(count, 300);
        EXPECT_NEAR(holder.Plane[0], 0.5, 0.05);
        EXPECT_NEAR(holder.Plane[1], -0.25, 0.05);
        // Wider than the slope tolerances because the intercept is read at the grid's corner:
        // slope errors of 0.05 on both axes, about a centre near (20, 20), shift it by 2.
        EXPECT_NEAR(holder.Plane[2], 300, 2.0);
    }
}

TEST(SamplePlane, OfEquallyScoredHypothesesTheFirstStays)
{
    SamplingRig rig(64, 48);
    // Every point is an inlier of every hypothesis: all scores are equal.
    rig.detector.inlierThr = 1e9;
    PointList list;
    // The strides scatter the points off any common plane, so different triples give different
    // planes and a later winner would be noticed.
    for (int i = 0; i < 40; ++i)
        list.Add((i * 13) % 31, (i * 7) % 23, (i * 37) % 101);
    QEXDepthPoint** pp = list.Pointers();
    const int n = list.Count();

    // The generator's draws, replayed: the first triple that gives a plane.
    std::srand(12345);
    CQEX2DRegion2 expected;
    bool bFound = false;
    for (int it = 0; it < rig.detector.nIterations && !bFound; ++it)
    {
        // Separate declarators are evaluated from left to right. Calls placed directly in the
        // argument list would have no fixed order, and the replay could pair the draws
        // differently.
        const int i0 = RandomInt(0, n - 1), i1 = RandomInt(0, n - 1), i2 = RandomInt(0, n - 1);
        bFound = rig.detector.PlaneThrough3Points(pp[i0], pp[i1], pp[i2], &expected);
    }
    ASSERT_TRUE(bFound);

    // Restarts the sequence the replay consumed; no other random draw may come between this and
    // SamplePlane.
    std::srand(12345);
    CQEX2DRegion2 holder;
    // Without the refit flag the holder keeps the three-point plane itself, which allows exact
    // comparison below.
    EXPECT_EQ(rig.detector.SamplePlane(&holder, pp, n, 0), n);
    EXPECT_EQ(holder.Plane[0], expected.Plane[0]);
    EXPECT_EQ(holder.Plane[1], expected.Plane[1]);
    EXPECT_EQ(holder.Plane[2], expected.Plane[2]);
}

TEST(SamplePlane, LeavesTheScratchPoolAsItFoundIt)
{
    SamplingRig rig(64, 48);
    PointList list;
    for (int i = 0; i < 500; ++i)
        list.Add(i % 30, i / 30, 2.0 * (i % 30) + 100);
    // The point list lives on the heap, so only SamplePlane can move this position; work storage
    // it failed to give back would show as a difference.
    char* const pFree = rig.scratchMem.pFree;
    CQEX2DRegion2 holder;
    rig.detector.SamplePlane(&holder, list.Pointers(), list.Count(), 0);
    EXPECT_EQ(rig.scratchMem.pFree, pFree);
}
