// Hierarchical merging of the STRM mesh: the plane-fit cost, the bucket queue of region adjacencies,
// the merge tree, its cut into segments, the pixel lists and the polygons; on hand-made point sets,
// meshes and trees, and on synthetic and recorded frames.
#include "detector_fixture.h"
#include "mesh/qexmerge.h"
#include "mesh/qexplanar.h"
#include "planar_support.h"
#include "qeximport.h"
#include "qexsynth.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <numbers>
#include <random>
#include <set>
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
using Point3 = std::array<double, 3>;

// Disparity level on which most hand-made meshes below are laid; heights are written as offsets
// from it.
constexpr int kBase = 700;
// Cost cap shared by the cost tests and the edge rig. Costs from 0 up to and including the cap are
// possible, so the bucket array below has kMaxCost + 1 entries.
constexpr int kMaxCost = 1000;

// Raw, uncentred sums of the points: n, the sum vector S and the sums of products M, with both
// triangles of M filled. An empty list leaves the default-constructed moments with n = 0.
QEXMoments MomentsOf(const std::vector<Point3>& points)
{
    // The loops only add to S and M, so they rely on a default-constructed QEXMoments starting at
    // zero.
    QEXMoments m;
    m.n = static_cast<int>(points.size());
    for (const Point3& p : points)
        for (int r = 0; r < 3; ++r)
        {
            m.S[r] += p[static_cast<std::size_t>(r)];
            for (int c = 0; c < 3; ++c)
                m.M[r][c] += p[static_cast<std::size_t>(r)] * p[static_cast<std::size_t>(c)];
        }
    return m;
}

// Smallest eigenvalue of the points' covariance by OpenCV's symmetric eigen-decomposition.
double EigenSmallest(const std::vector<Point3>& points)
{
    // The mean is found in a pass of its own, so the covariance sums differences that are already
    // centred. This avoids the cancellation that comes from subtracting large raw sums, and makes
    // the result a reference independent of the moments.
    Point3 mean = {0, 0, 0};
    for (const Point3& p : points)
        for (std::size_t r = 0; r < 3; ++r)
            mean[r] += p[r] / static_cast<double>(points.size());
    cv::Mat C = cv::Mat::zeros(3, 3, CV_64F);
    for (const Point3& p : points)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                C.at<double>(r, c) += (p[static_cast<std::size_t>(r)] - mean[static_cast<std::size_t>(r)]) *
                                      (p[static_cast<std::size_t>(c)] - mean[static_cast<std::size_t>(c)]) /
                                      static_cast<double>(points.size());
    cv::Mat values;
    cv::eigen(C, values);
    // cv::eigen returns the eigenvalues in descending order, so index 2 is the smallest. Rounding
    // can make it slightly negative for flat sets, and the caller takes its square root, hence the
    // clamp.
    return std::max(values.at<double>(2), 0.0);
}

// Total variance of the points, which equals the sum of the three eigenvalues of their covariance.
// It gives the scale against which an error in the smallest eigenvalue is judged.
double Trace(const std::vector<Point3>& points)
{
    const QEXMoments m = MomentsOf(points);
    double t = 0;
    for (int r = 0; r < 3; ++r)
        t += m.M[r][r] / m.n - (m.S[r] / m.n) * (m.S[r] / m.n);
    return t;
}
} // namespace

// Compares SmallestPlaneVariance and PlaneCost with OpenCV on degenerate sets (a point, a line, a
// plane), on a set with three equal eigenvalues, and on 200 seeded random sets.
TEST(PlaneCost, MatchesAnEigenDecomposition)
{
    // A fixed seed makes a failing set number mean the same points on the next run with the same
    // library.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::normal_distribution<double> gauss(0.0, 1.0);
    struct Set
    {
        std::string name;
        std::vector<Point3> points;
    };
    std::vector<Set> sets;
    sets.push_back({"one point", {{5, 6, 700}}});
    sets.push_back({"all points equal", std::vector<Point3>(9, Point3{17, 3, 850})});
    sets.push_back({"two points", {{0, 0, 700}, {10, 4, 710}}});
    {
        Set line{"on a line", {}};
        for (int i = 0; i < 40; ++i)
            line.points.push_back({3.0 * i, 2.0 * i + 1, 700 + 0.5 * i});
        sets.push_back(line);
    }
    {
        Set plane{"exactly planar grid", {}};
        // The slopes 0.25 and -0.5 are exact in binary, so the points lie on the plane without
        // rounding and the expected variance is 0.
        for (int v = 0; v < 20; ++v)
            for (int u = 0; u < 30; ++u)
                plane.points.push_back({1.0 * u, 1.0 * v, 700 + 0.25 * u - 0.5 * v});
        sets.push_back(plane);
    }
    {
        // The offsets from the centre are +1 and -1 on each axis and uncorrelated, so the
        // covariance is the identity and all three eigenvalues are 1. No plane direction is
        // preferred here, yet the cost must still be 10.
        Set ball{"isotropic cube corners", {}};
        // The bits of i pick the corner: i = 5 sets bits 0 and 2 and gives (1, -1, 701).
        for (int i = 0; i < 8; ++i)
            ball.points.push_back({i & 1 ? 1.0 : -1.0, i & 2 ? 1.0 : -1.0, i & 4 ? 701.0 : 699.0});
        sets.push_back(ball);
    }
    for (int k = 0; k < 200; ++k)
    {
        // Noisy planes of random tilt, size and noise, and random blobs.
        Set s{"random set " + std::to_string(k), {}};
        // At least 3 points and at most 303. The order of the draws from rng matters: inserting
        // another draw changes the sets that follow.
        const int n = 3 + static_cast<int>(std::fabs(uniform(rng)) * 300);
        // Every fourth set gets no noise and is planar up to rounding. The others get a noise
        // level between 0.01 and 100, spread evenly over the powers of ten.
        const double a = 3 * uniform(rng), b = 3 * uniform(rng),
                     noise = k % 4 == 0 ? 0.0 : std::pow(10.0, 2 * uniform(rng));
        const double spread = 5 + 150 * std::fabs(uniform(rng));
        for (int i = 0; i < n; ++i)
        {
            const double u = 160 + spread * uniform(rng), v = 120 + spread * uniform(rng);
            s.points.push_back({u, v, 800 + a * (u - 160) + b * (v - 120) + noise * gauss(rng)});
        }
        sets.push_back(s);
    }
    for (const Set& s : sets)
    {
        SCOPED_TRACE(s.name);
        const QEXMoments m = MomentsOf(s.points);
        const double expected = EigenSmallest(s.points);
        // The error allowed grows with the total variance, as rounding in the sums does. The
        // constant 1 keeps the tolerance above zero for sets such as a single point, whose trace
        // is 0.
        const double tolerance = 1e-7 * (1.0 + Trace(s.points));
        const double lambda = SmallestPlaneVariance(m);
        EXPECT_NEAR(lambda, expected, tolerance);
        // Adding 0.5 and taking the floor rounds to the nearest integer: a variance of 1 gives
        // 10.5 and cost 10. Close to an integer value of scaled, a difference in the last digits
        // of the variance may flip the cost, so those sets are left out of the exact comparison.
        const double scaled = 10.0 * std::sqrt(expected) + 0.5;
        if (std::fabs(scaled - std::round(scaled)) > 1e-4) // not at a rounding boundary
        {
            EXPECT_EQ(PlaneCost(m, kMaxCost), std::min(static_cast<int>(std::floor(scaled)), kMaxCost));
        }
    }
}

TEST(PlaneCost, IsTenTimesTheSpreadAcrossThePlaneRoundedAndCapped)
{
    // A grid whose disparity alternates +s and -s about a flat plane: the spread across the plane is
    // exactly s; the grid spreads far more along the plane.
    struct Case
    {
        // Offset of the points above and below the flat plane, in disparity units.
        double s;
        int maxCost;
        int cost;
    };
    // Worked values: 0.26 gives 2.6 + 0.5 = 3.1, so 3; 2.34 gives 23.9, so 23; 2.36 gives 24.1, so
    // 24. The last two cases reach 1200 and 70 and are cut to their caps of 1000 and 50.
    for (const Case& c :
         {Case{0.0, 1000, 0}, Case{0.26, 1000, 3}, Case{1.0, 1000, 10}, Case{2.34, 1000, 23},
          Case{2.36, 1000, 24}, Case{50.0, 1000, 500}, Case{120.0, 1000, 1000}, Case{7.0, 50, 50}})
    {
        SCOPED_TRACE(testing::Message() << "s = " << c.s << ", cap " << c.maxCost);
        std::vector<Point3> points;
        // With an even number of points per side the alternating offsets cancel against u, v and
        // the mean, so the variance along the disparity axis is exactly s squared. The standard
        // deviation along u and v is about 289, so even s = 120 remains the smallest of the three.
        for (int v = 0; v < 40; ++v)
            for (int u = 0; u < 40; ++u)
                points.push_back({25.0 * u, 25.0 * v, 800 + ((u + v) % 2 ? c.s : -c.s)});
        EXPECT_EQ(PlaneCost(MomentsOf(points), c.maxCost), c.cost);
    }
}

