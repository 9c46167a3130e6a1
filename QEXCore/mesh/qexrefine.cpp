#include "mesh/qexrefine.h"

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexjoin.h"
#include "mesh/qexmesh.h"
#include "mesh/qexplanar.h"
#include "mesh/qexsmallplanes.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace
{
using Clock = std::chrono::steady_clock;

// Bits of the per-pixel state bytes.
constexpr unsigned char kValid = 0x1; // the pixel has a depth point
constexpr unsigned char kBand = 0x2;  // near a change of label

// Buckets of the growth queue over the residual range [0, tolerance).
constexpr int kBuckets = 32;

// Moment sums of a segment's pixels in (u, v, d) for the least-squares plane d = a*u + b*v + c.
struct QEXPlaneSums
{
    double n, u, v, d, uu, uv, ud, vv, vd;
};

void AddPixel(QEXPlaneSums& s, double u, double v, double d)
{
    s.n += 1.0;
    s.u += u;
    s.v += v;
    s.d += d;
    s.uu += u * u;
    s.uv += u * v;
    s.ud += u * d;
    s.vv += v * v;
    s.vd += v * d;
}

// The plane of the sums into plane[3]; false when there are fewer than three pixels or they lie on
// one line.
bool SolvePlane(const QEXPlaneSums& s, double plane[3])
{
    if (s.n < 3.0)
        return false;
    const double cuu = s.uu - s.u * s.u / s.n;
    const double cuv = s.uv - s.u * s.v / s.n;
    const double cvv = s.vv - s.v * s.v / s.n;
    const double cud = s.ud - s.u * s.d / s.n;
    const double cvd = s.vd - s.v * s.d / s.n;
    const double det = cuu * cvv - cuv * cuv;
    if (!(det > 1e-9 * (cuu * cvv + 1.0)))
        return false;
    plane[0] = (cud * cvv - cvd * cuv) / det;
    plane[1] = (cvd * cuu - cud * cuv) / det;
    plane[2] = (s.d - plane[0] * s.u - plane[1] * s.v) / s.n;
    return true;
}

// One queued offer of a segment to a pixel; entries of one bucket are linked first in first out.
struct QEXGrowEntry
{
    int iPix;
    int iLabel;
    int iNext; // next entry of the bucket, -1 for none
};

class CRefineRun
{
  public:
    CRefineRun(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, int nSegments, double tolerance)
        : det(detector), w(detector.width), h(detector.height), n(w * h), nSeg(nSegments), tol(tolerance),
          L(detector.planarLabels.data()), pDisp(detector.pointDisparity.data()),
          pState(pScratch->New<unsigned char>(static_cast<std::size_t>(n))),
          pCount(pScratch->New<int>(static_cast<std::size_t>(nSegments))),
          pSums(pScratch->New<QEXPlaneSums>(static_cast<std::size_t>(nSegments))),
          pPlanes(pScratch->NewUninitialised<double>(3 * static_cast<std::size_t>(nSegments))),
          pHasPlane(pScratch->New<unsigned char>(static_cast<std::size_t>(nSegments))),
          pEntries(nullptr), pScratchMem(pScratch)
    {
    }

    // Steps 2 and 3: fragments and the band lose their labels, then the planes of what is left.
    void Band(int minSize, int bandWidth)
    {
        const int dMin = det.useMinDisparity ? det.minDisparity : 0;
        const int dMax = det.maxDisparity;
        for (int p = 0; p < n; ++p)
        {
            const int d = pDisp[p];
            const bool bValid = d >= dMin && d <= dMax;
            pState[p] = bValid ? kValid : 0;
            if (bValid && L[p] >= 0)
                ++pCount[L[p]];
        }
        // A fragment's valid pixels are unlabelled; the label a pixel keeps is read through this.
        auto kept = [&](int p) { return L[p] >= 0 && pCount[L[p]] < minSize ? -1 : L[p]; };
        // Pixels on either side of a change of label between two valid pixels (row v is settled,
        // fragments unlabelled, before row v + 1 is compared with it).
        for (int v = 0; v < h; ++v)
        {
            const int row = v * w;
            for (int u = 0; u < w; ++u)
            {
                const int p = row + u;
                if (!(pState[p] & kValid))
                    continue;
                const int Lp = L[p] = kept(p);
                if (bandWidth <= 0)
                    continue;
                if (u + 1 < w && (pState[p + 1] & kValid) && kept(p + 1) != Lp)
                {
                    pState[p] |= kBand;
                    pState[p + 1] |= kBand;
                }
                if (v + 1 < h && (pState[p + w] & kValid) && kept(p + w) != Lp)
                {
                    pState[p] |= kBand;
                    pState[p + w] |= kBand;
                }
            }
        }
        // Widened by one pixel (4-neighbours) per further step; the new marks of a pass carry a
        // pass bit so that a pass widens only the previous one's. The last step is taken in the
        // pass below, which reads the marks without adding any.
        constexpr unsigned char kNew = 0x4;
        for (int r = 1; r + 1 < bandWidth; ++r)
        {
            for (int v = 0, p = 0; v < h; ++v)
                for (int u = 0; u < w; ++u, ++p)
                {
                    if ((pState[p] & (kBand | kNew)) != kBand)
                        continue;
                    if (u + 1 < w && (pState[p + 1] & (kValid | kBand)) == kValid)
                        pState[p + 1] |= kBand | kNew;
                    if (u > 0 && (pState[p - 1] & (kValid | kBand)) == kValid)
                        pState[p - 1] |= kBand | kNew;
                    if (v + 1 < h && (pState[p + w] & (kValid | kBand)) == kValid)
                        pState[p + w] |= kBand | kNew;
                    if (v > 0 && (pState[p - w] & (kValid | kBand)) == kValid)
                        pState[p - w] |= kBand | kNew;
                }
            for (int p = 0; p < n; ++p)
                pState[p] &= static_cast<unsigned char>(~kNew);
        }
        const bool bWiden = bandWidth >= 2;
        // Unlabel the band and sum the planes of the rest in the same pass.
        ClearSums();
        nFree = 0;
        for (int v = 0, p = 0; v < h; ++v)
            for (int u = 0; u < w; ++u, ++p)
            {
                const unsigned char st = pState[p];
                if (!(st & kValid))
                    continue;
                const bool bBand = (st & kBand) ||
                                   (bWiden && ((u + 1 < w && (pState[p + 1] & kBand)) || (u > 0 && (pState[p - 1] & kBand)) ||
                                               (v + 1 < h && (pState[p + w] & kBand)) || (v > 0 && (pState[p - w] & kBand))));
                if (bBand)
                    L[p] = -1;
                if (L[p] >= 0)
                    AddToSums(p, u, v);
                else
                    ++nFree;
            }
        SolvePlanes();
    }

    // Step 3 (with outliers): the pixels their own segment's plane does not explain within the
    // tolerance lose their label too, and the planes are fitted again without them.
    void DropOutliers()
    {
        for (int v = 0, p = 0; v < h; ++v)
            for (int u = 0; u < w; ++u, ++p)
            {
                const int k = L[p];
                if (k < 0 || !(pState[p] & kValid) || !pHasPlane[k])
                    continue;
                const double* plane = pPlanes + 3 * k;
                if (!(std::fabs(pDisp[p] - (plane[0] * u + plane[1] * v + plane[2])) < tol))
                {
                    L[p] = -1;
                    ++nFree;
                }
            }
        Fit();
    }

    // Step 5: the planes of the labelled valid pixels; pCount receives their numbers.
    void Fit()
    {
        ClearSums();
        for (int v = 0, p = 0; v < h; ++v)
            for (int u = 0; u < w; ++u, ++p)
                if ((pState[p] & kValid) && L[p] >= 0)
                    AddToSums(p, u, v);
        SolvePlanes();
    }

    // Step 4.
    void Grow()
    {
        // Every pixel is offered at most once by each of its four neighbours (when that neighbour
        // gets its label), plus once per labelled neighbour at the start: four entries per pixel.
        if (nFree == 0)
            return;
        capacity = 4 * nFree;
        pEntries = pScratchMem->NewUninitialised<QEXGrowEntry>(static_cast<std::size_t>(capacity));
        std::fill(head, head + kBuckets, -1);
        std::fill(tail, tail + kBuckets, -1);
        nEntries = 0;
        lowest = kBuckets;
        // Every unlabelled valid pixel is offered the segments of its labelled neighbours.
        for (int v = 0, q = 0; v < h; ++v)
            for (int u = 0; u < w; ++u, ++q)
            {
                if ((pState[q] & kValid) == 0 || L[q] >= 0)
                    continue;
                if (u + 1 < w && L[q + 1] >= 0 && (pState[q + 1] & kValid))
                    Offer(q, u, v, L[q + 1]);
                if (u > 0 && L[q - 1] >= 0 && (pState[q - 1] & kValid))
                    Offer(q, u, v, L[q - 1]);
                if (v + 1 < h && L[q + w] >= 0 && (pState[q + w] & kValid))
                    Offer(q, u, v, L[q + w]);
                if (v > 0 && L[q - w] >= 0 && (pState[q - w] & kValid))
                    Offer(q, u, v, L[q - w]);
            }
        while (lowest < kBuckets)
        {
            const int e = head[lowest];
            if (e < 0)
            {
                ++lowest;
                continue;
            }
            head[lowest] = pEntries[e].iNext;
            if (head[lowest] < 0)
                tail[lowest] = -1;
            const int p = pEntries[e].iPix;
            if (L[p] >= 0)
                continue;
            L[p] = pEntries[e].iLabel;
            OfferNeighbours(p);
        }
    }

    // Step 5: the planes of the final pixels, and the segments below minSize dropped. Returns the
    // number of segments left; pNewIndex[k] receives the new number of segment k, -1 when dropped.
    int Finish(int minSize, int* pNewIndex)
    {
        Fit();
        int nLeft = 0;
        for (int k = 0; k < nSeg; ++k)
            pNewIndex[k] = pCount[k] >= minSize && pCount[k] > 0 && pHasPlane[k] ? nLeft++ : -1;
        return nLeft;
    }

    const double* PlaneOf(int k) const { return pPlanes + 3 * k; }
    int ValidCount(int k) const { return pCount[k]; }

  private:
    void ClearSums()
    {
        std::fill(pCount, pCount + nSeg, 0);
        std::fill(pSums, pSums + nSeg, QEXPlaneSums{});
    }

    // Counts pixel p = (u, v) for its segment L[p] >= 0 and adds it to that segment's sums.
    void AddToSums(int p, int u, int v)
    {
        ++pCount[L[p]];
        AddPixel(pSums[L[p]], u, v, pDisp[p]);
    }

    void SolvePlanes()
    {
        for (int k = 0; k < nSeg; ++k)
            pHasPlane[k] = SolvePlane(pSums[k], pPlanes + 3 * k) ? 1 : 0;
    }

    // Queues segment k for pixel q = (u, v) when its plane explains the pixel.
    void Offer(int q, int u, int v, int k)
    {
        if (!pHasPlane[k])
            return;
        const double* plane = pPlanes + 3 * k;
        const double r = std::fabs(pDisp[q] - (plane[0] * u + plane[1] * v + plane[2]));
        if (!(r < tol))
            return;
        const int b = std::min(static_cast<int>(r * (kBuckets / tol)), kBuckets - 1);
        assert(nEntries < capacity && "a pixel is offered at most four times");
        if (nEntries >= capacity)
            return;
        const int e = nEntries++;
        pEntries[e] = QEXGrowEntry{q, k, -1};
        if (tail[b] >= 0)
            pEntries[tail[b]].iNext = e;
        else
            head[b] = e;
        tail[b] = e;
        lowest = std::min(lowest, b);
    }

    // Offers segment L[p] to every unlabelled valid 4-neighbour of p.
    void OfferNeighbours(int p)
    {
        const int k = L[p];
        const int u = p % w;
        const int v = p / w;
        if (u + 1 < w && L[p + 1] < 0 && (pState[p + 1] & kValid))
            Offer(p + 1, u + 1, v, k);
        if (u > 0 && L[p - 1] < 0 && (pState[p - 1] & kValid))
            Offer(p - 1, u - 1, v, k);
        if (v + 1 < h && L[p + w] < 0 && (pState[p + w] & kValid))
            Offer(p + w, u, v + 1, k);
        if (v > 0 && L[p - w] < 0 && (pState[p - w] & kValid))
            Offer(p - w, u, v - 1, k);
    }

    CQEXPlanarSurfaceDetector& det;
    const int w;
    const int h;
    const int n;
    const int nSeg;
    const double tol;
    int* const L;
    const short* const pDisp;
    unsigned char* const pState;
    int* const pCount;
    QEXPlaneSums* const pSums;
    double* const pPlanes;
    unsigned char* const pHasPlane;
    QEXGrowEntry* pEntries;
    CQEXMem* const pScratchMem;
    int nFree = 0; // unlabelled valid pixels after steps 2 and 3
    int capacity = 0;
    int nEntries = 0;
    int lowest = kBuckets;
    int head[kBuckets] = {};
    int tail[kBuckets] = {};
};

double MsSince(Clock::time_point& t)
{
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - t).count();
    t = now;
    return ms;
}

