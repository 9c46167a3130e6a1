// Moments are taken about the image centre and a reference disparity in doubles; the RSS of a set's
// plane is Cdd - c' inv(Cuv) c with c = (Cud, Cvd) on the centred moments, which leaves the offset out.
// Touching pairs are found in one pass over the pixels through an open-addressing table keyed by the
// pair.
#include "mesh/qexjoin.h"

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexplanesums.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace
{
struct QEXJoinSums
{
    double n, u, v, d, uu, uv, vv, ud, vd, dd;

    void Add(const QEXJoinSums& o)
    {
        n += o.n;
        u += o.u;
        v += o.v;
        d += o.d;
        uu += o.uu;
        uv += o.uv;
        vv += o.vv;
        ud += o.ud;
        vd += o.vd;
        dd += o.dd;
    }
};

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

    // The sums of every segment's valid pixels, and the pairs of segments that touch; with reach above
    // 0 also those that face each other across a strip of one other label (or of unlabelled pixels)
    // at most reach pixels wide along a row or a column: a wedge of a third plane that the growth
    // drew between the two halves of a plane.
    void Collect(int reach)
    {
        const double u0 = 0.5 * w;
        const double v0 = 0.5 * h;
        const double d0 = 0.5 * (dMin + dMax);
        for (int v = 0; v < h; ++v)
        {
            const int* const row = L + static_cast<std::ptrdiff_t>(v) * w;
            const short* const disp = pDisp + static_cast<std::ptrdiff_t>(v) * w;
            const bool bBelow = v + 1 < h;
            const double y = v - v0;
            // Runs of one label along the row: sums of u and d in integers, then added to the
            // segment's centred sums once per run.
            for (int u = 0; u < w;)
            {
                const int k = row[u];
                int uEnd = u + 1;
                while (uEnd < w && row[uEnd] == k)
                    ++uEnd;
                if (k < 0)
                {
                    u = uEnd;
                    continue;
                }
                std::int64_t n = 0, su = 0, suu = 0, sd = 0, sud = 0, sdd = 0;
                for (; u < uEnd; ++u)
                {
                    const std::int64_t d = disp[u];
                    if (d < dMin || d > dMax)
                        continue;
                    ++n;
                    su += u;
                    suu += static_cast<std::int64_t>(u) * u;
                    sd += d;
                    sud += u * d;
                    sdd += d * d;
                    if (bBelow && row[u + w] != k)
                    {
                        if (row[u + w] >= 0 && Valid(disp[u + w]))
                            Touch(k, row[u + w]);
                        if (reach > 0)
                            Across(v * w + u, w, h - 1 - v, reach);
                    }
                }
                if (uEnd < w && row[uEnd] >= 0 && Valid(disp[uEnd - 1]) && Valid(disp[uEnd]))
                    Touch(k, row[uEnd]);
                if (uEnd < w && reach > 0)
                    Across(v * w + uEnd - 1, 1, w - uEnd, reach);
                if (n == 0)
                    continue;
                const double dn = static_cast<double>(n);
                const double x = static_cast<double>(su) - dn * u0; // sum of u - u0
                const double z = static_cast<double>(sd) - dn * d0; // sum of d - d0
                QEXJoinSums& s = pSums[k];
                s.n += dn;
                s.u += x;
                s.v += dn * y;
                s.d += z;
                s.uu += static_cast<double>(suu) - u0 * (2.0 * static_cast<double>(su) - dn * u0);
                s.uv += x * y;
                s.vv += dn * y * y;
                s.ud += static_cast<double>(sud) - d0 * static_cast<double>(su) - u0 * z;
                s.vd += z * y;
                s.dd += static_cast<double>(sdd) - d0 * (2.0 * static_cast<double>(sd) - dn * d0);
            }
        }
        for (int k = 0; k < nSeg; ++k)
            pRss[k] = PlaneRss(pSums[k]);
    }

    // Joins the cheapest pair while its cost is below maxCost; returns the number of joins.
    int Join(double maxCost)
    {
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

    // Every labelled pixel takes the number of its segment's final part.
    void Relabel()
    {
        for (int k = 0; k < nSeg; ++k)
        {
            int r = k;
            while (pRoot[r] != r)
                r = pRoot[r];
            pRoot[k] = r;
        }
        const int n = w * h;
        for (int p = 0; p < n; ++p)
            if (L[p] >= 0)
                L[p] = pRoot[L[p]];
    }

  private:
    bool Valid(int d) const { return d >= dMin && d <= dMax; }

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
        return (rss - rssA - rssB) / std::min(pSums[a].n, pSums[b].n);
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
    std::int64_t* pSlots = nullptr; // pair keys a * nSeg + b, -1 for a free slot
    int* pSlotPair = nullptr;       // the pair of each used slot
    int nSlots = 0;
    QEXJoinPair* pPairs = nullptr;
    int nPairs = 0;
    int capacity = 0;
};
} // namespace

int JoinAgreeingSegments(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, int nSegments, double noise)
{
    const std::size_t n = static_cast<std::size_t>(detector.width) * static_cast<std::size_t>(detector.height);
    if (!pScratch || nSegments < 2 || !(detector.refineJoin > 0.0) || detector.planarLabels.size() != n ||
        detector.pointDisparity.size() < n)
        return 0;
    const double tolerance = std::max(detector.refineJoin * noise, 0.5);
    CJoinRun run(detector, pScratch, nSegments);
    run.Collect(detector.refineJoinReach);
    const int nJoins = run.Join(tolerance * tolerance);
    if (nJoins > 0)
        run.Relabel();
    return nJoins;
}
