// Plane fitting and random plane sampling over lists of depth points.
//
// Planes are (a, b, c) of d = a*u + b*v + c; a point's residual is r = D - (a*U + b*V + c) with
// (U, V, D) its column, row and disparity as reals (QEXDepthPoint::U), in disparity units.
#include "camera/qexmath.h"
#include "detector/qexplanarsurfacedetector.h"
#include "detector/qexpoolmark.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace
{
// Fraction (in percent) of the points within the residual range that the first coarse bin must hold,
// and the share (per mille) of the first coarse bin below which a later coarse bin ends the scan.
constexpr int kFirstBinPercent = 12;
constexpr int kLowBinPerMille = 44;
// Exponent of a coarse bin's count in the adaptive score.
constexpr double kScoreExponent = 1.3;
// New inlier threshold in standard deviations of the residuals near the plane.
constexpr double kSigmaFactor = 2.5;
// Relative size below which the determinant of the image-coordinate spread counts as zero: exactly
// collinear pixels give a rounding residue of about 1e-16 of the product of the two spreads.
constexpr double kCollinearTolerance = 1e-12;

// Solves the 3x3 system A x = b with OpenCV's LU solver; its verdict decides. No heap allocation:
// the matrices are headers over the caller's arrays.
bool Solve3(double A[9], double b[3], double x[3])
{
    cv::Mat mA(3, 3, CV_64F, A);
    cv::Mat mb(3, 1, CV_64F, b);
    cv::Mat mx(3, 1, CV_64F, x);
    return cv::solve(mA, mb, mx, cv::DECOMP_LU);
}

// Number of histogram bins of the adaptive score: floor(maxResidual + 0.5), never more than the
// detector allocated.
int HistogramBins(double maxResidual, std::size_t allocated)
{
    const double bins = std::floor(maxResidual + 0.5);
    if (!(bins > 0.0))
        return 0;
    return static_cast<int>(std::min(bins, static_cast<double>(allocated)));
}

// The sampling loop of SamplePlane over two caller-provided inlier buffers of n pointers each.
int SampleBest(CQEXPlanarSurfaceDetector& det, CQEX2DRegion2* pPlane, QEXDepthPoint** ppCandidates, int n,
               unsigned flags, QEXDepthPoint** ppCurrent, QEXDepthPoint** ppBest)
{
    double bestScore = 0.0;
    int bestCount = 0;
    double bestPlane[3] = {0.0, 0.0, 0.0};
    for (int iteration = 0; iteration < det.nIterations; ++iteration)
    {
        // Drawn one after the other, not required to differ; a failing triple uses up its iteration.
        const int i0 = RandomInt(0, n - 1);
        const int i1 = RandomInt(0, n - 1);
        const int i2 = RandomInt(0, n - 1);
        if (!det.PlaneThrough3Points(ppCandidates[i0], ppCandidates[i1], ppCandidates[i2], pPlane))
            continue;
        int count = 0;
        const double score = det.PlaneConsensus(ppCandidates, n, pPlane, ppCurrent, count, flags, bestScore);
        // Strictly better only: of equally good hypotheses the first stays.
        if (score > bestScore)
        {
            bestScore = score;
            bestCount = count;
            bestPlane[0] = pPlane->Plane[0];
            bestPlane[1] = pPlane->Plane[1];
            bestPlane[2] = pPlane->Plane[2];
            std::swap(ppCurrent, ppBest);
        }
    }

    if (bestCount > 0)
    {
        // The best plane first, so that a refit of degenerate inliers leaves the best plane in place.
        pPlane->Plane[0] = bestPlane[0];
        pPlane->Plane[1] = bestPlane[1];
        pPlane->Plane[2] = bestPlane[2];
        if (flags & QEX_PSD_REFIT_LS)
            det.FitPlaneLS(ppBest, bestCount, pPlane);
    }
    return bestCount;
}
} // namespace

