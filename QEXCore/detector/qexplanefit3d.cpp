/*
 * Turns running sums of 3-vectors into least-squares planes. Points are accumulated one at a time,
 * so a fit needs no point list and its cost does not grow with the point count. Both fits start
 * from the mean and covariance of those sums. The 3D fit passes the covariance to the Jacobi
 * eigenvalue solver and measures error perpendicular to the plane, while the disparity fit solves
 * a 2 x 2 system and measures error along the third coordinate only.
 */
#include "detector/qexplanefit3d.h"

#include <algorithm>
#include <cmath>

namespace
{
// Jacobi sweeps of SymmetricEigen3; a 3 x 3 matrix converges in far fewer.
constexpr int kMaxJacobiSweeps = 50;

// Below this ratio of the middle to the largest eigenvalue the points lie on one line (or one
// point): no plane.
constexpr double kLineRatio = 1e-12;
} // namespace

void QEXPointMoments::Add(const double x[3])
{
    // The reference must stay fixed once set, because the sums already taken are relative to it.
    if (n == 0)
        for (int i = 0; i < 3; ++i)
            ref[i] = x[i];
    const double dx = x[0] - ref[0];
    const double dy = x[1] - ref[1];
    const double dz = x[2] - ref[2];
    ++n;
    s[0] += dx;
    s[1] += dy;
    s[2] += dz;
    ss[0] += dx * dx;
    ss[1] += dx * dy;
    ss[2] += dx * dz;
    ss[3] += dy * dy;
    ss[4] += dy * dz;
    ss[5] += dz * dz;
}

void QEXPointMoments::MeanAndCovariance(double mean[3], double C[3][3]) const
{
    const double inv = 1.0 / n;
    const double m[3] = {s[0] * inv, s[1] * inv, s[2] * inv};
    // A shift does not change a covariance, so ref is added back to the mean only. For x = 1000,
    // 1002, 1004 the differences are 0, 2, 4, and the variance is 20/3 - 2 * 2 = 2.67.
    C[0][0] = ss[0] * inv - m[0] * m[0];
    C[0][1] = C[1][0] = ss[1] * inv - m[0] * m[1];
    C[0][2] = C[2][0] = ss[2] * inv - m[0] * m[2];
    C[1][1] = ss[3] * inv - m[1] * m[1];
    C[1][2] = C[2][1] = ss[4] * inv - m[1] * m[2];
    C[2][2] = ss[5] * inv - m[2] * m[2];
    for (int i = 0; i < 3; ++i)
        mean[i] = ref[i] + m[i];
}

void SymmetricEigen3(const double A[3][3], double w[3], double V[3][3])
{
    double a[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
        {
            a[i][j] = A[i][j];
            V[i][j] = i == j ? 1.0 : 0.0;
        }
    for (int sweep = 0; sweep < kMaxJacobiSweeps; ++sweep)
    {
        const double off = std::fabs(a[0][1]) + std::fabs(a[0][2]) + std::fabs(a[1][2]);
        const double diag = std::fabs(a[0][0]) + std::fabs(a[1][1]) + std::fabs(a[2][2]);
        // The absolute bounds also end the loop for an all-zero matrix, where the relative test 0
        // < 0 fails.
        if (off == 0.0 || off <= 1e-300 || off < diag * 1e-17)
            break;
        for (int p = 0; p < 2; ++p)
            for (int q = p + 1; q < 3; ++q)
            {
                if (a[p][q] == 0.0)
                    continue;
                // Rotation in the (p, q) plane that zeroes a[p][q].
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                // Smaller root of t * t + 2 * theta * t - 1 = 0, so the rotation is at most 45
                // degrees. Equal diagonal entries give theta = 0 and t = 1, exactly 45 degrees.
                const double t =
                    (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double sn = t * c;
                for (int k = 0; k < 3; ++k)
                {
                    const double akp = a[k][p];
                    const double akq = a[k][q];
                    a[k][p] = c * akp - sn * akq;
                    a[k][q] = sn * akp + c * akq;
                }
                // The row pass must follow on the column pass's result: together they keep a
                // symmetric and its eigenvalues unchanged.
                for (int k = 0; k < 3; ++k)
                {
                    const double apk = a[p][k];
                    const double aqk = a[q][k];
                    a[p][k] = c * apk - sn * aqk;
                    a[q][k] = sn * apk + c * aqk;
                }
                for (int k = 0; k < 3; ++k)
                {
                    const double vkp = V[k][p];
                    const double vkq = V[k][q];
                    V[k][p] = c * vkp - sn * vkq;
                    V[k][q] = sn * vkp + c * vkq;
                }
            }
    }
    // Ascending order, the vectors with their values.
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int i, int j) { return a[i][i] < a[j][j]; });
    // A separate copy is needed, as reordering V in place would overwrite columns not yet moved.
    double U[3][3];
    for (int k = 0; k < 3; ++k)
    {
        w[k] = a[order[k]][order[k]];
        for (int i = 0; i < 3; ++i)
            U[i][k] = V[i][order[k]];
    }
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            V[i][k] = U[i][k];
}

QEXPlaneFit3D FitPlane3D(const QEXPointMoments& m)
{
    QEXPlaneFit3D fit;
    if (m.n < 3)
        return fit;
    double mean[3];
    double C[3][3];
    m.MeanAndCovariance(mean, C);
    double w[3];
    double V[3][3];
    SymmetricEigen3(C, w, V);
    // The negated test also rejects NaN. Coincident points fail it with w[2] = 0; collinear ones
    // have w[1] near 0 and fail the second.
    if (!(w[2] > 0.0) || w[1] <= w[2] * kLineRatio)
        return fit;
    double n[3] = {V[0][0], V[1][0], V[2][0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (double& x : n)
        x /= len;
    double dot = n[0] * mean[0] + n[1] * mean[1] + n[2] * mean[2];
    // An eigenvector's sign is arbitrary. With centroid (0, 0, 1000) and normal (0, 0, 1), dot is
    // 1000, so the normal becomes (0, 0, -1) and dist 1000.
    if (dot > 0.0)
    {
        for (double& x : n)
            x = -x;
        dot = -dot;
    }
    fit.bValid = true;
    for (int i = 0; i < 3; ++i)
        fit.n[i] = n[i];
    fit.dist = -dot;
    for (int i = 0; i < 3; ++i)
        fit.centroid[i] = mean[i];
    // Rounding can leave the smallest eigenvalue of exactly coplanar points slightly negative,
    // which would make the root NaN.
    fit.rms = std::sqrt(std::max(w[0], 0.0));
    return fit;
}

bool FitDisparityPlane(const QEXPointMoments& m, double plane[3])
{
    if (m.n < 3)
        return false;
    double mean[3];
    double C[3][3];
    m.MeanAndCovariance(mean, C);
    // d - mean_d = a (u - mean_u) + b (v - mean_v): the 2 x 2 normal equations.
    const double det = C[0][0] * C[1][1] - C[0][1] * C[0][1];
    if (!(det > kLineRatio * C[0][0] * C[1][1]) || !(det > 0.0))
        return false;
    // Cramer's rule. The vectors (0, 0, 1), (2, 0, 5), (0, 2, 3) give det = 16/27, a = 2, b = 1
    // and then c = 3 - 4/3 - 2/3 = 1.
    const double a = (C[0][2] * C[1][1] - C[1][2] * C[0][1]) / det;
    const double b = (C[1][2] * C[0][0] - C[0][2] * C[0][1]) / det;
    plane[0] = a;
    plane[1] = b;
    plane[2] = mean[2] - a * mean[0] - b * mean[1];
    return true;
}
