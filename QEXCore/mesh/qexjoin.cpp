// Moments are taken about the image centre and a reference disparity in doubles, from the plain
// integer sums (the refinement's when it gives them); the RSS of a set's plane is Cdd - c' inv(Cuv) c
// with c = (Cud, Cvd) on the centred moments, which leaves the offset out. Touching pairs are found
// in one pass over the label changes through an open-addressing table keyed by the pair.
#include "mesh/qexjoin.h"

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexpixelsimd.h"
#include "mesh/qexplanesums.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace
{
// The joining's sums are QEXPlaneSums about a reference point (see CJoinRun::Centred).
using QEXJoinSums = QEXPlaneSums;

// Residual sum of squares of the least-squares plane of the sums; negative when the pixels lie on
// one line (or are fewer than three).
double PlaneRss(const QEXJoinSums& s)
{
    const QEXCentredSums c = CentreSums(s);
    if (!c.bPlane)
        return -1.0;
    const double cdd = s.dd - s.d * s.d / s.n;
    const double explained = (c.cvv * c.cud * c.cud - 2.0 * c.cuv * c.cud * c.cvd + c.cuu * c.cvd * c.cvd) / c.det;
    return std::max(cdd - explained, 0.0);
}

// A touching pair; a and b are segment numbers (a < b) when found, then kept as given.
struct QEXJoinPair
{
    int a;
    int b;
    int nContact; // 4-neighbour pixel pairs across the border
    double cost;
};

// Fewest pixel pairs across the border of two segments that are joined: parts that touch at a corner
// or along a few pixels are as often two planes meeting there.
constexpr int kMinContact = 10;

constexpr double kNever = std::numeric_limits<double>::infinity();

class CJoinRun
{
  public:
    CJoinRun(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, int nSegments)
        : w(detector.width), h(detector.height), nSeg(nSegments), L(detector.planarLabels.data()),
          pDisp(detector.pointDisparity.data()), dMin(detector.useMinDisparity ? detector.minDisparity : 0),
          dMax(detector.maxDisparity), pSums(pScratch->New<QEXJoinSums>(static_cast<std::size_t>(nSegments))),
          pRss(pScratch->NewUninitialised<double>(static_cast<std::size_t>(nSegments))),
          pRoot(pScratch->NewUninitialised<int>(static_cast<std::size_t>(nSegments)))
    {
        // A planar map of nSeg regions has at most 3 nSeg - 6 adjacencies; the table is kept under
        // half full.
        nSlots = 16;
        while (nSlots < 8 * nSegments)
            nSlots *= 2;
        pSlots = pScratch->NewUninitialised<std::int64_t>(static_cast<std::size_t>(nSlots));
        pSlotPair = pScratch->NewUninitialised<int>(static_cast<std::size_t>(nSlots));
        std::fill(pSlots, pSlots + nSlots, std::int64_t{-1});
        pPairs = pScratch->NewUninitialised<QEXJoinPair>(static_cast<std::size_t>(3 * nSegments + 6));
        capacity = 3 * nSegments + 6;
        for (int k = 0; k < nSeg; ++k)
            pRoot[k] = k;
    }

    // The centred sums of every segment's valid pixels (from pGiven when given, else summed here),
    // and the pairs of segments that touch; with reach above 0 also those that face each other
    // across a strip of one other label (or of unlabelled pixels) at most reach pixels wide along a
    // row or a column: a wedge of a third plane that the growth drew between the two halves of a
    // plane.
    void Collect(int reach, const QEXPlaneSums* pGiven, CQEXMem* pScratch)
    {
        if (!pGiven)
        {
            QEXPlaneSums* const pOwn = pScratch->New<QEXPlaneSums>(static_cast<std::size_t>(nSeg));
            SumPixels(pOwn);
            pGiven = pOwn;
        }
        for (int k = 0; k < nSeg; ++k)
        {
            pSums[k] = Centred(pGiven[k]);
            pRss[k] = PlaneRss(pSums[k]);
        }
        for (int v = 0; v < h; ++v)
            TouchesOfRow(v, reach);
    }

    // Joins the cheapest pair while its cost is below maxCost; returns the number of joins. With
    // spreadFactor above 0, a pair whose parts both spread more than the noise is judged against
    // spreadFactor^2 times the smaller of their mean squared residuals instead, where that is the
    // larger limit: its cost is scaled to maxCost.
    int Join(double maxCost, double spreadFactor)
    {
        limit = maxCost;
        spread2 = spreadFactor * spreadFactor;
        for (int i = 0; i < nPairs; ++i)
            pPairs[i].cost = pPairs[i].nContact >= kMinContact ? Cost(pPairs[i].a, pPairs[i].b) : kNever;
        int nJoins = 0;
        for (;;)
        {
            int iBest = -1;
            for (int i = 0; i < nPairs; ++i)
                if (pPairs[i].cost < maxCost && (iBest < 0 || pPairs[i].cost < pPairs[iBest].cost))
                    iBest = i;
            if (iBest < 0)
                break;
            // The part with the lower number keeps it (segments stay in class order).
            const int a = std::min(pPairs[iBest].a, pPairs[iBest].b);
            const int b = std::max(pPairs[iBest].a, pPairs[iBest].b);
            pSums[a].Add(pSums[b]);
            pRss[a] = PlaneRss(pSums[a]);
            pRoot[b] = a;
            ++nJoins;
            // Pairs of b now belong to a; a pair of a with b is gone.
            for (int i = 0; i < nPairs; ++i)
            {
                QEXJoinPair& q = pPairs[i];
                if (q.a == b)
                    q.a = a;
                if (q.b == b)
                    q.b = a;
                if ((q.a == a || q.b == a) && q.cost < kNever)
                    q.cost = q.a == q.b ? kNever : Cost(q.a, q.b);
            }
        }
        return nJoins;
    }

    // Every segment's final part into pParts when given; otherwise every labelled pixel takes the
    // number of its segment's part.
    void Relabel(int* pParts)
    {
        for (int k = 0; k < nSeg; ++k)
        {
            int r = k;
            while (pRoot[r] != r)
                r = pRoot[r];
            pRoot[k] = r;
        }
        if (pParts)
        {
            std::copy(pRoot, pRoot + nSeg, pParts);
            return;
        }
        const int n = w * h;
        for (int p = 0; p < n; ++p)
            if (L[p] >= 0)
                L[p] = pRoot[L[p]];
    }

  private:
    bool Valid(int d) const { return d >= dMin && d <= dMax; }

    // The sums of every labelled valid pixel into pOut (zeroed), by runs of one label along a row.
    void SumPixels(QEXPlaneSums* pOut) const
    {
        for (int v = 0; v < h; ++v)
        {
            const int* const row = L + static_cast<std::ptrdiff_t>(v) * w;
            const short* const disp = pDisp + static_cast<std::ptrdiff_t>(v) * w;
            QEXRowRun run;
            int current = -1;
            for (int u = 0; u < w; ++u)
            {
                const int k = row[u];
                if (k < 0 || !Valid(disp[u]))
                    continue;
                if (k != current && current >= 0)
                    run.MoveTo(pOut[current], v);
                current = k;
                run.Add(u, disp[u]);
            }
            if (current >= 0)
                run.MoveTo(pOut[current], v);
        }
    }

    // Sums about the image centre (w / 2, h / 2) and the middle of the valid range
    // D / 2 = (dMin + dMax) / 2, from the plain ones: four times each centred second moment is an
    // integer, taken in 64 bits and scaled by a power of two, so the values are exact.
    QEXJoinSums Centred(const QEXPlaneSums& p) const
    {
        const auto i = [](double x) { return static_cast<std::int64_t>(x); };
        const std::int64_t n = i(p.n), su = i(p.u), sv = i(p.v), sd = i(p.d);
        const std::int64_t W = w, H = h, D = static_cast<std::int64_t>(dMin) + dMax;
        const auto half = [](std::int64_t x) { return 0.5 * static_cast<double>(x); };
        const auto quarter = [](std::int64_t x) { return 0.25 * static_cast<double>(x); };
        QEXJoinSums s;
        s.n = p.n;
        s.u = half(2 * su - n * W);
        s.v = half(2 * sv - n * H);
        s.d = half(2 * sd - n * D);
        s.uu = quarter(4 * i(p.uu) - 4 * W * su + n * W * W);
        s.uv = quarter(4 * i(p.uv) - 2 * H * su - 2 * W * sv + n * W * H);
        s.vv = quarter(4 * i(p.vv) - 4 * H * sv + n * H * H);
        s.ud = quarter(4 * i(p.ud) - 2 * D * su - 2 * W * sd + n * W * D);
        s.vd = quarter(4 * i(p.vd) - 2 * D * sv - 2 * H * sd + n * H * D);
        s.dd = quarter(4 * i(p.dd) - 4 * D * sd + n * D * D);
        return s;
    }

    // The touches of row v's pixels with their right and lower neighbours, in pixel order (a
    // pixel's lower one first): only where a label changes.
    void TouchesOfRow(int v, int reach)
    {
        const int row = v * w;
        const bool bBelow = v + 1 < h;
        int u = 0;
#if defined(__SSE2__)
        // Sixteen pixels whose right and lower neighbours carry their labels, and unlabelled ones,
        // need no look.
        for (; u + 16 < w; u += 16)
        {
            const int* const p = L + row + u;
            unsigned changes = ChangeBits(p, p + 1);
            if (bBelow)
                changes |= ChangeBits(p, p + w);
            changes &= ~static_cast<unsigned>(_mm_movemask_epi8(UnlabelledBytes(p)));
            for (; changes; changes &= changes - 1)
                TouchesOf(row, u + __builtin_ctz(changes), v, bBelow, reach);
        }
#endif
        for (; u < w; ++u)
            TouchesOf(row, u, v, bBelow, reach);
    }

    // Pixel (u, v) = row + u of a segment and its lower neighbour (when it is valid and bBelow),
    // then its right neighbour.
    void TouchesOf(int row, int u, int v, bool bBelow, int reach)
    {
        const int p = row + u;
        const int k = L[p];
        if (k < 0)
            return;
        if (bBelow && L[p + w] != k && Valid(pDisp[p]))
        {
            if (L[p + w] >= 0 && Valid(pDisp[p + w]))
                Touch(k, L[p + w]);
            if (reach > 0)
                Across(p, w, h - 1 - v, reach);
        }
        if (u + 1 < w && L[p + 1] != k)
        {
            if (L[p + 1] >= 0 && Valid(pDisp[p]) && Valid(pDisp[p + 1]))
                Touch(k, L[p + 1]);
            if (reach > 0)
                Across(p, 1, w - 1 - u, reach);
        }
    }

    // From pixel p of a segment, step pixels further on, at most nSteps: the pixels after p of a label
    // other than p's, at most reach of them, then a third segment.
    void Across(int p, int step, int nSteps, int reach)
    {
        const int k = L[p];
        const int m = L[p + step];
        if (k < 0 || m == k)
            return;
        int j = 1;
        while (j <= nSteps && j <= reach && L[p + j * step] == m)
            ++j;
        if (j > nSteps || L[p + j * step] == m)
            return;
        const int k2 = L[p + j * step];
        if (k2 >= 0 && k2 != k && j > 1)
            Touch(k, k2);
    }

    void Touch(int k1, int k2)
    {
        const int a = std::min(k1, k2);
        const int b = std::max(k1, k2);
        const std::int64_t key = static_cast<std::int64_t>(a) * nSeg + b;
        std::uint64_t i = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull >> 40;
        for (;;)
        {
            i &= static_cast<std::uint64_t>(nSlots - 1);
            if (pSlots[i] < 0)
                break;
            if (pSlots[i] == key)
            {
                ++pPairs[pSlotPair[i]].nContact;
                return;
            }
            ++i;
        }
        // A segment's pixels need not be connected after the refinement, so the planar-map bound can
        // be passed; pairs beyond it are simply not considered for joining.
        if (nPairs >= capacity)
            return;
        pSlots[i] = key;
        pSlotPair[i] = nPairs;
        pPairs[nPairs++] = QEXJoinPair{a, b, 1, kNever};
    }

    double Cost(int a, int b) const
    {
        const double rssA = pRss[a];
        const double rssB = pRss[b];
        if (rssA < 0.0 || rssB < 0.0)
            return kNever;
        QEXJoinSums s = pSums[a];
        s.Add(pSums[b]);
        const double rss = PlaneRss(s);
        if (rss < 0.0)
            return kNever;
        const double c = (rss - rssA - rssB) / std::min(pSums[a].n, pSums[b].n);
        if (!(spread2 > 0.0))
            return c;
        // Parts that are themselves far from planar (NYU's planes are not affine in the pixel) are
        // joined when the union's misfit is of the order of their own.
        const double own = spread2 * std::min(rssA / pSums[a].n, rssB / pSums[b].n);
        return own > limit ? c * (limit / own) : c;
    }

    const int w;
    const int h;
    const int nSeg;
    int* const L;
    const short* const pDisp;
    const int dMin;
    const int dMax;
    QEXJoinSums* const pSums;
    double* const pRss;
    int* const pRoot; // the part a segment was joined into, itself when none
    double limit = 0.0;   // the joining's largest cost, (j * n)^2
    double spread2 = 0.0; // the square of "PSD.Refine.JoinSpread", 0 = the noise alone sets the limit
    std::int64_t* pSlots = nullptr; // pair keys a * nSeg + b, -1 for a free slot
    int* pSlotPair = nullptr;       // the pair of each used slot
    int nSlots = 0;
    QEXJoinPair* pPairs = nullptr;
    int nPairs = 0;
    int capacity = 0;
};
} // namespace

int JoinAgreeingSegments(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, int nSegments, double noise,
                         const QEXPlaneSums* pSums, int* pParts)
{
    const std::size_t n = static_cast<std::size_t>(detector.width) * static_cast<std::size_t>(detector.height);
    if (!pScratch || nSegments < 2 || !(detector.refineJoin > 0.0) || detector.planarLabels.size() != n ||
        detector.pointDisparity.size() < n)
        return 0;
    const double tolerance = std::max(detector.refineJoin * noise, 0.5);
    CJoinRun run(detector, pScratch, nSegments);
    run.Collect(detector.refineJoinReach, pSums, pScratch);
    const int nJoins = run.Join(tolerance * tolerance, std::max(detector.refineJoinSpread, 0.0));
    if (nJoins > 0)
        run.Relabel(pParts);
    return nJoins;
}
