// Planar grouping of the STRM mesh: seeds by decreasing area2, growth by largest normal cosine.
//
// Steps of GroupPlanarTriangles, numbered as in the comments below:
//   1 empty the segment class   2 per-triangle reset, offset and area2   3 seed order, work storage
//   4 one segment per seed (GrowPlanarSegment)   5 after STRM: the segment numbers onto the objects
//
// After STRM the growth walks index records of the triangles (QEXGroupTriangle) made in step 2 from
// the collection's meshTable and the refinement's flat records, with the same candidates in the same
// order as over the objects; the objects get their numbers in step 5.
#include "mesh/qexplanar.h"

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexstrm.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace
{
const CQEX2DRegion2 kSegmentPrototype;

// Seed keys are -area2 * kPositionRange + (position in the class): larger area first, then class order.
constexpr std::int64_t kPositionRange = std::int64_t{1} << 32;

struct QEXSeed
{
    std::int64_t key;
    CQEX2DRegion2* pTriangle;
};

// The n seeds of pSeeds, made in increasing position, sorted by key: a stable sort on the key's
// upper 32 bits (-area2), kSortBits at a time from the lowest, between pSeeds and pOther. Returns
// the array that holds the result. Linear in n for a range of areas below 2^32.
const QEXSeed* SortSeeds(QEXSeed* pSeeds, int n, QEXSeed* pOther)
{
    constexpr int kSortBits = 11;
    constexpr std::uint32_t kBuckets = 1u << kSortBits;
    if (n <= 1)
        return pSeeds;
    std::int64_t lowest = pSeeds[0].key >> 32;
    std::int64_t highest = lowest;
    for (int i = 1; i < n; ++i)
    {
        lowest = std::min(lowest, pSeeds[i].key >> 32);
        highest = std::max(highest, pSeeds[i].key >> 32);
    }
    const auto digit = [lowest](const QEXSeed& x, int shift)
    { return static_cast<std::uint32_t>(static_cast<std::uint64_t>((x.key >> 32) - lowest) >> shift) & (kBuckets - 1); };
    const std::uint64_t range = static_cast<std::uint64_t>(highest - lowest);
    QEXSeed* pFrom = pSeeds;
    QEXSeed* pTo = pOther;
    for (int shift = 0; shift < 64 && (range >> shift) != 0; shift += kSortBits)
    {
        int start[kBuckets] = {};
        for (int i = 0; i < n; ++i)
            ++start[digit(pFrom[i], shift)];
        int sum = 0;
        for (int& c : start)
            sum += std::exchange(c, sum);
        for (int i = 0; i < n; ++i)
            pTo[start[digit(pFrom[i], shift)]++] = pFrom[i];
        std::swap(pFrom, pTo);
    }
    return pFrom;
}

CQEX2DRegion2* Across(const QEXEdge* e)
{
    return e->pTwin ? e->pTwin->pTriangle : nullptr;
}

bool IsValid(const CQEX2DRegion2* t)
{
    return t && !(t->flags & QEX_TRIANGLE_INVALID);
}

// Normal cosine of two triangles, in doubles. Both have lenN > 0 (they are valid).
double Cosine(const int Na[3], int lenA, const int Nb[3], int lenB)
{
    const double dot = static_cast<double>(Na[0]) * Nb[0] + static_cast<double>(Na[1]) * Nb[1] +
                       static_cast<double>(Na[2]) * Nb[2];
    return dot / (static_cast<double>(lenA) * lenB);
}

double Cosine(const CQEX2DRegion2* a, const CQEX2DRegion2* b)
{
    return Cosine(a->N, a->lenN, b->N, b->lenN);
}

// A candidate of the grouping over the collection's index records (QEXMeshTable): side `side` of
// triangle iTriangle, with iOther across it.
struct QEXIndexCandidate
{
    double cosine;
    int iOrder;
    int iTriangle;
    int side;
    int iOther;
};

// Heap order: larger cosine first, then the earlier candidate.
template <class Candidate> bool Before(const Candidate& x, const Candidate& y)
{
    return x.cosine > y.cosine || (x.cosine == y.cosine && x.iOrder < y.iOrder);
}

template <class Candidate> void SiftUp(Candidate* h, int i)
{
    const Candidate c = h[i];
    while (i > 0)
    {
        const int parent = (i - 1) / 2;
        if (!Before(c, h[parent]))
            break;
        h[i] = h[parent];
        i = parent;
    }
    h[i] = c;
}

template <class Candidate> void SiftDown(Candidate* h, int n, int i)
{
    const Candidate c = h[i];
    for (;;)
    {
        int child = 2 * i + 1;
        if (child >= n)
            break;
        if (child + 1 < n && Before(h[child + 1], h[child]))
            ++child;
        if (!Before(h[child], c))
            break;
        h[i] = h[child];
        i = child;
    }
    h[i] = c;
}

// Appends half-edge e of a segment triangle to the candidate list. A candidate whose other side is
// missing or invalid could only ever be chosen and dropped, which changes no other choice, so it is
// left out at once; one whose other side already has a label is dropped when it comes up.
void PushCandidate(QEXPlanarWork& w, QEXEdge* e)
{
    CQEX2DRegion2* const pOther = Across(e);
    const int iOrder = w.nOrder++;
    if (!IsValid(pOther))
        return;
    assert(w.nHeap < w.capacity && "a segment holds at most 3 + 2 * (valid triangles) candidates");
    if (w.nHeap >= w.capacity)
        return;
    // The edges the choice of this candidate walks first, fetched while the heap is reordered.
    __builtin_prefetch(e->pPrev);
    __builtin_prefetch(e->pTwin->pNext);
    w.pHeap[w.nHeap] = QEXPlanarCandidate{e, pOther, Cosine(e->pTriangle, pOther), iOrder};
    SiftUp(w.pHeap, w.nHeap++);
}

// The best candidate whose other side still has no label, removed from the list; none when empty.
QEXEdge* PopCandidate(QEXPlanarWork& w)
{
    while (w.nHeap > 0)
    {
        const QEXPlanarCandidate top = w.pHeap[0];
        w.pHeap[0] = w.pHeap[--w.nHeap];
        if (w.nHeap > 0)
            SiftDown(w.pHeap, w.nHeap, 0);
        if (top.pOther->iLabel == -1)
            return top.pEdge;
    }
    return nullptr;
}

// The (u, v, d) of the mesh vertices, read where it is cheapest. After CreatePoints and STRM every
// vertex pixel holds a point: its own, whose u and v are the pixel's and whose d is the disparity
// CreatePoints kept in pointDisparity, or at up to four corner pixels a corner point, whose u and v
// are also the pixel's. So the values come from the pixel index and the 2-byte disparities, not
// from the 192-byte records; without kept disparities (meshes built by hand) from the records.
class CVertexValues
{
  public:
    explicit CVertexValues(const CQEXPlanarSurfaceDetector& det)
        : ppMap(det.pointMap.data()), nPix(det.pointMap.size()), width(det.width), height(det.height)
    {
        if (width > 0 && det.pointDisparity.size() == nPix &&
            nPix == static_cast<std::size_t>(width) * static_cast<std::size_t>(det.height))
            pD = det.pointDisparity.data();
        // With u < width, v < height and |d| <= 2^15, the sums of the n <= width * height points'
        // products stay below 2^53 (exact in doubles) for every image size this bound admits.
        const double side = std::max(width, det.height);
        bExactMoments = pD && static_cast<double>(nPix) * side * std::max(side, 32768.0) < 9007199254740992.0;
        for (int k = 0; k < kCorners; ++k)
        {
            const QEXDepthPoint& c = det.cornerPoints[k];
            const bool bInMap = c.iPix >= 0 && static_cast<std::size_t>(c.iPix) < nPix && ppMap[c.iPix] == &c;
            cornerPix[k] = bInMap ? c.iPix : -1;
            cornerD[k] = c.d;
        }
    }

    // N . (u, v, d) of the point of pixel iPix, in N-scaled disparity units; none when the pixel is
    // outside the map or holds no point.
    std::optional<std::int64_t> Dot(const int N[3], int iPix) const { return Dot(N, iPix, Disparity(iPix)); }

    // The same with the point's d given (Disparity of the pixel).
    std::optional<std::int64_t> Dot(const int N[3], int iPix, std::optional<int> d) const
    {
        if (!d)
            return std::nullopt;
        const int v = iPix / width;
        const int u = iPix - v * width;
        return Dot(N, u, v, *d);
    }

    // The d of the point of pixel iPix (its u and v are the pixel's); none when the pixel is outside
    // the map or holds no point.
    std::optional<int> Disparity(int iPix) const
    {
        if (iPix < 0 || static_cast<std::size_t>(iPix) >= nPix)
            return std::nullopt;
        // The triangulation's work disparities are still in the caches after it.
        if (pStrmD && pStrmD[iPix] != strmNoPoint)
            return pStrmD[iPix];
        if (!pD)
        {
            const QEXDepthPoint* p = ppMap[iPix];
            if (!p)
                return std::nullopt;
            return p->d;
        }
        assert(ppMap[iPix] && "a mesh vertex holds a point");
        return CornerD(iPix, pD[iPix]);
    }

    // Asks for the disparity that Dot reads at pixel iPix.
    void Prefetch(int iPix) const
    {
        if (iPix < 0 || static_cast<std::size_t>(iPix) >= nPix)
            return;
        if (pStrmD)
            __builtin_prefetch(pStrmD + iPix);
        else if (pD)
            __builtin_prefetch(pD + iPix);
    }

    // Row storage for Moments: pFirst and pLast have one entry per image row; without it Moments
    // gives nothing.
    void SetRows(int* pFirst, int* pLast)
    {
        pFirstPix = pFirst;
        pLastPix = pLast;
    }

    // The triangulation's work disparities (detector.strmDisparity) for Moments and Disparity, while
    // they describe the point map: each pixel's point's d (the corner point's at a corner pixel) or
    // "no point".
    void SetStrmDisparities(const short* pStrm, int noPoint)
    {
        pStrmD = pStrm;
        strmNoPoint = noPoint;
    }

    // The moment sums of FitPlaneLS over the n points of ppPts, the points of triangle t, into m;
    // false (m unspecified) without the kept disparities or row storage, or when the points are not
    // the map's points of t's scan area (ScanTriangle) row by row. Every point of a frame has the
    // integer U = (u, v, d), and each partial sum of FitPlaneLS is then an integer below 2^53, so its
    // double sums are exact in any order and equal these integer sums. The sums run over the map's
    // points of each row of the scan area (8 bytes of the map and 2 of the disparities a pixel, no
    // record read, no branch a pixel). The list is the collection's, in row-major order: its entries
    // for a row are distinct map entries of that row in increasing column, so when the row's first
    // and last entries are the map's first and last points of the row's span, with as many entries
    // between them as the span has points, they are exactly those points.
    // The triangle is given by its first half-edge, or by its vertices' pixels A, B, C (iVertexPix).
    bool Moments(const CQEX2DRegion2* t, const int* iVertexPix, QEXDepthPoint* const* ppPts, int n,
                 QEXPlaneMoments& m) const
    {
        const QEXEdge* const e = t->pEdge;
        if (!bExactMoments || !pFirstPix || n <= 0 || (!iVertexPix && (!e || !e->pNext)))
            return false;
        int rowMin = 0;
        int rowMax = -1;
        if (iVertexPix)
            ScanTriangle(width, height, iVertexPix, pFirstPix, pLastPix, rowMin, rowMax);
        else
            ScanTriangle(width, height, e, pFirstPix, pLastPix, rowMin, rowMax);
        rowMin = std::max(rowMin, 0);
        rowMax = std::min(rowMax, height - 1);
        std::int64_t su = 0, sv = 0, sd = 0, suu = 0, suv = 0, svv = 0, sud = 0, svd = 0;
        int i = 0;
        for (int v = rowMin; v <= rowMax; ++v)
        {
            // A row kRowsAhead on, asked for while this one is summed: each row starts new cache
            // lines, and its ends are looked up in the map.
            if (v + kRowsAhead <= rowMax)
            {
                const int iAhead = pFirstPix[v + kRowsAhead];
                const int iAheadLast = pLastPix[v + kRowsAhead];
                if (iAhead >= 0 && iAhead <= iAheadLast && static_cast<std::size_t>(iAheadLast) < nPix)
                {
                    __builtin_prefetch(ppMap + iAhead);
                    __builtin_prefetch(ppMap + iAheadLast);
                    __builtin_prefetch(pStrmD ? static_cast<const void*>(pStrmD + iAhead)
                                              : static_cast<const void*>(pD + iAhead));
                }
            }
            const int first = pFirstPix[v];
            const int last = pLastPix[v];
            const int rowStart = v * width;
            if (first > last || first < rowStart || last >= rowStart + width)
            {
                if (first <= last)
                    return false;
                continue;
            }
            std::int64_t count = 0, rowU = 0, rowUU = 0, rowD = 0, rowUD = 0;
            if (pStrmD)
            {
                // 2 bytes a pixel, the corner points' d included.
                for (int p = first; p <= last; ++p)
                {
                    const int x = pStrmD[p];
                    const std::int64_t mask = -static_cast<std::int64_t>(x != strmNoPoint);
                    const std::int64_t u = p - rowStart;
                    const std::int64_t d = x & mask;
                    count -= mask;
                    rowU += u & mask;
                    rowUU += (u * u) & mask;
                    rowD += d;
                    rowUD += u * d;
                }
            }
            else
            {
                bool bCorner = false;
                for (int k = 0; k < kCorners; ++k)
                    bCorner |= cornerPix[k] >= first && cornerPix[k] <= last;
                for (int p = first; p <= last; ++p)
                {
                    const std::int64_t mask = -static_cast<std::int64_t>(ppMap[p] != nullptr);
                    const std::int64_t u = p - rowStart;
                    const std::int64_t d = (bCorner ? CornerD(p, pD[p]) : pD[p]) & mask;
                    count -= mask;
                    rowU += u & mask;
                    rowUU += (u * u) & mask;
                    rowD += d;
                    rowUD += u * d;
                }
            }
            if (count == 0)
                continue;
            // The list's entries some rows on.
            __builtin_prefetch(ppPts + std::min<std::int64_t>(n - 1, i + kRowsAhead * count));
            __builtin_prefetch(ppPts + std::min<std::int64_t>(n - 1, i + (kRowsAhead + 1) * count));
            int a = first;
            while (!ppMap[a])
                ++a;
            int b = last;
            while (!ppMap[b])
                --b;
            if (count > n - i || ppPts[i] != ppMap[a] || ppPts[i + count - 1] != ppMap[b])
                return false;
            i += static_cast<int>(count);
            su += rowU;
            suu += rowUU;
            sd += rowD;
            sud += rowUD;
            sv += count * v;
            suv += rowU * v;
            svv += count * v * v;
            svd += rowD * v;
        }
        if (i != n)
            return false;
        m.su = static_cast<double>(su);
        m.sv = static_cast<double>(sv);
        m.sd = static_cast<double>(sd);
        m.suu = static_cast<double>(suu);
        m.suv = static_cast<double>(suv);
        m.svv = static_cast<double>(svv);
        m.sud = static_cast<double>(sud);
        m.svd = static_cast<double>(svd);
        return true;
    }

  private:
    static constexpr int kCorners = 4;
    static constexpr int kRowsAhead = 4;

    static std::int64_t Dot(const int N[3], int u, int v, int d)
    {
        return static_cast<std::int64_t>(N[0]) * u + static_cast<std::int64_t>(N[1]) * v +
               static_cast<std::int64_t>(N[2]) * d;
    }

    // The corner point's d at a corner pixel that holds it, else `d`.
    int CornerD(int iPix, int d) const
    {
        for (int k = 0; k < kCorners; ++k)
            if (iPix == cornerPix[k])
                return cornerD[k];
        return d;
    }

    const QEXDepthPoint* const* ppMap;
    std::size_t nPix;
    int width;
    int height;
    const short* pD = nullptr; // the kept disparities; null = read the records
    bool bExactMoments = false; // the moment sums fit in 2^53
    int cornerPix[kCorners];   // pixels whose map entry is a corner point, -1 for none
    int cornerD[kCorners];
    int strmNoPoint = 0; // the "no point" of the triangulation's work disparities

    int* pFirstPix = nullptr; // row storage of Moments (ScanTriangle's spans); null: none
    const short* pStrmD = nullptr; // the triangulation's work disparities; null: the map and pD
    int* pLastPix = nullptr;
};

// Asks for the cache lines of a triangle record.
void PrefetchTriangle(const void* p)
{
    const char* const c = static_cast<const char*>(p);
    __builtin_prefetch(c);
    __builtin_prefetch(c + 64);
    __builtin_prefetch(c + sizeof(CQEX2DRegion2) - 1);
}

// Twice the image area of a triangle from its first two edges A->B and A->C.
int DoubledArea(const QEXEdge* e)
{
    const QEXEdge* f = e->pNext;
    const std::int64_t cross =
        static_cast<std::int64_t>(f->du) * e->dv - static_cast<std::int64_t>(f->dv) * e->du;
    return static_cast<int>(cross < 0 ? -cross : cross);
}

// The same from the vertex pixels of a triangle's index record (A, C, B as its sides start).
int DoubledArea(const QEXMeshSides& sides, int width)
{
    const auto u = [width](int iPix) { return static_cast<std::int64_t>(iPix % width); };
    const auto v = [width](int iPix) { return static_cast<std::int64_t>(iPix / width); };
    const int a = sides.iPix[0];
    const int b = sides.iPix[2];
    const int c = sides.iPix[1];
    const std::int64_t cross = (u(c) - u(a)) * (v(b) - v(a)) - (v(c) - v(a)) * (u(b) - u(a));
    return static_cast<int>(cross < 0 ? -cross : cross);
}

// Least-squares plane of the seed's points into its Plane (kept when they are degenerate).
// iVertexPix: the seed's vertices A, B, C as pixels, or null to read them from its half-edges.
void FitSeedPlane(CQEXPlanarSurfaceDetector& detector, const CVertexValues& values, CQEX2DRegion2* pSeed,
                  const int* iVertexPix = nullptr)
{
    QEXPlaneMoments moments;
    if (values.Moments(pSeed, iVertexPix, pSeed->ppPts, pSeed->nPts, moments))
        CQEXPlanarSurfaceDetector::FitPlaneMoments(moments, pSeed->nPts, pSeed);
    else
        detector.FitPlaneLS(pSeed->ppPts, pSeed->nPts, pSeed);
}

// Segment numbers of the grouping over index records, one int per triangle so that the neighbour
// tests of the growth stay in the first-level cache: kFreeLabel before a segment takes the triangle,
// kInvalidLabel for an invalid triangle and for the outside (position -1, an entry before the first).
constexpr int kFreeLabel = -1;
constexpr int kInvalidLabel = -2;

// A triangle as the growth over index records reads it, in one cache line: its sides, the
// Disparity of each side's origin and its integer normal. Its segment number is in an array of its
// own.
struct QEXGroupTriangle
{
    static constexpr int kNoDisparity = std::numeric_limits<int>::min();
    static int Stored(std::optional<int> d) { return d ? *d : kNoDisparity; }
    std::optional<int> Disparity(int side) const
    {
        return d[side] == kNoDisparity ? std::nullopt : std::optional<int>(d[side]);
    }

    QEXMeshSides sides;
    int d[3]; // kNoDisparity for none
    int N[3];
    int lenN;
};
constexpr std::size_t kCacheLine = 64;
static_assert(sizeof(QEXGroupTriangle) == kCacheLine);

// Room for n records starting at a cache line, from pMem.
QEXGroupTriangle* NewGroupTriangles(CQEXMem* pMem, std::size_t n)
{
    void* p = pMem->NewUninitialised<char>((n + 1) * kCacheLine);
    std::size_t space = (n + 1) * kCacheLine;
    return static_cast<QEXGroupTriangle*>(std::align(kCacheLine, n * kCacheLine, p, space));
}

// The growth of GrowSegment over index records instead of the objects: the same candidates in the
// same order (the sides stand for the half-edges), so the same segments. The triangles that join
// get their number in the label array only; the objects are labelled, and the segments' sums made,
// once all segments are grown.
class CIndexedGrowth
{
  public:
    CIndexedGrowth(const QEXGroupTriangle* pTriangles, int* pLabels, CQEX2DRegion2* const* ppObjects,
                   QEXIndexCandidate* pHeap, int capacity)
        : pT(pTriangles), pLabel(pLabels), ppTriangle(ppObjects), pHeap(pHeap), capacity(capacity)
    {
    }

    // Grows segment k from triangle iSeed; as GrowSegment, but leaves the segment's nPix, nPts and
    // area2 to the caller.
    void Grow(CQEXPlanarSurfaceDetector& detector, const CVertexValues& values, void** ppOut, int iSeed,
              const CQEX2DRegion2* pSegment, int k, int& nJoined)
    {
        const QEXMeshSides& seed = pT[iSeed].sides;
        const int vertices[3] = {seed.iPix[0], seed.iPix[2], seed.iPix[1]};
        FitSeedPlane(detector, values, ppTriangle[iSeed], vertices);
        pLabel[iSeed] = k;
        nJoined = 0;
        nHeap = 0;
        nOrder = 0;
        for (int side = 0; side < 3; ++side)
            Push(iSeed, side);

        const std::int64_t tolerance = static_cast<std::int64_t>(detector.uvdTol) * pSegment->lenN;
        QEXIndexCandidate c;
        while (Pop(c))
        {
            // Side c.side of the segment's triangle is A->B; T2 = (B, A, D) across it, valid as it was
            // when pushed. Its side from B is the twin B->A, the next ones D->B and A->D.
            const int t2 = c.iOther;
            const QEXMeshSides& sides = pT[t2].sides;
            const int b = pT[c.iTriangle].sides.iPix[Following(c.side, 2)];
            const int sTwin = sides.iPix[0] == b ? 0 : sides.iPix[1] == b ? 1 : 2;
            const int sBD = Following(sTwin, 1);
            const int sAD = Following(sTwin, 2);
            const int labelAD = pLabel[sides.iAcross[sAD]];
            const int labelBD = pLabel[sides.iAcross[sBD]];
            bool bJoins = labelAD == k || labelBD == k;
            if (!bJoins)
            {
                const std::optional<std::int64_t> dot =
                    values.Dot(pSegment->N, sides.iPix[sBD], pT[t2].Disparity(sBD));
                bJoins = dot && std::llabs(*dot - pSegment->offset) < tolerance;
            }
            if (!bJoins)
                continue;

            pLabel[t2] = k;
            ppOut[nJoined++] = ppTriangle[t2];
            if (labelAD == kFreeLabel)
                Push(t2, sAD);
            if (labelBD == kFreeLabel)
                Push(t2, sBD);
        }
    }

  private:
    static int Following(int side, int k) { return side + k < 3 ? side + k : side + k - 3; }

    // PushCandidate for side `side` of triangle t.
    void Push(int t, int side)
    {
        const int iOther = pT[t].sides.iAcross[side];
        const int iOrder = nOrder++;
        if (pLabel[iOther] == kInvalidLabel)
            return;
        assert(nHeap < capacity && "a segment holds at most 3 + 2 * (valid triangles) candidates");
        if (nHeap >= capacity)
            return;
        const QEXGroupTriangle& a = pT[t];
        const QEXGroupTriangle& o = pT[iOther];
        // The records of the triangles around the other one, which the candidates its choice lists
        // read, fetched while the heap is reordered.
        for (int i : o.sides.iAcross)
            if (i >= 0)
                __builtin_prefetch(pT + i);
        pHeap[nHeap] = QEXIndexCandidate{Cosine(a.N, a.lenN, o.N, o.lenN), iOrder, t, side, iOther};
        SiftUp(pHeap, nHeap++);
    }

    // PopCandidate: the best candidate whose other side has no number yet.
    bool Pop(QEXIndexCandidate& out)
    {
        while (nHeap > 0)
        {
            out = pHeap[0];
            pHeap[0] = pHeap[--nHeap];
            if (nHeap > 0)
                SiftDown(pHeap, nHeap, 0);
            if (pLabel[out.iOther] == kFreeLabel)
                return true;
        }
        return false;
    }

    const QEXGroupTriangle* const pT;
    int* const pLabel; // entry -1 is the outside
    CQEX2DRegion2* const* const ppTriangle;
    QEXIndexCandidate* const pHeap;
    const int capacity;
    int nHeap = 0;
    int nOrder = 0;
};

// GrowPlanarSegment with the vertex values of the grouping run.
int GrowSegment(CQEXPlanarSurfaceDetector& detector, const CVertexValues& values, void** ppOut,
                CQEX2DRegion2* pSeed, CQEX2DRegion2* pSegment, QEXPlanarWork& work, int k, int& nJoined,
                int offsetSegment)
{
    // 1.
    FitSeedPlane(detector, values, pSeed);

    // 2. The seed and its three edges, walked backwards from pEdge.
    pSeed->iLabel = k;
    int areaSum = pSeed->area2;
    nJoined = 0;
    work.nHeap = 0;
    work.nOrder = 0;
    QEXEdge* e = pSeed->pEdge;
    do
    {
        PushCandidate(work, e);
        e = e->pNext->pTwin;
    } while (e != pSeed->pEdge);

    const std::int64_t tolerance = static_cast<std::int64_t>(detector.uvdTol) * pSegment->lenN;
    // 3. Growth.
    while (QEXEdge* pCand = PopCandidate(work))
    {
        // pCand = A->B; T2 = (A, D, B) on its other side, with half-edges B->A, D->B, A->D.
        QEXEdge* const ad = pCand->pPrev;
        QEXEdge* const db = pCand->pTwin->pNext->pTwin;
        CQEX2DRegion2* const t2 = ad->pTriangle;
        if (!IsValid(t2))
            continue;
        CQEX2DRegion2* const acrossAD = Across(ad);
        CQEX2DRegion2* const acrossBD = Across(db);
        bool bJoins =
            (IsValid(acrossAD) && acrossAD->iLabel == k) || (IsValid(acrossBD) && acrossBD->iLabel == k);
        if (!bJoins)
        {
            const std::optional<std::int64_t> dot = values.Dot(pSegment->N, db->iPix);
            bJoins = dot && std::llabs(*dot - pSegment->offset) < tolerance;
        }
        if (!bJoins)
            continue;

        t2->iLabel = k;
        ppOut[nJoined++] = t2;
        areaSum += t2->area2;
        pSegment->nPix += t2->nPix;
        pSegment->nPts += t2->nPts;
        t2->SetAttribute(offsetSegment, pSegment);
        if (IsValid(acrossAD) && acrossAD->iLabel == -1)
            PushCandidate(work, ad);
        if (IsValid(acrossBD) && acrossBD->iLabel == -1)
            PushCandidate(work, db);
    }
    return areaSum;
}
} // namespace