bool CQEXPlanarSurfaceDetector::PlaneThrough3Points(const QEXDepthPoint* p0, const QEXDepthPoint* p1,
                                                    const QEXDepthPoint* p2, CQEX2DRegion2* pPlane)
{
    // Row k: (U_k, V_k, 1) . (a, b, c) = D_k. Singular when two points share a pixel or all three
    // lie on one image line; with integer pixel coordinates the determinant is then exactly 0.
    double A[9] = {p0->U[0], p0->U[1], 1.0, p1->U[0], p1->U[1], 1.0, p2->U[0], p2->U[1], 1.0};
    double b[3] = {p0->U[2], p1->U[2], p2->U[2]};
    double x[3];
    if (!Solve3(A, b, x))
        return false;
    pPlane->Plane[0] = x[0];
    pPlane->Plane[1] = x[1];
    pPlane->Plane[2] = x[2];
    return true;
}

void CQEXPlanarSurfaceDetector::FitPlaneLS(QEXDepthPoint** ppPts, int n, CQEX2DRegion2* pPlane)
{
    QEXPlaneMoments m;
    for (int i = 0; i < n; ++i)
    {
        const double* U = ppPts[i]->U;
        m.suu += U[0] * U[0];
        m.suv += U[0] * U[1];
        m.su += U[0];
        m.svv += U[1] * U[1];
        m.sv += U[1];
        m.sud += U[0] * U[2];
        m.svd += U[1] * U[2];
        m.sd += U[2];
    }
    FitPlaneMoments(m, n, pPlane);
}

void CQEXPlanarSurfaceDetector::FitPlaneMoments(const QEXPlaneMoments& m, int n, CQEX2DRegion2* pPlane)
{
    const double suu = m.suu, suv = m.suv, su = m.su, svv = m.svv, sv = m.sv, sud = m.sud, svd = m.svd, sd = m.sd;
    const double count = n;

    // The normal equations are singular exactly when the pixels lie on one image line (or there are
    // fewer than three distinct ones). Rounding can leave such a system a tiny non-zero determinant
    // and the solver a meaningless plane, so collinearity is tested on the spread of (U, V) first.
    // Then the holder keeps its plane.
    const double spreadU = count * suu - su * su;
    const double spreadV = count * svv - sv * sv;
    const double spreadUV = count * suv - su * sv;
    if (!(spreadU * spreadV - spreadUV * spreadUV > kCollinearTolerance * spreadU * spreadV))
        return;

    double A[9] = {suu, suv, su, suv, svv, sv, su, sv, count};
    double b[3] = {sud, svd, sd};
    double x[3];
    if (!Solve3(A, b, x))
        return;
    pPlane->Plane[0] = x[0];
    pPlane->Plane[1] = x[1];
    pPlane->Plane[2] = x[2];
}

