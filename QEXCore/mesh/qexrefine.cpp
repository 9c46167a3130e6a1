#include "mesh/qexrefine.h"

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexborder.h"
#include "mesh/qexjoin.h"
#include "mesh/qexmesh.h"
#include "mesh/qexpeel.h"
#include "mesh/qexpeelblocks.h"
#include "mesh/qexplanar.h"
#include "mesh/qexpixelsimd.h"
#include "mesh/qexplanesums.h"
#include "mesh/qexsmallplanes.h"
#include "mesh/qexspikes.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace
{
using Clock = std::chrono::steady_clock;

// Bits of the per-pixel state bytes.
constexpr unsigned char kValid = 0x1; // the pixel has a depth point
constexpr unsigned char kFree = 0x2;  // valid and unlabelled, while the growth runs
// Bits 2 to 7 of a free pixel: 1 + the lowest bucket of its queued offers, 0 for none.
constexpr int kQueuedShift = 2;

// Bits of the per-pixel band bytes.
constexpr unsigned char kBand = 0x1; // near a change of label
constexpr unsigned char kNew = 0x2;  // marked by the current widening pass


// Buckets of the growth queue over the residual range [0, tolerance).
constexpr int kBuckets = 32;
static_assert((kBuckets << kQueuedShift) <= 0xff, "a pixel's lowest queued bucket fits its state byte");

// Longest stretch of a row summed in 64-bit integers before it is added to a segment's sums: keeps
// the stretch's sum of u * u below 2^63 for every image width.
constexpr int kStretch = 4096;

// One queued offer of a segment to pixel (u, v) = iPix; entries of one bucket are linked first in
// first out.
struct QEXGrowEntry
{
    int iPix;
    int v;
    int iLabel;
    int iNext; // next entry of the bucket, -1 for none
};

// The work of one refinement. Per-segment tables with a slot for "no segment" are indexed from -1.
class CRefineRun
{
  public:
    CRefineRun(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, int nSegments, double tolerance,
               const unsigned char* pSpikes)
        : w(detector.width), h(detector.height), n(w * h), nSeg(nSegments), tol(tolerance),
          bucketScale(kBuckets / tolerance), dMin(detector.useMinDisparity ? detector.minDisparity : 0),
          dMax(detector.maxDisparity), bBlockSums(dMin >= -32767), L(detector.planarLabels.data()),
          pDisp(detector.pointDisparity.data()),
          pState(pScratch->New<unsigned char>(static_cast<std::size_t>(n) + 2 * static_cast<std::size_t>(w + 1)) + w + 1),
          pValidCount(pScratch->New<int>(static_cast<std::size_t>(nSegments) + 1) + 1),
          pHoleCount(pScratch->New<int>(static_cast<std::size_t>(nSegments) + 1) + 1),
          pSpanBegin(pScratch->NewUninitialised<int>(static_cast<std::size_t>(nSegments) + 1) + 1),
          pSpanEnd(pScratch->NewUninitialised<int>(static_cast<std::size_t>(nSegments) + 1) + 1),
          pSums(pScratch->New<QEXPlaneSums>(static_cast<std::size_t>(nSegments))),
          pPlanes(pScratch->NewUninitialised<double>(3 * static_cast<std::size_t>(nSegments) + 3) + 3),
          pHasPlane(pScratch->New<unsigned char>(static_cast<std::size_t>(nSegments))),
          bAcross(detector.refineAcross != 0),
          pAcross(pScratch->NewUninitialised<double>(static_cast<std::size_t>(nSegments))), pSpike(pSpikes),
          pScratchMem(pScratch)
    {
        std::fill(pPlanes - 3, pPlanes, std::numeric_limits<double>::quiet_NaN());
    }

    // Steps 2 and 3: fragments and the band lose their labels, then the planes of what is left.
    //
    // Band may be taken again after the growth: the sums, the free pixels and the pixel counts
    // start afresh.
    void Band(int minSize, int bandWidth)
    {
        std::fill(pSums, pSums + nSeg, QEXPlaneSums{});
        std::fill(pValidCount - 1, pValidCount + nSeg, 0);
        std::fill(pHoleCount - 1, pHoleCount + nSeg, 0);
        std::fill(pSpanBegin - 1, pSpanBegin + nSeg, -1);
        nFree = 0;
        CountPixels();
        // A fragment's valid pixels are unlabelled; its pixels without depth keep the label.
        int* const pKeep = pScratchMem->NewUninitialised<int>(static_cast<std::size_t>(nSeg) + 1) + 1;
        pKeep[-1] = -1;
        bool bFragments = false;
        for (int k = 0; k < nSeg; ++k)
        {
            pKeep[k] = pValidCount[k] < minSize ? -1 : k;
            bFragments = bFragments || pKeep[k] < 0;
        }
        // Small fragments are looked for between their first and last pixel; when their spans add
        // up to the image, one pass over it.
        std::int64_t nSpan = 0;
        for (int k = 0; k < nSeg && bFragments; ++k)
            nSpan += pKeep[k] < 0 && pSpanBegin[k] >= 0 ? pSpanEnd[k] - pSpanBegin[k] : 0;
        if (bFragments && nSpan < n)
        {
            for (int k = 0; k < nSeg; ++k)
                if (pKeep[k] < 0 && pSpanBegin[k] >= 0)
                    for (int p = pSpanBegin[k]; p < pSpanEnd[k]; ++p)
                        L[p] = L[p] == k && pState[p] ? -1 : L[p];
        }
        else if (bFragments)
        {
            int p = 0;
#if defined(__SSE2__)
            // Sixteen pixels of a label that stays are left as they are.
            for (; p + 16 <= n; p += 16)
                if (pKeep[L[p]] != L[p] || !SameLabel(L + p, L[p]))
                    for (int q = p; q < p + 16; ++q)
                        L[q] = pState[q] ? pKeep[L[q]] : L[q];
#endif
            for (; p < n; ++p)
                L[p] = pState[p] ? pKeep[L[p]] : L[p];
        }
        unsigned char* const pBand = bandWidth > 0 ? MarkBorders() : nullptr;
        // Widened by one pixel (4-neighbours) per further step; the new marks of a pass carry a
        // pass bit so that a pass widens only the previous one's. The last step is taken in the
        // pass below, which reads the marks without adding any.
        for (int r = 1; r + 1 < bandWidth; ++r)
        {
            for (int v = 0, p = 0; v < h; ++v)
                for (int u = 0; u < w; ++u, ++p)
                {
                    if ((pBand[p] & (kBand | kNew)) != kBand)
                        continue;
                    if (u + 1 < w && pState[p + 1] && !pBand[p + 1])
                        pBand[p + 1] = kBand | kNew;
                    if (u > 0 && pState[p - 1] && !pBand[p - 1])
                        pBand[p - 1] = kBand | kNew;
                    if (v + 1 < h && pState[p + w] && !pBand[p + w])
                        pBand[p + w] = kBand | kNew;
                    if (v > 0 && pState[p - w] && !pBand[p - w])
                        pBand[p - w] = kBand | kNew;
                }
            for (int p = 0; p < n; ++p)
                pBand[p] &= kBand;
        }
        // Unlabel the band and sum the planes of the rest in the same pass.
        for (int v = 0; v < h; ++v)
        {
            const int row = v * w;
            if (pBand)
                UnlabelBand(pBand, v, bandWidth >= 2);
            SumRow(row, v);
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
                if (k < 0 || !pState[p] || !pHasPlane[k])
                    continue;
                const double* plane = pPlanes + 3 * k;
                // Times 1 (exactly) without "PSD.Refine.Across".
                const double r = std::fabs(PlaneResidual(plane, u, v, pDisp[p])) * pAcross[k];
                if (!(r < tol))
                    L[p] = -1;
            }
        // SumRow marks and counts every valid unlabelled pixel again: the band's with the dropped
        // ones.
        std::fill(pSums, pSums + nSeg, QEXPlaneSums{});
        nFree = 0;
        for (int v = 0; v < h; ++v)
            SumRow(v * w, v);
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
        for (int b = 0; b < kBuckets; ++b)
        {
            head[b] = -1;
            ppTail[b] = &head[b];
        }
        nEntries = 0;
        lowest = kBuckets;
        // Every unlabelled valid pixel, in row-major order, is offered the segments of its labelled
        // neighbours (valid and not free).
        for (int v = 0; v < h; ++v)
            OfferFromLabelled(v);
        while (lowest < kBuckets)
        {
            const int e = head[lowest];
            if (e < 0)
            {
                ++lowest;
                continue;
            }
            const QEXGrowEntry entry = pEntries[e];
            head[lowest] = entry.iNext;
            if (entry.iNext < 0)
                ppTail[lowest] = &head[lowest];
            const int p = entry.iPix;
            if (!(pState[p] & kFree))
                continue;
            const int k = entry.iLabel;
            pState[p] = kValid;
            L[p] = k;
            const int v = entry.v;
            const int u = p - v * w;
            AddPlanePixel(pSums[k], 1.0, u, v, pDisp[p]);
            if (u + 1 < w && IsFree(p + 1))
                Offer(p + 1, u + 1, v, k);
            if (u > 0 && IsFree(p - 1))
                Offer(p - 1, u - 1, v, k);
            if (v + 1 < h && IsFree(p + w))
                Offer(p + w, u, v + 1, k);
            if (v > 0 && IsFree(p - w))
                Offer(p - w, u, v - 1, k);
        }
    }

    // Step 4b, after the joining: the sums and counts of each joined segment k are added to those
    // of its part pPart[k] (the segment whose number its pixels are to carry).
    void Joined(const int* pPart)
    {
        for (int k = 0; k < nSeg; ++k)
        {
            const int j = pPart[k];
            if (j == k)
                continue;
            pSums[j].Add(pSums[k]);
            pSums[k] = QEXPlaneSums{};
            pHoleCount[j] += pHoleCount[k];
            pHoleCount[k] = 0;
        }
    }

    // Step 5: the planes of the final pixels (the sums of step 3 with the pixels the growth handed
    // out), and the segments below minSize dropped. Returns the number of segments left;
    // pNewIndex[k] receives the new number of segment k, -1 when dropped (pNewIndex[-1] = -1).
    int Finish(int minSize, int* pNewIndex)
    {
        SolvePlanes();
        int nLeft = 0;
        pNewIndex[-1] = -1;
        for (int k = 0; k < nSeg; ++k)
        {
            const int nValid = ValidCount(k);
            pNewIndex[k] = nValid >= minSize && nValid > 0 && pHasPlane[k] ? nLeft++ : -1;
        }
        return nLeft;
    }

    // The sums of every segment's valid pixels, which the border competition keeps up to date as it
    // moves pixels.
    QEXPlaneSums* Sums() { return pSums; }
    const double* PlaneOf(int k) const { return pPlanes + 3 * k; }
    // Valid pixels of segment k.
    int ValidCount(int k) const { return static_cast<int>(pSums[k].n); }
    // Pixels of segment k, with and without depth.
    int PixelCount(int k) const { return ValidCount(k) + pHoleCount[k]; }

  private:
    // Step 2's first pass: the valid bits, and per segment the pixels with and without depth.
    void CountPixels()
    {
        // Runs of one label are counted in registers.
        int current = L[0];
        int nRun = 0;
        int nValidRun = 0;
        int p = 0;
        auto count = [&](int q)
        {
            const unsigned char valid = pState[q];
            if (L[q] != current)
            {
                CountRun(current, nRun, nValidRun, q);
                current = L[q];
                nRun = nValidRun = 0;
            }
            ++nRun;
            nValidRun += valid;
        };
#if defined(__SSE2__)
        // Sixteen pixels at a time, split where the label changes (bit i of `changes`: pixel
        // p + i differs from the one before it, whose label is the current run's).
        if (n >= 16)
            for (; p < 16; ++p)
            {
                pState[p] = ValidAt(p);
                count(p);
            }
        for (; p + 16 <= n; p += 16)
        {
            __m128i invalid = OutsideBytes(pDisp + p, static_cast<short>(dMin), static_cast<short>(dMax));
            if (pSpike)
                invalid = _mm_or_si128(invalid, Load16(pSpike + p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pState + p), _mm_andnot_si128(invalid, _mm_set1_epi8(kValid)));
            const unsigned valid = ~static_cast<unsigned>(_mm_movemask_epi8(invalid)) & 0xffffu;
            int i = 0;
            for (unsigned changes = ChangeBits(L + p, L + p - 1); changes; changes &= changes - 1)
            {
                const int j = __builtin_ctz(changes);
                nRun += j - i;
                nValidRun += CountBits16(valid & ((1u << j) - (1u << i)));
                CountRun(current, nRun, nValidRun, p + j);
                current = L[p + j];
                nRun = nValidRun = 0;
                i = j;
            }
            nRun += 16 - i;
            nValidRun += CountBits16(valid >> i);
        }
#endif
        for (; p < n; ++p)
        {
            pState[p] = ValidAt(p);
            count(p);
        }
        CountRun(current, nRun, nValidRun, n);
    }

    // kValid for a pixel with a depth point that is not a spike, 0 otherwise.
    unsigned char ValidAt(int p) const
    {
        const int d = pDisp[p];
        return d >= dMin && d <= dMax && !(pSpike && pSpike[p]) ? kValid : 0;
    }

    // The run of label k of nRun pixels (nValidRun valid) that ends before pixel end.
    void CountRun(int k, int nRun, int nValidRun, int end)
    {
        pValidCount[k] += nValidRun;
        pHoleCount[k] += nRun - nValidRun;
        if (pSpanBegin[k] < 0)
            pSpanBegin[k] = end - nRun;
        pSpanEnd[k] = end;
    }

    // Marks the valid pixels with a valid 4-neighbour of another label, into a new array of band
    // bytes, one row at a time: a pixel is marked when it differs from its right, left, lower or
    // upper neighbour.
    unsigned char* MarkBorders()
    {
        unsigned char* const pBand = pScratchMem->NewUninitialised<unsigned char>(static_cast<std::size_t>(n));
        const std::size_t nRow = static_cast<std::size_t>(w) + 1;
        // Right differences with a zero before the first (the left one of pixel 0).
        unsigned char* const pRight = pScratchMem->New<unsigned char>(nRow) + 1;
        unsigned char* pBelow = pScratchMem->New<unsigned char>(nRow);
        unsigned char* pAbove = pScratchMem->New<unsigned char>(nRow);
        for (int v = 0; v < h; ++v)
        {
            const int* const Lr = L + v * w;
            const unsigned char* const S = pState + v * w;
            Differences(Lr, Lr + 1, S, S + 1, w - 1, pRight);
            pRight[w - 1] = 0;
            if (v + 1 < h)
                Differences(Lr, Lr + w, S, S + w, w, pBelow);
            else
                std::fill(pBelow, pBelow + w, 0);
            unsigned char* const B = pBand + v * w;
            int u = 0;
#if defined(__SSE2__)
            for (; u + 16 <= w; u += 16)
            {
                const __m128i m = _mm_or_si128(_mm_or_si128(Load16(pRight + u), Load16(pRight + u - 1)),
                                               _mm_or_si128(Load16(pBelow + u), Load16(pAbove + u)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(B + u), m);
            }
#endif
            for (; u < w; ++u)
                B[u] = pRight[u] | pRight[u - 1] | pBelow[u] | pAbove[u];
            std::swap(pAbove, pBelow);
        }
        return pBand;
    }

    // pOut[i] = 1 when pixels a and b (labels pA[i], pB[i], valid bytes pSA[i], pSB[i]) are both
    // valid and differ, 0 otherwise, for i < count.
    static void Differences(const int* pA, const int* pB, const unsigned char* pSA, const unsigned char* pSB,
                            int count, unsigned char* pOut)
    {
        int i = 0;
#if defined(__SSE2__)
        for (; i + 16 <= count; i += 16)
        {
            const __m128i eq0 = _mm_cmpeq_epi32(Load16(pA + i), Load16(pB + i));
            const __m128i eq1 = _mm_cmpeq_epi32(Load16(pA + i + 4), Load16(pB + i + 4));
            const __m128i eq2 = _mm_cmpeq_epi32(Load16(pA + i + 8), Load16(pB + i + 8));
            const __m128i eq3 = _mm_cmpeq_epi32(Load16(pA + i + 12), Load16(pB + i + 12));
            const __m128i eq = _mm_packs_epi16(_mm_packs_epi32(eq0, eq1), _mm_packs_epi32(eq2, eq3));
            const __m128i both = _mm_and_si128(Load16(pSA + i), Load16(pSB + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i), _mm_andnot_si128(eq, both));
        }
#endif
        for (; i < count; ++i)
            pOut[i] = pSA[i] & pSB[i] & static_cast<unsigned char>(pA[i] != pB[i]);
    }

    // The valid pixels of row v in the band (or, with bWiden, next to it) lose their label.
    void UnlabelBand(const unsigned char* pBand, int v, bool bWiden)
    {
        int* const Lr = L + v * w;
        const unsigned char* const S = pState + v * w;
        const unsigned char* const B = pBand + v * w;
        if (!bWiden)
        {
            for (int u = 0; u < w; ++u)
                Lr[u] = S[u] & B[u] ? -1 : Lr[u];
            return;
        }
        const unsigned char* const Bup = v > 0 ? B - w : B;
        const unsigned char* const Bdown = v + 1 < h ? B + w : B;
        auto near = [&](int u)
        { return B[u] | Bup[u] | Bdown[u] | (u > 0 ? B[u - 1] : 0) | (u + 1 < w ? B[u + 1] : 0); };
        Lr[0] = S[0] & near(0) ? -1 : Lr[0];
        int u = 1;
#if defined(__SSE2__)
        // Pixels 1 .. w - 2, whose left and right neighbours lie in the row; -1 is all bits set.
        for (; u + 16 < w; u += 16)
        {
            const __m128i m = _mm_or_si128(_mm_or_si128(Load16(B + u), Load16(B + u - 1)),
                                           _mm_or_si128(_mm_or_si128(Load16(B + u + 1), Load16(Bup + u)), Load16(Bdown + u)));
            const __m128i drop = _mm_sub_epi8(_mm_setzero_si128(), _mm_and_si128(m, Load16(S + u)));
            const __m128i lo = _mm_unpacklo_epi8(drop, drop);
            const __m128i hi = _mm_unpackhi_epi8(drop, drop);
            const __m128i masks[4] = {_mm_unpacklo_epi16(lo, lo), _mm_unpackhi_epi16(lo, lo),
                                      _mm_unpacklo_epi16(hi, hi), _mm_unpackhi_epi16(hi, hi)};
            for (int j = 0; j < 4; ++j)
            {
                __m128i* const pL = reinterpret_cast<__m128i*>(Lr + u + 4 * j);
                _mm_storeu_si128(pL, _mm_or_si128(_mm_loadu_si128(pL), masks[j]));
            }
        }
#endif
        for (; u < w; ++u)
            Lr[u] = S[u] & near(u) ? -1 : Lr[u];
    }

    // Adds the labelled valid pixels of row v (first pixel `row`) to their segments' sums; the
    // unlabelled ones are marked free and counted.
    void SumRow(int row, int v)
    {
        for (int u0 = 0; u0 < w; u0 += kStretch)
        {
            const int u1 = std::min(w, u0 + kStretch);
            int current = -1;
            QEXRowRun run;
            for (int u = u0; u < u1; ++u)
            {
                const int p = row + u;
#if defined(__SSE2__)
                // Sixteen pixels at a time: the unlabelled valid ones marked free and counted, the
                // labelled ones summed label by label (the sums are exact integers, so the order
                // in which pixels join them does not change them).
                if (bBlockSums && u + 16 <= u1)
                {
                    // Valid: any state but 0 (after the band, a free pixel's is kValid | kFree).
                    const __m128i state = Load16(pState + p);
                    const __m128i valid = _mm_cmpeq_epi8(_mm_and_si128(state, _mm_set1_epi8(kValid)), _mm_set1_epi8(kValid));
                    const __m128i unlabelled = LabelBytes(L + p, -1);
                    const __m128i free = _mm_and_si128(valid, unlabelled);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(pState + p),
                                     _mm_or_si128(state, _mm_and_si128(free, _mm_set1_epi8(kFree))));
                    nFree += SetBytes(free);
                    for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(unlabelled, valid))); m;)
                    {
                        const int k = L[p + __builtin_ctz(m)];
                        const __m128i onRun = _mm_and_si128(valid, LabelBytes(L + p, k));
                        if (k != current)
                        {
                            if (current >= 0)
                                run.MoveTo(pSums[current], v);
                            current = k;
                        }
                        AddBlock(run, u, pDisp + p, onRun);
                        m &= ~static_cast<unsigned>(_mm_movemask_epi8(onRun));
                    }
                    u += 15;
                    continue;
                }
#endif
                if (!pState[p])
                    continue;
                const int k = L[p];
                if (k < 0)
                {
                    pState[p] = kValid | kFree;
                    ++nFree;
                    continue;
                }
                if (k != current)
                {
                    if (current >= 0)
                        run.MoveTo(pSums[current], v);
                    current = k;
                }
                run.Add(u, pDisp[p]);
            }
            if (current >= 0)
                run.MoveTo(pSums[current], v);
        }
    }