int GrowPlanarSegment(CQEXPlanarSurfaceDetector& detector, void** ppOut, CQEX2DRegion2* pSeed,
                      CQEX2DRegion2* pSegment, QEXPlanarWork& work, CQEXMem* /*pMem*/, int k, int& nJoined,
                      CQEXClass* pTriangles)
{
    return GrowSegment(detector, CVertexValues(detector), ppOut, pSeed, pSegment, work, k, nJoined,
                       pTriangles->DataOffset7);
}

int GroupPlanarTriangles(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXClass* pSegments,
                         CQEXMem* pMem)
{
    if (!pTriangles || !pSegments || !pMem)
        return 0;
    const int offsetSegment = pTriangles->DataOffset7;
    const int offsetPolygon = pTriangles->DataOffset5;
    if (offsetSegment < 0)
        return 0;

    // 1.
    pSegments->Clear();

    // 2. Every triangle, valid or not; in the same pass the triangles that can seed a segment, in
    // class order (the others would be passed over).
    CVertexValues values(detector);
    const int nTriangles = pTriangles->Chain.count;
    const CQEXScratchScope scratch(detector.pScratchMem, pMem, pSegments->pMem);
    CQEXMem* const pScratch = scratch.pMem;
    if (detector.height > 0)
    {
        const std::size_t nRows = static_cast<std::size_t>(detector.height);
        values.SetRows(pScratch->NewUninitialised<int>(nRows), pScratch->NewUninitialised<int>(nRows));
    }
    QEXSeed* const pSeeds = pScratch->NewUninitialised<QEXSeed>(static_cast<std::size_t>(nTriangles));
    // The growth walks the collection's index records when they describe this class's triangles (each
    // one is checked on the way), else the objects.
    const QEXMeshTable& table = detector.meshTable;
    detector.meshTable.pSides = nullptr;
    QEXGroupTriangle* pGroup = nullptr;
    QEXMeshSides* pSides = nullptr; // in the frame pool, for the steps after this one
    int* pLabels = nullptr;         // entry -1 stands for the outside
    if (table.pClass == pTriangles && table.nTriangles == nTriangles && nTriangles > 0)
    {
        const std::size_t n = static_cast<std::size_t>(nTriangles);
        pGroup = NewGroupTriangles(pScratch, n);
        pSides = pMem->NewUninitialised<QEXMeshSides>(n);
        pLabels = pScratch->NewUninitialised<int>(n + 1) + 1;
        pLabels[-1] = kInvalidLabel;
        // The collection that made the table ran on this frame's point map and work disparities.
        const std::size_t nPix = static_cast<std::size_t>(detector.width) * static_cast<std::size_t>(detector.height);
        if (detector.strmDisparity.size() >= nPix && detector.pointMap.size() == nPix)
            values.SetStrmDisparities(detector.strmDisparity.data(), detector.strmNoPoint);
    }
    int nSeeds = 0;
    int nValid = 0;
    std::int64_t position = 0;
    // Triangles are asked for kAhead elements ahead, their first edges kAhead / 2 ahead (once the
    // triangle is there), so that the misses of several triangles overlap.
    constexpr int kAhead = 16;
    constexpr int kSideDepths = 4;
    constexpr int kSideStep = 4;
    constexpr int kSideLag = 16;
    if (pGroup)
        for (int i = 0; i < kSideLag && i < nTriangles; ++i)
            MeshTriangleSides(detector, i, pGroup[i].sides);
    QEXPtrChainElement* pAhead = pTriangles->Chain.pFirst;
    QEXPtrChainElement* pHalfway = pAhead;
    for (int i = 0; i < kAhead && pAhead; ++i)
    {
        PrefetchTriangle(pAhead->pRecord);
        pAhead = pAhead->pNext;
        if (i < kAhead / 2)
            pHalfway = pHalfway->pNext;
    }
    for (QEXPtrChainElement* el = pTriangles->Chain.pFirst; el; el = el->pNext, ++position)
    {
        if (pAhead)
        {
            PrefetchTriangle(pAhead->pRecord);
            pAhead = pAhead->pNext;
        }
        if (pGroup)
        {
            // The sides are read kSideLag triangles ahead, and their vertices' disparities asked for;
            // the flat records they come from, a chain of four reads, are asked for further ahead.
            const std::int64_t iSides = position + kSideLag;
            for (int depth = 0; depth < kSideDepths; ++depth)
                if (const std::int64_t ahead = iSides + (kSideDepths - depth) * kSideStep; ahead < nTriangles)
                    PrefetchMeshTriangleSides(detector, static_cast<int>(ahead), depth);
            if (iSides < nTriangles)
            {
                QEXMeshSides& sides = pGroup[iSides].sides;
                MeshTriangleSides(detector, static_cast<int>(iSides), sides);
                for (int iPix : sides.iPix)
                    values.Prefetch(iPix);
            }
        }
        else if (pHalfway)
        {
            if (const QEXEdge* e = static_cast<const CQEX2DRegion2*>(pHalfway->pRecord)->pEdge)
            {
                __builtin_prefetch(e);
                __builtin_prefetch(e->pNext);
            }
            pHalfway = pHalfway->pNext;
        }
        CQEX2DRegion2* t = static_cast<CQEX2DRegion2*>(el->pRecord);
        t->SetAttribute(offsetSegment, nullptr);
        if (offsetPolygon >= 0)
            t->SetAttribute(offsetPolygon, nullptr);
        t->flags &= ~QEX_TRIANGLE_VISITED;
        t->iLabel = -1;
        if (pGroup && table.ppTriangle[position] != t)
        {
            // Not the collection's triangles: neither its records nor its work disparities are used.
            pGroup = nullptr;
            values.SetStrmDisparities(nullptr, 0);
        }
        if (pGroup)
        {
            // The vertices from the flat records: the first edge object and its next are not read.
            QEXGroupTriangle& g = pGroup[position];
            const QEXMeshSides& sides = g.sides;
            pSides[position] = sides;
            for (int side = 0; side < 3; ++side)
                g.d[side] = QEXGroupTriangle::Stored(values.Disparity(sides.iPix[side]));
            const std::optional<std::int64_t> dotA = values.Dot(t->N, sides.iPix[0], g.Disparity(0));
            t->offset = dotA ? static_cast<int>(*dotA) : 0;
            t->area2 = DoubledArea(sides, detector.width);
            g.N[0] = t->N[0];
            g.N[1] = t->N[1];
            g.N[2] = t->N[2];
            g.lenN = t->lenN;
            pLabels[position] = IsValid(t) ? kFreeLabel : kInvalidLabel;
        }
        else
        {
            const QEXEdge* e = t->pEdge;
            const std::optional<std::int64_t> dotA = e ? values.Dot(t->N, e->iPix) : std::nullopt;
            t->offset = dotA ? static_cast<int>(*dotA) : 0;
            t->area2 = e ? DoubledArea(e) : 0;
        }
        if (IsValid(t))
        {
            ++nValid;
            assert(nSeeds < nTriangles && "the chain holds its count of triangles");
            if (t->nPts > QEX_PLANAR_MIN_SEED_POINTS && nSeeds < nTriangles)
                pSeeds[nSeeds++] = {-static_cast<std::int64_t>(t->area2) * kPositionRange + position, t};
        }
    }

    // 3. Seeds in the order of the area2 buckets, largest first, each bucket in class order: the
    // seeds are made in class order, so a stable sort by area2 alone gives it.
    const QEXSeed* const pOrdered =
        SortSeeds(pSeeds, nSeeds, pScratch->NewUninitialised<QEXSeed>(static_cast<std::size_t>(nSeeds)));

    QEXPlanarWork work;
    work.capacity = 3 + 2 * nValid;
    work.pHeap = pScratch->NewUninitialised<QEXPlanarCandidate>(static_cast<std::size_t>(work.capacity));
    void** const ppTriangles = pMem->New<void*>(static_cast<std::size_t>(nTriangles));
    const int listIndex = pSegments->ListIndex9;

    std::optional<CIndexedGrowth> indexed;
    CQEX2DRegion2** ppSegments = nullptr;
    if (pGroup)
    {
        detector.meshTable.pSides = pSides;
        indexed.emplace(
            pGroup, pLabels, table.ppTriangle,
            pScratch->NewUninitialised<QEXIndexCandidate>(static_cast<std::size_t>(work.capacity)),
            work.capacity);
        ppSegments =
            pScratch->NewUninitialised<CQEX2DRegion2*>(static_cast<std::size_t>(std::max(nSeeds, 1)));
    }

    // 4.
    int k = 0;
    void** ppNext = ppTriangles;
    for (int i = 0; i < nSeeds; ++i)
    {
        CQEX2DRegion2* t = pOrdered[i].pTriangle;
        // The low 32 bits of the key are the seed's position in the class.
        const int iSeed = static_cast<int>(pOrdered[i].key & (kPositionRange - 1));
        if ((pGroup ? pLabels[iSeed] : t->iLabel) != -1)
            continue;
        CQEX2DRegion2* s = kSegmentPrototype.NewIn(pSegments);
        for (int j = 0; j < 3; ++j)
            s->N[j] = t->N[j];
        s->lenN = t->lenN;
        s->offset = t->offset;
        // The index growth's sums are made after all segments have grown.
        s->nPix = pGroup ? 0 : t->nPix;
        s->nPts = pGroup ? 0 : t->nPts;
        s->Index = static_cast<short>(k);
        s->iLabel = k;

        void** const ppBegin = ppNext;
        *ppNext++ = t;
        int nJoined = 0;
        if (pGroup)
        {
            ppSegments[k] = s;
            indexed->Grow(detector, values, ppNext, iSeed, s, k, nJoined);
        }
        else
        {
            t->SetAttribute(offsetSegment, s);
            s->area2 = GrowSegment(detector, values, ppNext, t, s, work, k, nJoined, offsetSegment);
        }
        ppNext += nJoined;
        for (int j = 0; j < 3; ++j)
            s->Plane[j] = t->Plane[j];
        if (s->pLists && listIndex >= 0 && listIndex < pSegments->NumLists)
            s->pLists[listIndex].range = QEXObjectRange{ppBegin, ppNext};
        ++k;
    }
    // 5. The numbers of the label array onto the objects, in class order, and the segments' sums
    // (integers, so the order does not matter). The objects are asked for kAhead triangles ahead,
    // their attribute blocks half as far.
    if (pGroup)
        for (int i = 0; i < nTriangles; ++i)
        {
            if (i + kAhead < nTriangles && pLabels[i + kAhead] >= 0)
                PrefetchTriangle(table.ppTriangle[i + kAhead]);
            if (i + kAhead / 2 < nTriangles && pLabels[i + kAhead / 2] >= 0)
                __builtin_prefetch(static_cast<char*>(table.ppTriangle[i + kAhead / 2]->pData) +
                                   offsetSegment);
            if (const int label = pLabels[i]; label >= 0)
            {
                CQEX2DRegion2* const t = table.ppTriangle[i];
                CQEX2DRegion2* const s = ppSegments[label];
                t->iLabel = label;
                t->SetAttribute(offsetSegment, s);
                s->nPix += t->nPix;
                s->nPts += t->nPts;
                s->area2 += t->area2;
            }
        }
    return k;
}

