// Blocks are taken in row-major order as blob seeds, and a block joins at most one blob; pixels are
// grown from at most one candidate each, so the step stays linear in the blocks and the pixels.
#include "mesh/qexpeelblocks.h"

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexpixelneighbours.h"
#include "mesh/qexplanesums.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace
{
const CQEX2DRegion2 kBlockPrototype;

// A segment is searched when it has at least this many full blocks' worth of valid pixels: a
// smaller one has no room for a plane of its own beside its own pixels.
constexpr int kHostBlocks = 32;
// Significance of a block's mean offset, in multiples of s / sqrt(n_b): 4 lets a 4 x 4 block
// through from a mean offset of s.
constexpr double kBlockZ = 4.0;
// A candidate grows to at most this many times its blob's pixels: a plane fitted to a piece of a
// curved surface runs on along it, a face of its own stops at its edges (train split: the freed
// faces grew to at most 2.9 times their blobs).
constexpr double kGrowMax = 3.0;
// A candidate is taken when its mean offset from the host's plane exceeds that of the host's pixels
// just outside it by kContrast n (a step, not a bend), when its own plane tilts against the host's
// by at least kTilt n across its width (a face of its own, not a bump of the surface), and when at
// least kBorder of its outline borders other segments or unlabelled pixels: the faces the grouping
// runs together are the narrow ones at folds and edges, while the range images show one-signed
// bumps of 2-3 n inside large planes (train split: 5 faces freed, about 2 bumps per image left).
constexpr double kContrast = 2.3;
constexpr double kTilt = 3.0;
constexpr double kBorder = 0.4;
// A blob's own plane must explain it this much better (RMS) than its segment's: the faces the
// step is for are noisy themselves (2-4 units of RMS over 40-160 pixels of the range images), so
// the gain only sorts out blobs no plane fits; the tests of step 4 do the rest.
constexpr double kGain = 1.5;

// Block labels beside the segment numbers: no valid pixel yet, or pixels of more than one label
// (or unlabelled ones, or of a segment too small to search).
constexpr int kUnset = -3;
constexpr int kMixed = -2;

// Sum of the residuals d - (a u + b v + c) over the pixels of s.
double ResidualSum(const QEXPlaneSums& s, const double* plane)
{
    return s.d - plane[0] * s.u - plane[1] * s.v - plane[2] * s.n;
}
} // namespace