// With n = 0 there is no mean to divide out; the cost must be a plain 0 and not the result of a
// division by zero.
TEST(PlaneCost, EmptyMomentsCostNothing)
{
    EXPECT_EQ(PlaneCost(QEXMoments{}, kMaxCost), 0);
}

TEST(PlaneCost, CosineOfThirdAngleMatchesTheLibrarysAcosAndCos)
{
    // PlaneCost brackets the library's value with this one, 1e-12 either side.
    std::vector<double> xs;
    // A step of 1e-5 over the closed range from -1 to 1. Both end points are hit exactly, at i = 0
    // and i = kSteps.
    constexpr int kSteps = 200000;
    for (int i = 0; i <= kSteps; ++i)
        xs.push_back(-1.0 + 2.0 * i / kSteps);
    // Halving distances, from 0.5 down to 2^-52, close in on the places where an approximation is
    // most likely to lose digits.
    for (int k = 1; k <= 52; ++k)
    {
        xs.push_back(-1.0 + std::ldexp(1.0, -k)); // the square-root branch point
        xs.push_back(1.0 - std::ldexp(1.0, -k));
        xs.push_back(-0.9 + std::ldexp(1.0, -k)); // either side of the switch between the two forms
        xs.push_back(-0.9 - std::ldexp(1.0, -k));
    }
    double worst = 0.0;
    for (const double x : xs)
        worst = std::max(worst, std::fabs(CosineOfThirdAngle(x) - std::cos(std::acos(x) / 3.0)));
    // The bound is 500 times tighter than the 1e-12 bracket, so the library's cosine stays inside
    // the bracket with room for the arithmetic that follows.
    EXPECT_LT(worst, 2e-15);
}

namespace
{
// A named set of points reduced to its moments; the points themselves are not kept, so the name is
// what identifies a failing case.
struct CostCase
{
    std::string name;
    QEXMoments m;
};

// The rounding boundaries themselves, where the bracket cannot decide and the library's cosine must:
// grids whose disparity alternates +s and -s about a tilted plane with 10 s + 0.5 at or next to every
// integer up to the cap (a spread of exactly s); then noisy planes of random tilt, size, shape and
// noise (strips give the cosine arguments near -1, wide patches those near 1).
std::vector<CostCase> BoundaryAndRandomSets()
{
    std::vector<CostCase> cases;
    // A generator local to the function, so every call returns the same sets and two tests can
    // share them without depending on their order.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // k takes the values 1 to 40 one by one, then steps of 37: 77, 114 and so on up to 965. Small
    // costs are thus covered densely and large ones sampled.
    for (int k = 1; k <= kMaxCost + 1; k += k < 40 ? 1 : 37)
        for (const double nudge : {0.0, 1e-15, -1e-15, 1e-12, -1e-12, 1e-9, -1e-9})
        {
            // (k - 0.5) / 10 solves 10 s + 0.5 = k: k = 3 gives 0.25. The nudge is relative, so
            // 1e-15 moves s by only a few units in the last place, while 1e-9 is a clear step to
            // one side.
            const double spread = (k - 0.5) / 10.0 * (1.0 + nudge);
            const double a = uniform(rng), b = uniform(rng);
            std::vector<Point3> points;
            for (int v = 0; v < 12; ++v)
                for (int u = 0; u < 12; ++u)
                    points.push_back(
                        {7.0 * u, 7.0 * v, 900 + a * u + b * v + ((u + v) % 2 ? spread : -spread)});
            cases.push_back(
                {"k " + std::to_string(k) + ", nudge " + std::to_string(nudge), MomentsOf(points)});
        }
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (int k = 0; k < 2000; ++k)
    {
        const int n = 3 + static_cast<int>(std::fabs(uniform(rng)) * 200);
        const double a = 4 * uniform(rng), b = 4 * uniform(rng), noise = std::pow(10.0, 2 * uniform(rng));
        // The two half-widths are drawn separately, so one may be near 1 while the other is near
        // 150, which gives a strip.
        const double su = 1 + 150 * std::fabs(uniform(rng)), sv = 1 + 150 * std::fabs(uniform(rng));
        std::vector<Point3> points;
        for (int i = 0; i < n; ++i)
        {
            // Coordinates are rounded to whole numbers, as pixels and disparities are. Their
            // products and sums stay far below 2^53, so the moments are exact and the differences
            // between two costs come from the cost computation alone.
            const double u = std::round(160 + su * uniform(rng)), v = std::round(120 + sv * uniform(rng));
            points.push_back({u, v, std::round(800 + a * (u - 160) + b * (v - 120) + noise * gauss(rng))});
        }
        cases.push_back({"random set " + std::to_string(k), MomentsOf(points)});
    }
    return cases;
}
} // namespace

// Checks the bracketing in PlaneCost against the plain formula. Equality is asked and not
// closeness, because the costs decide the merge order: one cost that is off by one can change the
// tree.
TEST(PlaneCost, EqualsTheCostOfTheLibrarysSmallestVarianceBitForBit)
{
    // The unabridged computation: smallest variance, ten times its root, rounded, then capped.
    auto reference = [](const QEXMoments& m, int maxCost) {
        return std::min(static_cast<int>(std::floor(10.0 * std::sqrt(SmallestPlaneVariance(m)) + 0.5)),
                        maxCost);
    };
    for (const CostCase& c : BoundaryAndRandomSets())
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlaneCost(c.m, kMaxCost), reference(c.m, kMaxCost));
    }
}

TEST(PlaneCost, FourLanesGiveEachLanesPlaneCost)
{
    // The degenerate sets in every lane position among ordinary ones, then the boundary and random
    // sets four at a time, alone and in unions; with the vector lanes and without them, and under
    // small caps.
    std::vector<CostCase> cases = {
        {"no point", QEXMoments{}},
        {"one point", MomentsOf({{5, 6, 700}})},
        {"all points equal", MomentsOf(std::vector<Point3>(9, Point3{17, 3, 850}))},
        {"on a line", MomentsOf({{0, 0, 700}, {3, 2, 701}, {6, 4, 702}, {9, 6, 703}})},
        {"far off a plane", MomentsOf({{0, 0, 0}, {300, 0, 4000}, {0, 200, 4000}, {300, 200, 0}})},
    };
    // Fetched once: the sets supply the ordinary neighbours of the degenerate cases and are then
    // appended as a whole.
    const std::vector<CostCase> sets = BoundaryAndRandomSets();
    // Taken before the loop, because cases grows inside it and only the hand-written entries at
    // the front are to be placed in the lanes.
    const std::size_t nDegenerate = cases.size();
    for (std::size_t i = 0; i < nDegenerate; ++i)
        for (std::size_t lane = 0; lane < QEX_PLANE_COST_LANES; ++lane)
        {
            // A group of ordinary sets in which one lane is replaced. Groups are appended behind
            // the hand-written cases, which may shift the lanes by a constant amount; as each lane
            // is tried in turn, each position is still covered.
            std::vector<CostCase> four(sets.end() - QEX_PLANE_COST_LANES, sets.end());
            four[lane] = cases[i];
            cases.insert(cases.end(), four.begin(), four.end());
        }
    cases.insert(cases.end(), sets.begin(), sets.end());
    // The loop below reads whole groups of lanes, so the list is filled up with copies of the
    // first case, the set without points.
    while (cases.size() % QEX_PLANE_COST_LANES)
        cases.push_back(cases.front());

    // The cap 7 lets capped and uncapped lanes occur side by side, and the cap 0 leaves 0 as the
    // only possible cost.
    for (const bool bVectors : {true, false})
        for (const int maxCost : {kMaxCost, 7, 0})
        {
            SCOPED_TRACE(testing::Message()
                         << (bVectors ? "vector lanes" : "one after the other") << ", cap " << maxCost);
            // The switch is global state and the call returns the previous setting, which is put
            // back after the groups. The checks in between are EXPECT and not ASSERT, so a failure
            // does not return early and leave the switch changed for later tests.
            const bool bWas = SetPlaneCostVectors(bVectors);
            for (std::size_t i = 0; i < cases.size(); i += QEX_PLANE_COST_LANES)
            {
                QEXCostSums sums[QEX_PLANE_COST_LANES];
                int costs[QEX_PLANE_COST_LANES];
                // The lanes take the reduced sums of a set in place of its moments; they are made
                // once here and used for both the single costs and the unions.
                for (std::size_t j = 0; j < QEX_PLANE_COST_LANES; ++j)
                    sums[j] = CostSumsOf(cases[i + j].m);
                PlaneCosts4(sums, maxCost, costs);
                for (std::size_t j = 0; j < QEX_PLANE_COST_LANES; ++j)
                    EXPECT_EQ(costs[j], PlaneCost(cases[i + j].m, maxCost)) << cases[i + j].name;

                // The unions of each lane's set with the set of the lane after it (the degenerate
                // sets meet ordinary ones and each other), their sums added in the lanes.
                const QEXCostSums* ppA[QEX_PLANE_COST_LANES];
                const QEXCostSums* ppB[QEX_PLANE_COST_LANES];
                for (std::size_t j = 0; j < QEX_PLANE_COST_LANES; ++j)
                {
                    ppA[j] = &sums[j];
                    // The last lane wraps round to the first. Each sums entry is therefore read
                    // twice in one call, once as a first and once as a second operand.
                    ppB[j] = &sums[(j + 1) % QEX_PLANE_COST_LANES];
                }
                UnionCosts4(ppA, ppB, maxCost, costs);
                for (std::size_t j = 0; j < QEX_PLANE_COST_LANES; ++j)
                {
                    // The expected value takes the other route: the full moments are added by
                    // SumMoments and the cost is computed for one set at a time.
                    QEXMoments both;
                    SumMoments(cases[i + j].m, cases[i + (j + 1) % QEX_PLANE_COST_LANES].m, both);
                    EXPECT_EQ(costs[j], PlaneCost(both, maxCost))
                        << cases[i + j].name << " with " << cases[i + (j + 1) % QEX_PLANE_COST_LANES].name;
                }
            }
            SetPlaneCostVectors(bWas);
        }
}

