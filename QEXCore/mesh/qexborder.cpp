#include "mesh/qexborder.h"

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexpixelneighbours.h"
#include "mesh/qexpixelsimd.h"
#include "mesh/qexplanesums.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace
{
// Bits of the per-pixel queue bytes.
constexpr unsigned char kInRing = 0x1;  // in the ring now
constexpr unsigned char kTouched = 0x2; // queued before, listed in the touched pixels

class CBorderRun
{
  public:
    CBorderRun(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, int nSegments, QEXPlaneSums* pSegmentSums,
               double tolerance, double margin, double spread)
        : w(detector.width), h(detector.height), n(w * h), rows(w), nSeg(nSegments), tol(tolerance), margin(margin),
          spread(spread),
          dMin(detector.useMinDisparity ? detector.minDisparity : 0), dMax(detector.maxDisparity),
          dMin16(static_cast<short>(std::clamp(dMin, -32768, 32767))),
          dMax16(static_cast<short>(std::clamp(dMax, -32768, 32767))), L(detector.planarLabels.data()),
          pDisp(detector.pointDisparity.data()), pSums(pSegmentSums),
          pPlanes(pScratch->NewUninitialised<double>(4 * static_cast<std::size_t>(nSegments))),
          pQueued(pScratch->New<unsigned char>(static_cast<std::size_t>(n))),
          pRing(pScratch->NewUninitialised<int>(static_cast<std::size_t>(n))),
          pTouched(pScratch->NewUninitialised<int>(static_cast<std::size_t>(n)))
    {
    }

    // One pass from the planes and spreads of the pixels as they are; returns the number of moves.
    // The first pass looks for the border pixels over the whole image, a later one among the pixels
    // queued before, which hold every pixel whose label or a neighbour's label has changed since.
    int Pass(bool bFirst)
    {
        for (int k = 0; k < nSeg; ++k)
        {
            double* plane = pPlanes + 4 * k;
            if (!SolvePlane(pSums[k], plane))
            {
                std::fill(plane, plane + 4, std::numeric_limits<double>::quiet_NaN());
                continue;
            }
            const QEXPlaneSums& s = pSums[k];
            plane[3] = 1.0 / std::max(spread, std::sqrt(PlaneSquaredResiduals(s, plane) / s.n));
        }
        head = 0;
        count = 0;
        if (bFirst)
        {
            // Both pixels of every 4-neighbour pair of two labels; the rare pairs are looked at
            // closely.
            for (int v = 0; v < h; ++v)
            {
                const int row = v * w;
                const bool bBelow = v + 1 < h;
                int p = row;
#if defined(__SSE2__)
                // Sixteen pixels at a time: only those with a labelled valid right or lower
                // neighbour of another label, both labelled and valid, are looked at (a pair with
                // an unlabelled or invalid pixel is never queued); the last pixel of the row has no
                // right neighbour.
                for (; p + 16 < row + w; p += 16)
                {
                    const unsigned own = LabelledBits(p);
                    unsigned changes = ChangeBits(L + p, L + p + 1) & LabelledBits(p + 1);
                    if (bBelow)
                        changes |= ChangeBits(L + p, L + p + w) & LabelledBits(p + w);
                    for (changes &= own; changes; changes &= changes - 1)
                        LookAtPairs(p + __builtin_ctz(changes), true, bBelow);
                }
#endif
                for (; p < row + w; ++p)
                    LookAtPairs(p, p + 1 < row + w, bBelow);
            }
        }
        else
        {
            const int nBefore = nTouched;
            for (int i = 0; i < nBefore; ++i)
            {
                const int p = pTouched[i];
                const int v = rows.Row(p);
                if (!(pQueued[p] & kInRing) && OnBorder(p, p - v * w, v))
                    Push(p);
            }
        }
        int nMoves = 0;
        while (count > 0)
        {
            const int p = pRing[head];
            head = head + 1 == n ? 0 : head + 1;
            --count;
            pQueued[p] &= static_cast<unsigned char>(~kInRing);
            const int v = rows.Row(p);
            const int u = p - v * w;
            const int a = L[p];
            const int b = Better(p, u, v, a);
            if (b == a)
                continue;
            L[p] = b;
            AddPlanePixel(pSums[a], -1.0, u, v, pDisp[p]);
            AddPlanePixel(pSums[b], 1.0, u, v, pDisp[p]);
            ++nMoves;
            // The pixels of other segments beside it now face b here.
            ForEachPixelNeighbour(p, u, v, w, h, [&](int q) { PushIfOther(q, b); });
        }
        return nMoves;
    }

  private:
    bool Valid(int p) const { return pDisp[p] >= dMin && pDisp[p] <= dMax; }
    bool Labelled(int p) const { return L[p] >= 0 && Valid(p); }

#if defined(__SSE2__)
    // Bit i set when pixel p + i is labelled and valid, i < 16.
    unsigned LabelledBits(int p) const
    {
        const __m128i off = _mm_or_si128(UnlabelledBytes(L + p), OutsideBytes(pDisp + p, dMin16, dMax16));
        return ~static_cast<unsigned>(_mm_movemask_epi8(off)) & 0xffffu;
    }
#endif

    double Residual(int p, int u, int v, int k) const
    {
        const double* plane = pPlanes + 4 * k;
        return std::fabs(PlaneResidual(plane, u, v, pDisp[p]));
    }

    // Whether labelled valid pixel p has a labelled valid 4-neighbour of another segment.
    bool OnBorder(int p, int u, int v) const
    {
        if (!Labelled(p))
            return false;
        const int k = L[p];
        return (u + 1 < w && L[p + 1] != k && Labelled(p + 1)) || (u > 0 && L[p - 1] != k && Labelled(p - 1)) ||
               (v + 1 < h && L[p + w] != k && Labelled(p + w)) || (v > 0 && L[p - w] != k && Labelled(p - w));
    }

    // Pixel p's pairs with its right neighbour (with bRight, when it lies in the row) and, with
    // bBelow, its lower one.
    void LookAtPairs(int p, bool bRight, bool bBelow)
    {
        if (bRight && L[p] != L[p + 1])
            PushPair(p, p + 1);
        if (bBelow && L[p] != L[p + w])
            PushPair(p, p + w);
    }

    // Queues both pixels of a 4-neighbour pair of two labels when both are labelled and valid.
    void PushPair(int p, int q)
    {
        if (!Labelled(p) || !Labelled(q))
            return;
        if (!(pQueued[p] & kInRing))
            Push(p);
        if (!(pQueued[q] & kInRing))
            Push(q);
    }

    // The neighbouring segment pixel p of segment a goes to, a when none explains it better by more
    // than the margin (segments without a plane have NaN coefficients: they take no pixel, and a
    // pixel of one goes to any neighbour that explains it within the tolerance).
    int Better(int p, int u, int v, int a) const
    {
        const double rA = Residual(p, u, v, a) * pPlanes[4 * a + 3];
        double best = std::isnan(rA) ? std::numeric_limits<double>::infinity() : rA - margin;
        // A neighbour's scaled residual is never negative: a pixel its own plane explains within
        // the margin stays without a look at them.
        if (!(best > 0.0))
            return a;
        int iBest = a;
        auto consider = [&](int q)
        {
            const int k = L[q];
            if (k < 0 || k == a || k == iBest || !Valid(q))
                return;
            const double r = Residual(p, u, v, k);
            const double z = r * pPlanes[4 * k + 3];
            if (r < tol && z < best)
            {
                best = z;
                iBest = k;
            }
        };
        ForEachPixelNeighbour(p, u, v, w, h, consider);
        return iBest;
    }

    void Push(int p)
    {
        if (!(pQueued[p] & kTouched))
            pTouched[nTouched++] = p;
        pQueued[p] |= kInRing | kTouched;
        int tail = head + count;
        tail = tail >= n ? tail - n : tail;
        pRing[tail] = p;
        ++count;
    }

    // Queues labelled valid pixel q when it is of another segment than k and not queued yet.
    void PushIfOther(int q, int k)
    {
        if (!(pQueued[q] & kInRing) && L[q] != k && Labelled(q))
            Push(q);
    }

    const int w;
    const int h;
    const int n;
    const QEXRowDivider rows;
    const int nSeg;
    const double tol;
    const double margin;
    const double spread;
    const int dMin;
    const int dMax;
    const short dMin16; // dMin and dMax within the disparities' range
    const short dMax16;
    int* const L;
    const short* const pDisp;
    QEXPlaneSums* const pSums;      // the refinement's, kept up to date
    double* const pPlanes;          // four per segment: a, b, c, 1 / spread (NaN without a plane)
    unsigned char* const pQueued;   // kInRing, kTouched
    int* const pRing;               // the queued pixels, first in first out; each at most once
    int* const pTouched;            // every pixel queued so far, once
    int nTouched = 0;
    int head = 0;
    int count = 0;
};
} // namespace

int CompeteBorders(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, int nSegments, double noise,
                   QEXPlaneSums* pSums)
{
    const std::size_t n = static_cast<std::size_t>(detector.width) * static_cast<std::size_t>(detector.height);
    if (detector.refineBorder <= 0 || nSegments < 2 || !pScratch || !pSums || n == 0 || detector.planarLabels.size() != n ||
        detector.pointDisparity.size() < n)
        return 0;
    const double tolerance = std::max(1.0, detector.refineTolerance * noise);
    const double margin = std::max(0.0, detector.refineBorderMargin);
    CBorderRun run(detector, pScratch, nSegments, pSums, tolerance, margin, std::max(noise, 0.25));
    int nMoves = 0;
    for (int pass = 0; pass < detector.refineBorder; ++pass)
    {
        const int nPass = run.Pass(pass == 0);
        nMoves += nPass;
        if (nPass == 0)
            break;
    }
    return nMoves;
}