#if defined(__SSE2__)
    // The sum of the four 32-bit lanes of x, which fits 32 bits.
    static std::int32_t LaneSum(__m128i x)
    {
        x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4e));
        x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xb1));
        return _mm_cvtsi128_si32(x);
    }

    // The sum of the two 64-bit lanes of x.
    static std::int64_t WideLaneSum(__m128i x)
    {
        std::int64_t sum = 0;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(&sum), _mm_add_epi64(x, _mm_unpackhi_epi64(x, x)));
        return sum;
    }

    // Adds the pixels u + i, i < 16, of a row whose byte of `valid` is set (disparities pD[i]) to
    // the run. Pairs of products in 32-bit lanes: |d| <= 32767 keeps a lane's four squares below
    // 2^32 (bBlockSums), and the sixteen disparities' and weighted disparities' sums below 2^31;
    // the offsets i and their squares (at most 225) are summed as bytes.
    static void AddBlock(QEXRowRun& run, int u, const short* pD, __m128i valid)
    {
        const __m128i zero = _mm_setzero_si128();
        const __m128i d0 = _mm_and_si128(Load16(pD), _mm_unpacklo_epi8(valid, valid));
        const __m128i d1 = _mm_and_si128(Load16(pD + 8), _mm_unpackhi_epi8(valid, valid));
        const __m128i ones = _mm_set1_epi16(1);
        const __m128i sum = _mm_add_epi32(_mm_madd_epi16(d0, ones), _mm_madd_epi16(d1, ones));
        const __m128i weighted = _mm_add_epi32(_mm_madd_epi16(d0, _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)),
                                               _mm_madd_epi16(d1, _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15)));
        const __m128i squares = _mm_add_epi32(_mm_madd_epi16(d0, d0), _mm_madd_epi16(d1, d1));
        const __m128i offsets = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i offsetSquares =
            _mm_setr_epi8(0, 1, 4, 9, 16, 25, 36, 49, 64, 81, 100, 121, static_cast<char>(144),
                          static_cast<char>(169), static_cast<char>(196), static_cast<char>(225));
        const std::int64_t sd = LaneSum(sum);
        const std::int64_t sid = LaneSum(weighted);
        const std::int64_t si = WideLaneSum(_mm_sad_epu8(_mm_and_si128(valid, offsets), zero));
        const std::int64_t sii = WideLaneSum(_mm_sad_epu8(_mm_and_si128(valid, offsetSquares), zero));
        const std::int64_t sdd =
            WideLaneSum(_mm_add_epi64(_mm_unpacklo_epi32(squares, zero), _mm_unpackhi_epi32(squares, zero)));
        const std::int64_t nValid = SetBytes(valid);
        const std::int64_t u0 = u;
        run.n += nValid;
        run.u += nValid * u0 + si;
        run.uu += nValid * u0 * u0 + 2 * u0 * si + sii;
        run.d += sd;
        run.ud += u0 * sd + sid;
        run.dd += sdd;
    }