// Checks that the lower triangle of the sum is a mirror of the upper one and not a sum of its own,
// so callers may leave the lower triangle of an operand out of date.
TEST(SumMoments, AddsTheUpperTriangleAndMirrorsIt)
{
    QEXMoments a = MomentsOf({{1, 2, 3}, {4, 5, 6}, {7, 8, 10}});
    QEXMoments b = MomentsOf({{0, 1, 2}, {3, 3, 3}, {1, 0, 5}, {2, 2, 2}});
    // In numbers: the upper entries are 78 and 13, so both sum.M[0][1] and sum.M[1][0] must be 91.
    // Adding the lower entries would give 78 + 999 = 1077 instead.
    b.M[1][0] = 999; // a stale lower entry is not added
    QEXMoments sum;
    SumMoments(a, b, sum);
    EXPECT_EQ(sum.n, 7);
    for (int r = 0; r < 3; ++r)
    {
        EXPECT_DOUBLE_EQ(sum.S[r], a.S[r] + b.S[r]);
        // Starts at the diagonal: only entries on or above it are compared with the operands, and
        // the mirrored entry is then compared with the sum's own upper one.
        for (int c = r; c < 3; ++c)
        {
            EXPECT_DOUBLE_EQ(sum.M[r][c], a.M[r][c] + b.M[r][c]);
            EXPECT_DOUBLE_EQ(sum.M[c][r], sum.M[r][c]);
        }
    }
    QEXMoments copy;
    CopyMoments(sum, copy);
    EXPECT_EQ(copy.n, 7);
    // An entry below the diagonal, so the copy is shown to carry the mirrored half as well.
    EXPECT_DOUBLE_EQ(copy.M[2][1], sum.M[2][1]);
}

namespace
{
// Bucket fixtures: the cost of a union is its point count, so a test picks buckets through n.
int CountCost(const QEXMoments& m, int maxCost)
{
    return std::min(m.n, maxCost);
}

// Nodes, edges and buckets for driving UpdateMergeEdge without a mesh. The records point at one
// another by address, so the rig must not be copied, and its vectors must not reallocate once an
// edge exists.
struct EdgeRig
{
    explicit EdgeRig(int nNodes)
        : nodes(static_cast<std::size_t>(nNodes)), moments(static_cast<std::size_t>(nNodes))
    {
        for (std::size_t i = 0; i < nodes.size(); ++i)
        {
            // Node i reads moments[i], so a test changes the cost of an edge by writing to
            // r.moments and then calling Update.
            nodes[i].pMoments = &moments[i];
            QListInit(nodes[i].adjacency);
        }
        // The lists must be initialised before the first edge is appended, since the append goes
        // through the tail link.
        for (QEXMergeBucket& b : buckets)
            QListInit(b);
        // Edge hands out pointers into these vectors. The reserve keeps them valid for up to 16
        // edges; a test that needs more has to raise it, or earlier pointers dangle.
        edges.reserve(16);
        edgeMoments.reserve(16);
    }
    // Makes an edge between nodes a and b that is in no bucket yet: its links are null and its
    // bucket is -1. The first Update computes its cost and files it. The edge is not entered in
    // the adjacency lists of the nodes.
    QEXMergeEdge* Edge(int a, int b)
    {
        edgeMoments.emplace_back();
        edges.push_back(QEXMergeEdge{&nodes[static_cast<std::size_t>(a)], &nodes[static_cast<std::size_t>(b)],
                                     &edgeMoments.back(), nullptr, nullptr, -1});
        return &edges.back();
    }
    // Recomputes the union of the edge's two nodes and refiles the edge if its cost changed.
    // pMerged is the edge the merge loop has just taken out, whose pNextEdge serves as the loop's
    // cursor; null means no loop is running.
    void Update(QEXMergeEdge* e, QEXMergeEdge* pMerged = nullptr)
    {
        UpdateMergeEdge(e, pMerged, kMaxCost, SumMoments, CountCost, buckets.data(), resume);
    }
    // The edges of bucket b from head to tail, following the forward links only. The back links
    // and the tail link show up through later moves and appends.
    std::vector<QEXMergeEdge*> Bucket(int b) const
    {
        std::vector<QEXMergeEdge*> out;
        for (QEXMergeEdge* e = buckets[static_cast<std::size_t>(b)].pFirst; e; e = e->pNextEdge)
            out.push_back(e);
        return out;
    }
    std::vector<QEXMergeNode> nodes;
    std::vector<QEXMoments> moments;
    std::vector<QEXMergeEdge> edges;
    std::vector<QEXMoments> edgeMoments;
    // Indexed by cost from 0 to kMaxCost; costs cut to the cap share the last bucket.
    std::array<QEXMergeBucket, kMaxCost + 1> buckets;
    // Bucket from which the merge loop is to resume. It starts at the top, and filing an edge at
    // cost c lowers it to c - 1 if it was higher.
    int resume = kMaxCost;
};
} // namespace

TEST(UpdateMergeEdge, EdgeWhoseCostStaysIsNotMoved)
{
    EdgeRig r(6);
    for (QEXMoments& m : r.moments)
        m.n = 2; // every union costs 4
    QEXMergeEdge* x = r.Edge(0, 1);
    QEXMergeEdge* g = r.Edge(2, 3);
    QEXMergeEdge* y = r.Edge(4, 5);
    for (QEXMergeEdge* e : {x, g, y})
        r.Update(e);
    // The three edges were filed at cost 4, which lowers the value from kMaxCost to 3.
    EXPECT_EQ(r.resume, 3);
    // Set to a value that a move into bucket 4 would lower again, so an unchanged 9 shows that
    // nothing was refiled.
    r.resume = 9;
    // g is the middle edge: had it been taken out and appended again, the order would be x, y, g.
    r.Update(g);
    EXPECT_EQ(r.Bucket(4), (std::vector<QEXMergeEdge*>{x, g, y}));
    EXPECT_EQ(r.resume, 9) << "an edge that stays lowers nothing";
}