const CQEX2DRegion2* TrianglePlanarSegment(const CQEX2DRegion2* pTriangle, const CQEXClass& triangles,
                                           const CQEXClass& segments)
{
    if (!pTriangle || segments.Chain.count == 0 || pTriangle->pClass != &triangles ||
        triangles.DataOffset7 < 0 || !pTriangle->pData)
        return nullptr;
    return static_cast<const CQEX2DRegion2*>(pTriangle->GetAttribute(triangles.DataOffset7));
}

bool SegmentsHavePixelLists(const CQEXClass& segments)
{
    for (const QEXPtrChainElement* e = segments.Chain.pFirst; e; e = e->pNext)
        if (static_cast<const CQEX2DRegion2*>(e->pRecord)->piPix)
            return true;
    return false;
}

const CQEX2DRegion2* PlanarSegmentAt(const CQEXPlanarSurfaceDetector& detector, const CQEXClass& triangles,
                                     const CQEXClass& segments, int iPix)
{
    if (iPix < 0 || static_cast<std::size_t>(iPix) >= detector.triangleMap.size())
        return nullptr;
    if (detector.bPlanarRefined && static_cast<std::size_t>(iPix) < detector.planarLabels.size())
    {
        const int k = detector.planarLabels[static_cast<std::size_t>(iPix)];
        return k >= 0 && static_cast<std::size_t>(k) < detector.planarSegmentTable.size()
                   ? detector.planarSegmentTable[static_cast<std::size_t>(k)]
                   : nullptr;
    }
    const CQEX2DRegion2* e = detector.triangleMap[static_cast<std::size_t>(iPix)];
    if (!e)
        return nullptr;
    if (e->pClass == &segments)
        return e;
    return TrianglePlanarSegment(e, triangles, segments);
}

