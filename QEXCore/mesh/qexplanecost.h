// The plane cost of the hierarchical merging: ten times the standard deviation of a point set across
// its best plane, from the sums of its points in (u, v, d), one set at a time or four at once.
//
// In:  moments (QEXMoments) or the same sums as QEXCostSums; maxCost, the cap (>= 0).
// Out: an integer cost 0 ... maxCost, bit for bit the same whichever function computes it.
#pragma once

#include "camera/qexmath.h"

// The sums of a point set in three groups of four doubles: count and first moments, then the upper
// triangle of the second moments (uu, uv, ud, vv | vd, dd), then two unused zeros. Integer sums
// held exactly (below 2^53), so two records add up to their union's in any order.
struct QEXCostSums
{
    double v[12];
};

// Positions in QEXCostSums::v.
enum QEXCostSum
{
    QEX_SUM_N = 0,
    QEX_SUM_U,
    QEX_SUM_V,
    QEX_SUM_D,
    QEX_SUM_UU,
    QEX_SUM_UV,
    QEX_SUM_UD,
    QEX_SUM_VV,
    QEX_SUM_VD,
    QEX_SUM_DD,
};

// The record of m's count, first moments and upper triangle.
QEXCostSums CostSumsOf(const QEXMoments& m);

// out = a + b, all twelve entries (out may be a or b).
inline void AddCostSums(const QEXCostSums& a, const QEXCostSums& b, QEXCostSums& out)
{
    for (int i = 0; i < 12; ++i)
        out.v[i] = a.v[i] + b.v[i];
}

// Smallest eigenvalue (>= 0) of the covariance of the points summed in m, from the closed-form roots
// of its characteristic polynomial; 0 for fewer than one point. Constant time.
double SmallestPlaneVariance(const QEXMoments& m);

// min(floor(10 * sqrt(SmallestPlaneVariance(m)) + 0.5), maxCost): ten times the standard deviation of
// the points across their best plane, to the nearest integer, bit for bit; the library's acos and cos
// only where CosineOfThirdAngle cannot decide it. Constant time.
int PlaneCost(const QEXMoments& m, int maxCost);

// cos(acos(x) / 3) for -1 <= x <= 1 without acos and cos, within 1e-15 of the true value: a series in
// sqrt(1 + x) below x = -0.9, else two Halley steps on 4 y^3 - 3 y = x. Constant time.
double CosineOfThirdAngle(double x);

// How many costs PlaneCosts4 computes at once.
constexpr int QEX_PLANE_COST_LANES = 4;

// costs[i] = PlaneCost of the points summed in sums[i], i < 4: the same operations in the four lanes
// of one vector register where the processor has AVX2 (each lane rounded as the scalar code rounds,
// no fused multiply-add), else one after the other. About a third of the time of four PlaneCost calls.
void PlaneCosts4(const QEXCostSums sums[QEX_PLANE_COST_LANES], int maxCost, int costs[QEX_PLANE_COST_LANES]);

// costs[i] = PlaneCost of the union of the point sets summed in *a[i] and *b[i], i < 4: PlaneCosts4 of
// the records AddCostSums makes, without writing them out.
void UnionCosts4(const QEXCostSums* const a[QEX_PLANE_COST_LANES], const QEXCostSums* const b[QEX_PLANE_COST_LANES],
                 int maxCost, int costs[QEX_PLANE_COST_LANES]);

// Switches the AVX2 lanes of PlaneCosts4 and UnionCosts4 off (false) or back on where the processor
// has them, so that tests can compare both ways; returns the previous setting.
bool SetPlaneCostVectors(bool bOn);