#endif

    // Segments without a plane get NaN coefficients, which explain no pixel.
    void SolvePlanes()
    {
        for (int k = 0; k < nSeg; ++k)
        {
            pHasPlane[k] = SolvePlane(pSums[k], pPlanes + 3 * k) ? 1 : 0;
            pAcross[k] = bAcross && pHasPlane[k] ? 1.0 / std::sqrt(1.0 + pPlanes[3 * k] * pPlanes[3 * k] +
                                                                   pPlanes[3 * k + 1] * pPlanes[3 * k + 1])
                                                 : 1.0;
            if (!pHasPlane[k])
                std::fill(pPlanes + 3 * k, pPlanes + 3 * k + 3, std::numeric_limits<double>::quiet_NaN());
        }
    }

    bool IsFree(int p) const { return (pState[p] & kFree) != 0; }

    // The growth's first offers to the free pixels of row v, in order: each is offered the
    // segments of its right, left, lower and upper neighbours that are labelled and valid (state
    // kValid alone). Offers change only the queued bits of free pixels.
    void OfferFromLabelled(int v)
    {
        const int row = v * w;
        int u = 0;
#if defined(__SSE2__)
        // Sixteen pixels at a time: only those that are free and have such a neighbour are
        // looked at (the rows above and below the image are zero bytes; a row's first pixel has
        // no left neighbour and its last no right one).
        const __m128i labelled = _mm_set1_epi8(kValid);
        const __m128i freeBit = _mm_set1_epi8(kFree);
        for (; u + 16 <= w; u += 16)
        {
            const unsigned char* const S = pState + row + u;
            const unsigned free = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(Load16(S), freeBit), freeBit)));
            if (free == 0)
                continue;
            unsigned right = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(S + 1), labelled)));
            unsigned left = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(S - 1), labelled)));
            const unsigned below = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(S + w), labelled)));
            const unsigned above = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(S - w), labelled)));
            if (u == 0)
                left &= ~1u;
            if (u + 16 == w)
                right &= 0x7fffu;
            for (unsigned m = free & (right | left | below | above); m; m &= m - 1)
            {
                const int i = __builtin_ctz(m);
                OfferLabelled(row + u + i, u + i, v,
                              (right >> i & 1u) | (left >> i & 1u) << 1 | (below >> i & 1u) << 2 | (above >> i & 1u) << 3);
            }
        }