TEST(UpdateMergeEdge, MovedEdgeGoesToTheTailOfItsNewBucket)
{
    struct Case
    {
        int resumeBefore;
        int resumeAfter;
    };
    // Filing at cost 3 asks for 2 at most: 9 and 3 both drop to 2, while 1 is lower already and
    // must stay.
    for (const Case& c : {Case{9, 2}, Case{3, 2}, Case{1, 1}})
    {
        SCOPED_TRACE(testing::Message() << "resume bucket " << c.resumeBefore);
        EdgeRig r(6);
        for (QEXMoments& m : r.moments)
            m.n = 2;
        QEXMergeEdge* x = r.Edge(0, 1);
        QEXMergeEdge* g = r.Edge(2, 3);
        QEXMergeEdge* y = r.Edge(4, 5);
        for (QEXMergeEdge* e : {x, g, y})
            r.Update(e);
        r.moments[3].n = 1; // g's union now costs 3
        r.resume = c.resumeBefore;
        r.Update(g);
        // Removing g from the middle has to join x directly to y.
        EXPECT_EQ(r.Bucket(4), (std::vector<QEXMergeEdge*>{x, y}));
        EXPECT_EQ(r.Bucket(3), std::vector<QEXMergeEdge*>{g});
        EXPECT_EQ(g->bucket, 3);
        EXPECT_EQ(r.resume, c.resumeAfter);
        // The tail link of bucket 4 still works: a later edge lands behind y.
        QEXMergeEdge* w = r.Edge(0, 1);
        r.Update(w);
        EXPECT_EQ(r.Bucket(4), (std::vector<QEXMergeEdge*>{x, y, w}));
    }
}

// When the edge that the loop would visit next is moved to another bucket, the loop's cursor has
// to step over it, or the loop would go on in the wrong list.
TEST(UpdateMergeEdge, MovingTheMergeLoopsCursorAdvancesIt)
{
    EdgeRig r(6);
    for (QEXMoments& m : r.moments)
        m.n = 2;
    QEXMergeEdge* e = r.Edge(0, 1);
    QEXMergeEdge* g = r.Edge(2, 3);
    QEXMergeEdge* y = r.Edge(4, 5);
    for (QEXMergeEdge* k : {e, g, y})
        r.Update(k);
    // The loop has taken e out of its bucket; e's successor is its cursor.
    ASSERT_EQ(e->pNextEdge, g);
    *e->ppPrevLink = e->pNextEdge;
    // ppPrevLink holds the address of the pointer that leads to an edge. As e was first, that
    // pointer is the head of the bucket, so g now hangs from the head, while e keeps its own
    // pNextEdge as the cursor.
    g->ppPrevLink = e->ppPrevLink;
    e->bucket = -1;
    // The union of g now has 2 + 5 = 7 points, so it leaves bucket 4 for bucket 7.
    r.moments[3].n = 5;
    r.Update(g, e);
    // The cursor has advanced from g to y, the next edge that is still in bucket 4.
    EXPECT_EQ(e->pNextEdge, y);
    EXPECT_EQ(r.Bucket(4), std::vector<QEXMergeEdge*>{y});
    EXPECT_EQ(r.Bucket(7), std::vector<QEXMergeEdge*>{g});
}

namespace
{
// Every triangle of a hand-made mesh gets `n` points (its vertices in turn).
void GiveAllPoints(PlanarMesh& m, int n)
{
    for (int i = 0; i < m.TriangleCount(); ++i)
        m.GivePoints(i, n);
}

// Builds the merge tree with the plane operations and returns the number of merges. The triangles
// must have their points, and invalid ones their flags, before this is called.
int Build(PlanarMesh& m)
{
    return BuildMergeTree(m.detector, &m.mesh.triangles, CopyMoments, SumMoments, PlaneCost);
}

// The tree leaf that BuildMergeTree stored in a triangle's attribute slot; null for a triangle
// that was left out as invalid.
QEXMergeNode* LeafOf(const PlanarMesh& m, int iTriangle)
{
    return static_cast<QEXMergeNode*>(m.Triangle(iTriangle)->GetAttribute(m.mesh.triangles.DataOffset8));
}

// Climbs the parent links; a node without a parent is its own root.
const QEXMergeNode* RootOf(const QEXMergeNode* n)
{
    while (n->pParent)
        n = n->pParent;
    return n;
}

// Corners of a square with side s, in the order (0, 0), (s, 0), (s, s), (0, s), with one disparity
// for each.
std::vector<MeshPoint> Square(int s, int d0, int d1, int d2, int d3)
{
    return {{0, 0, d0}, {s, 0, d1}, {s, s, d2}, {0, s, d3}};
}
} // namespace

TEST(MergeTree, TwoCoplanarTrianglesMergeAtCostZero)
{
    PlanarMesh m(24, 24);
    // The disparities 700, 704, 708, 704 lie on the plane 700 + u / 4 + v / 4, so the union of the
    // two triangles fits exactly.
    ASSERT_TRUE(m.Build(Square(16, kBase, kBase + 4, kBase + 8, kBase + 4), {{0, 1, 2}, {0, 2, 3}}));
    GiveAllPoints(m, 12);
    EXPECT_EQ(Build(m), 1);
    // Two leaves and one merged node: the leaves come first in the array and merged nodes follow
    // in the order in which they are made.
    EXPECT_EQ(m.detector.nNodes, 3);
    const QEXMergeNode* nodes = m.detector.pMergeNodes;
    EXPECT_EQ(LeafOf(m, 0), &nodes[0]);
    EXPECT_EQ(LeafOf(m, 1), &nodes[1]);
    EXPECT_EQ(nodes[0].Triangle(), m.Triangle(0));
    EXPECT_EQ(nodes[0].cost, 0);
    EXPECT_EQ(nodes[2].cost, 0);
    // A leaf keeps its triangle in pChild1, so that field is untyped. Child1() reads it as a node
    // and is meant for merged nodes; Triangle() reads it as a triangle and is meant for leaves.
    EXPECT_EQ(nodes[2].Child1(), &nodes[0]);
    EXPECT_EQ(nodes[2].pChild2, &nodes[1]);
    EXPECT_EQ(nodes[0].pParent, &nodes[2]);
    EXPECT_EQ(nodes[2].nPts, 24);
    EXPECT_TRUE(nodes[2].flags & QEX_MERGE_SIGNIFICANT);
    EXPECT_FALSE(nodes[0].flags & QEX_MERGE_SIGNIFICANT);
}

TEST(MergeTree, CheapestUnionMergesFirst)
{
    // A strip of three triangles: 0 and 1 coplanar, 2 bent up by its free corner.
    //   0 --- 1 --- 4
    //   |  .  |  .  |        triangles (0, 1, 2), (0, 2, 3), (1, 4, 2)
    //   3 --- 2
    PlanarMesh m(48, 24);
    std::vector<MeshPoint> points = Square(16, kBase, kBase, kBase, kBase);
    points.push_back({32, 0, kBase + 30});
    ASSERT_TRUE(m.Build(points, {{0, 1, 2}, {0, 2, 3}, {1, 4, 2}}));
    GiveAllPoints(m, 12);
    EXPECT_EQ(Build(m), 2);
    const QEXMergeNode* nodes = m.detector.pMergeNodes;
    // Node 3 is the first node behind the three leaves, hence the first merge made: the coplanar
    // pair at cost 0.
    EXPECT_EQ(nodes[3].cost, 0);
    // Compared as a set, because the test does not fix which of the two equal triangles becomes
    // the first child.
    EXPECT_EQ(std::set<const void*>({nodes[3].pChild1, nodes[3].pChild2}),
              std::set<const void*>({&nodes[0], &nodes[1]}));
    EXPECT_EQ(nodes[4].pChild1, &nodes[3]);
    EXPECT_EQ(nodes[4].pChild2, &nodes[2]);
    EXPECT_GT(nodes[4].cost, 0);
}

TEST(MergeTree, SignificanceNeedsARiseAboveTwoAtACostAboveTen)
{
    struct Case
    {
        int child;
        int parent;
        bool bSignificant;
    };
    // The mark goes to the child, and both conditions are strict. From 5 to 8 the rise of 3 is
    // enough but the parent's cost 8 is not above 10; from 9 to 11 the cost is enough but the rise
    // is only 2; from 8 to 11 both hold.
    for (const Case& c : {Case{5, 7, false}, Case{5, 8, false}, Case{8, 11, true}, Case{9, 11, false},
                          Case{0, 10, false}, Case{0, 11, true}, Case{40, 43, true}, Case{40, 42, false}})
    {
        SCOPED_TRACE(testing::Message() << "child " << c.child << ", parent " << c.parent);
        std::vector<QEXMergeNode> nodes(3);
        nodes[0].cost = c.child;
        nodes[1].cost = c.child;
        nodes[2].cost = c.parent;
        nodes[2].pChild1 = &nodes[0];
        nodes[2].pChild2 = &nodes[1];
        nodes[0].pParent = nodes[1].pParent = &nodes[2];
        // Costs and links are all that is set here; the nodes stand in tree order, children before
        // their parent.
        MarkSignificantNodes(nodes.data(), 3);
        EXPECT_EQ((nodes[0].flags & QEX_MERGE_SIGNIFICANT) != 0, c.bSignificant);
        EXPECT_TRUE(nodes[2].flags & QEX_MERGE_SIGNIFICANT) << "a root always is";
    }
}

