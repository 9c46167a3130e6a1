// Patches are found breadth first from each off pixel in row-major order and grown from there; a
// patch that is not peeled leaves its pixels' marks cleared, so each pixel starts at most one patch
// and the step stays linear in the pixels.
#include "mesh/qexpeel.h"

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexpixelneighbours.h"
#include "mesh/qexpixelsimd.h"
#include "mesh/qexplanesums.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace
{
const CQEX2DRegion2 kPeelPrototype;

// Marks of the off pixels: the sign of their block's mean residual.
constexpr unsigned char kAbove = 1;
constexpr unsigned char kBelow = 2;

// A patch is peeled when its own plane's RMS residual is below 1 / kGain of the segment plane's over
// it, and it holds at least kShare of the segment's sum of squared residuals: a gently curved
// surface (NYU's planes are not affine in the pixel) shows off patches of its own, each a small
// share of a misfit spread over the whole segment, while a plane the segment took in accounts for
// much of it (train split: ABW unchanged from 0.1 to 0.3, NYU one plane more or less).
constexpr double kGain = 2.0;
constexpr double kShare = 0.15;
} // namespace

int PeelPlanes(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, CQEXClass* pSegments, CQEXMem* pMem,
               int nSegments, double noise)
{
    const int w = detector.width;
    const int h = detector.height;
    const int n = w * h;
    const int minSize = detector.refinePeel;
    if (minSize <= 0 || nSegments <= 0 || !pScratch || !pSegments || !pMem || !detector.PlanarLabelsFit(nSegments))
        return 0;
    const double tol = std::max(1.0, detector.refineTolerance * noise);
    // Least gain of a pixel that leaves its segment for a patch: along the line where the two planes
    // cross, both explain the pixels up to rounding, and the growth would run along it.
    const double margin = 0.5 * noise;
    const int dMin = detector.useMinDisparity ? detector.minDisparity : 0;
    const int dMax = detector.maxDisparity;
    int* const L = detector.planarLabels.data();
    const short* const pDisp = detector.pointDisparity.data();
    CQEX2DRegion2** const ppTable = detector.planarSegmentTable.data();
    const std::size_t nPixels = static_cast<std::size_t>(n);
    const std::size_t nSeg = static_cast<std::size_t>(nSegments);

    // 1. Residuals (0 where no segment's plane applies), each segment's threshold and the sums of
    // its valid pixels (step 5 takes the peeled pixels out of them).
    float* const R = pScratch->NewUninitialised<float>(nPixels);
    unsigned char* const pOn = pScratch->NewUninitialised<unsigned char>(nPixels);
    double* const pThreshold = pScratch->New<double>(nSeg);
    int* const pCount = pScratch->New<int>(nSeg);
    QEXPlaneSums* const pSums = pScratch->New<QEXPlaneSums>(nSeg);
    // Pixels whose residual may pass step 2's own test: t is at least threshold * n.
    int* const pCandidates = pScratch->NewUninitialised<int>(nPixels);
    int nCandidates = 0;
    const float least = static_cast<float>(0.5 * detector.refinePeelThreshold * noise);
    // A run of one label along a row at a time, its plane and sums in registers.
    for (int v = 0; v < h; ++v)
    {
        const int row = v * w;
        for (int u = 0; u < w;)
        {
            const int k = L[row + u];
            int end = u + 1;
#if defined(__SSE2__)
            while (end + 16 <= w && SameLabel(L + row + end, k))
                end += 16;
#endif
            while (end < w && L[row + end] == k)
                ++end;
            const double* const plane = k >= 0 && k < nSegments ? ppTable[k]->Plane : nullptr;
            if (!plane || !FinitePlane(plane))
            {
                std::fill(pOn + row + u, pOn + row + end, static_cast<unsigned char>(0));
                std::fill(R + row + u, R + row + end, 0.0f);
                u = end;
                continue;
            }
            const double bv = plane[1] * v;
            double squares = 0.0;
            QEXRowRun run;
            for (; u < end; ++u)
            {
                const int p = row + u;
                const int d = pDisp[p];
                const int on = d >= dMin && d <= dMax ? 1 : 0;
                // The residual as PlaneResidual gives it, (a u + b v) + c; the sums without a branch.
                const double rAny = d - (plane[0] * u + bv + plane[2]);
                const double r = on ? rAny : 0.0;
                const float rf = static_cast<float>(r);
                pOn[p] = static_cast<unsigned char>(on);
                R[p] = rf;
                squares += r * r;
                run.AddIf(on, u, d);
                pCandidates[nCandidates] = p;
                nCandidates += on & (std::fabs(rf) > least ? 1 : 0);
            }
            pThreshold[k] += squares;
            pCount[k] += static_cast<int>(run.n);
            run.MoveTo(pSums[k], v);
        }
    }
    double* const pSquares = pScratch->NewUninitialised<double>(nSeg);
    std::copy(pThreshold, pThreshold + nSeg, pSquares);
    for (std::size_t k = 0; k < nSeg; ++k)
        pThreshold[k] =
            detector.refinePeelThreshold * std::max(noise, std::sqrt(pThreshold[k] / std::max(pCount[k], 1)));

    // 2. Block means, only where the pixel's own residual lies beyond t / 2 (most pixels do not):
    // the pixels just beyond a patch's border, whose blocks reach into it, stay out of it. The
    // candidates come in row-major order, so their row is followed rather than divided out.
    unsigned char* const pMark = pScratch->New<unsigned char>(nPixels);
    for (int i = 0, v = 0; i < nCandidates; ++i)
    {
        const int p = pCandidates[i];
        while (p >= (v + 1) * w)
            ++v;
        const int u = p - v * w;
        const double t = pThreshold[L[p]];
        const double r = R[p];
        if (!(std::fabs(r) > 0.5 * t))
            continue;
        double sum = 0.0;
        int count = 0;
        if (u > 0 && u + 1 < w && v > 0 && v + 1 < h)
        {
            // The same order as the general case below, so that the sums are the same.
            for (int q = p - w - 1; q <= p + w - 1; q += w)
            {
                sum += R[q];
                sum += R[q + 1];
                sum += R[q + 2];
                count += pOn[q] + pOn[q + 1] + pOn[q + 2];
            }
        }
        else
        {
            for (int dv = v > 0 ? -1 : 0; dv <= (v + 1 < h ? 1 : 0); ++dv)
                for (int du = u > 0 ? -1 : 0; du <= (u + 1 < w ? 1 : 0); ++du)
                {
                    const int q = p + dv * w + du;
                    sum += R[q];
                    count += pOn[q];
                }
        }
        // The block's mean beyond t on the pixel's side.
        const double ct = count * t;
        pMark[p] = r > 0.0 && sum > ct ? kAbove : r < 0.0 && sum < -ct ? kBelow : 0;
    }

    // 3, 4. Patches, their planes and their growth; the region of the current patch is the queue.
    int* const pQueue = pScratch->NewUninitialised<int>(nPixels);
    unsigned char* const pLeft = pScratch->New<unsigned char>(nSeg); // segments that lost pixels
    const int nCapacity = static_cast<int>(std::min<std::size_t>(
        detector.planarSegmentTable.size(), nSeg + nPixels / static_cast<std::size_t>(minSize)));
    int nNew = 0;
    int nKept = 0; // the pixels of the peeled regions so far, region after region
    for (int seed = 0; seed < n && nSegments + nNew < nCapacity; ++seed)
    {
        const unsigned char sign = pMark[seed];
        if (!sign)
            continue;
        const int k = L[seed];
        const int kNew = nSegments + nNew;
        int* const pRegion = pQueue + nKept;
        int nQueued = 0;
        pMark[seed] = 0;
        pRegion[nQueued++] = seed;
        QEXPlaneSums sums{};
        for (int i = 0; i < nQueued; ++i)
        {
            const int p = pRegion[i];
            const int v = p / w;
            const int u = p - v * w;
            AddPlanePixel(sums, 1.0, u, v, pDisp[p]);
            ForEachPixelNeighbour(p, u, v, w, h,
                                  [&](int q)
                                  {
                                      if (pMark[q] == sign && L[q] == k)
                                      {
                                          pMark[q] = 0;
                                          pRegion[nQueued++] = q;
                                      }
                                  });
        }
        const int nPatch = nQueued;
        double plane[3];
        if (2 * nPatch < minSize || !SolvePlane(sums, plane))
            continue;
        double ownSquares = 0.0;
        double segmentSquares = 0.0;
        for (int i = 0; i < nPatch; ++i)
        {
            const int p = pRegion[i];
            const int v = p / w;
            const double r = PlaneResidual(plane, p - v * w, v, pDisp[p]);
            ownSquares += r * r;
            segmentSquares += static_cast<double>(R[p]) * R[p];
        }
        if (!(kGain * kGain * ownSquares < segmentSquares) || !(segmentSquares > kShare * pSquares[k]))
            continue;
        for (int i = 0; i < nPatch; ++i)
            L[pRegion[i]] = kNew;
        for (int i = 0; i < nQueued; ++i)
        {
            const int p = pRegion[i];
            const int v = p / w;
            const int u = p - v * w;
            ForEachPixelNeighbour(p, u, v, w, h,
                                  [&](int q)
                                  {
                                      const bool bFree = L[q] < 0 && pDisp[q] >= dMin && pDisp[q] <= dMax;
                                      if (!bFree && (L[q] != k || !pOn[q]))
                                          return;
                                      const int vq = q / w;
                                      const double r =
                                          std::fabs(PlaneResidual(plane, q - vq * w, vq, pDisp[q]));
                                      if (r < tol && (bFree || r + margin < std::fabs(R[q])))
                                      {
                                          L[q] = kNew;
                                          pMark[q] = 0;
                                          pRegion[nQueued++] = q;
                                      }
                                  });
        }
        if (nQueued < minSize)
        {
            for (int i = 0; i < nQueued; ++i)
                L[pRegion[i]] = pOn[pRegion[i]] ? k : -1;
            continue;
        }
        // The pixels that come from the segment (all but the unlabelled ones) leave its sums.
        QEXPlaneSums region{};
        for (int i = 0; i < nQueued; ++i)
        {
            const int p = pRegion[i];
            const int v = p / w;
            AddPlanePixel(region, 1.0, p - v * w, v, pDisp[p]);
            if (pOn[p])
                AddPlanePixel(pSums[k], -1.0, p - v * w, v, pDisp[p]);
        }
        CQEX2DRegion2* s = kPeelPrototype.NewIn(pSegments);
        ppTable[kNew] = s;
        if (!SolvePlane(region, s->Plane))
            std::copy(plane, plane + 3, s->Plane);
        s->iLabel = kNew;
        s->Index = static_cast<short>(kNew);
        s->nPts = nQueued;
        s->nPix = 0;
        s->piPix = pMem->NewUninitialised<int>(static_cast<std::size_t>(nQueued));
        nKept += nQueued;
        pLeft[k] = 1;
        ++nNew;
    }
    if (nNew == 0)
        return 0;

    // 5. The new segments' lists in row-major order; the segments they left keep the rest of theirs.
    for (int i = 0, k = nSegments; k < nSegments + nNew; ++k)
    {
        CQEX2DRegion2* s = ppTable[k];
        s->nPix = s->nPts;
        std::copy(pQueue + i, pQueue + i + s->nPix, s->piPix);
        std::sort(s->piPix, s->piPix + s->nPix);
        i += s->nPix;
    }
    for (int k = 0; k < nSegments; ++k)
    {
        if (!pLeft[k])
            continue;
        // The sums are exact integers, so those left after the peeled pixels went are the sums of
        // the pixels that stay.
        CQEX2DRegion2* s = ppTable[k];
        int nStay = 0;
        for (int i = 0; i < s->nPix; ++i)
        {
            const int p = s->piPix[i];
            s->piPix[nStay] = p;
            nStay += L[p] == k ? 1 : 0;
        }
        s->nPts -= s->nPix - nStay;
        s->nPix = nStay;
        SolvePlane(pSums[k], s->Plane);
    }
    return nNew;
}