void PlanarSegmentLabels(const CQEXPlanarSurfaceDetector& detector, const CQEXClass& triangles,
                         const CQEXClass& segments, int* pLabels)
{
    const int n = static_cast<int>(detector.triangleMap.size());
    if (detector.bPlanarRefined && detector.planarLabels.size() == detector.triangleMap.size() &&
        pLabels != detector.planarLabels.data())
    {
        std::copy(detector.planarLabels.begin(), detector.planarLabels.end(), pLabels);
        return;
    }
    if (detector.bPlanarRefined)
    {
        for (int p = 0; p < n; ++p)
        {
            const CQEX2DRegion2* s = PlanarSegmentAt(detector, triangles, segments, p);
            pLabels[p] = s ? s->iLabel : -1;
        }
        return;
    }
    // Runs of pixels share a triangle: its segment is looked up once per run.
    const CQEX2DRegion2* pLast = nullptr;
    int label = -1;
    for (int p = 0; p < n; ++p)
    {
        const CQEX2DRegion2* e = detector.triangleMap[static_cast<std::size_t>(p)];
        if (e != pLast)
        {
            pLast = e;
            const CQEX2DRegion2* s = !e || e->pClass == &segments ? e : TrianglePlanarSegment(e, triangles, segments);
            label = s ? s->iLabel : -1;
        }
        pLabels[p] = label;
    }
}