TEST(MergeTree, OneEdgeRemainsBetweenRegionsMeetingAlongTwoPaths)
{
    // Around an inner vertex every pair of triangles meets, so after the first merge the new region
    // touches each other triangle along two edges; a duplicate edge would make a merge too many.
    struct Case
    {
        std::string name;
        MeshInput mesh;
    };
    std::vector<Case> cases;
    {
        Case fan3{"three triangles around a vertex", {}};
        fan3.mesh.points = {{0, 0, kBase}, {24, 0, kBase + 3}, {12, 20, kBase + 7}, {12, 7, kBase + 1}};
        fan3.mesh.triangles = {{0, 1, 3}, {1, 2, 3}, {2, 0, 3}};
        cases.push_back(fan3);
    }
    {
        Case fan6{"six triangles around a vertex", {}};
        fan6.mesh.points = {{16, 16, kBase}};
        // The rim points are rounded to whole pixels: k = 1 gives (22, 26). Disparities rise by 2
        // from one to the next, so the fan is not flat.
        for (int k = 0; k < 6; ++k)
            fan6.mesh.points.push_back(
                {16 + static_cast<int>(std::lround(12 * std::cos(k * std::numbers::pi / 3))),
                 16 + static_cast<int>(std::lround(12 * std::sin(k * std::numbers::pi / 3))), kBase + 2 * k});
        // The modulo closes the ring: the sixth triangle is (0, 6, 1).
        for (int k = 0; k < 6; ++k)
            fan6.mesh.triangles.push_back({0, 1 + k, 1 + (k + 1) % 6});
        cases.push_back(fan6);
    }
    cases.push_back({"a 5 x 5 grid of bumps",
                     MakeGridMesh(5, 5, 6, 0, 0,
                                  [](int u, int v) { return kBase + ((u / 6 + v / 6) % 2) * 5 + u / 6; })});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlanarMesh m(40, 40);
        ASSERT_TRUE(m.Build(c.mesh.points, c.mesh.triangles));
        GiveAllPoints(m, 9);
        const int nTriangles = m.TriangleCount();
        // An invalid triangle would not enter the tree and would lower the number of merges
        // expected below, so this is settled first.
        for (int i = 0; i < nTriangles; ++i)
            ASSERT_EQ(m.Triangle(i)->flags, 0u) << "triangle " << i;
        // Joining n triangles into one tree takes n - 1 merges: 2 for the fan of three, 5 for the
        // fan of six.
        EXPECT_EQ(Build(m), nTriangles - 1);
        const QEXMergeNode* root = RootOf(LeafOf(m, 0));
        for (int i = 0; i < nTriangles; ++i)
            EXPECT_EQ(RootOf(LeafOf(m, i)), root);
        EXPECT_EQ(root->nPts, 9 * nTriangles);
    }
}

TEST(MergeTree, EveryTreeCoversOneConnectedGroupOfValidTriangles)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::uniform_int_distribution<int> depth(0, 12);
        std::vector<int> jitter(64);
        // One disparity offset per grid vertex. The 7 x 7 grid uses the first 49 of the 64
        // entries, at row * 7 + column.
        for (int& j : jitter)
            j = depth(rng);
        const MeshInput grid =
            MakeGridMesh(7, 7, 5, 0, 0,
                         [&](int u, int v)
                         { return kBase + u / 2 + jitter[static_cast<std::size_t>((v / 5) * 7 + u / 5)]; });
        PlanarMesh m(40, 40);
        ASSERT_TRUE(m.Build(grid.points, grid.triangles));
        GiveAllPoints(m, 6);
        // Knocking out about a third of the triangles breaks the mesh into several groups, so the
        // result is a forest and not a single tree.
        std::bernoulli_distribution invalid(0.3);
        for (int i = 0; i < m.TriangleCount(); ++i)
            if (invalid(rng))
                m.Triangle(i)->flags = QEX_TRIANGLE_INVALID;

        // Connected groups of valid triangles, by a flood fill across shared edges.
        std::map<const CQEX2DRegion2*, int> index;
        for (int i = 0; i < m.TriangleCount(); ++i)
            index[m.Triangle(i)] = i;
        // Group number per triangle; -1 means not reached, which is also what invalid triangles
        // keep.
        std::vector<int> group(static_cast<std::size_t>(m.TriangleCount()), -1);
        int nGroups = 0;
        int nLeaves = 0;
        for (int i = 0; i < m.TriangleCount(); ++i)
        {
            if (m.Triangle(i)->flags || group[static_cast<std::size_t>(i)] >= 0)
                continue;
            std::vector<int> stack = {i};
            // A triangle is numbered when it is pushed and not when it is popped, so it cannot
            // land on the stack twice.
            group[static_cast<std::size_t>(i)] = nGroups;
            while (!stack.empty())
            {
                const CQEX2DRegion2* t = m.Triangle(stack.back());
                stack.pop_back();
                // e->pNext->pTwin leads from one edge of the triangle to the next until the walk
                // is back at pEdge. The triangle across an edge is pTwin->pTriangle, which may be
                // null and is tested for that.
                const QEXEdge* e = t->pEdge;
                do
                {
                    const CQEX2DRegion2* o = e->pTwin->pTriangle;
                    if (o && !o->flags && group[static_cast<std::size_t>(index[o])] < 0)
                    {
                        group[static_cast<std::size_t>(index[o])] = nGroups;
                        stack.push_back(index[o]);
                    }
                    e = e->pNext->pTwin;
                } while (e != t->pEdge);
            }
            ++nGroups;
        }
        for (int i = 0; i < m.TriangleCount(); ++i)
            nLeaves += m.Triangle(i)->flags ? 0 : 1;

        const int nMerged = Build(m);
        // A tree with L leaves has L - 1 merged nodes, so the merges over all groups are leaves
        // minus groups: 10 valid triangles in 3 groups would give 7 merges and 17 nodes.
        EXPECT_EQ(nMerged, nLeaves - nGroups);
        EXPECT_EQ(m.detector.nNodes, nLeaves + nMerged);
        std::map<const QEXMergeNode*, int> groupOfRoot;
        for (int i = 0; i < m.TriangleCount(); ++i)
        {
            const QEXMergeNode* leaf = LeafOf(m, i);
            if (m.Triangle(i)->flags)
            {
                EXPECT_EQ(leaf, nullptr) << "invalid triangle " << i;
                continue;
            }
            ASSERT_NE(leaf, nullptr) << "triangle " << i;
            EXPECT_EQ(leaf->Triangle(), m.Triangle(i));
            // emplace stores the group only when the root is new; otherwise it returns the entry
            // made by an earlier triangle. The comparison then catches a root that spans two
            // groups, and the count after the loop catches a group split over two roots.
            const auto [it, bNew] = groupOfRoot.emplace(RootOf(leaf), group[static_cast<std::size_t>(i)]);
            EXPECT_EQ(it->second, group[static_cast<std::size_t>(i)])
                << "triangle " << i << " under another group's root";
        }
        EXPECT_EQ(static_cast<int>(groupOfRoot.size()), nGroups) << "one root per group";
        // Merged nodes start right behind the leaves, so this visits the inner nodes only.
        for (int i = nLeaves; i < m.detector.nNodes; ++i)
        {
            const QEXMergeNode& x = m.detector.pMergeNodes[i];
            EXPECT_EQ(x.Child1()->pParent, &x);
            EXPECT_EQ(x.pChild2->pParent, &x);
            EXPECT_EQ(x.nPts, x.Child1()->nPts + x.pChild2->nPts);
        }
    }
}

