// Regions are found breadth first from each free pixel in row-major order; each pixel enters one
// region's queue once, and a new segment's list is its part of the queue sorted, so the step is
// linear in the pixels but for those sorts.
#include "mesh/qexsmallplanes.h"

#include "detector/qexplanarsurfacedetector.h"
#include "detector/qexplanefit3d.h"
#include "mesh/qexpixelneighbours.h"
#include "mesh/qexpixelsimd.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace
{
const CQEX2DRegion2 kSmallPlanePrototype;

// The moments of a region's pixels about its seed in 64-bit integers: QEXPointMoments adds the same
// integer terms in doubles, which hold them exactly (below 2^53), so the moments it is given are the ones it
// would have summed itself.
struct QEXRegionSums
{
    std::int64_t n = 0, x = 0, y = 0, z = 0, xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;

    void Add(std::int64_t dx, std::int64_t dy, std::int64_t dz)
    {
        ++n;
        x += dx;
        y += dy;
        z += dz;
        xx += dx * dx;
        xy += dx * dy;
        xz += dx * dz;
        yy += dy * dy;
        yz += dy * dz;
        zz += dz * dz;
    }

    QEXPointMoments Moments(int u, int v, int d) const
    {
        QEXPointMoments m;
        m.n = static_cast<int>(n);
        const double ref[3] = {static_cast<double>(u), static_cast<double>(v), static_cast<double>(d)};
        const std::int64_t s[3] = {x, y, z};
        const std::int64_t ss[6] = {xx, xy, xz, yy, yz, zz};
        for (int i = 0; i < 3; ++i)
        {
            m.ref[i] = ref[i];
            m.s[i] = static_cast<double>(s[i]);
        }
        for (int i = 0; i < 6; ++i)
            m.ss[i] = static_cast<double>(ss[i]);
        return m;
    }
};
} // namespace

int AddSmallPlanes(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, CQEXClass* pSegments, CQEXMem* pMem,
                   int nSegments, double noise, const unsigned char* pSpikes)
{
    const int w = detector.width;
    const int h = detector.height;
    const int n = w * h;
    const int minSize = detector.refineSmall;
    if (minSize <= 0 || !pScratch || !pSegments || !pMem || !detector.PlanarLabelsFit(nSegments))
        return 0;
    const double tol = std::max(1.0, detector.refineSmallTolerance * noise);
    const int dMin = detector.useMinDisparity ? detector.minDisparity : 0;
    const int dMax = detector.maxDisparity;
    int* const L = detector.planarLabels.data();
    const short* const pDisp = detector.pointDisparity.data();

    unsigned char* const pFree = pScratch->NewUninitialised<unsigned char>(static_cast<std::size_t>(n));
    int nFree = 0;
    int p = 0;
#if defined(__SSE2__)
    if (dMin >= -32768 && dMax <= 32767 && dMin <= dMax)
        for (; p + 16 <= n; p += 16)
        {
            __m128i outside = OutsideBytes(pDisp + p, static_cast<short>(dMin), static_cast<short>(dMax));
            if (pSpikes)
                outside = _mm_or_si128(outside, Load16(pSpikes + p));
            const __m128i free = _mm_andnot_si128(outside, UnlabelledBytes(L + p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pFree + p), _mm_and_si128(free, _mm_set1_epi8(1)));
            nFree += SetBytes(free);
        }
#endif
    for (; p < n; ++p)
    {
        const bool bFree = L[p] < 0 && pDisp[p] >= dMin && pDisp[p] <= dMax && !(pSpikes && pSpikes[p]);
        pFree[p] = bFree ? 1 : 0;
        nFree += bFree ? 1 : 0;
    }
    if (nFree < minSize)
        return 0;
    const QEXRowDivider rows(w);

    // The pixels of every region in turn; the current one from iFirst on.
    int* const pQueue = pScratch->NewUninitialised<int>(static_cast<std::size_t>(nFree));
    const int nCapacity = static_cast<int>(std::min<std::size_t>(
        detector.planarSegmentTable.size(), static_cast<std::size_t>(nSegments) + static_cast<std::size_t>(nFree / minSize)));
    CQEX2DRegion2** const ppTable = detector.planarSegmentTable.data();
    int nNew = 0;
    int nQueued = 0;
    for (int seed = 0; seed < n && nSegments + nNew < nCapacity; ++seed)
    {
#if defined(__SSE2__)
        // The free pixels before a seed have all been taken by earlier regions: sixteen bytes at a
        // time up to the next one.
        while (seed + 16 <= n && _mm_movemask_epi8(_mm_cmpeq_epi8(Load16(pFree + seed), _mm_setzero_si128())) == 0xffff)
            seed += 16;
        if (seed >= n)
            break;
#endif
        if (!pFree[seed])
            continue;
        const int iFirst = nQueued;
        pFree[seed] = 0;
        pQueue[nQueued++] = seed;
        const int vSeed = seed / w;
        const int uSeed = seed - vSeed * w;
        const int dSeed = pDisp[seed];
        QEXRegionSums sums;
        for (int i = iFirst; i < nQueued; ++i)
        {
            const int q = pQueue[i];
            const int v = rows.Row(q);
            const int u = q - v * w;
            sums.Add(u - uSeed, v - vSeed, pDisp[q] - dSeed);
            auto take = [&](int r)
            {
                if (pFree[r])
                {
                    pFree[r] = 0;
                    pQueue[nQueued++] = r;
                }
            };
            ForEachPixelNeighbour(q, u, v, w, h, take);
        }
        const int nRegion = nQueued - iFirst;
        const QEXPointMoments moments = sums.Moments(uSeed, vSeed, dSeed);
        double plane[3];
        if (nRegion < minSize || !FitDisparityPlane(moments, plane))
            continue;
        // Mean squared d residual from the covariance: Cdd - (a Cud + b Cvd). Measured across the
        // plane in (u, v, d), so that a steep face, whose disparities jump between neighbouring
        // pixels, is judged by its flatness.
        double mean[3];
        double C[3][3];
        moments.MeanAndCovariance(mean, C);
        const double meanSquare = C[2][2] - (plane[0] * C[0][2] + plane[1] * C[1][2]);
        if (!(meanSquare < tol * tol * (1.0 + plane[0] * plane[0] + plane[1] * plane[1])))
            continue;
        CQEX2DRegion2* s = kSmallPlanePrototype.NewIn(pSegments);
        const int k = nSegments + nNew++;
        ppTable[k] = s;
        for (int j = 0; j < 3; ++j)
            s->Plane[j] = plane[j];
        s->iLabel = k;
        s->Index = static_cast<short>(k);
        s->nPts = nRegion;
        s->nPix = nRegion;
        // The region's pixels, in row-major order, are all the pixels of its number.
        int* const pRegion = pQueue + iFirst;
        std::sort(pRegion, pRegion + nRegion);
        s->piPix = pMem->NewUninitialised<int>(static_cast<std::size_t>(nRegion));
        std::copy(pRegion, pRegion + nRegion, s->piPix);
        for (int i = 0; i < nRegion; ++i)
            L[pRegion[i]] = k;
    }
    return nNew;
}