// The label at the pixel nearest the centroid of a triangle (which lies inside it), -1 for none. The
// triangle's points are not visited: their records are large, and the centroid stands for the
// triangle well once the borders are refined to the pixel.
int CentroidLabel(const CQEX2DRegion2* t, const int* L, int w, int n)
{
    // pEdge = A->B and its pNext = A->C: the centroid is A + (AB + AC) / 3, rounded.
    const QEXEdge* e = t->pEdge;
    if (!e || !e->pNext)
        return -1;
    const QEXEdge* f = e->pNext;
    const int u = e->iPix % w + static_cast<int>(std::lround((e->du + f->du) / 3.0));
    const int v = e->iPix / w + static_cast<int>(std::lround((e->dv + f->dv) / 3.0));
    const int p = v * w + u;
    return u >= 0 && u < w && p >= 0 && p < n ? L[p] : -1;
}
} // namespace

int RefinePlanarSegments(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXClass* pSegments,
                         CQEXMem* pMem, double noise, QEXRefineTimes* pTimes)
{
    if (!pTriangles || !pSegments || !pMem)
        return 0;
    const int nSeg = pSegments->Chain.count;
    const std::size_t n = static_cast<std::size_t>(detector.width) * static_cast<std::size_t>(detector.height);
    detector.bPlanarRefined = false;
    if (n == 0 || detector.planarLabels.size() != n || detector.pointDisparity.size() < n ||
        detector.triangleMap.size() != n || detector.planarSegmentTable.size() < static_cast<std::size_t>(nSeg))
        return nSeg;

    Clock::time_point t = Clock::now();
    // 1. Labels, and the segments by number.
    CQEX2DRegion2** const ppTable = detector.planarSegmentTable.data();
    int k = 0;
    for (QEXPtrChainElement* e = pSegments->Chain.pFirst; e; e = e->pNext, ++k)
    {
        ppTable[k] = static_cast<CQEX2DRegion2*>(e->pRecord);
        assert(ppTable[k]->iLabel == k && "both groupings number their segments in class order");
        if (ppTable[k]->iLabel != k)
            return nSeg;
    }
    int* const L = detector.planarLabels.data();
    PlanarSegmentLabels(detector, *pTriangles, *pSegments, L);
    if (pTimes)
        pTimes->labels = MsSince(t);

    const CQEXScratchScope scratch(detector.pScratchMem, pMem, pSegments->pMem);
    const double tolerance = std::max(1.0, detector.refineTolerance * noise);
    const int minSize = std::max(detector.refineMinSize, 0);
    CRefineRun run(detector, scratch.pMem, std::max(nSeg, 1), tolerance);
    // 2, 3.
    run.Band(minSize, detector.refineBand);
    if (detector.refineOutliers)
        run.DropOutliers();
    if (pTimes)
        pTimes->band = MsSince(t);
    // 4.
    run.Grow();
    if (pTimes)
        pTimes->grow = MsSince(t);
    JoinAgreeingSegments(detector, scratch.pMem, nSeg, noise);
    if (pTimes)
        pTimes->join = MsSince(t);
    // 4c.
    if (detector.refineSecondBand > 0)
    {
        run.Band(minSize, detector.refineSecondBand);
        run.Grow();
        if (pTimes)
            pTimes->second = MsSince(t);
    }

    // 5.
    int* const pNewIndex = scratch.pMem->NewUninitialised<int>(static_cast<std::size_t>(std::max(nSeg, 1)));
    int nLeft = run.Finish(minSize, pNewIndex);
    QEXPtrChainElement* pBefore = nullptr;
    QEXPtrChainElement* e = pSegments->Chain.pFirst;
    for (k = 0; k < nSeg; ++k)
    {
        QEXPtrChainElement* const pNext = e->pNext;
        CQEX2DRegion2* s = ppTable[k];
        const int iNew = pNewIndex[k];
        if (iNew < 0)
            pSegments->Chain.RemoveAfter(pBefore);
        else
        {
            const double* plane = run.PlaneOf(k);
            for (int j = 0; j < 3; ++j)
                s->Plane[j] = plane[j];
            s->iLabel = iNew;
            s->Index = static_cast<short>(iNew);
            s->nPts = run.ValidCount(k);
            s->nPix = 0;
            pBefore = e;
        }
        e = pNext;
    }
    CQEX2DRegion2** const pDropped =
        scratch.pMem->NewUninitialised<CQEX2DRegion2*>(static_cast<std::size_t>(std::max(nSeg, 1)));
    for (k = 0; k < nSeg; ++k)
    {
        pDropped[k] = ppTable[k];
        if (pNewIndex[k] >= 0)
            ppTable[pNewIndex[k]] = ppTable[k];
    }
    // Pixels of dropped segments, valid or not, lose their label.
    for (std::size_t p = 0; p < n; ++p)
        if (L[p] >= 0 && (L[p] = pNewIndex[L[p]]) >= 0)
            ++ppTable[L[p]]->nPix;
    for (k = 0; k < nLeft; ++k)
    {
        ppTable[k]->piPix = pMem->NewUninitialised<int>(static_cast<std::size_t>(ppTable[k]->nPix));
        ppTable[k]->nPix = 0;
    }
    for (std::size_t p = 0; p < n; ++p)
        if (L[p] >= 0)
        {
            CQEX2DRegion2* s = ppTable[L[p]];
            s->piPix[s->nPix++] = static_cast<int>(p);
        }

    if (pTimes)
        pTimes->refit = MsSince(t);
    nLeft += AddSmallPlanes(detector, scratch.pMem, pSegments, pMem, nLeft, noise);
    if (pTimes)
        pTimes->small = MsSince(t);
    // Triangles of the dropped segments (their ranges, list head ListIndex9) take the segment at
    // their centroid; the others keep theirs.
    const int offsetSegment = pTriangles->DataOffset7;
    for (k = 0; k < nSeg && offsetSegment >= 0; ++k)
    {
        if (pNewIndex[k] >= 0)
            continue;
        const QEXObjectRange range = ObjectRange(pDropped[k], pSegments->ListIndex9);
        for (void** pp = range.ppBegin; pp && pp < range.ppEnd; ++pp)
        {
            CQEX2DRegion2* tri = static_cast<CQEX2DRegion2*>(*pp);
            if (!tri || (tri->flags & QEX_TRIANGLE_INVALID) || !tri->pData)
                continue;
            const int label = CentroidLabel(tri, L, detector.width, static_cast<int>(n));
            tri->SetAttribute(offsetSegment, label >= 0 ? ppTable[label] : nullptr);
            tri->iLabel = label;
        }
    }
    detector.bPlanarRefined = true;
    if (pTimes)
        pTimes->triangles = MsSince(t);
    return nLeft;
}