namespace
{
// Shows that the caller's cost function was really used; reset before the build it is meant to
// count.
long gCostCalls = 0;
// Returns what PlaneCost returns but is a different function, so the build cannot recognise it as
// the plane operation and has to call it through the pointer.
int CountedPlaneCost(const QEXMoments& m, int maxCost)
{
    ++gCostCalls;
    return PlaneCost(m, maxCost);
}

// The tree as indices: per node its cost and its children's node indices (-1 for a leaf's).
std::vector<std::array<int, 3>> TreeShape(const CQEXPlanarSurfaceDetector& detector)
{
    // Children are turned into indices so that two trees stay comparable after the node array of
    // the first has been replaced. For a leaf the subtraction must be skipped, as its first child
    // is a triangle.
    const QEXMergeNode* nodes = detector.pMergeNodes;
    std::vector<std::array<int, 3>> shape;
    for (int i = 0; i < detector.nNodes; ++i)
    {
        const QEXMergeNode& x = nodes[i];
        shape.push_back({x.cost, x.IsLeaf() ? -1 : static_cast<int>(x.Child1() - nodes),
                         x.IsLeaf() ? -1 : static_cast<int>(x.pChild2 - nodes)});
    }
    return shape;
}

// The tree of the plane operations (merged over index arrays) and that of the same operations called
// through pointers (merged over the pointer records) on the same triangles.
void ExpectTheSameTreeBothWays(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles)
{
    BuildMergeTree(detector, pTriangles, CopyMoments, SumMoments, PlaneCost);
    // Copied before the second build, which puts its own tree into the same detector.
    const std::vector<std::array<int, 3>> expected = TreeShape(detector);
    gCostCalls = 0;
    BuildMergeTree(detector, pTriangles, CopyMoments, SumMoments, CountedPlaneCost);
    EXPECT_GT(gCostCalls, 0);
    // Two empty trees would compare equal, so an empty result has to fail here.
    EXPECT_GT(expected.size(), 0u);
    EXPECT_EQ(TreeShape(detector), expected);
}
} // namespace

TEST(MergeTree, CallerOperationsGiveTheSameTree)
{
    // A flat grid makes every union cost 0: the order among ties alone decides the tree.
    struct Case
    {
        const char* name;
        // A plain function pointer; the lambdas in the table capture nothing and so convert to it.
        int (*disparity)(int u, int v);
    };
    for (const Case& c : {Case{"curved with a step", [](int u, int v)
                               { return kBase + (u * u + 3 * v * v) / 40 + (u > 14 ? 9 : 0); }},
                          Case{"flat: all ties", [](int, int) { return kBase; }},
                          Case{"staircase", [](int u, int v) { return kBase + 6 * (u / 8) + v / 10; }}})
    {
        SCOPED_TRACE(c.name);
        const MeshInput grid = MakeGridMesh(8, 8, 4, 0, 0, c.disparity);
        PlanarMesh m(32, 32);
        ASSERT_TRUE(m.Build(grid.points, grid.triangles));
        GiveAllPoints(m, 6);
        ExpectTheSameTreeBothWays(m.detector, &m.mesh.triangles);
    }
}
namespace
{
// A hand-made tree over the four triangles of a 3 x 2 grid:
//            6
//         /     \ .
//        4       5
//       / \     / \ .
//      0   1   2   3      leaves = triangles 0 ... 3
struct TreeRig
{
    // Builds the tree by hand and hangs it into the detector in place of a computed one, so a test
    // chooses the significant nodes itself.
    TreeRig() : m(24, 16), nodes(7)
    {
        const MeshInput grid = MakeGridMesh(3, 2, 8, 0, 0, [](int, int) { return kBase; });
        // EXPECT and not ASSERT: a failing ASSERT returns from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(m.Build(grid.points, grid.triangles));
        for (int i = 0; i < 4; ++i)
        {
            // The triangles get 10, 11, 12 and 13 points, so a segment's total tells which
            // triangles it counted: 21 for {0, 1}, 25 for {2, 3}, 46 for all four.
            m.GivePoints(i, 10 + i);
            nodes[static_cast<std::size_t>(i)].pChild1 = m.Triangle(i);
        }
        Join(4, 0, 1);
        Join(5, 2, 3);
        Join(6, 4, 5);
        // The detector borrows the rig's vector, which must therefore keep its size and outlive
        // the calls. The counts are 7 nodes, of which 3 are merged ones.
        m.detector.pMergeNodes = nodes.data();
        m.detector.nNodes = 7;
        m.detector.nMergeNodes = 3;
    }
    // Links both ways: the parent's two children and each child's parent. The order of a and b is
    // the order in which the children are met.
    void Join(int parent, int a, int b)
    {
        QEXMergeNode& p = nodes[static_cast<std::size_t>(parent)];
        p.pChild1 = &nodes[static_cast<std::size_t>(a)];
        p.pChild2 = &nodes[static_cast<std::size_t>(b)];
        nodes[static_cast<std::size_t>(a)].pParent = nodes[static_cast<std::size_t>(b)].pParent = &p;
    }
    int Extract() { return ExtractMergeSegments(m.detector, &m.mesh.triangles, &m.segments); }
    PlanarMesh m;
    std::vector<QEXMergeNode> nodes;
};
} // namespace

