#include "mesh/qexborder.h"

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexplanesums.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// Moment sums of a segment's valid pixels in (u, v, d). Every term is an integer and so is every
// sum, which doubles hold exactly at the image sizes the detector takes: taking a pixel out again
// leaves the sums as if it had never been added.
struct QEXBorderSums
{
    double n, u, v, d, uu, uv, ud, vv, vd, dd;

    // Adds (sign +1) or removes (sign -1) pixel (u, v) of disparity d.
    void Add(double sign, double pu, double pv, double pd)
    {
        n += sign;
        u += sign * pu;
        v += sign * pv;
        d += sign * pd;
        uu += sign * pu * pu;
        uv += sign * pu * pv;
        ud += sign * pu * pd;
        vv += sign * pv * pv;
        vd += sign * pv * pd;
        dd += sign * pd * pd;
    }
};

class CBorderRun
{
  public:
    CBorderRun(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, int nSegments, double tolerance, double margin,
               double spread)
        : w(detector.width), h(detector.height), n(w * h), nSeg(nSegments), tol(tolerance), margin(margin), spread(spread),
          dMin(detector.useMinDisparity ? detector.minDisparity : 0), dMax(detector.maxDisparity),
          L(detector.planarLabels.data()), pDisp(detector.pointDisparity.data()),
          pSums(pScratch->New<QEXBorderSums>(static_cast<std::size_t>(nSegments))),
          pPlanes(pScratch->NewUninitialised<double>(4 * static_cast<std::size_t>(nSegments))),
          pQueued(pScratch->New<unsigned char>(static_cast<std::size_t>(n))),
          pRing(pScratch->NewUninitialised<int>(static_cast<std::size_t>(n)))
    {
        for (int v = 0, p = 0; v < h; ++v)
            for (int u = 0; u < w; ++u, ++p)
                if (L[p] >= 0 && Valid(p))
                    pSums[L[p]].Add(1.0, u, v, pDisp[p]);
    }

    // One pass from the current planes; returns the number of moves.
    int Pass()
    {
        for (int k = 0; k < nSeg; ++k)
        {
            double* plane = pPlanes + 4 * k;
            if (!SolvePlane(pSums[k], plane))
            {
                std::fill(plane, plane + 4, std::numeric_limits<double>::quiet_NaN());
                continue;
            }
            const QEXBorderSums& s = pSums[k];
            const double a = plane[0], b = plane[1], c = plane[2];
            // RSS = sum (d - a u - b v - c)^2 expanded over the sums.
            const double rss = s.dd + a * a * s.uu + b * b * s.vv + c * c * s.n - 2.0 * a * s.ud - 2.0 * b * s.vd -
                               2.0 * c * s.d + 2.0 * a * b * s.uv + 2.0 * a * c * s.u + 2.0 * b * c * s.v;
            plane[3] = 1.0 / std::max(spread, std::sqrt(std::max(rss, 0.0) / s.n));
        }
        head = 0;
        count = 0;
        for (int v = 0, p = 0; v < h; ++v)
            for (int u = 0; u < w; ++u, ++p)
                if (OnBorder(p, u, v))
                    Push(p);
        int nMoves = 0;
        while (count > 0)
        {
            const int p = pRing[head];
            head = head + 1 == n ? 0 : head + 1;
            --count;
            pQueued[p] = 0;
            const int v = p / w;
            const int u = p - v * w;
            const int a = L[p];
            const int b = Better(p, u, v, a);
            if (b == a)
                continue;
            L[p] = b;
            pSums[a].Add(-1.0, u, v, pDisp[p]);
            pSums[b].Add(1.0, u, v, pDisp[p]);
            ++nMoves;
            // The pixels of other segments beside it now face b here.
            if (u + 1 < w)
                PushIfOther(p + 1, b);
            if (u > 0)
                PushIfOther(p - 1, b);
            if (v + 1 < h)
                PushIfOther(p + w, b);
            if (v > 0)
                PushIfOther(p - w, b);
        }
        return nMoves;
    }

  private:
    bool Valid(int p) const { return pDisp[p] >= dMin && pDisp[p] <= dMax; }
    bool Labelled(int p) const { return L[p] >= 0 && Valid(p); }

    double Residual(int p, int u, int v, int k) const
    {
        const double* plane = pPlanes + 4 * k;
        return std::fabs(pDisp[p] - (plane[0] * u + plane[1] * v + plane[2]));
    }

    // Whether labelled valid pixel p has a labelled valid 4-neighbour of another segment.
    bool OnBorder(int p, int u, int v) const
    {
        if (!Labelled(p))
            return false;
        const int k = L[p];
        return (u + 1 < w && Labelled(p + 1) && L[p + 1] != k) || (u > 0 && Labelled(p - 1) && L[p - 1] != k) ||
               (v + 1 < h && Labelled(p + w) && L[p + w] != k) || (v > 0 && Labelled(p - w) && L[p - w] != k);
    }

    // The neighbouring segment pixel p of segment a goes to, a when none explains it better by more
    // than the margin (segments without a plane have NaN coefficients: they take no pixel, and a
    // pixel of one goes to any neighbour that explains it within the tolerance).
    int Better(int p, int u, int v, int a) const
    {
        const double rA = Residual(p, u, v, a) * pPlanes[4 * a + 3];
        double best = std::isnan(rA) ? std::numeric_limits<double>::infinity() : rA - margin;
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
        if (u + 1 < w)
            consider(p + 1);
        if (u > 0)
            consider(p - 1);
        if (v + 1 < h)
            consider(p + w);
        if (v > 0)
            consider(p - w);
        return iBest;
    }

    void Push(int p)
    {
        pQueued[p] = 1;
        int tail = head + count;
        tail = tail >= n ? tail - n : tail;
        pRing[tail] = p;
        ++count;
    }

    // Queues labelled valid pixel q when it is of another segment than k and not queued yet.
    void PushIfOther(int q, int k)
    {
        if (!pQueued[q] && L[q] != k && Labelled(q))
            Push(q);
    }

    const int w;
    const int h;
    const int n;
    const int nSeg;
    const double tol;
    const double margin;
    const double spread;
    const int dMin;
    const int dMax;
    int* const L;
    const short* const pDisp;
    QEXBorderSums* const pSums;
    double* const pPlanes;          // three per segment: a, b, c (NaN for a segment without a plane)
    unsigned char* const pQueued;   // 1 while the pixel is in the ring
    int* const pRing;               // the queued pixels, first in first out; each at most once
    int head = 0;
    int count = 0;
};
} // namespace

int CompeteBorders(CQEXPlanarSurfaceDetector& detector, CQEXMem* pScratch, int nSegments, double noise)
{
    const std::size_t n = static_cast<std::size_t>(detector.width) * static_cast<std::size_t>(detector.height);
    if (detector.refineBorder <= 0 || nSegments < 2 || !pScratch || n == 0 || detector.planarLabels.size() != n ||
        detector.pointDisparity.size() < n)
        return 0;
    const double tolerance = std::max(1.0, detector.refineTolerance * noise);
    const double margin = std::max(0.0, detector.refineBorderMargin);
    CBorderRun run(detector, pScratch, nSegments, tolerance, margin, std::max(noise, 0.25));
    int nMoves = 0;
    for (int pass = 0; pass < detector.refineBorder; ++pass)
    {
        const int nPass = run.Pass();
        nMoves += nPass;
        if (nPass == 0)
            break;
    }
    return nMoves;
}