double CQEXPlanarSurfaceDetector::PlaneConsensus(QEXDepthPoint** ppPts, int n, CQEX2DRegion2* pPlane,
                                                 QEXDepthPoint** ppInliers, int& nInliers, unsigned flags,
                                                 double bestScore)
{
    const double a = pPlane->Plane[0];
    const double b = pPlane->Plane[1];
    const double c = pPlane->Plane[2];

    if (!(flags & QEX_PSD_ADAPTIVE_SCORE))
    {
        // Count form: both bounds are inliers.
        const double T = inlierThr;
        int m = 0;
        for (int i = 0; i < n; ++i)
        {
            QEXDepthPoint* p = ppPts[i];
            const double r = p->U[2] - (a * p->U[0] + b * p->U[1] + c);
            if (r >= -T && r <= T)
                ppInliers[m++] = p;
        }
        nInliers = m;
        return m;
    }

    // 1-2. Residual histogram of the points with |r| < maxResidual, one bin per disparity unit; those
    // points are kept in scoreList with their residual.
    const int B = HistogramBins(maxResidual, histogram.size());
    int* const hist = histogram.data();
    std::fill(hist, hist + B, 0);
    QEXDepthPoint** const listed = scoreList.data();
    const int capacity = static_cast<int>(scoreList.size());
    const double range = maxResidual;
    int M = 0;
    for (int i = 0; i < n; ++i)
    {
        QEXDepthPoint* p = ppPts[i];
        const double r = p->U[2] - (a * p->U[0] + b * p->U[1] + c);
        p->residual = r;
        const double ar = std::fabs(r);
        if (ar < range)
        {
            const int bin = static_cast<int>(ar);
            if (bin < B && M < capacity)
            {
                listed[M++] = p;
                ++hist[bin];
            }
        }
    }

    double score = 0.0;
    int W = 1;  // coarse bin width, fine bins
    int J = 0;  // coarse bins stored
    if (B > 0)
    {
        // 3. The first coarse bin is the shortest run of fine bins from 0 holding 12 % of the M points.
        const int target = kFirstBinPercent * M / 100;
        int C0 = 0;
        int i = 0;
        for (; i < B; ++i)
        {
            C0 += hist[i];
            if (C0 >= target)
                break;
        }
        W = std::min(i, B - 1) + 1;

        // 4-5. Coarse bins of W fine bins follow until one holds less than 4.4 % of the first (that low
        // bin is the last one) or the fine bins run out (the partial rest is the last one). Each adds
        // count^1.3 / (its index + 1).
        const int low = kLowBinPerMille * C0 / 1000;
        score = std::pow(static_cast<double>(C0), kScoreExponent);
        J = 1;
        if (W < B)
        {
            int running = 0;
            bool bStopped = false;
            for (int k = W; k < B; ++k)
            {
                if (k % W == 0 && k > W)
                {
                    score += std::pow(static_cast<double>(running), kScoreExponent) / (J + 1);
                    ++J;
                    if (running < low)
                    {
                        bStopped = true;
                        break;
                    }
                    running = 0;
                }
                running += hist[k];
            }
            // The store at k = W is C0 itself, counted above; its comparison never stops the scan,
            // since floor(44 * C0 / 1000) <= C0.
            if (!bStopped)
            {
                score += std::pow(static_cast<double>(running), kScoreExponent) / (J + 1);
                ++J;
            }
        }
        score /= W;
    }

    // 6. Not better than the best so far: nothing else changes.
    if (!(score > bestScore))
        return score;

    // 7. Spread of the residuals inside +-R, R = J * W; the new threshold is 2.5 sigma. With fewer than
    // two such residuals sigma is undefined and the threshold keeps its value.
    const double R = static_cast<double>(J) * W;
    int m = 0;
    double s1 = 0.0, s2 = 0.0;
    for (int i = 0; i < M; ++i)
    {
        const double r = listed[i]->residual;
        if (r > -R && r < R)
        {
            ++m;
            s1 += r;
            s2 += r * r;
        }
    }
    if (m > 1)
    {
        // Rounding can make the sum of squared deviations slightly negative when they are all equal.
        const double variance = std::max(0.0, (s2 - s1 * s1 / m) / (m - 1));
        inlierThr = kSigmaFactor * std::sqrt(variance);
    }

    // 8. Inliers: strictly inside the new threshold.
    const double T = inlierThr;
    int nIn = 0;
    for (int i = 0; i < M; ++i)
    {
        const double r = listed[i]->residual;
        if (r > -T && r < T)
            ppInliers[nIn++] = listed[i];
    }
    nInliers = nIn;
    return score;
}

int CQEXPlanarSurfaceDetector::SamplePlane(CQEX2DRegion2* pPlane, QEXDepthPoint** ppCandidates, int n,
                                           unsigned flags)
{
    // Fewer than three candidates cannot give a hypothesis; the holder stays untouched.
    if (n < 3)
        return 0;

    // The current and the best inlier list, n pointers each, live for this call only: taken from the
    // scratch pool and given back on return (from the heap when the detector has no scratch pool).
    if (!pScratchMem)
    {
        std::vector<QEXDepthPoint*> buffers(2 * static_cast<std::size_t>(n));
        return SampleBest(*this, pPlane, ppCandidates, n, flags, buffers.data(), buffers.data() + n);
    }
    CQEXMemMark mark(pScratchMem);
    QEXDepthPoint** ppCurrent = pScratchMem->NewUninitialised<QEXDepthPoint*>(static_cast<std::size_t>(n));
    QEXDepthPoint** ppBest = pScratchMem->NewUninitialised<QEXDepthPoint*>(static_cast<std::size_t>(n));
    return SampleBest(*this, pPlane, ppCandidates, n, flags, ppCurrent, ppBest);
}