#endif
        for (; u < w; ++u)
        {
            const int q = row + u;
            if (IsFree(q))
                OfferLabelled(q, u, v,
                              static_cast<unsigned>(u + 1 < w && pState[q + 1] == kValid) |
                                  static_cast<unsigned>(u > 0 && pState[q - 1] == kValid) << 1 |
                                  static_cast<unsigned>(v + 1 < h && pState[q + w] == kValid) << 2 |
                                  static_cast<unsigned>(v > 0 && pState[q - w] == kValid) << 3);
        }
    }

    // Offers free pixel q = (u, v) the segments of the neighbours of `labelled` (bits 0 to 3: right,
    // left, lower, upper), in that order.
    void OfferLabelled(int q, int u, int v, unsigned labelled)
    {
        const int offsets[4] = {1, -1, w, -w};
        for (; labelled; labelled &= labelled - 1)
            Offer(q, u, v, L[q + offsets[__builtin_ctz(labelled)]]);
    }

    // Queues segment k for pixel q = (u, v) when its plane explains the pixel (segments without a
    // plane have NaN coefficients, which explain none).
    // Inlined into the growth's loop, whose time it is.
    [[gnu::always_inline]] void Offer(int q, int u, int v, int k)
    {
        // An offer in the same or a lower bucket is queued before this one, and while the pixel is
        // free none of its offers has come out: that one gives the pixel its label, this one would
        // find it taken.
        const int queued = pState[q] >> kQueuedShift;
        const double* plane = pPlanes + 3 * k;
        // Times 1 (exactly) without "PSD.Refine.Across".
        const double r = std::fabs(PlaneResidual(plane, u, v, pDisp[q])) * pAcross[k];
        if (!(r < tol))
            return;
        const int b = std::min(static_cast<int>(r * bucketScale), kBuckets - 1);
        if (queued != 0 && b >= queued - 1)
            return;
        assert(nEntries < capacity && "a pixel is offered at most four times");
        if (nEntries >= capacity)
            return;
        pState[q] = static_cast<unsigned char>((pState[q] & (kValid | kFree)) | ((b + 1) << kQueuedShift));
        const int e = nEntries++;
        pEntries[e] = QEXGrowEntry{q, v, k, -1};
        *ppTail[b] = e;
        ppTail[b] = &pEntries[e].iNext;
        lowest = std::min(lowest, b);
    }

    const int w;
    const int h;
    const int n;
    const int nSeg;
    const double tol;
    const double bucketScale; // buckets per disparity unit of residual
    const int dMin;
    const int dMax;
    const bool bBlockSums; // valid disparities fit AddBlock's lanes
    int* const L;
    const short* const pDisp;
    unsigned char* const pState; // w + 1 zero bytes before and after the image
    int* const pValidCount; // from the latest Band's first pass, indexed from -1
    int* const pHoleCount;  // pixels without depth, indexed from -1
    int* const pSpanBegin;  // first pixel of each label in the latest Band, -1 for none; from -1
    int* const pSpanEnd;    // one after its last pixel
    QEXPlaneSums* const pSums;
    double* const pPlanes; // three per segment, indexed from -1 (no segment: NaN)
    unsigned char* const pHasPlane;
    const bool bAcross;    // "PSD.Refine.Across"
    double* const pAcross; // 1 / sqrt(1 + a^2 + b^2) of each segment's plane with bAcross, else 1
    const unsigned char* const pSpike; // with "PSD.Refine.Spikes": 0xff for a spike, counted as without depth
    CQEXMem* const pScratchMem;
    QEXGrowEntry* pEntries = nullptr;
    int nFree = 0; // unlabelled valid pixels after steps 2 and 3
    int capacity = 0;
    int nEntries = 0;
    int lowest = kBuckets;
    int head[kBuckets] = {};
    int* ppTail[kBuckets] = {}; // where the next entry of a bucket is linked
};