TEST(MergeSegments, SignificantNodesStartSegmentsAndTheRestIsAbsorbed)
{
    struct Case
    {
        std::string name;
        std::vector<int> significant; // besides the root
        std::vector<std::vector<int>> ranges;
        std::vector<int> labels; // iLabel of triangles 0 ... 3: the node's place in the segment queue
    };
    // Labels count places in the queue, which starts with the root. In the last case the queue is
    // 6, 4, 5, 0: triangle 0 gets label 3, triangle 1 gets 1, and the others get 2. The root is
    // left with no triangle and drops out, so the segments themselves are numbered 0 to 2.
    const std::vector<Case> cases = {
        {"only the root", {}, {{0, 1, 2, 3}}, {0, 0, 0, 0}},
        {"node 5", {5}, {{0, 1}, {2, 3}}, {0, 0, 1, 1}},
        {"nodes 4 and 5: the root keeps nothing", {4, 5}, {{0, 1}, {2, 3}}, {1, 1, 2, 2}},
        {"leaf 3", {3}, {{0, 1, 2}, {3}}, {0, 0, 0, 1}},
        {"nodes 4 and 5 and leaf 0", {4, 5, 0}, {{1}, {2, 3}, {0}}, {3, 1, 2, 2}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new rig for each case, because extraction writes labels, attributes and segment
        // objects into the mesh.
        TreeRig r;
        r.nodes[6].flags = QEX_MERGE_SIGNIFICANT;
        for (int i : c.significant)
            r.nodes[static_cast<std::size_t>(i)].flags = QEX_MERGE_SIGNIFICANT;
        EXPECT_EQ(r.Extract(), static_cast<int>(c.ranges.size()));
        const std::vector<CQEX2DRegion2*> segments = r.m.Segments();
        ASSERT_EQ(segments.size(), c.ranges.size()) << "no empty segment object is left in the class";
        for (std::size_t k = 0; k < segments.size(); ++k)
        {
            EXPECT_EQ(r.m.RangeOf(segments[k]), c.ranges[k]) << "segment " << k;
            // The segment's own label is its position after empty ones are dropped, so it can
            // differ from the label on its triangles: with nodes 4 and 5, segment 0 holds
            // triangles labelled 1.
            EXPECT_EQ(segments[k]->iLabel, static_cast<int>(k));
            int nPts = 0;
            for (int i : c.ranges[k])
            {
                nPts += r.m.Triangle(i)->nPts;
                EXPECT_EQ(r.m.SegmentOf(i), segments[k]) << "triangle " << i;
            }
            EXPECT_EQ(segments[k]->nPts, nPts) << "segment " << k;
        }
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(r.m.Triangle(i)->iLabel, c.labels[static_cast<std::size_t>(i)]) << "triangle " << i;
    }
}

TEST(MergeSegments, WithoutAScratchPoolTheResultsStay)
{
    TreeRig r;
    r.nodes[6].flags = QEX_MERGE_SIGNIFICANT;
    r.nodes[5].flags = QEX_MERGE_SIGNIFICANT;
    // Without a scratch pool the working arrays need another home, and the results must not end up
    // in memory that is given back afterwards.
    r.m.detector.pScratchMem = nullptr;
    ASSERT_EQ(r.Extract(), 2);
    // A fresh 64 KB block from the mesh pool, filled with a pattern. If the segment ranges lay in
    // memory already returned to that pool, this block could reuse it and the pattern would
    // overwrite them.
    char* junk = r.m.mesh.mem.New<char>(1 << 16);
    std::fill(junk, junk + (1 << 16), static_cast<char>(0x5a));
    const std::vector<CQEX2DRegion2*> segments = r.m.Segments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(r.m.RangeOf(segments[0]), (std::vector<int>{0, 1}));
    EXPECT_EQ(r.m.RangeOf(segments[1]), (std::vector<int>{2, 3}));
}

TEST(MergeSegments, LoneTriangleBelongsToNoSegment)
{
    // A coplanar pair (0, 1, 2), (0, 2, 3) and, apart from it, a lone triangle (4, 5, 6); then the
    // pair with one of its triangles invalid.
    for (const bool bPairValid : {true, false})
    {
        SCOPED_TRACE(bPairValid ? "pair and lone triangle" : "the pair broken by an invalid triangle");
        PlanarMesh m(48, 24);
        std::vector<MeshPoint> points = Square(16, kBase, kBase, kBase, kBase);
        for (const MeshPoint& p :
             {MeshPoint{24, 0, kBase}, MeshPoint{40, 0, kBase}, MeshPoint{40, 16, kBase}})
            points.push_back(p);
        ASSERT_TRUE(m.Build(points, {{0, 1, 2}, {0, 2, 3}, {4, 5, 6}}));
        GiveAllPoints(m, 12);
        if (!bPairValid)
            m.Triangle(1)->flags = QEX_TRIANGLE_INVALID;
        Build(m);
        const int nSegments = ExtractMergeSegments(m.detector, &m.mesh.triangles, &m.segments);
        // A leaf without a parent starts no segment. With triangle 1 invalid, triangle 0 has
        // nobody to merge with and is as alone as triangle 2. This differs from leaf 3 of the
        // hand-made tree, which has a parent and may form a segment by itself.
        EXPECT_EQ(nSegments, bPairValid ? 1 : 0);
        EXPECT_EQ(static_cast<int>(m.Segments().size()), nSegments);
        EXPECT_EQ(m.SegmentOf(2), nullptr);
        // -1 marks a triangle that belongs to no segment; label 0 would point to the first place
        // in the queue.
        EXPECT_EQ(m.Triangle(2)->iLabel, -1);
        EXPECT_EQ(m.SegmentOf(0) != nullptr, bPairValid);
    }
}

TEST(MergePolygons, BoundaryEdgesSplitPolygons)
{
    // A flat strip of four triangles in one segment: (0, 1) in the left cell, (2, 3) in the right one;
    // the half-edges of the edge between triangles 0 and 3 carry the boundary flag. Polygons stop there.
    for (const bool bBoundary : {false, true})
    {
        SCOPED_TRACE(bBoundary ? "with a boundary edge" : "without");
        PlanarMesh m(24, 16);
        const MeshInput grid = MakeGridMesh(3, 2, 8, 0, 0, [](int, int) { return kBase; });
        ASSERT_TRUE(m.Build(grid.points, grid.triangles));
        GiveAllPoints(m, 12);
        Build(m);
        ASSERT_EQ(ExtractMergeSegments(m.detector, &m.mesh.triangles, &m.segments), 1);
        // Walks round triangle 0 to find its half-edge towards triangle 3. This is the half-edge
        // on triangle 0's side; its twin lies on the side of triangle 3.
        QEXEdge* shared = nullptr;
        QEXEdge* e = m.Triangle(0)->pEdge;
        do
        {
            if (e->pTwin->pTriangle == m.Triangle(3))
                shared = e;
            e = e->pNext->pTwin;
        } while (e != m.Triangle(0)->pEdge);
        ASSERT_NE(shared, nullptr);
        if (bBoundary)
        {
            // Both halves are flagged, since the polygon growth may reach the edge from either
            // triangle. The segments were extracted before, so the flag affects the polygons only.
            shared->flags |= QEX_EDGE_BOUNDARY;
            shared->pTwin->flags |= QEX_EDGE_BOUNDARY;
        }
        const int nPolygons =
            BuildPolygons(m.detector, &m.mesh.triangles, &m.mesh.faces, &m.segments, &m.mesh.mem);
        EXPECT_EQ(nPolygons, bBoundary ? 2 : 1);
        EXPECT_EQ(m.mesh.faces.Chain.count, nPolygons);
        const CQEX2DRegion2* segment = m.Segments()[0];
        const QEXObjectRange polygons = ObjectRange(segment, m.segments.ListIndex8);
        // An object range is half-open, so the difference of its ends is the number of entries.
        ASSERT_EQ(polygons.ppEnd - polygons.ppBegin, nPolygons);
        int nTriangles = 0;
        for (void** pp = polygons.ppBegin; pp < polygons.ppEnd; ++pp)
        {
            const CQEX2DRegion2* q = static_cast<const CQEX2DRegion2*>(*pp);
            // Links are checked in both directions: the segment lists its polygons and each
            // polygon names its segment; the same holds below for a polygon and its triangles.
            EXPECT_EQ(q->GetAttribute(m.mesh.faces.DataOffset5), segment);
            const QEXObjectRange tris = ObjectRange(q, m.mesh.faces.ListIndex8);
            nTriangles += static_cast<int>(tris.ppEnd - tris.ppBegin);
            EXPECT_EQ(q->nPts, 12 * (tris.ppEnd - tris.ppBegin));
            for (void** t = tris.ppBegin; t < tris.ppEnd; ++t)
            {
                const CQEX2DRegion2* tri = static_cast<const CQEX2DRegion2*>(*t);
                EXPECT_EQ(tri->GetAttribute(m.mesh.triangles.DataOffset5), q);
                EXPECT_TRUE(tri->flags & QEX_TRIANGLE_VISITED);
            }
            if (bBoundary)
            {
                // Each of the two polygons ends at the same edge, and which half it records
                // depends on the side it lies on.
                EXPECT_TRUE(q->pEdge == shared || q->pEdge == shared->pTwin)
                    << "the boundary half-edge met first";
            }
            else
            {
                EXPECT_EQ(q->pEdge, nullptr);
            }
        }
        // With the back links checked above, the total shows that no triangle was dropped and none
        // counted for two polygons.
        EXPECT_EQ(nTriangles, 4);
    }
}

namespace
{
// Mode flags under which RunSTRM goes on from the mesh to the segments, so the tests that pass
// them find SurfaceClass filled.
constexpr unsigned kMerge = QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR | QEX_PSD_STRM_WER;

// Renders one synthetic frame and loads its depth into the fixture. A failing ASSERT here returns
// from this helper only; the calling test records the failure but carries on.
void LoadSyntheticFrame(DetectorFixture& f, int frameIndex, QEXSynthFrame& frame)
{
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    scene.Render(QEXSynthIntrinsics{}, SamplePose(frameIndex, true), SampleSensor(), frameIndex, frame);
    ASSERT_TRUE(f.LoadDepth(frame.depth.data(), frame.width, frame.height));
}

// The objects of a class in chain order, which for segments is also the order of their labels.
std::vector<CQEX2DRegion2*> Objects(const CQEXClass& c)
{
    std::vector<CQEX2DRegion2*> out;
    for (const QEXPtrChainElement* el = c.Chain.pFirst; el; el = el->pNext)
        out.push_back(static_cast<CQEX2DRegion2*>(el->pRecord));
    return out;
}
} // namespace

TEST(MergeTree, CallerOperationsGiveTheSameTreeOnAFrame)
{
    // Thousands of triangles, with the ties of flat walls and the folds between them; the index merge
    // with its costs in vector lanes and one after the other.
    DetectorFixture f(320, 240);
    QEXSynthFrame frame;
    LoadSyntheticFrame(f, 3, frame);
    f.RunSTRM();
    for (const bool bVectors : {true, false})
    {
        SCOPED_TRACE(bVectors ? "vector lanes" : "one after the other");
        const bool bWas = SetPlaneCostVectors(bVectors);
        // Both builds are repeated for each setting of the switch. They use the same triangles, so
        // a build has to leave the mesh fit for another one.
        ExpectTheSameTreeBothWays(f.detector, &f.image.RegionClass);
        SetPlaneCostVectors(bWas);
    }
    // Guards against a frame that yields too small a mesh to say anything about the order of
    // merges.
    EXPECT_GT(f.detector.nMergeNodes, 500);
}

TEST(MergeTree, CallerOperationsGiveTheSameTreeOnRecordedFrames)
{
    // The mesh the shipped segmentation merges (noise-scaled tolerance, at least 2) on real Kinect
    // frames: the noise of real depth and its holes.
    SEGMIRA_REQUIRE_DATA("kinect-oni/depth-png/depth_0000.png");
    // One fixture serves the three frames in turn, so state left over from one frame would show up
    // in the next.
    DetectorFixture f(320, 240);
    f.detector.noiseMinUvdTol = 2;
    for (const int i : {0, 5, 11})
    {
        char name[64];
        std::snprintf(name, sizeof name, "kinect-oni/depth-png/depth_%04d.png", i);
        SCOPED_TRACE(name);
        std::vector<short> data;
        int w = 0;
        int h = 0;
        std::string error;
        ASSERT_TRUE(ImportDepthFile((segmira_test::SharedData() / name).string(), QEX_IMPORT_MILLIMETRES,
                                    false, data, w, h, error))
            << error;
        ASSERT_TRUE(f.LoadDepth(data, w, h));
        // Replaces the default flags: the segmentation mode plus the noise-scaled tolerance,
        // without the merge, which is run by hand on the next line.
        f.RunSTRM(QEX_PSD_MODE_STRM | QEX_PSD_NOISE);
        ExpectTheSameTreeBothWays(f.detector, &f.image.RegionClass);
        EXPECT_GT(f.detector.nMergeNodes, 1000);
    }
}

TEST(MergeSegments, SegmentsOfAFrameHoldTheirTrianglesAndPixels)
{
    DetectorFixture f(320, 240);
    QEXSynthFrame frame;
    LoadSyntheticFrame(f, 2, frame);
    f.RunSTRM(kMerge);
    const CQEXClass& triangles = f.image.RegionClass;
    const std::vector<CQEX2DRegion2*> segments = Objects(f.image.SurfaceClass);
    ASSERT_GE(segments.size(), 5u);

    // Pixels per segment counted from the map, as an independent figure for nPix.
    std::map<const CQEX2DRegion2*, int> pixelsOf;
    for (std::size_t p = 0; p < f.detector.triangleMap.size(); ++p)
    {
        const CQEX2DRegion2* e = f.detector.triangleMap[p];
        if (e)
        {
            ASSERT_EQ(e->pClass, &f.image.SurfaceClass)
                << "pixel " << p << ": the map holds segments or null";
            ++pixelsOf[e];
        }
    }
    // Triangles met in any segment's range, gathered over the whole loop to find one listed twice
    // and, at the end, those in no segment.
    std::set<const CQEX2DRegion2*> seen;
    for (std::size_t k = 0; k < segments.size(); ++k)
    {
        const CQEX2DRegion2* s = segments[k];
        SCOPED_TRACE(testing::Message() << "segment " << k);
        EXPECT_EQ(s->iLabel, static_cast<int>(k));
        const QEXObjectRange range = ObjectRange(s, f.image.SurfaceClass.ListIndex9);
        ASSERT_GT(range.ppEnd - range.ppBegin, 0);
        int nPts = 0;
        for (void** pp = range.ppBegin; pp < range.ppEnd; ++pp)
        {
            const CQEX2DRegion2* t = static_cast<const CQEX2DRegion2*>(*pp);
            EXPECT_FALSE(t->flags & QEX_TRIANGLE_INVALID);
            EXPECT_EQ(t->GetAttribute(triangles.DataOffset7), s);
            EXPECT_TRUE(seen.insert(t).second) << "a triangle in two ranges";
            nPts += t->nPts;
        }
        EXPECT_EQ(s->nPts, nPts);
        // Looking up a segment without pixels inserts 0, which is then the value expected.
        EXPECT_EQ(s->nPix, pixelsOf[s]);
        // Strictly increasing indices also rule out duplicates. With the right count and with each
        // listed pixel mapping back to s, the list must be exactly the segment's pixels in the
        // map.
        for (int i = 1; i < s->nPix; ++i)
            ASSERT_LT(s->piPix[i - 1], s->piPix[i]) << "pixels in row-major order";
        for (int i = 0; i < s->nPix; ++i)
            ASSERT_EQ(f.detector.triangleMap[static_cast<std::size_t>(s->piPix[i])], s);
    }
    for (const CQEX2DRegion2* t : f.Triangles())
        if (!seen.count(t))
        {
            // A triangle in no range must not keep a link to a segment, or later steps would count
            // it in.
            EXPECT_EQ(t->GetAttribute(triangles.DataOffset7), nullptr);
        }
}

TEST(MergeSegments, PixelListsKeepTheTriangleMapOnlyWhenItHoldsTriangles)
{
    DetectorFixture f(320, 240);
    QEXSynthFrame frame;
    LoadSyntheticFrame(f, 2, frame);
    // Stops at the mesh, so the map still holds triangles and the steps that follow can be run one
    // by one.
    f.RunSTRM(QEX_PSD_MODE_STRM);
    // A copy by value, because building the pixel lists replaces the map's triangles with segments
    // in place.
    const std::vector<CQEX2DRegion2*> triangleMap = f.detector.triangleMap;
    BuildMergeTree(f.detector, &f.image.RegionClass, CopyMoments, SumMoments, PlaneCost);
    ASSERT_GT(ExtractMergeSegments(f.detector, &f.image.RegionClass, &f.image.SurfaceClass), 0);

    BuildSegmentPixelLists(f.detector, &f.image.RegionClass, &f.image.SurfaceClass, &f.mem);
    ASSERT_TRUE(f.detector.bTriangleMapKept);
    // Compared inside EXPECT_TRUE, so a failure prints the short message and not the contents of
    // two maps.
    EXPECT_TRUE(f.detector.keptTriangleMap == triangleMap) << "the map's triangles as they were";
    std::vector<int> nPix;
    for (const CQEX2DRegion2* s : Objects(f.image.SurfaceClass))
        nPix.push_back(s->nPix);

    // Again over the map of segments: the same lists, and no copy of a map of triangles.
    BuildSegmentPixelLists(f.detector, &f.image.RegionClass, &f.image.SurfaceClass, &f.mem);
    EXPECT_FALSE(f.detector.bTriangleMapKept);
    std::size_t k = 0;
    for (const CQEX2DRegion2* s : Objects(f.image.SurfaceClass))
        EXPECT_EQ(s->nPix, nPix[k++]);
}

TEST(MergePolygons, PolygonsAreTheConnectedGroupsReachedFromTheSegments)
{
    DetectorFixture f(320, 240);
    QEXSynthFrame frame;
    LoadSyntheticFrame(f, 4, frame);
    // The additional flag makes the run go on from segments to polygons in FaceClass.
    f.RunSTRM(kMerge | QEX_PSD_CONVEX_MESH);
    const CQEXClass& triangles = f.image.RegionClass;
    const std::vector<CQEX2DRegion2*> polygons = Objects(f.image.FaceClass);
    ASSERT_FALSE(polygons.empty());

    // The triangle map is back to triangles: valid ones wherever a valid triangle was collected.
    for (std::size_t p = 0; p < f.detector.triangleMap.size(); ++p)
    {
        const CQEX2DRegion2* e = f.detector.triangleMap[p];
        if (e)
        {
            ASSERT_EQ(e->pClass, &triangles) << "pixel " << p;
        }
    }
    for (const CQEX2DRegion2* q : polygons)
    {
        const QEXObjectRange range = ObjectRange(q, f.image.FaceClass.ListIndex8);
        // Collected first, as the check on neighbours below needs the complete set of the
        // polygon's triangles.
        std::set<const CQEX2DRegion2*> members;
        int nPix = 0;
        for (void** pp = range.ppBegin; pp < range.ppEnd; ++pp)
        {
            const CQEX2DRegion2* t = static_cast<const CQEX2DRegion2*>(*pp);
            members.insert(t);
            nPix += t->nPix;
            EXPECT_EQ(t->GetAttribute(triangles.DataOffset5), q);
        }
        EXPECT_EQ(q->nPix, nPix);
        // Closed under valid neighbours: no valid triangle next to a polygon lies outside it.
        for (const CQEX2DRegion2* t : members)
        {
            const QEXEdge* e = t->pEdge;
            do
            {
                const CQEX2DRegion2* o = e->pTwin->pTriangle;
                if (o && !(o->flags & QEX_TRIANGLE_INVALID))
                {
                    // One valid neighbour left outside would mean that the growth stopped too
                    // early or split a connected group.
                    EXPECT_TRUE(members.count(o)) << "a valid neighbour outside the polygon";
                }
                e = e->pNext->pTwin;
            } while (e != t->pEdge);
        }
        const CQEX2DRegion2* g =
            static_cast<const CQEX2DRegion2*>(q->GetAttribute(f.image.FaceClass.DataOffset5));
        // The polygon must know its segment, since the next check compares a value that both of
        // them carry.
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(q->lenN, g->lenN);
    }
    // Every segment triangle lies in a polygon.
    for (const CQEX2DRegion2* t : f.Triangles())
        if (t->GetAttribute(triangles.DataOffset7))
        {
            // The first link leads to the segment, this one to the polygon; a triangle that has
            // the first must have been reached when the polygons were grown.
            EXPECT_NE(t->GetAttribute(triangles.DataOffset5), nullptr);
        }
}