int PeelBlockPlanes(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, CQEXClass* pSegments,
                    CQEXMem* pMem, int nSegments, double noise)
{
    const int B = detector.refinePeelBlocks;
    if (B < 2 || nSegments <= 0 || !pScratch || !pSegments || !pMem || !detector.PlanarLabelsFit(nSegments))
        return 0;
    const int w = detector.width;
    const int h = detector.height;
    const int dMin = detector.useMinDisparity ? detector.minDisparity : 0;
    const int dMax = detector.maxDisparity;
    int* const L = detector.planarLabels.data();
    const short* const pDisp = detector.pointDisparity.data();
    CQEX2DRegion2** const ppTable = detector.planarSegmentTable.data();
    const std::size_t nSeg = static_cast<std::size_t>(nSegments);
    const int nCapacity = static_cast<int>(detector.planarSegmentTable.size());

    unsigned char* const pHost = pScratch->New<unsigned char>(nSeg);
    bool bAnyHost = false;
    for (std::size_t k = 0; k < nSeg; ++k)
    {
        const CQEX2DRegion2* s = ppTable[k];
        pHost[k] = s->nPts >= kHostBlocks * B * B && FinitePlane(s->Plane) ? 1 : 0;
        bAnyHost = bAnyHost || pHost[k];
    }
    if (!bAnyHost)
        return 0;

    // 1. Block labels and sums; a block stops looking at its pixels once it is mixed.
    const int nbx = (w + B - 1) / B;
    const int nby = (h + B - 1) / B;
    const std::size_t nBlocks = static_cast<std::size_t>(nbx) * static_cast<std::size_t>(nby);
    int* const pBlockLabel = pScratch->NewUninitialised<int>(nBlocks);
    std::fill(pBlockLabel, pBlockLabel + nBlocks, kUnset);
    QEXPlaneSums* const pBlockSums = pScratch->New<QEXPlaneSums>(nBlocks);
    for (int v = 0; v < h; ++v)
    {
        const int row = v * w;
        int* const pLabels = pBlockLabel + static_cast<std::size_t>(v / B) * nbx;
        QEXPlaneSums* const pSums = pBlockSums + static_cast<std::size_t>(v / B) * nbx;
        for (int bu = 0; bu < nbx; ++bu)
        {
            int label = pLabels[bu];
            if (label == kMixed)
                continue;
            int u = bu * B;
            const int end = std::min(w, u + B);
            if (label == kUnset)
            {
                while (u < end && (pDisp[row + u] < dMin || pDisp[row + u] > dMax))
                    ++u;
                if (u == end)
                    continue;
                const int k = L[row + u];
                label = k >= 0 && k < nSegments && pHost[k] ? k : kMixed;
            }
            // The rest of the row without a branch: a valid pixel of another label mixes the block.
            QEXRowRun run;
            int bOther = 0;
            for (; label >= 0 && u < end; ++u)
            {
                const int d = pDisp[row + u];
                const int on = d >= dMin && d <= dMax ? 1 : 0;
                bOther |= on & (L[row + u] != label ? 1 : 0);
                run.AddIf(on, u, d);
            }
            if (bOther)
                label = kMixed;
            pLabels[bu] = label;
            if (label >= 0)
                run.MoveTo(pSums[bu], v);
        }
    }

    // 2. Each host's spread over its full blocks, then the blocks' significant offsets.
    const double least = 0.75 * B * B;
    double* const pHostSquares = pScratch->New<double>(nSeg);
    double* const pHostCount = pScratch->New<double>(nSeg);
    for (std::size_t b = 0; b < nBlocks; ++b)
    {
        const int k = pBlockLabel[b];
        if (k < 0 || pBlockSums[b].n < least)
            continue;
        pHostSquares[k] += PlaneSquaredResiduals(pBlockSums[b], ppTable[k]->Plane);
        pHostCount[k] += pBlockSums[b].n;
    }
    signed char* const pSign = pScratch->New<signed char>(nBlocks);
    for (std::size_t b = 0; b < nBlocks; ++b)
    {
        const int k = pBlockLabel[b];
        if (k < 0 || pBlockSums[b].n < least)
            continue;
        const double spread = std::max(noise, std::sqrt(pHostSquares[k] / std::max(pHostCount[k], 1.0)));
        const double offset = ResidualSum(pBlockSums[b], ppTable[k]->Plane);
        // |sum| / n_b * sqrt(n_b) > z s, squared.
        const double z = kBlockZ * spread;
        if (offset * offset > z * z * pBlockSums[b].n)
            pSign[b] = offset > 0.0 ? 1 : -1;
    }

    // 3, 4. Blobs, their planes and the growth of the candidates they pass.
    const double tol = std::max(1.0, detector.refineTolerance * noise);
    const double margin = 0.5 * noise;
    const int minSize = 2 * B * B;
    int* const pBlob = pScratch->NewUninitialised<int>(nBlocks);
    int* const pStamp = pScratch->New<int>(nBlocks); // the blob (and its ring) that looked at a block last
    int* pQueue = nullptr; // pixels of the new segments, region after region; -(p + 1) for unlabelled ones
    unsigned char* const pLeft = pScratch->New<unsigned char>(nSeg);
    int nNew = 0;
    int nKept = 0;
    for (std::size_t seed = 0; seed < nBlocks && nSegments + nNew < nCapacity; ++seed)
    {
        const signed char sign = pSign[seed];
        if (!sign)
            continue;
        const int k = pBlockLabel[seed];
        int nBlob = 0;
        pSign[seed] = 0;
        pBlob[nBlob++] = static_cast<int>(seed);
        QEXPlaneSums sums{};
        for (int i = 0; i < nBlob; ++i)
        {
            const int b = pBlob[i];
            const int bv = b / nbx;
            const int bu = b - bv * nbx;
            sums.Add(pBlockSums[b]);
            // Eight neighbours: a face cut on the slant meets the grid in blocks that touch at corners.
            for (int qv = std::max(bv - 1, 0); qv <= std::min(bv + 1, nby - 1); ++qv)
                for (int qu = std::max(bu - 1, 0); qu <= std::min(bu + 1, nbx - 1); ++qu)
                {
                    const int q = qv * nbx + qu;
                    if (pSign[q] == sign && pBlockLabel[q] == k)
                    {
                        pSign[q] = 0;
                        pBlob[nBlob++] = q;
                    }
                }
        }
        const double* const host = ppTable[k]->Plane;
        double plane[3];
        if (2.0 * sums.n > pHostCount[k] || !SolvePlane(sums, plane) ||
            !(kGain * kGain * PlaneSquaredResiduals(sums, plane) < PlaneSquaredResiduals(sums, host)))
            continue;
        // The tests of step 4 at half their thresholds on the blocks, so that most candidates cost
        // no pixel work: the ring is the blocks next to the blob, of the host or of anything else.
        const int stamp = static_cast<int>(seed) + 1;
        for (int i = 0; i < nBlob; ++i)
            pStamp[pBlob[i]] = stamp;
        QEXPlaneSums ring{};
        int nOther = 0, nRing = 0;
        for (int i = 0; i < nBlob; ++i)
        {
            const int bv = pBlob[i] / nbx;
            const int bu = pBlob[i] - bv * nbx;
            for (int qv = std::max(bv - 1, 0); qv <= std::min(bv + 1, nby - 1); ++qv)
                for (int qu = std::max(bu - 1, 0); qu <= std::min(bu + 1, nbx - 1); ++qu)
                {
                    const int q = qv * nbx + qu;
                    if (pStamp[q] == stamp)
                        continue;
                    pStamp[q] = stamp;
                    if (pBlockLabel[q] != k)
                        ++nOther;
                    else
                    {
                        ring.Add(pBlockSums[q]);
                        ++nRing;
                    }
                }
        }
        const double offset = ResidualSum(sums, host) / sums.n;
        const double ringOffset = ring.n > 0.0 ? ResidualSum(ring, host) / ring.n : 0.0;
        if (!(0.5 * kContrast * noise <= sign * (offset - ringOffset)) ||
            !(0.5 * kTilt * noise <=
              std::hypot(plane[0] - host[0], plane[1] - host[1]) * std::sqrt(sums.n)) ||
            !(0.5 * kBorder * (nOther + nRing) <= nOther))
            continue;

        if (!pQueue)
            pQueue =
                pScratch->NewUninitialised<int>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        const int kNew = nSegments + nNew;
        int* const pRegion = pQueue + nKept;
        int nQueued = 0;
        // The test of a pixel of the host, or of an unlabelled one (bFree), for the candidate.
        const auto joins = [&](int p, int u, int v, bool bFree)
        {
            const double r = std::fabs(PlaneResidual(plane, u, v, pDisp[p]));
            return r < tol && (bFree || r + margin < std::fabs(PlaneResidual(host, u, v, pDisp[p])));
        };
        for (int i = 0; i < nBlob; ++i)
        {
            const int bv = pBlob[i] / nbx;
            const int bu = pBlob[i] - bv * nbx;
            for (int v = bv * B, vEnd = std::min(h, v + B); v < vEnd; ++v)
                for (int u = bu * B, uEnd = std::min(w, u + B); u < uEnd; ++u)
                {
                    const int p = v * w + u;
                    if (L[p] == k && pDisp[p] >= dMin && pDisp[p] <= dMax && joins(p, u, v, false))
                    {
                        L[p] = kNew;
                        pRegion[nQueued++] = p;
                    }
                }
        }
        // The growth stops once the candidate is too large to be taken.
        const int nGrowMax = static_cast<int>(kGrowMax * sums.n);
        for (int i = 0; i < nQueued && nQueued <= nGrowMax; ++i)
        {
            const int p = pRegion[i] >= 0 ? pRegion[i] : -pRegion[i] - 1;
            const int v = p / w;
            const int u = p - v * w;
            ForEachPixelNeighbour(p, u, v, w, h,
                                  [&](int q)
                                  {
                                      const bool bFree = L[q] < 0;
                                      if ((!bFree && L[q] != k) || pDisp[q] < dMin || pDisp[q] > dMax)
                                          return;
                                      const int vq = q / w;
                                      if (joins(q, q - vq * w, vq, bFree))
                                      {
                                          L[q] = kNew;
                                          pRegion[nQueued++] = bFree ? -q - 1 : q;
                                      }
                                  });
        }
        // The candidate's own plane, its offset from the host against the host's pixels just
        // outside it, and how much of its outline borders other segments or unlabelled pixels.
        bool bTake = nQueued >= minSize && nQueued <= nGrowMax;
        QEXPlaneSums region{};
        double own[3] = {plane[0], plane[1], plane[2]};
        if (bTake)
        {
            double ringSum = 0.0;
            int nRing = 0, nOutline = 0;
            for (int i = 0; i < nQueued; ++i)
            {
                const int p = pRegion[i] >= 0 ? pRegion[i] : -pRegion[i] - 1;
                const int v = p / w;
                const int u = p - v * w;
                AddPlanePixel(region, 1.0, u, v, pDisp[p]);
                ForEachPixelNeighbour(p, u, v, w, h,
                                      [&](int q)
                                      {
                                          if (L[q] == kNew)
                                              return;
                                          ++nOutline;
                                          if (L[q] != k || pDisp[q] < dMin || pDisp[q] > dMax)
                                              return;
                                          const int vq = q / w;
                                          ringSum += PlaneResidual(host, q - vq * w, vq, pDisp[q]);
                                          ++nRing;
                                      });
            }
            SolvePlane(region, own);
            const double offset = ResidualSum(region, host) / region.n;
            const double contrast =
                (offset > 0.0 ? 1.0 : -1.0) * (offset - ringSum / std::max(nRing, 1)) / noise;
            const double tilt = std::hypot(own[0] - host[0], own[1] - host[1]) * std::sqrt(region.n) / noise;
            const double border = 1.0 - static_cast<double>(nRing) / std::max(nOutline, 1);
            bTake = contrast >= kContrast && tilt >= kTilt && border >= kBorder;
        }
        if (!bTake)
        {
            for (int i = 0; i < nQueued; ++i)
                L[pRegion[i] >= 0 ? pRegion[i] : -pRegion[i] - 1] = pRegion[i] >= 0 ? k : -1;
            continue;
        }
        int nFromHost = 0;
        for (int i = 0; i < nQueued; ++i)
        {
            nFromHost += pRegion[i] >= 0 ? 1 : 0;
            pRegion[i] = pRegion[i] >= 0 ? pRegion[i] : -pRegion[i] - 1;
        }
        ppTable[k]->nPts -= nFromHost;
        CQEX2DRegion2* s = kBlockPrototype.NewIn(pSegments);
        ppTable[kNew] = s;
        std::copy(own, own + 3, s->Plane);
        s->iLabel = kNew;
        s->Index = static_cast<short>(kNew);
        s->nPts = nQueued;
        s->nPix = nQueued;
        s->piPix = pMem->NewUninitialised<int>(static_cast<std::size_t>(nQueued));
        std::copy(pRegion, pRegion + nQueued, s->piPix);
        std::sort(s->piPix, s->piPix + nQueued);
        nKept += nQueued;
        pLeft[k] = 1;
        ++nNew;
    }

    // 5. The hosts that lost pixels keep the rest of their lists, and their planes: a face is a
    // small share of its host's pixels (at most a quarter, three times a blob of at most half), and
    // a refit would pass over all of them.
    for (int k = 0; k < nSegments && nNew > 0; ++k)
    {
        if (!pLeft[k])
            continue;
        CQEX2DRegion2* s = ppTable[k];
        s->nPix = static_cast<int>(
            std::remove_if(s->piPix, s->piPix + s->nPix, [&](int p) { return L[p] != k; }) - s->piPix);
    }
    return nNew;
}