double MsSince(Clock::time_point& t)
{
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - t).count();
    t = now;
    return ms;
}

// s / 3 rounded to the nearest integer (never halfway), in integers: floor((s + 1) / 3).
int RoundedThird(int s)
{
    const int t = s + 1;
    return t >= 0 ? t / 3 : -((2 - t) / 3);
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
    const int v0 = e->iPix / w;
    const int u = e->iPix - v0 * w + RoundedThird(e->du + f->du);
    const int v = v0 + RoundedThird(e->dv + f->dv);
    const int p = v * w + u;
    return u >= 0 && u < w && p >= 0 && p < n ? L[p] : -1;
}
// L[p] = pMap[L[p]] for every pixel p < n.
void RenumberLabels(int* L, int n, const int* pMap)
{
    int p = 0;
#if defined(__SSE2__)
    for (; p + 16 <= n; p += 16)
    {
        if (!SameLabel(L + p, L[p]))
        {
            for (int q = p; q < p + 16; ++q)
                L[q] = pMap[L[q]];
            continue;
        }
        const __m128i labels = _mm_set1_epi32(pMap[L[p]]);
        for (int j = 0; j < 16; j += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(L + p + j), labels);
    }
#endif
    for (; p < n; ++p)
        L[p] = pMap[L[p]];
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
    // 1b.
    const unsigned char* const pSpikes = MarkSpikes(detector, scratch.pMem, detector.refineSpikes * tolerance);
    if (pTimes)
        pTimes->spikes = MsSince(t);
    CRefineRun run(detector, scratch.pMem, std::max(nSeg, 1), tolerance, pSpikes);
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
    // Each segment's part after the joining (indexed from -1); the pixels take their part's number
    // in step 5's pass, or before the second band.
    const std::size_t nTable = static_cast<std::size_t>(std::max(nSeg, 1)) + 1;
    int* const pPart = scratch.pMem->NewUninitialised<int>(nTable) + 1;
    for (k = -1; k < nSeg; ++k)
        pPart[k] = k;
    const bool bJoined = JoinAgreeingSegments(detector, scratch.pMem, nSeg, noise, run.Sums(), pPart) > 0;
    if (bJoined)
        run.Joined(pPart);
    if (pTimes)
        pTimes->join = MsSince(t);
    // The border competition and the second band read the pixels' labels: they take their part's
    // number first.
    if (bJoined && (detector.refineBorder > 0 || detector.refineSecondBand > 0))
    {
        RenumberLabels(L, static_cast<int>(n), pPart);
        for (k = 0; k < nSeg; ++k)
            pPart[k] = k;
    }
    CompeteBorders(detector, scratch.pMem, nSeg, noise, run.Sums());
    if (pTimes)
        pTimes->border = MsSince(t);
    // 4d.
    if (detector.refineSecondBand > 0)
    {
        run.Band(minSize, detector.refineSecondBand);
        run.Grow();
        if (pTimes)
            pTimes->second = MsSince(t);
    }

    // 5.
    int* const pNewIndex = scratch.pMem->NewUninitialised<int>(nTable) + 1;
    int nLeft = run.Finish(minSize, pNewIndex);
    // The final number of each label the pixels carry (a joined segment's is its part's).
    int* const pFinal = scratch.pMem->NewUninitialised<int>(nTable) + 1;
    for (k = -1; k < nSeg; ++k)
        pFinal[k] = pNewIndex[pPart[k]];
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
            s->nPix = run.PixelCount(k);
            pBefore = e;
        }
        e = pNext;
    }
    CQEX2DRegion2** const pDropped =
        scratch.pMem->NewUninitialised<CQEX2DRegion2*>(static_cast<std::size_t>(std::max(nSeg, 1)));
    int** const ppWrite = scratch.pMem->NewUninitialised<int*>(static_cast<std::size_t>(std::max(nSeg, 1)));
    for (k = 0; k < nSeg; ++k)
    {
        pDropped[k] = ppTable[k];
        if (pNewIndex[k] >= 0)
            ppTable[pNewIndex[k]] = ppTable[k];
    }
    for (k = 0; k < nLeft; ++k)
        ppWrite[k] = ppTable[k]->piPix = pMem->NewUninitialised<int>(static_cast<std::size_t>(ppTable[k]->nPix));
    // Pixels of dropped segments, valid or not, lose their label; the others go to their segment's
    // list in row-major order (the write position of a run of one label stays in a register).
    int current = -1;
    int* pWrite = nullptr;
    // The write position of `label`'s list, the current one kept.
    auto writeTo = [&](int label)
    {
        if (label == current)
            return;
        if (current >= 0)
            ppWrite[current] = pWrite;
        current = label;
        pWrite = ppWrite[label];
    };
    auto list = [&](int p)
    {
        const int label = L[p] = pFinal[L[p]];
        if (label < 0)
            return;
        writeTo(label);
        *pWrite++ = p;
    };
    int p = 0;
#if defined(__SSE2__)
    // Sixteen pixels of one label at a time: one number for all, and sixteen consecutive pixels.
    for (; p + 16 <= static_cast<int>(n); p += 16)
    {
        if (!SameLabel(L + p, L[p]))
        {
            for (int q = p; q < p + 16; ++q)
                list(q);
            continue;
        }
        const int label = pFinal[L[p]];
        const __m128i labels = _mm_set1_epi32(label);
        for (int j = 0; j < 16; j += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(L + p + j), labels);
        if (label < 0)
            continue;
        writeTo(label);
        const __m128i first = _mm_add_epi32(_mm_set1_epi32(p), _mm_setr_epi32(0, 1, 2, 3));
        for (int j = 0; j < 16; j += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pWrite + j), _mm_add_epi32(first, _mm_set1_epi32(j)));
        pWrite += 16;
    }
#endif
    for (; p < static_cast<int>(n); ++p)
        list(p);
    if (current >= 0)
        ppWrite[current] = pWrite;
    for (k = 0; k < nLeft; ++k)
        assert(ppWrite[k] == ppTable[k]->piPix + ppTable[k]->nPix && "every pixel of a segment is listed");

    if (pTimes)
        pTimes->refit = MsSince(t);
    nLeft += PeelPlanes(detector, scratch.pMem, pSegments, pMem, nLeft, noise);
    nLeft += PeelBlockPlanes(detector, scratch.pMem, pSegments, pMem, nLeft, noise);
    if (pTimes)
        pTimes->peel = MsSince(t);
    nLeft += AddSmallPlanes(detector, scratch.pMem, pSegments, pMem, nLeft, noise, pSpikes);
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
