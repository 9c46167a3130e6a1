// STRM: adaptive triangulation of the depth image in (u, v, d) space.
//
// Two triangles cover the image rectangle; the point that deviates most from its triangle's plane is
// inserted, over and over, with Delaunay edge flips after each insertion, until every triangle fits
// its points within "PSD.STRM.uvdTol" (or is too small or too empty to be worth splitting). The worst
// triangles are found through a bucket queue keyed by the disparity residual in steps of 16; stale
// entries are dropped when met.
//
// Steps of SegmentSTRM, numbered as in the comments below:
//   1 no points: no mesh      2 corner points      3 initial mesh of two triangles
//   4-5 refinement loop (6 insertion, 7 legalisation)      8 vertex list, point arrays, validity
#include "mesh/qexstrm.h"

#include "detector/qexplanarsurfacedetector.h"
#include "mem/qexpages.h"
#include "mesh/qexmerge.h"
#include "mesh/qexnoise.h"
#include "mesh/qexplanar.h"
#include "mesh/qexrefine.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#define QEX_STRM_AVX2 1
#endif
#if defined(__x86_64__) && !defined(__clang__)
// A function compiled twice, for AVX2 (chosen when the program is loaded on a processor that has it)
// and for any x86-64, with what it calls inlined where the target allows: in the first, the vector
// scan inlines with its arguments in registers. Clang does not combine the clones with flatten; its
// builds (the fuzzers) call the scan as before.
#define QEX_STRM_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#else
#define QEX_STRM_CLONES
#endif

namespace
{
using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Per-pixel work disparity, 16 bits: a point's own d (the corner pixels: their corner point's), so
// that a triangle's vertex disparities need no point record; NoPointMark for a pixel without a point.
// The scans need not tell vertices from other points: the plane through a triangle's vertices meets
// each of them exactly (g = 0 in integers), so a vertex never raises the largest deviation, and no
// other vertex lies in a triangle's closed area (insertions on an edge split the edge, and the flips
// make no degenerate triangle).
//
// The mark of a pixel without a point, as the scans compare the widened value: a 16-bit value outside
// the valid range dLow ... dHigh of the points' d (both 16-bit), or INT_MIN, which no 16-bit value
// equals, when that range takes every 16-bit value; CreatePoints then made a point at every pixel.
int NoPointMark(int dLow, int dHigh)
{
    if (dLow > SHRT_MIN)
        return SHRT_MIN;
    if (dHigh < SHRT_MAX)
        return SHRT_MAX;
    return INT_MIN;
}
// Worst pixel of a triangle that the vector scan measured but did not locate yet.
constexpr int kPixelPending = -2;
// Entries past the last pixel, so that the vector loads at the end of the last row (two of eight
// lanes from the row's first pixel on) stay inside.
constexpr int kDispPadding = 16;
// Pixels ahead whose point record is prefetched in the passes over all points.
constexpr int kPrefetchAhead = 64;
// Triangles ahead whose first vertex's map entries are prefetched in the final collection.
constexpr int kFetchRing = 3;

// Bits of the detector's vertexMarks.
constexpr unsigned char kMarkVertex = 1;
constexpr unsigned char kMarkListed = 2;  // its vertex node is in the triangulation's vertex list

// A triangle whose points fit within the tolerance is still split for the fill rule, but only when it
// has at least this many pixels.
constexpr int kMinFillRulePixels = 20;
// Disparity residual covered by one refinement bucket.
constexpr int kBucketResidual = 16;
// N2 * 1000 / lenN below this: the normal is more than about 84.3 degrees from the d axis.
constexpr int kMinNormalPermille = 100;
// Longest image side triangulated: normal components reach 2 * side * 65535.
constexpr int kMaxImageSide = 16384;
// Longest image side for which the flip test in doubles is exact: edges have |du|, |dv| below 2^12,
// cross and dot products of two edges stay below 2^25, the test's sum below 2^51.
constexpr int kExactFlipSide = 4096;

const CQEX2DRegion2 kTrianglePrototype;

// floor(sqrt(x) + 0.5) for x >= 0: the sum is positive, so the truncation is the floor (without a
// library call).
int RoundedRoot(double x)
{
    return static_cast<int>(std::sqrt(x) + 0.5);
}

int EdgeLength(int du, int dv)
{
    return RoundedRoot(static_cast<double>(du) * du + static_cast<double>(dv) * dv);
}

void SetEdge(QEXEdge* e, int iPix, int du, int dv)
{
    e->iPix = iPix;
    e->du = du;
    e->dv = dv;
    e->len = EdgeLength(du, dv);
}

// Puts e into a's ring right after a (a's origin must be e's origin). Constant time.
void InsertAfter(QEXEdge* a, QEXEdge* e)
{
    e->pPrev = a;
    e->pNext = a->pNext;
    a->pNext->pPrev = e;
    a->pNext = e;
}

void Unlink(QEXEdge* e)
{
    e->pPrev->pNext = e->pNext;
    e->pNext->pPrev = e->pPrev;
}

double Cross(const QEXEdge* x, const QEXEdge* y)
{
    return static_cast<double>(x->du) * y->dv - static_cast<double>(x->dv) * y->du;
}

double Dot(const QEXEdge* x, const QEXEdge* y)
{
    return static_cast<double>(x->du) * y->du + static_cast<double>(x->dv) * y->dv;
}

// Largest deviation of a triangle: E = N2 times the disparity residual of its worst point.
struct QEXWorstPixel
{
    std::int64_t E;
    int iPix;      // -1 when no point deviates
    int iRow = 0;  // with iPix kPixelPending: the row of the pixel
};

// A vertex as column and row.
struct QEXPixel
{
    int u, v;
};

__extension__ typedef unsigned __int128 QEXUint128;

// The least and the largest of three, as two selections each (the initializer-list forms of std::min
// and std::max branch).
int Min3(int a, int b, int c) { return std::min(a, std::min(b, c)); }
int Max3(int a, int b, int c) { return std::max(a, std::max(b, c)); }

// One side of a scan area walked down row by row: the pixel index where the edge o -> d (o the upper
// end, d.v > o.v) crosses the current row, rounded down (Floor) or up (Ceil). Row o.v + k is at
// index(o) + k q + floor(k rem / dv), with q and rem the quotient and remainder of
// step = index(d) - index(o) = du + dv width > 0 by dv: the whole rows of k step / dv are exact, so
// the rounding is that of the column. The index is kept in 32.32 fixed point with a step of
// step 2^32 / dv + e, 0 <= e < 2, so a row costs one addition. That is exact for dv < 2^15: after
// k <= dv rows the fraction is k rem / dv + k e / 2^32 with k e / 2^32 < 2^-16, and a fraction
// k rem / dv that is not whole is at least 1 / dv > 2^-16 from the next whole number; so the integer
// part is the floor, and the crossing is whole exactly when the fraction is below 2^-16.
struct QEXEdgeWalk
{
    std::uint64_t position = 0;  // index of the current row's crossing, 32.32 fixed point
    std::uint64_t step = 0;

    // pInverse, when given: [dv] = floor((2^64 - 1) / dv) + 1 >= 2^64 / dv for dv >= 2, which gives
    // the step by a multiplication (overshooting by less than 1 + 2^-4) instead of a division, and
    // [1] = 2^64 - 1, which gives x - 1 + 1 = x exactly (x >= 2^32, the step being positive): no
    // branch on dv, whose value the triangles met give no pattern to predict.
    void Start(int width, QEXPixel o, QEXPixel d, const std::uint64_t* pInverse)
    {
        const int index = o.v * width + o.u;
        const std::uint64_t dv = static_cast<std::uint64_t>(d.v - o.v);
        const std::uint64_t x = static_cast<std::uint64_t>(d.v * width + d.u - index) << 32;
        position = static_cast<std::uint64_t>(static_cast<std::uint32_t>(index)) << 32;
        if (pInverse)
            step = static_cast<std::uint64_t>((static_cast<QEXUint128>(x) * pInverse[dv]) >> 64) + 1;
        else if (dv == 1)
            step = x;
        else
            step = (x + dv - 1) / dv;
    }
    // A whole pixel index.
    void Set(int index) { position = static_cast<std::uint64_t>(static_cast<std::uint32_t>(index)) << 32; }
    int Floor() const { return static_cast<int>(position >> 32); }
    void Step() { position += step; }
    // From here on Floor gives the crossing rounded up: one addition fewer per row for a side that
    // only ever rounds up.
    void Bias() { position += kCeilBias; }

    // Adds a pixel unless the fraction is below 2^-16 (a whole crossing).
    static constexpr std::uint64_t kCeilBias = (std::uint64_t{1} << 32) - (std::uint64_t{1} << 16);
};

// Scan area of the face (A, B, C) given by its vertices (its edges A->B, B->C, C->A), row by row:
// the rows rowMin ... rowMax and, in each, the pixel indices First() ... Last() (both inclusive; an
// empty row has First() > Last()). Edges going down (on the right of a positively oriented face) give
// the last pixel of each of their rows rounded down; edges going up (on the left) give the first
// pixel rounded up; horizontal edges give nothing. So the area is exactly the pixels of the closed
// triangle. Both sides start at the top vertex and end at the bottom one; one side is a single edge,
// the other two edges meeting at the middle vertex, whose row both give exactly. A triangle of one
// row (all its vertices there) is the span between its outermost vertices. Set-up in constant time,
// a row in a few additions:
//
//   for (int r = rows.rowMin; r <= rows.rowMax; rows.Next(r++)) ... rows.First() ... rows.Last() ...
class CTriangleRows
{
  public:
    // Inlined, so that the scans keep the sides in registers.
    [[gnu::always_inline]] CTriangleRows(int width, const QEXPixel vertices[3], const std::uint64_t* pInverse = nullptr)
    {
        const QEXPixel* const x = vertices;
        rowMin = Min3(x[0].v, x[1].v, x[2].v);
        rowMax = Max3(x[0].v, x[1].v, x[2].v);
        if (rowMin == rowMax)
        {
            const int row = rowMin * width;
            left.Set(row + Min3(x[0].u, x[1].u, x[2].u));
            right.Set(row + Max3(x[0].u, x[1].u, x[2].u));
            left.Bias();
            return;
        }
        // Vertex i (p before it, n after it): its outgoing edge goes down and its incoming one does not
        // go down, so i is in the top row and i -> n is the right side's first edge.
        // Some vertex is one: the first of them is chosen without a branch, as the vertex order of
        // the triangles met gives no pattern to predict.
        const int v0 = x[0].v, v1 = x[1].v, v2 = x[2].v;
        const bool bFirst = (v1 > v0) & (v2 >= v0);
        const bool bSecond = (v2 > v1) & (v0 >= v1);
        const int i = bFirst ? 0 : bSecond ? 1 : 2;
        const QEXPixel top = x[i];
        const QEXPixel n = x[i == 2 ? 0 : i + 1];
        const QEXPixel p = x[i == 0 ? 2 : i - 1];
        right.Start(width, top, n, pInverse);
        if (p.v == top.v)
        {
            // p -> i is horizontal: n -> p goes up to the top row.
            left.Start(width, p, n, pInverse);
            left.Bias();
            return;
        }
        // p -> i goes up: the left side starts with it; n -> p goes on down the right side, goes up
        // the left side's second half, or is a horizontal bottom.
        left.Start(width, top, p, pInverse);
        left.Bias();
        if (p.v > n.v)
        {
            second.Start(width, n, p, pInverse);
            rowSwitch = n.v;
            bSecondRight = true;
        }
        else if (p.v < n.v)
        {
            second.Start(width, p, n, pInverse);
            second.Bias();
            rowSwitch = p.v;
            bSecondRight = false;
        }
    }

    int First() const { return left.Floor(); }
    int Last() const { return right.Floor(); }
    // From row r to row r + 1.
    void Next(int r)
    {
        if (r == rowSwitch)
            (bSecondRight ? right : left) = second;
        left.Step();
        right.Step();
    }

    // The rows come in at most two phases, the second from the row after rowSwitch on. A caller that
    // walks a phase with Step after each row and EndPhase after its last saves the test of Next in
    // every row:
    //
    //   for (int r = rows.rowMin; r <= rows.rowMax; rows.EndPhase())
    //       for (const int end = rows.PhaseEnd(); r <= end; ++r, rows.Step()) ... First() ... Last() ...
    int PhaseEnd() const { return rowSwitch >= 0 ? rowSwitch : rowMax; }
    // The side that ends at the switching row goes on with its second edge from the row after it.
    void EndPhase()
    {
        if (rowSwitch < 0)
            return;
        QEXEdgeWalk& side = bSecondRight ? right : left;
        side = second;
        side.Step();
        rowSwitch = -1;
    }
    void Step()
    {
        left.Step();
        right.Step();
    }

    int rowMin;
    int rowMax;

  private:
    QEXEdgeWalk left;  // biased (QEXEdgeWalk::Bias): its Floor is the edge's Ceil
    QEXEdgeWalk right;
    QEXEdgeWalk second;  // the two-edge side's lower edge, taken over at rowSwitch
    int rowSwitch = -1;  // -1: no side has two edges
    bool bSecondRight = false;
};

// The plane of a triangle whose scan area is being scanned: g = N . ((u, v, d) - A) for a pixel
// (u, v) whose point has disparity d.
struct QEXPlaneScan
{
    const short* pDisp;
    int noPoint;  // NoPointMark
    int width;
    int uA, vA, dA;
    int n0, n1, n2;
};

// g at the first pixel of row r without its N2 * d term.
std::int64_t RowStart(const QEXPlaneScan& s, int r, int first)
{
    return static_cast<std::int64_t>(s.n0) * (first - r * s.width - s.uA) + static_cast<std::int64_t>(s.n1) * (r - s.vA) -
           static_cast<std::int64_t>(s.n2) * s.dA;
}

// Exact scan in 64 bits: largest |g| over the points (strictly greater replaces, so the
// first pixel in row-major order wins ties), pixel and point counts.
QEXWorstPixel ScanPlaneScalar(const QEXPlaneScan& s, CTriangleRows rows, int& nPix, int& nPts)
{
    nPix = 0;
    nPts = 0;
    std::int64_t best = 0;
    int iBest = -1;
    const std::int64_t n0 = s.n0;
    const std::int64_t n2 = s.n2;
    for (int r = rows.rowMin; r <= rows.rowMax; rows.Next(r++))
    {
        const int first = rows.First();
        const int last = rows.Last();
        if (first > last)
            continue;
        nPix += last - first + 1;
        std::int64_t g = RowStart(s, r, first);
        for (int i = first; i <= last; ++i, g += n0)
        {
            const int x = s.pDisp[i];
            if (x == s.noPoint)
                continue;
            ++nPts;
            std::int64_t e = g + n2 * x;
            if (e < 0)
                e = -e;
            if (e > best)
            {
                best = e;
                iBest = i;
            }
        }
    }
    return {best, iBest};
}

#ifdef QEX_STRM_AVX2
// Lanes 0 ... 15 of kLaneMask + 16 - n are all ones for the first n of them (0 <= n <= 16), zero
// beyond: the lanes of a span of n pixels, as two loads instead of a comparison per half.
alignas(64) constexpr int kLaneMask[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                           0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};

// The work disparities of the eight pixels at p, widened to 32 bits.
__attribute__((target("avx2"))) inline __m256i LoadDisparities(const short* p)
{
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// |g| of the eight pixels at p, 0 for those that are no point (vNoPoint) or outside `inSpan`; `has`
// receives the lanes that are points of the span.
__attribute__((target("avx2"))) inline __m256i MaskedDeviation(const short* p, __m256i vG, __m256i vN2,
                                                               __m256i vNoPoint, __m256i inSpan, __m256i& has)
{
    const __m256i x = LoadDisparities(p);
    has = _mm256_andnot_si256(_mm256_cmpeq_epi32(x, vNoPoint), inSpan);
    return _mm256_and_si256(_mm256_abs_epi32(_mm256_add_epi32(vG, _mm256_mullo_epi32(x, vN2))), has);
}

// The largest, least and sum of the eight lanes.
__attribute__((target("avx2"))) inline int LaneMax(__m256i v)
{
    __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0x4E));
    return _mm_cvtsi128_si32(_mm_max_epi32(m, _mm_shuffle_epi32(m, 0xB1)));
}

__attribute__((target("avx2"))) inline int LaneMin(__m256i v)
{
    __m128i m = _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0x4E));
    return _mm_cvtsi128_si32(_mm_min_epi32(m, _mm_shuffle_epi32(m, 0xB1)));
}

__attribute__((target("avx2"))) inline int LaneSum(__m256i v)
{
    __m128i m = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_add_epi32(m, _mm_shuffle_epi32(m, 0x4E));
    return _mm_cvtsi128_si32(_mm_add_epi32(m, _mm_shuffle_epi32(m, 0xB1)));
}

// g of pixel index i of row r, modulo 2^32, is K_r + n0 i with K_r = n1 (r - vA) - n2 dA - n0 (uA + r width).
__attribute__((target("avx2"))) inline std::uint32_t RowConstant(const QEXPlaneScan& s, int r)
{
    const std::uint32_t n0 = static_cast<std::uint32_t>(s.n0);
    return static_cast<std::uint32_t>(s.n1) * static_cast<std::uint32_t>(r - s.vA) -
           static_cast<std::uint32_t>(s.n2) * static_cast<std::uint32_t>(s.dA) -
           n0 * static_cast<std::uint32_t>(s.uA + r * s.width);
}

// g modulo 2^32 of the eight pixels from index `first` of the row whose RowConstant is k; vIotaN0
// holds n0 times the lane numbers.
__attribute__((target("avx2"))) inline __m256i RowStartLanes(std::uint32_t k, std::uint32_t n0, int first,
                                                             __m256i vIotaN0)
{
    return _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(k + n0 * static_cast<std::uint32_t>(first))), vIotaN0);
}

__attribute__((target("avx2"))) inline __m256i IotaTimes(int n0)
{
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(n0));
}

// Lane by lane: the largest deviation so far and the row where it was first met (strictly greater
// replaces). The first pixel in row-major order of the triangle's largest deviation is then in the
// least row of the lanes that hold it.
__attribute__((target("avx2"))) inline void KeepLargest(__m256i dev, __m256i vR, __m256i& vMax, __m256i& vRow)
{
    vRow = _mm256_blendv_epi8(vRow, vR, _mm256_cmpgt_epi32(dev, vMax));
    vMax = _mm256_max_epi32(vMax, dev);
}

// The same scan eight pixels at a time, for triangles whose |g| over their points provably fits in
// 31 bits: the lanes compute g modulo 2^32, which is then g itself. Only the largest |g| and the row
// of its first pixel are kept (one reduction per triangle); the pixel is located in that row by
// LocatePixelAvx2 when the triangle is split, so the many evaluations whose triangles change again
// before that do not pay for it. The returned iPix is kPixelPending then, iRow the row.
//
// Per row: a span of up to 16 pixels (most rows) is two masked vectors and no loop; a longer one is
// one masked vector for its last 1 to 8 pixels and whole vectors without a mask before it. Each lane keeps
// its largest deviation over the row before it meets the triangle's, which gives the same largest
// value and first row per lane as meeting every vector (they all lie in the row).
__attribute__((target("avx2"))) QEXWorstPixel ScanPlaneAvx2(const QEXPlaneScan& s, const QEXPixel vertices[3],
                                                             const std::uint64_t* pInverse, int& nPix, int& nPts)
{
    CTriangleRows rows(s.width, vertices, pInverse);
    const short* const pDisp = s.pDisp;
    const __m256i vStep = _mm256_set1_epi32(static_cast<int>(8u * static_cast<unsigned>(s.n0)));
    const __m256i vN2 = _mm256_set1_epi32(s.n2);
    const __m256i vIotaN0 = IotaTimes(s.n0);
    const __m256i vNoPoint = _mm256_set1_epi32(s.noPoint);
    const __m256i vOne = _mm256_set1_epi32(1);
    __m256i vMax = _mm256_setzero_si256();
    __m256i vRow = _mm256_setzero_si256();
    __m256i vR = _mm256_set1_epi32(rows.rowMin);
    // The points of the masked vectors less the missing points of the whole ones, whose pixels
    // nWhole counts.
    __m256i vCount = _mm256_setzero_si256();
    int nPixels = 0;
    int nWhole = 0;
    const std::uint32_t n0 = static_cast<std::uint32_t>(s.n0);
    std::uint32_t k = RowConstant(s, rows.rowMin);
    const std::uint32_t kStep = static_cast<std::uint32_t>(s.n1) - n0 * static_cast<std::uint32_t>(s.width);
    for (int r = rows.rowMin; r <= rows.rowMax; rows.EndPhase())
    {
        for (const int end = rows.PhaseEnd(); r <= end; ++r, k += kStep, vR = _mm256_add_epi32(vR, vOne))
        {
            const int first = rows.First();
            const int n = rows.Last() - first + 1;
            rows.Step();
            if (n <= 0)
                continue;
            nPixels += n;
            const short* p = pDisp + first;
            __m256i vG = RowStartLanes(k, n0, first, vIotaN0);
            __m256i rowMax, has0, has1;
            if (n <= 16)
            {
                const int* const pMask = kLaneMask + 16 - n;
                const __m256i in0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pMask));
                const __m256i in1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pMask + 8));
                const __m256i dev0 = MaskedDeviation(p, vG, vN2, vNoPoint, in0, has0);
                const __m256i dev1 = MaskedDeviation(p + 8, _mm256_add_epi32(vG, vStep), vN2, vNoPoint, in1, has1);
                rowMax = _mm256_max_epi32(dev0, dev1);
            }
            else
            {
                // The last vector, of 1 to 8 pixels, first; then the whole ones before it.
                const int nBefore = (n - 1) & ~7;
                const short* const pLast = p + nBefore;
                nWhole += nBefore;
                const __m256i in =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMask + 16 - (n - nBefore)));
                rowMax = MaskedDeviation(pLast, RowStartLanes(k, n0, first + nBefore, vIotaN0), vN2, vNoPoint, in,
                                         has0);
                has1 = _mm256_setzero_si256();  // the whole vectors' pixels that are no point
                for (; p < pLast; p += 8, vG = _mm256_add_epi32(vG, vStep))
                {
                    const __m256i x = LoadDisparities(p);
                    const __m256i noPoint = _mm256_cmpeq_epi32(x, vNoPoint);
                    const __m256i dev = _mm256_abs_epi32(_mm256_add_epi32(vG, _mm256_mullo_epi32(x, vN2)));
                    rowMax = _mm256_max_epi32(rowMax, _mm256_andnot_si256(noPoint, dev));
                    has1 = _mm256_sub_epi32(has1, noPoint);
                }
            }
            KeepLargest(rowMax, vR, vMax, vRow);
            vCount = _mm256_sub_epi32(vCount, _mm256_add_epi32(has0, has1));
        }
    }
    const int best = LaneMax(vMax);
    nPix = nPixels;
    nPts = nWhole + LaneSum(vCount);
    if (best <= 0)
        return {0, -1};
    // The least row of the lanes that hold the largest deviation.
    const __m256i vBestRow = _mm256_blendv_epi8(_mm256_set1_epi32(INT_MAX), vRow,
                                                _mm256_cmpeq_epi32(vMax, _mm256_set1_epi32(best)));
    return {best, kPixelPending, LaneMin(vBestRow)};
}

// The first pixel in row-major order of the triangle's points whose |g| is `best` > 0 (the
// one the exact scan names), -1 when there is none; the rows above rowFrom are walked, not scanned.
__attribute__((target("avx2"))) int LocatePixelAvx2(const QEXPlaneScan& s, CTriangleRows rows, int best, int rowFrom)
{
    const __m256i vStep = _mm256_set1_epi32(static_cast<int>(8u * static_cast<unsigned>(s.n0)));
    const __m256i vN2 = _mm256_set1_epi32(s.n2);
    const __m256i vIotaN0 = IotaTimes(s.n0);
    const __m256i vBest = _mm256_set1_epi32(best);
    const __m256i vNoPoint = _mm256_set1_epi32(s.noPoint);
    const std::uint32_t n0 = static_cast<std::uint32_t>(s.n0);
    std::uint32_t k = RowConstant(s, rows.rowMin);
    const std::uint32_t kStep = static_cast<std::uint32_t>(s.n1) - n0 * static_cast<std::uint32_t>(s.width);
    for (int r = rows.rowMin; r <= rows.rowMax; rows.EndPhase())
    {
        for (const int end = rows.PhaseEnd(); r <= end; ++r, k += kStep)
        {
            const int first = rows.First();
            const int n = rows.Last() - first + 1;
            rows.Step();
            if (r < rowFrom)
                continue;
            __m256i vG = RowStartLanes(k, n0, first, vIotaN0);
            for (int j = 0; j < n; j += 8, vG = _mm256_add_epi32(vG, vStep))
            {
                const __m256i in =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneMask + 16 - std::min(n - j, 8)));
                __m256i has;
                const __m256i hit = _mm256_cmpeq_epi32(MaskedDeviation(s.pDisp + first + j, vG, vN2, vNoPoint, in, has), vBest);
                const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(hit));
                if (mask)
                    return first + j + __builtin_ctz(static_cast<unsigned>(mask));
            }
        }
    }
    return -1;
}

#else
QEXWorstPixel ScanPlaneAvx2(const QEXPlaneScan& s, const QEXPixel vertices[3], const std::uint64_t* pInverse, int& nPix,
                            int& nPts)
{
    return ScanPlaneScalar(s, CTriangleRows(s.width, vertices, pInverse), nPix, nPts);
}

int LocatePixelAvx2(const QEXPlaneScan&, CTriangleRows, int, int) { return -1; }
#endif

// The work disparity of pixels iFrom ... iEnd - 1 from the kept disparities: d where it lies in
// dLow ... dHigh (a point), else `mark` (NoPointMark in 16 bits); dMin and dMax take in the points' d.
void WorkDisparities(const short* pPointD, int iFrom, int iEnd, int dLow, int dHigh, short mark, short* pDisp, int& dMin,
                     int& dMax)
{
    for (int i = iFrom; i < iEnd; ++i)
    {
        const short d = pPointD[i];
        const bool bPoint = d >= dLow && d <= dHigh;
        pDisp[i] = bPoint ? d : mark;
        dMin = std::min(dMin, bPoint ? static_cast<int>(d) : INT_MAX);
        dMax = std::max(dMax, bPoint ? static_cast<int>(d) : INT_MIN);
    }
}

#ifdef QEX_STRM_AVX2
// The same for pixels 0 ... n - 1, sixteen at a time in 16-bit lanes (dLow and dHigh are 16-bit). A
// lane that meets no point leaves SHRT_MAX as its least and SHRT_MIN as its largest d, which change
// nothing once any point is met, and the corner points are always taken in after this.
__attribute__((target("avx2"))) void WorkDisparitiesAvx2(const short* pPointD, int n, int dLow, int dHigh, short mark,
                                                         short* pDisp, int& dMin, int& dMax)
{
    const __m256i vLow = _mm256_set1_epi16(static_cast<short>(dLow));
    const __m256i vHigh = _mm256_set1_epi16(static_cast<short>(dHigh));
    const __m256i vMark = _mm256_set1_epi16(mark);
    const __m256i vLeast = _mm256_set1_epi16(SHRT_MIN);
    const __m256i vLargest = _mm256_set1_epi16(SHRT_MAX);
    __m256i vMin = vLargest;
    __m256i vMax = vLeast;
    int i = 0;
    for (; i + 16 <= n; i += 16)
    {
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pPointD + i));
        const __m256i out = _mm256_or_si256(_mm256_cmpgt_epi16(vLow, d), _mm256_cmpgt_epi16(d, vHigh));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDisp + i), _mm256_blendv_epi8(d, vMark, out));
        vMin = _mm256_min_epi16(vMin, _mm256_blendv_epi8(d, vLargest, out));
        vMax = _mm256_max_epi16(vMax, _mm256_blendv_epi8(d, vLeast, out));
    }
    const __m256i vMin32 = _mm256_min_epi32(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(vMin)),
                                            _mm256_cvtepi16_epi32(_mm256_extracti128_si256(vMin, 1)));
    const __m256i vMax32 = _mm256_max_epi32(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(vMax)),
                                            _mm256_cvtepi16_epi32(_mm256_extracti128_si256(vMax, 1)));
    dMin = std::min(dMin, LaneMin(vMin32));
    dMax = std::max(dMax, LaneMax(vMax32));
    WorkDisparities(pPointD, i, n, dLow, dHigh, mark, pDisp, dMin, dMax);
}
#else
void WorkDisparitiesAvx2(const short* pPointD, int n, int dLow, int dHigh, short mark, short* pDisp, int& dMin,
                         int& dMax)
{
    WorkDisparities(pPointD, 0, n, dLow, dHigh, mark, pDisp, dMin, dMax);
}
#endif

bool g_bVectorScan = true;

bool HasAvx2()
{
#ifdef QEX_STRM_AVX2
    static const bool bAvx2 = __builtin_cpu_supports("avx2");
    return bAvx2 && g_bVectorScan;
#else
    return false;
#endif
}

// Floors by multiplication: floor(x / y) = (x * ceil(2^40 / y)) >> 40 whenever x * y < 2^40 (the
// error of the reciprocal then stays below the distance of x / y to the next integer).
constexpr int kReciprocalShift = 40;
constexpr std::uint64_t kReciprocalLimit = std::uint64_t{1} << kReciprocalShift;

std::uint64_t Reciprocal(std::uint64_t y) { return (kReciprocalLimit + y - 1) / y; }

// The vertices (A, B, C) of the face whose first half-edge is e (A->B), in face order.
void FaceVertices(int width, const QEXEdge* e, QEXPixel vertices[3])
{
    const QEXPixel a = {e->iPix % width, e->iPix / width};
    const QEXEdge* f = e->pNext;
    vertices[0] = a;
    vertices[1] = {a.u + e->du, a.v + e->dv};
    vertices[2] = {a.u + f->du, a.v + f->dv};
}

// Appends a node holding e to the vertex list when e's origin v is not listed yet.
void ListVertex(QEXTriangulation& tri, unsigned char* pMarks, int v, QEXEdge* e, int& nListed)
{
    if ((pMarks[v] & kMarkListed) || nListed >= tri.nVertices)
        return;
    QEXEdgeNode* pVertexNode = &tri.vertexNodes[nListed++];
    pVertexNode->pEdge = e;
    QListAppend(tri.vertices, pVertexNode, pVertexNode->pNext);
    tri.ppVertex[v] = pVertexNode;
    pMarks[v] |= kMarkListed;
}

// Lists the vertices not listed yet of the triangle whose first half-edge is record e0 (A->B, whose
// objects are pEdges in the records' order): walking backwards its half-edges are A->B, C->A, B->C,
// and their origins are listed in that order.
void ListTriangleVertices(QEXTriangulation& tri, const QEXStrmEdge* pE, int width, unsigned char* pMarks,
                          QEXEdge* pEdges, int e0, int& nListed)
{
    const QEXStrmEdge& e = pE[e0];
    const QEXStrmEdge& f = pE[e.iNext];
    const int a = e.iPix;
    const int b = a + e.du + e.dv * width;
    const int c = a + f.du + f.dv * width;
    ListVertex(tri, pMarks, a, pEdges + e0, nListed);
    if (!(pMarks[c] & kMarkListed) || !(pMarks[b] & kMarkListed))
    {
        const int e1 = f.iTwin;
        ListVertex(tri, pMarks, c, pEdges + e1, nListed);
        ListVertex(tri, pMarks, b, pEdges + pE[pE[e1].iNext].iTwin, nListed);
    }
}

// Empties the vertex map (unless it is known to be empty) and the vertex list.
void ClearVertexList(QEXTriangulation& tri)
{
    if (!tri.bVertexMapClear)
        std::fill(tri.ppVertex, tri.ppVertex + static_cast<std::size_t>(tri.width) * tri.height, nullptr);
    tri.bVertexMapClear = true;
    QListInit(tri.vertices);
    tri.vertexNodes = nullptr;
}

// CollectTrianglePoints for the face of the given vertices; with bSetPoints false the points'
// pTriangle is left for one later pass.
int CollectPoints(CQEXPlanarSurfaceDetector& detector, CQEX2DRegion2* t, const QEXPixel vertices[3],
                  QEXDepthPoint** ppOut, int capacity, bool bSetPoints, const std::uint64_t* pInverse)
{
    CTriangleRows rows(detector.width, vertices, pInverse);
    CQEX2DRegion2** const map = detector.triangleMap.data();
    QEXDepthPoint* const* const ppPoints = detector.pointMap.data();
    int nPix = 0;
    int nPts = 0;
    for (int r = rows.rowMin; r <= rows.rowMax; rows.Next(r++))
    {
        const int first = rows.First();
        const int last = rows.Last();
        if (first > last)
            continue;
        nPix += last - first + 1;
        if (nPts + (last - first + 1) <= capacity)
        {
            // Room for every pixel of the row: each one is written and only the points are kept.
            for (int i = first; i <= last; ++i)
            {
                map[i] = t;
                QEXDepthPoint* p = ppPoints[i];
                ppOut[nPts] = p;
                nPts += p ? 1 : 0;
                if (bSetPoints && p)
                    p->pTriangle = t;
            }
            continue;
        }
        for (int i = first; i <= last; ++i)
        {
            map[i] = t;
            QEXDepthPoint* p = ppPoints[i];
            if (!p)
                continue;
            if (bSetPoints)
                p->pTriangle = t;
            assert(nPts < capacity && "triangle point storage too small");
            if (nPts < capacity)
                ppOut[nPts++] = p;
        }
    }
    // The storage has one pointer per triangle beyond its points: a null ends each array.
    if (nPts < capacity)
        ppOut[nPts] = nullptr;
    t->ppPts = ppOut;
    t->nPix = nPix;
    t->nPts = nPts;
    return nPts;
}

// One run of SegmentSTRM: the detector's work areas as plain pointers, and the node cursor. The mesh
// is refined in the flat records of qexmesh.h (edge and triangle indices); Finish makes the objects.
class CStrmRun
{
  public:
    CStrmRun(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXMem* pMem)
        : det(detector), tri(*detector.pTriangulator), pTriangles(pTriangles), pMem(pMem), width(detector.width),
          height(detector.height), ppMap(detector.pointMap.data()), pDisp(detector.strmDisparity.data()),
          pMarks(detector.vertexMarks.data()), pE(detector.strmEdges.data()), pT(detector.strmTriangles.data()),
          nEdgeRoom(detector.strmEdges.size()), nTriangleRoom(detector.strmTriangles.size()),
          queue(detector.refineQueue), nBuckets(detector.refineQueue.size), pNode(detector.refineNodes.data()),
          pNodeEnd(detector.refineNodes.data() + detector.refineNodes.size()), uvdTol(detector.uvdTol),
          fillPerc(detector.minTriangleFillPerc)
    {
        // Exactness of the reciprocal: pixel index * width below 2^40.
        const std::uint64_t w = static_cast<std::uint64_t>(width);
        const std::uint64_t h = static_cast<std::uint64_t>(height);
        if (w * w * h < kReciprocalLimit)
            widthReciprocal = Reciprocal(w);
        std::uint64_t* pInverse = pMem->NewUninitialised<std::uint64_t>(static_cast<std::size_t>(height) + 1);
        pInverse[0] = 0;
        pInverse[1] = ~std::uint64_t{0};
        for (int dv = 2; dv <= height; ++dv)
            pInverse[dv] = ~std::uint64_t{0} / static_cast<std::uint64_t>(dv) + 1;
        pRowInverse = pInverse;
    }

    bool MakeCornerPoints(const QEXRect& rect);
    void BuildInitialMesh(const QEXRect& rect);
    void Refine();
    void Finish();
    long Evaluations() const { return nEvaluations; }
    long long ScannedPixels() const { return nScannedPixels; }

  private:
    QEXStrmEdge& E(int e) const { return pE[e]; }
    int NewEdge(int iPix, int du, int dv);
    int NewTriangle();
    void SetEdge(int e, int iPix, int du, int dv) const;
    void MakeTwins(int a, int b) const;
    void InsertAfter(int a, int e) const;
    void Unlink(int e) const;
    void LinkRing(int a, int b) const;
    int Flip(int h, int out[4]) const;
    void Insert(int t, int iPix);
    void Legalise();
    QEX_STRM_CLONES bool UpdateRefinementQueue(int& bucket);
    // The vertices (A, B, C) in face order of the face whose first edge is e = A->B, f = A->C its next.
    void FaceVertices(const QEXStrmEdge& e, const QEXStrmEdge& f, QEXPixel vertices[3]) const
    {
        const QEXPixel a = PixelOf(e.iPix);
        vertices[0] = a;
        vertices[1] = {a.u + e.du, a.v + e.dv};
        vertices[2] = {a.u + f.du, a.v + f.dv};
    }
    void TriangleVertices(int t, QEXPixel vertices[3]) const
    {
        const QEXStrmEdge& e = E(pT[t].iEdge);
        FaceVertices(e, E(e.iNext), vertices);
    }
    QEXWorstPixel FindWorstPixel(QEXStrmTriangle& t, const QEXPixel vertices[3], int dA);
    int LocateWorstPixel(const QEXRefineNode& entry) const;
    QEXRefineNode* TakeNode();
    void Recheck(int t);
    void QueueFlip(int e);
    int VertexD(int iPix) const { return pDisp[iPix]; }
    // iPix div width, by the reciprocal of the width when that is exact for every pixel index.
    int RowOf(int iPix) const
    {
        return widthReciprocal ? static_cast<int>((static_cast<std::uint64_t>(iPix) * widthReciprocal) >> kReciprocalShift)
                               : iPix / width;
    }
    QEXPixel PixelOf(int iPix) const
    {
        const int v = RowOf(iPix);
        return {iPix - v * width, v};
    }

    CQEXPlanarSurfaceDetector& det;
    QEXTriangulation& tri;
    CQEXClass* pTriangles;
    CQEXMem* pMem;
    const int width;
    const int height;
    QEXDepthPoint** const ppMap;
    short* const pDisp;
    unsigned char* const pMarks;
    QEXStrmEdge* const pE;
    QEXStrmTriangle* const pT;
    const std::size_t nEdgeRoom;
    const std::size_t nTriangleRoom;
    CQEXQListArray<QEXRefineNode>& queue;
    const int nBuckets;
    QEXRefineNode* pNode;
    QEXRefineNode* pNodeEnd;
    const int uvdTol;
    const int fillPerc;
    // The flip test's products stay below 2^53 in magnitude, so the doubles compute it exactly.
    const bool bExactFlipTest = width <= kExactFlipSide && height <= kExactFlipSide;
    const bool bVectorScan = HasAvx2();
    // The valid range of the points' d, both 16-bit, and the work disparity of a pixel without a point.
    const int dLow = det.useMinDisparity ? det.minDisparity : 0;
    const int dHigh = det.maxDisparity;
    const int noPoint = NoPointMark(dLow, dHigh);

    std::uint64_t widthReciprocal = 0;
    const std::uint64_t* pRowInverse = nullptr;  // the row walk's inverses of dv = 0 ... height
    int nEdges = 0;                               // records of pE in use
    int nTriangles = 0;                           // records of pT in use
    std::int64_t nPixTotal = 0;                   // sum of the triangles' nPix
    long nEvaluations = 0;                        // scans of triangle areas
    long long nScannedPixels = 0;                 // their pixels
    std::int64_t dRange = 0;                      // largest minus smallest disparity of the frame's points
    std::size_t flipHead = 0;
    int iNewVertex = -1;  // pixel of the vertex the last insertion made
};

int CStrmRun::NewEdge(int iPix, int du, int dv)
{
    assert(static_cast<std::size_t>(nEdges) < nEdgeRoom && "fewer than 6 half-edges per pixel");
    const int e = nEdges++;
    pE[e] = {iPix, du, dv, -1, -1, -1, -1, 0};
    return e;
}

int CStrmRun::NewTriangle()
{
    assert(static_cast<std::size_t>(nTriangles) < nTriangleRoom && "fewer than 2 triangles per pixel");
    const int t = nTriangles++;
    pT[t] = {nullptr, -1, {0, 0, 0}, 0, 0, 0};
    return t;
}

void CStrmRun::SetEdge(int e, int iPix, int du, int dv) const
{
    pE[e].iPix = iPix;
    pE[e].du = du;
    pE[e].dv = dv;
}

void CStrmRun::MakeTwins(int a, int b) const
{
    pE[a].iTwin = b;
    pE[b].iTwin = a;
}

// Puts e into a's ring right after a (a's origin must be e's origin). Constant time.
void CStrmRun::InsertAfter(int a, int e) const
{
    pE[e].iPrev = a;
    pE[e].iNext = pE[a].iNext;
    pE[pE[a].iNext].iPrev = e;
    pE[a].iNext = e;
}

void CStrmRun::Unlink(int e) const
{
    pE[pE[e].iPrev].iNext = pE[e].iNext;
    pE[pE[e].iNext].iPrev = pE[e].iPrev;
}

void CStrmRun::LinkRing(int a, int b) const
{
    pE[a].iNext = b;
    pE[b].iPrev = a;
}

double Cross(const QEXStrmEdge& x, const QEXStrmEdge& y)
{
    return static_cast<double>(x.du) * y.dv - static_cast<double>(x.dv) * y.du;
}

double Dot(const QEXStrmEdge& x, const QEXStrmEdge& y)
{
    return static_cast<double>(x.du) * y.du + static_cast<double>(x.dv) * y.dv;
}

// FlipEdge on the flat records (the same test, the same new edges and faces); out receives the four
// outer edges C->A, B->C, D->B, A->D.
int CStrmRun::Flip(int ab, int out[4]) const
{
    const int ba = E(ab).iTwin;
    const int ac = E(ab).iNext;
    const int ad = E(ab).iPrev;
    const int bd = E(ba).iNext;
    const int bc = E(ba).iPrev;
    if (Cross(E(ac), E(bc)) * Dot(E(bd), E(ad)) + Dot(E(ac), E(bc)) * Cross(E(bd), E(ad)) >= 0.0)
        return 0;

    const int ca = E(ac).iTwin;
    const int da = E(ad).iTwin;
    const int db = E(bd).iTwin;
    const int t1 = E(ab).iTriangle;
    const int t2 = E(ba).iTriangle;
    Unlink(ab);
    Unlink(ba);
    const int cd = ab;
    const int dc = ba;
    SetEdge(cd, E(ca).iPix, E(ca).du - E(da).du, E(ca).dv - E(da).dv);
    SetEdge(dc, E(da).iPix, -E(cd).du, -E(cd).dv);
    InsertAfter(ca, cd);
    InsertAfter(db, dc);
    E(cd).iTriangle = t2;
    E(dc).iTriangle = t1;
    E(ad).iTriangle = t1;
    E(bc).iTriangle = t2;
    pT[t1].iEdge = ca;
    pT[t2].iEdge = cd;
    out[0] = ca;
    out[1] = bc;
    out[2] = db;
    out[3] = ad;
    return 1;
}

// Step 2. Each corner takes the first point met along the anti-diagonal layers moving away from it.
bool CStrmRun::MakeCornerPoints(const QEXRect& rect)
{
    for (QEXDepthPoint& c : det.cornerPoints)
    {
        c = QEXDepthPoint{};
        c.iSegment = 0;
        c.iAux1 = 0;
        c.iAux2 = 0;
    }
    const int nLayers = std::min(rect.lastCol - rect.firstCol, rect.lastRow - rect.firstRow) + 1;
    // Corner pixel, and the steps along the axes from it into the rectangle.
    struct Corner
    {
        int u, v, su, sv;
    };
    const Corner corners[4] = {{rect.firstCol, rect.firstRow, 1, 1},
                               {rect.firstCol, rect.lastRow, 1, -1},
                               {rect.lastCol, rect.lastRow, -1, -1},
                               {rect.lastCol, rect.firstRow, -1, 1}};
    const CQEXStereoVision* sv = det.pStereoVision;
    for (int k = 0; k < 4; ++k)
    {
        const Corner& c = corners[k];
        const QEXDepthPoint* pFound = nullptr;
        for (int a = 0; a < nLayers && !pFound; ++a)
        {
            for (int j = 0; j <= a; ++j)
            {
                // Layer order: top-left (a, 0) .. (0, a); bottom-left (0, -a) .. (a, 0);
                // bottom-right (-a, 0) .. (0, -a); top-right (0, a) .. (-a, 0) (offsets from the corner).
                int du, dv;
                if (k == 0 || k == 2)
                {
                    du = a - j;
                    dv = j;
                }
                else
                {
                    du = j;
                    dv = a - j;
                }
                const int u = c.u + c.su * du;
                const int v = c.v + c.sv * dv;
                const QEXDepthPoint* p = ppMap[v * width + u];
                if (p)
                {
                    pFound = p;
                    break;
                }
            }
        }
        if (!pFound)
            return false;
        QEXDepthPoint& r = det.cornerPoints[k];
        r.iPix = c.v * width + c.u;
        r.u = c.u;
        r.v = c.v;
        r.d = pFound->d;
        r.iPixRGB = pFound->iPixRGB;
        r.iSegment = pFound->iSegment;
        r.iAux1 = pFound->iAux1;
        r.iAux2 = pFound->iAux2;
        r.U[0] = c.u;
        r.U[1] = c.v;
        r.U[2] = r.d;
        if (sv && sv->DepthTable && r.d >= 0 && r.d < QEX_DEPTH_TABLE_SIZE)
            sv->GetPoint3D(c.u, c.v, r.d, r.P);
        ppMap[r.iPix] = &r;
    }
    return true;
}

// Step 3. The rectangle as two triangles T0 = (c0, c1, c2) and T1 = (c0, c2, c3):
//
//   c0 ----> c1        rings (increasing angle, v down):
//    | \  T0  |          c0: c0->c1, c0->c2, c0->c3      c1: c1->c2, c1->c0
//    |  \     |          c2: c2->c3, c2->c0, c2->c1      c3: c3->c0, c3->c2
//    | T1 \   v
//   c3 <---- c2
void CStrmRun::BuildInitialMesh(const QEXRect& rect)
{
    const int n = width * height;
    std::memset(pMarks, 0, static_cast<std::size_t>(n));
    // Every pixel of the map holds its own point, whose d is the disparity CreatePoints kept, except
    // the corner pixels, which now hold the corner points; so the large point records are read only
    // for the corners (and for every pixel when the kept disparities are missing). CreatePoints made a
    // point exactly where the kept disparity lies in the valid range, so with them the map itself is
    // not read either: one pass over 2 bytes a pixel gives the work disparities and their range.
    const short* const pPointD =
        det.pointDisparity.size() == static_cast<std::size_t>(n) ? det.pointDisparity.data() : nullptr;
    int dMin = INT_MAX;
    int dMax = INT_MIN;
    const short mark = static_cast<short>(noPoint);  // with noPoint = INT_MIN every pixel is a point
    det.strmNoPoint = noPoint;
    if (pPointD)
    {
        if (bVectorScan)
            WorkDisparitiesAvx2(pPointD, n, dLow, dHigh, mark, pDisp, dMin, dMax);
        else
            WorkDisparities(pPointD, 0, n, dLow, dHigh, mark, pDisp, dMin, dMax);
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            const QEXDepthPoint* p = ppMap[i];
            assert((p || noPoint != INT_MIN) && "a pixel without a point where the valid range takes every value");
            assert((!p || (p->d >= dLow && p->d <= dHigh)) && "a point's d in the valid range");
            pDisp[i] = p ? static_cast<short>(p->d) : mark;
            if (p)
            {
                dMin = std::min(dMin, p->d);
                dMax = std::max(dMax, p->d);
            }
        }
    }
    // A corner pixel without a point of its own has its corner point's d, which some point has too.
    for (const QEXDepthPoint& c : det.cornerPoints)
    {
        pDisp[c.iPix] = static_cast<short>(c.d);
        dMin = std::min(dMin, c.d);
        dMax = std::max(dMax, c.d);
    }
    for (int i = n; i < n + kDispPadding; ++i)
        pDisp[i] = mark;
    dRange = static_cast<std::int64_t>(dMax) - dMin;
    queue.Reset();

    const int c0 = rect.firstRow * width + rect.firstCol;
    const int c1 = rect.firstRow * width + rect.lastCol;
    const int c2 = rect.lastRow * width + rect.lastCol;
    const int c3 = rect.lastRow * width + rect.firstCol;
    const int w1 = rect.lastCol - rect.firstCol;
    const int h1 = rect.lastRow - rect.firstRow;

    const int e01 = NewEdge(c0, w1, 0);
    const int e12 = NewEdge(c1, 0, h1);
    const int e23 = NewEdge(c2, -w1, 0);
    const int e30 = NewEdge(c3, 0, -h1);
    const int e10 = NewEdge(c1, -w1, 0);
    const int e21 = NewEdge(c2, 0, -h1);
    const int e32 = NewEdge(c3, w1, 0);
    const int e03 = NewEdge(c0, 0, h1);
    const int e02 = NewEdge(c0, w1, h1);
    const int e20 = NewEdge(c2, -w1, -h1);
    MakeTwins(e01, e10);
    MakeTwins(e12, e21);
    MakeTwins(e23, e32);
    MakeTwins(e30, e03);
    MakeTwins(e02, e20);

    LinkRing(e01, e02);
    LinkRing(e02, e03);
    LinkRing(e03, e01);
    LinkRing(e12, e10);
    LinkRing(e10, e12);
    LinkRing(e23, e20);
    LinkRing(e20, e21);
    LinkRing(e21, e23);
    LinkRing(e30, e32);
    LinkRing(e32, e30);

    const int t0 = NewTriangle();
    const int t1 = NewTriangle();
    pT[t0].iEdge = e01;
    pT[t1].iEdge = e02;
    E(e01).iTriangle = t0;
    E(e12).iTriangle = t0;
    E(e20).iTriangle = t0;
    E(e02).iTriangle = t1;
    E(e23).iTriangle = t1;
    E(e30).iTriangle = t1;

    for (int c : {c0, c1, c2, c3})
    {
        pMarks[c] |= kMarkVertex;
    }
    tri.nVertices = 4;

    det.recheckList.clear();
    det.recheckList.push_back(t0);
    det.recheckList.push_back(t1);
}

QEXRefineNode* CStrmRun::TakeNode()
{
    if (pNode == pNodeEnd)
    {
        // More evaluations than the preallocated width * height entries: continue in the frame pool.
        const int nChunk = std::max(1024, width * height / 4);
        pNode = pMem->NewUninitialised<QEXRefineNode>(static_cast<std::size_t>(nChunk));
        pNodeEnd = pNode + nChunk;
    }
    return pNode++;
}


// Scans the triangle's area with the plane value g = N . ((u, v, d) - A), kept incrementally (N0 per
// pixel, recomputed at the start of each row). Strictly greater replaces, so the first pixel in
// row-major order wins ties. Stores nPix and nPts in the triangle.
QEXWorstPixel CStrmRun::FindWorstPixel(QEXStrmTriangle& t, const QEXPixel vertices[3], int dA)
{
    const QEXPlaneScan scan = {pDisp, noPoint, width, vertices[0].u, vertices[0].v, dA, t.N[0], t.N[1], t.N[2]};
    // |g| = N2 * |d - plane| <= N2 * dRange for every point of the closed triangle.
    const bool bFits32 = scan.n2 >= 0 && 2 * static_cast<std::int64_t>(scan.n2) * dRange < INT_MAX;
    const int nPixBefore = t.nPix;
    QEXWorstPixel worst = bFits32 && bVectorScan
                              ? ScanPlaneAvx2(scan, vertices, pRowInverse, t.nPix, t.nPts)
                              : ScanPlaneScalar(scan, CTriangleRows(width, vertices, pRowInverse), t.nPix, t.nPts);
    nPixTotal += t.nPix - nPixBefore;
    ++nEvaluations;
    nScannedPixels += t.nPix;
    if (worst.E == 0)
        worst.iPix = -1;
    return worst;
}

// The pixel of an entry whose worst pixel the vector scan left to be located; its triangle has not
// changed since (else the entry would be outdated), nor have the disparities of its pixels.
int CStrmRun::LocateWorstPixel(const QEXRefineNode& entry) const
{
    const QEXStrmTriangle& t = pT[entry.iTriangle];
    QEXPixel vertices[3];
    TriangleVertices(entry.iTriangle, vertices);
    const int dA = VertexD(E(t.iEdge).iPix);
    const QEXPlaneScan scan = {pDisp, noPoint, width, vertices[0].u, vertices[0].v, dA, t.N[0], t.N[1], t.N[2]};
    const CTriangleRows rows(width, vertices, pRowInverse);
    const int iPix = LocatePixelAvx2(scan, rows, entry.pendingE, entry.iRow);
    assert(iPix >= 0 && "the scanned maximum is met again");
    if (iPix >= 0)
        return iPix;
    int nPix, nPts;
    return ScanPlaneScalar(scan, rows, nPix, nPts).iPix;
}

// Re-evaluates the triangles of the detector's recheckList; raises `bucket` when an entry lands above
// it and returns whether it did.
QEX_STRM_CLONES bool CStrmRun::UpdateRefinementQueue(int& bucket)
{
    bool bRaised = false;
    const int* const pList = det.recheckList.data();
    const int nList = static_cast<int>(det.recheckList.size());
    for (int i = 0; i < nList; ++i)
    {
        // The records of the next triangles while this one is scanned: the triangle two ahead, the
        // first edge of the next one.
        if (i + 2 < nList)
            __builtin_prefetch(pT + pList[i + 2], 1);
        if (i + 1 < nList)
            __builtin_prefetch(pE + pT[pList[i + 1]].iEdge);
        const int it = pList[i];
        QEXStrmTriangle& t = pT[it];
        t.flags &= ~QEX_TRIANGLE_RECHECK;
        if (t.pQueueNode)
        {
            t.pQueueNode->iTriangle = -1;
            t.pQueueNode = nullptr;
        }
        const QEXStrmEdge& e = E(t.iEdge);
        const QEXStrmEdge& f = E(e.iNext);
        QEXPixel vertices[3];
        FaceVertices(e, f, vertices);
        const int dA = VertexD(e.iPix);
        const int dB = VertexD(e.iPix + e.du + e.dv * width) - dA;
        const int dC = VertexD(e.iPix + f.du + f.dv * width) - dA;
        int n0 = e.dv * dC - dB * f.dv;
        int n1 = dB * f.du - e.du * dC;
        int n2 = e.du * f.dv - e.dv * f.du;
        if (n2 < 0)
        {
            n0 = -n0;
            n1 = -n1;
            n2 = -n2;
        }
        t.N[0] = n0;
        t.N[1] = n1;
        t.N[2] = n2;

        // A degenerate triangle (N2 = 0) is never refined; its pixel counts are still taken.
        QEXWorstPixel worst = FindWorstPixel(t, vertices, dA);
        if (n2 <= 0)
            worst.E = 0;
        if (worst.E == 0)
            continue;
        const bool bFits = worst.E <= static_cast<std::int64_t>(n2) * uvdTol;
        // nPts * 100 / nPix >= fillPerc, as nPts, nPix >= 0 round the quotient down, without a division.
        const bool bFilled = t.nPix < kMinFillRulePixels ||
                             static_cast<std::int64_t>(t.nPts) * 100 >= static_cast<std::int64_t>(fillPerc) * t.nPix;
        if (bFits && bFilled)
            continue;

        // E / (N2 * kBucketResidual) in 32 bits when both fit, the common case and a cheaper division.
        const std::int64_t divisor = static_cast<std::int64_t>(n2) * kBucketResidual;
        const std::int64_t k64 = worst.E <= UINT32_MAX && divisor <= UINT32_MAX
                                     ? static_cast<std::uint32_t>(worst.E) / static_cast<std::uint32_t>(divisor)
                                     : worst.E / divisor;
        const int k = k64 >= nBuckets ? nBuckets - 1 : static_cast<int>(k64);
        QEXRefineNode* pEntry = TakeNode();
        pEntry->iTriangle = it;
        pEntry->iPix = worst.iPix;
        pEntry->pendingE = static_cast<int>(worst.E);
        pEntry->iRow = worst.iRow;
        QListAppend(queue[k], pEntry, pEntry->pNextNode);
        t.pQueueNode = pEntry;
        if (k > bucket)
        {
            bucket = k;
            bRaised = true;
        }
    }
    return bRaised;
}

void CStrmRun::Recheck(int t)
{
    if (pT[t].flags & QEX_TRIANGLE_RECHECK)
        return;
    pT[t].flags |= QEX_TRIANGLE_RECHECK;
    det.recheckList.push_back(t);
}

// Queues the half of an interior edge with the smaller origin pixel.
void CStrmRun::QueueFlip(int e)
{
    const int twin = E(e).iTwin;
    if (E(twin).iTriangle < 0)
        return;
    const int h = E(e).iPix < E(twin).iPix ? e : twin;
    if (E(h).flags & QEX_EDGE_QUEUED)
        return;
    E(h).flags |= QEX_EDGE_QUEUED;
    det.flipQueue.push_back(h);
}

// Step 6: inserts pixel iPix into triangle t = (A, B, C).
//
// The polygon edges E0, E1, ... around the new vertex P, listed backwards; each gets the triangle
// (origin, destination, P) with first edge Ei. Spokes S_i = P -> origin(Ei) with twins R_i; R_i sits
// in the ring of origin(Ei) right after Ei.
//
// In image coordinates (v down) C lies below the edge A->B of the face (A, B, C), the other side above:
//
//   three-way (P inside)   two-way (P on the border)   four-way (P on the interior edge)
//                          (outside above A-B)                 D
//                                                            / | \    T' = (A, D, B)
//     A-------B              A---P---B                     A---P---B
//      \  P  /                \  |  /                       \  |  /
//       \   /                  \ | /                         \ | /
//         C                      C                             C
//
//   E0 = A->B, E1 = C->A,  E0 = C->A, E1 = B->C;        E0 = A->D, E1 = C->A, E2 = B->C,
//   E2 = B->C              A->B and B->A become         E3 = D->B; A->B and B->A become
//                          A->P and B->P                A->P and B->P
void CStrmRun::Insert(int t, int iPix)
{
    // The mark is written at the end: its line comes in meanwhile.
    __builtin_prefetch(pMarks + iPix, 1);
    const QEXPixel p = PixelOf(iPix);
    const int pu = p.u;
    const int pv = p.v;

    int on = -1;
    int e = pT[t].iEdge;
    for (int k = 0; k < 3; ++k, e = E(E(e).iNext).iTwin)
    {
        const QEXPixel o = PixelOf(E(e).iPix);
        if (-E(e).dv * (pu - o.u) + E(e).du * (pv - o.v) == 0)
        {
            on = e;
            break;
        }
    }

    int poly[4];
    int spokeTwin[4] = {-1, -1, -1, -1};  // R_i when reused
    int tris[4];
    int n;
    int open = -1;  // two-way split: A->B, reused as A->P
    if (on < 0)
    {
        n = 3;
        poly[0] = pT[t].iEdge;
        poly[1] = E(E(poly[0]).iNext).iTwin;
        poly[2] = E(E(poly[1]).iNext).iTwin;
        tris[0] = t;
        tris[1] = NewTriangle();
        tris[2] = NewTriangle();
    }
    else if (E(E(on).iPrev).iTriangle < 0)
    {
        n = 2;
        poly[0] = E(E(on).iNext).iTwin;
        poly[1] = E(E(poly[0]).iNext).iTwin;
        spokeTwin[1] = E(on).iTwin;
        open = on;
        tris[0] = t;
        tris[1] = NewTriangle();
    }
    else
    {
        n = 4;
        poly[0] = E(on).iPrev;
        poly[1] = E(E(on).iNext).iTwin;
        poly[2] = E(E(poly[1]).iNext).iTwin;
        poly[3] = E(E(E(on).iTwin).iNext).iTwin;
        spokeTwin[0] = on;
        spokeTwin[2] = E(on).iTwin;
        tris[0] = E(E(on).iPrev).iTriangle;
        tris[1] = t;
        tris[2] = NewTriangle();
        tris[3] = NewTriangle();
    }

    int spoke[4];
    for (int i = 0; i < n; ++i)
    {
        const int o = E(poly[i]).iPix;
        const QEXPixel q = PixelOf(o);
        const int du = q.u - pu;
        const int dv = q.v - pv;
        spoke[i] = NewEdge(iPix, du, dv);
        int r = spokeTwin[i];
        if (r >= 0)
        {
            SetEdge(r, o, -du, -dv);
        }
        else
        {
            r = NewEdge(o, -du, -dv);
            InsertAfter(poly[i], r);
            spokeTwin[i] = r;
        }
        MakeTwins(spoke[i], r);
        E(poly[i]).iTriangle = tris[i];
        pT[tris[i]].iEdge = poly[i];
        E(spoke[i]).iTriangle = tris[i];
    }
    // Ring of P in increasing angle: S_0, S_(n-1), ..., S_1 (face order of the polygon).
    for (int i = 1; i < n; ++i)
        LinkRing(spoke[i], spoke[i - 1]);
    if (open < 0)
    {
        LinkRing(spoke[0], spoke[n - 1]);
        for (int i = 0; i < n; ++i)
            E(spokeTwin[i]).iTriangle = tris[i + 1 < n ? i + 1 : 0];
    }
    else
    {
        // The open end A = destination of E0: P -> A runs along the border, outside on its left.
        const int a = E(open).iPix;
        const QEXPixel q = PixelOf(a);
        const int pa = NewEdge(iPix, q.u - pu, q.v - pv);
        SetEdge(open, a, -E(pa).du, -E(pa).dv);
        MakeTwins(pa, open);
        E(pa).iTriangle = -1;
        E(open).iTriangle = tris[0];
        E(spokeTwin[0]).iTriangle = tris[1];
        E(spokeTwin[1]).iTriangle = -1;
        LinkRing(spoke[0], pa);
        LinkRing(pa, spoke[1]);
    }

    pMarks[iPix] |= kMarkVertex;
    iNewVertex = iPix;
    ++tri.nVertices;

    // Step 7, first half: every triangle of the star is re-evaluated; its outer edges are tested.
    det.recheckList.clear();
    det.flipQueue.clear();
    flipHead = 0;
    for (int i = 0; i < n; ++i)
        Recheck(tris[i]);
    for (int i = 0; i < n; ++i)
        QueueFlip(poly[i]);
}

// Step 7, second half: the flip queue, first in first out.
//
// Every flip here takes out an edge A->B opposite the new vertex P (P is C or D of Flip), between a
// triangle of P and one that was Delaunay before P came. Every edge at P is a Delaunay edge of the
// new point set: a spoke of the insertion to a vertex X of the split triangle, or the new diagonal
// P-X of a flip, has the circle through P and X that touches the circumcircle of the old triangle
// at X from inside, and no point lies inside it or on it but those two (none is added while the
// queue is worked). So the test of an outer edge at P finds it legal whatever flips come before it:
// of the four outer edges of a flip, the two at P are not queued, and the flips and their order are
// those of testing all four. That holds where the test is exact in doubles (bExactFlipTest);
// beyond, all four are queued.
void CStrmRun::Legalise()
{
    int out[4];
    while (flipHead < det.flipQueue.size())
    {
        const int h = det.flipQueue[flipHead++];
        E(h).flags &= ~QEX_EDGE_QUEUED;
        const int t1 = E(h).iTriangle;
        const int t2 = E(E(h).iTwin).iTriangle;
        if (!Flip(h, out))
            continue;
        Recheck(t1);
        Recheck(t2);
        // out: C->A, B->C, D->B, A->D.
        const bool bAtC = E(out[0]).iPix == iNewVertex;
        const bool bAtD = E(out[2]).iPix == iNewVertex;
        assert((!bExactFlipTest || bAtC || bAtD) && "every flip is of an edge opposite the new vertex");
        const int kFirst = bExactFlipTest && bAtC ? 2 : 0;
        const int kEnd = bExactFlipTest && bAtD ? 2 : 4;
        for (int k = kFirst; k < kEnd; ++k)
            QueueFlip(out[k]);
    }
}

// Steps 4 and 5.
void CStrmRun::Refine()
{
    int bucket = 0;
    UpdateRefinementQueue(bucket);
    while (bucket >= 0)
    {
        QEXQList<QEXRefineNode>& list = queue[bucket];
        QEXRefineNode* pEntry = list.pFirst;
        if (!pEntry)
        {
            --bucket;
            continue;
        }
        if (pEntry->iTriangle >= 0)
        {
            const int iPix = pEntry->iPix == kPixelPending ? LocateWorstPixel(*pEntry) : pEntry->iPix;
            Insert(pEntry->iTriangle, iPix);
            Legalise();
            // A raised bucket leaves the (now outdated) entry where it is; it is dropped when met.
            if (UpdateRefinementQueue(bucket))
                continue;
        }
        list.pFirst = pEntry->pNextNode;
        if (!list.pFirst)
            list.ppAppend = &list.pFirst;
    }
}

// Step 8: the objects from the flat records (triangles in class order, half-edges in the order of the
// edge list, both the order in which the refinement made them), each triangle's points and pixels,
// the vertex list and validity. No step of a frame of compact records reads the vertex list or the
// vertex map: there they stay pending for CompleteVertexList.
void CStrmRun::Finish()
{
    const int n = width * height;
    const bool bListVertices = !det.bPointsCompact;
    ClearVertexList(tri);
    if (bListVertices)
        tri.vertexNodes = pMem->NewUninitialised<QEXEdgeNode>(static_cast<std::size_t>(tri.nVertices));
    QEXEdge* const pEdges = pMem->NewUninitialised<QEXEdge>(static_cast<std::size_t>(nEdges));
    QEXEdgeNode* const pEdgeNodes = pMem->NewUninitialised<QEXEdgeNode>(static_cast<std::size_t>(nEdges));
    CQEX2DRegion2** const ppTriangle = pMem->NewUninitialised<CQEX2DRegion2*>(static_cast<std::size_t>(nTriangles));

    // Every triangle's nPix is that of its last evaluation, which saw its final shape.
    const std::int64_t nStore = nPixTotal + nTriangles;
    QEXDepthPoint** ppStore = pMem->NewUninitialised<QEXDepthPoint*>(static_cast<std::size_t>(nStore));
    QEXDepthPoint** const ppStoreEnd = ppStore + nStore;

    CQEX2DRegion2** const map = det.triangleMap.data();
    int nListed = 0;
    for (int i = 0; i < nTriangles; ++i)
    {
        // The first edge of a triangle twice as far ahead; the maps at the first vertex of one a few
        // ahead, whose rows are met soon, and its second edge, which gives its third vertex.
        if (i + 2 * kFetchRing < nTriangles)
            __builtin_prefetch(pE + pT[i + 2 * kFetchRing].iEdge);
        if (i + kFetchRing < nTriangles)
        {
            const QEXStrmEdge& ahead = E(pT[i + kFetchRing].iEdge);
            __builtin_prefetch(ppMap + ahead.iPix);
            __builtin_prefetch(map + ahead.iPix, 1);
            __builtin_prefetch(pE + ahead.iNext);
        }
        const QEXStrmTriangle& s = pT[i];
        CQEX2DRegion2* t = kTrianglePrototype.NewIn(pTriangles);
        ppTriangle[i] = t;
        t->iLabel = -1;
        t->pEdge = pEdges + s.iEdge;
        t->N[0] = s.N[0];
        t->N[1] = s.N[1];
        t->N[2] = s.N[2];
        QEXPixel vertices[3];
        TriangleVertices(i, vertices);
        const int nPts = CollectPoints(det, t, vertices, ppStore, static_cast<int>(ppStoreEnd - ppStore), false,
                                       pRowInverse);
        ppStore += nPts + 1;

        if (bListVertices)
            ListTriangleVertices(tri, pE, width, pMarks, pEdges, s.iEdge, nListed);

        const double n0 = t->N[0], n1 = t->N[1], n2 = t->N[2];
        t->lenN = RoundedRoot(n0 * n0 + n1 * n1 + n2 * n2);
        if (t->nPix == 0 || static_cast<std::int64_t>(t->nPts) * 100 / t->nPix < fillPerc)
            t->flags = QEX_TRIANGLE_INVALID;
        else if (t->lenN == 0 || static_cast<std::int64_t>(t->N[2]) * 1000 / t->lenN < kMinNormalPermille)
            t->flags = QEX_TRIANGLE_INVALID;
        else
            t->flags = 0;
    }
    assert((!bListVertices || nListed == tri.nVertices) && "every vertex belongs to a triangle");
    tri.bVertexMapClear = nListed == 0;

    for (int i = 0; i < nEdges; ++i)
    {
        const QEXStrmEdge& s = pE[i];
        QEXEdge& e = pEdges[i];
        e.iDest = 0;
        e.iPix = s.iPix;
        e.iTwinSlot = 0;
        e.pTwin = pEdges + s.iTwin;
        e.pNext = pEdges + s.iNext;
        e.pPrev = pEdges + s.iPrev;
        e.pTriangle = s.iTriangle >= 0 ? ppTriangle[s.iTriangle] : nullptr;
        e.flags = s.flags;
        e.du = s.du;
        e.dv = s.dv;
        e.len = EdgeLength(s.du, s.dv);
        e.pFace = nullptr;
        pEdgeNodes[i].pEdge = &e;
        pEdgeNodes[i].pNext = pEdgeNodes + i + 1;
    }
    pEdgeNodes[nEdges - 1].pNext = nullptr;
    tri.edges.pFirst = pEdgeNodes;
    tri.edges.ppAppend = &pEdgeNodes[nEdges - 1].pNext;

    // Each point of the map gets the map's triangle of its pixel, which is what a store per collected
    // pixel leaves behind (the later triangle on shared edges), in one pass in memory order. No step
    // of a frame of compact records reads them: there the triangles stay pending for CompletePoints,
    // and the pass does not touch a record.
    det.meshTable = {pTriangles, ppTriangle, nTriangles, nullptr, pEdges};

    if (det.bPointsCompact)
    {
        det.ppPendingTriangles = ppTriangle;
        det.nPendingTriangles = nTriangles;
        det.pPendingVertexEdges = pEdges;
        det.pPendingVertexMem = pMem;
        det.nPendingVertexTriangles = nTriangles;
        return;
    }
    for (int i = 0; i < n; ++i)
    {
        if (i + kPrefetchAhead < n && ppMap[i + kPrefetchAhead])
            __builtin_prefetch(ppMap[i + kPrefetchAhead], 1);
        if (QEXDepthPoint* p = ppMap[i])
            p->pTriangle = map[i];
    }
}

// No mesh this frame: nothing may point into an earlier frame's pool.
void ClearMesh(CQEXPlanarSurfaceDetector& det)
{
    std::fill(det.triangleMap.begin(), det.triangleMap.end(), nullptr);
    QEXTriangulation* tri = det.pTriangulator;
    if (!tri)
        return;
    tri->ClearLists();
    if (tri->ppVertex)
        ClearVertexList(*tri);
    else
        tri->vertexNodes = nullptr;
}
} // namespace

void SetStrmVectorScan(bool bEnabled) { g_bVectorScan = bEnabled; }

namespace
{
void ScanTriangleRows(int width, int height, const QEXPixel vertices[3], int* pFirstPix, int* pLastPix, int& rowMin,
                      int& rowMax)
{
    CTriangleRows rows(width, vertices);
    rowMin = rows.rowMin;
    rowMax = rows.rowMax;
    for (int r = rows.rowMin; r <= rows.rowMax; rows.Next(r++))
    {
        if (r < 0 || r >= height)
            continue;
        pFirstPix[r] = rows.First();
        pLastPix[r] = rows.Last();
    }
}
} // namespace

void ScanTriangle(int width, int height, const QEXEdge* pFirstEdge, int* pFirstPix, int* pLastPix, int& rowMin,
                  int& rowMax)
{
    QEXPixel vertices[3];
    FaceVertices(width, pFirstEdge, vertices);
    ScanTriangleRows(width, height, vertices, pFirstPix, pLastPix, rowMin, rowMax);
}

void ScanTriangle(int width, int height, const int iVertexPix[3], int* pFirstPix, int* pLastPix, int& rowMin,
                  int& rowMax)
{
    QEXPixel vertices[3];
    for (int k = 0; k < 3; ++k)
        vertices[k] = {iVertexPix[k] % width, iVertexPix[k] / width};
    ScanTriangleRows(width, height, vertices, pFirstPix, pLastPix, rowMin, rowMax);
}

int FlipEdge(QEXEdge* pEdge, QEXEdge* ppOut[8])
{
    QEXEdge* const ab = pEdge;
    QEXEdge* const ba = ab->pTwin;
    QEXEdge* const ac = ab->pNext;
    QEXEdge* const ad = ab->pPrev;
    QEXEdge* const bd = ba->pNext;
    QEXEdge* const bc = ba->pPrev;
    // CA = -AC, CB = -BC, DA = -AD, DB = -BD: the products keep their signs when both factors
    // change sign, so the test reads only the five edges around A and B.
    if (Cross(ac, bc) * Dot(bd, ad) + Dot(ac, bc) * Cross(bd, ad) >= 0.0)
        return 0;

    QEXEdge* const ca = ac->pTwin;
    QEXEdge* const cb = bc->pTwin;
    QEXEdge* const da = ad->pTwin;
    QEXEdge* const db = bd->pTwin;
    CQEX2DRegion2* const t1 = ab->pTriangle;
    CQEX2DRegion2* const t2 = ba->pTriangle;
    const int c = ca->iPix;
    const int d = da->iPix;
    Unlink(ab);
    Unlink(ba);
    // C->D runs from C's ring between C->A and C->B, D->C between D->B and D->A.
    QEXEdge* const cd = ab;
    QEXEdge* const dc = ba;
    SetEdge(cd, c, ca->du - da->du, ca->dv - da->dv);
    SetEdge(dc, d, -cd->du, -cd->dv);
    InsertAfter(ca, cd);
    InsertAfter(db, dc);
    cd->pTriangle = t2;
    dc->pTriangle = t1;
    ad->pTriangle = t1;
    bc->pTriangle = t2;
    t1->pEdge = ca;
    t2->pEdge = cd;

    ppOut[0] = ca;
    ppOut[1] = bc;
    ppOut[2] = db;
    ppOut[3] = ad;
    ppOut[4] = ac;
    ppOut[5] = cb;
    ppOut[6] = bd;
    ppOut[7] = da;
    return 1;
}

int CollectTrianglePoints(CQEXPlanarSurfaceDetector& detector, CQEX2DRegion2* pTriangle, QEXDepthPoint** ppOut,
                          int capacity)
{
    // The points' triangles of the final collection first, so that this call's stores come after them.
    AssignPendingPointTriangles(detector);
    QEXPixel vertices[3];
    FaceVertices(detector.width, pTriangle->pEdge, vertices);
    return CollectPoints(detector, pTriangle, vertices, ppOut, capacity, true, nullptr);
}

void MeshTriangleSides(const CQEXPlanarSurfaceDetector& detector, int iTriangle, QEXMeshSides& sides)
{
    const QEXStrmEdge* const pE = detector.strmEdges.data();
    const int width = detector.width;
    // e = A->B and f = A->C; the twin of f is C->A, and the edge after C->A around C is C->B, whose
    // face is the one across B->C.
    const int iE = detector.strmTriangles[static_cast<std::size_t>(iTriangle)].iEdge;
    const QEXStrmEdge& e = pE[iE];
    const QEXStrmEdge& f = pE[e.iNext];
    const QEXStrmEdge& ca = pE[f.iTwin];
    const QEXStrmEdge& cb = pE[ca.iNext];
    sides.iPix[0] = e.iPix;
    sides.iPix[1] = e.iPix + f.du + f.dv * width;
    sides.iPix[2] = e.iPix + e.du + e.dv * width;
    sides.iAcross[0] = pE[e.iTwin].iTriangle;
    sides.iAcross[1] = f.iTriangle;
    sides.iAcross[2] = cb.iTriangle;
    sides.iEdge[0] = iE;
    sides.iEdge[1] = f.iTwin;
    sides.iEdge[2] = cb.iTwin;
}

void PrefetchMeshTriangleSides(const CQEXPlanarSurfaceDetector& detector, int iTriangle, int depth)
{
    const QEXStrmEdge* const pE = detector.strmEdges.data();
    const QEXStrmTriangle& t = detector.strmTriangles[static_cast<std::size_t>(iTriangle)];
    if (depth == 0)
    {
        __builtin_prefetch(pE + t.iEdge);
        return;
    }
    const QEXStrmEdge& e = pE[t.iEdge];
    if (depth == 1)
    {
        __builtin_prefetch(pE + e.iNext);
        __builtin_prefetch(pE + e.iTwin);
        return;
    }
    const QEXStrmEdge& f = pE[e.iNext];
    if (depth == 2)
    {
        __builtin_prefetch(pE + f.iTwin);
        return;
    }
    __builtin_prefetch(pE + pE[f.iTwin].iNext);
}

void AssignPendingPointTriangles(CQEXPlanarSurfaceDetector& detector)
{
    CQEX2DRegion2* const* const ppTriangle = detector.ppPendingTriangles;
    const int nTriangles = detector.nPendingTriangles;
    detector.ppPendingTriangles = nullptr;
    detector.nPendingTriangles = 0;
    if (!ppTriangle)
        return;
    QEXDepthPoint* const* const ppPoints = detector.pointMap.data();
    for (int k = 0; k < nTriangles; ++k)
    {
        CQEX2DRegion2* const t = ppTriangle[k];
        QEXPixel vertices[3];
        FaceVertices(detector.width, t->pEdge, vertices);
        CTriangleRows rows(detector.width, vertices);
        for (int r = rows.rowMin; r <= rows.rowMax; rows.Next(r++))
            for (int i = rows.First(); i <= rows.Last(); ++i)
                if (QEXDepthPoint* p = ppPoints[i])
                    p->pTriangle = t;
    }
}

void CompleteVertexList(CQEXPlanarSurfaceDetector& detector)
{
    QEXEdge* const pEdges = detector.pPendingVertexEdges;
    CQEXMem* const pMem = detector.pPendingVertexMem;
    const int nTriangles = detector.nPendingVertexTriangles;
    detector.pPendingVertexEdges = nullptr;
    detector.pPendingVertexMem = nullptr;
    detector.nPendingVertexTriangles = 0;
    QEXTriangulation* const tri = detector.pTriangulator;
    if (!pEdges || !pMem || !tri)
        return;
    ClearVertexList(*tri);
    tri->vertexNodes = pMem->NewUninitialised<QEXEdgeNode>(static_cast<std::size_t>(tri->nVertices));
    const QEXStrmEdge* const pE = detector.strmEdges.data();
    const QEXStrmTriangle* const pT = detector.strmTriangles.data();
    unsigned char* const pMarks = detector.vertexMarks.data();
    int nListed = 0;
    for (int i = 0; i < nTriangles; ++i)
        ListTriangleVertices(*tri, pE, detector.width, pMarks, pEdges, pT[i].iEdge, nListed);
    assert(nListed == tri->nVertices && "every vertex belongs to a triangle");
    tri->bVertexMapClear = nListed == 0;
}

void CQEXPlanarSurfaceDetector::SegmentSTRM(CQEXClass* pTriangles, CQEXClass* pSecond, CQEXClass* pThird,
                                            CQEXMem* pMem, unsigned flags)
{
    ForgetMeshResults();
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    QEXTriangulation* tri = pTriangulator;
    // Work areas of another size than the working image (or none): no mesh rather than a wild write.
    // Integer normals need (image side) * (disparity range) well inside 32 bits: sides up to 16384.
    const bool bUsable = pTriangles && pMem && tri && tri->ppVertex && tri->width == width &&
                         width <= kMaxImageSide && height <= kMaxImageSide &&
                         tri->height == height && pointMap.size() == n && triangleMap.size() == n &&
                         vertexMarks.size() == n && strmEdges.size() == 6 * n && strmTriangles.size() == 2 * n &&
                         rowFirst.size() == static_cast<std::size_t>(height) &&
                         rowLast.size() == static_cast<std::size_t>(height) && refineQueue.size > 0;
    if (!bUsable)
    {
        triangleMap.assign(triangleMap.size(), nullptr);
        if (tri && tri->width == width && tri->height == height)
            ClearMesh(*this);
        return;
    }

    const Clock::time_point tStart = Clock::now();
    strmTimes = {};
    // Step 1.
    QEXRect rect = {0, width - 1, 0, height - 1};
    if (tri->pROI)
    {
        rect.firstCol = std::max(tri->pROI->firstCol, 0);
        rect.lastCol = std::min(tri->pROI->lastCol, width - 1);
        rect.firstRow = std::max(tri->pROI->firstRow, 0);
        rect.lastRow = std::min(tri->pROI->lastRow, height - 1);
    }
    // A rectangle narrower than two pixels has no triangle.
    if (nPoints == 0 || rect.lastCol - rect.firstCol < 1 || rect.lastRow - rect.firstRow < 1)
    {
        ClearMesh(*this);
        return;
    }

    // The per-frame lists and the work disparity keep their storage from frame to frame.
    if (strmDisparity.size() != n + kDispPadding)
    {
        strmDisparity.assign(n + kDispPadding, SHRT_MIN);
        QEXAdviseHugePages(strmDisparity);
    }

    // The frame's noise level, and with "NOISE" the tolerance and the merge cut scaled by it for this
    // frame only.
    const bool bNoise = (flags & (QEX_PSD_NOISE | QEX_PSD_REFINE)) != 0;
    const double noise = bNoise ? EstimateDepthNoise(*this) : 0.0;
    const CQEXNoiseScaledSettings scaled(*this, (flags & QEX_PSD_NOISE) != 0, noise);

    CStrmRun run(*this, pTriangles, pMem);
    // Step 2.
    if (!run.MakeCornerPoints(rect))
    {
        ClearMesh(*this);
        return;
    }
    if (tri->pROI)
        std::fill(triangleMap.begin(), triangleMap.end(), nullptr);
    // Steps 3 to 7.
    tri->ClearLists();
    run.BuildInitialMesh(rect);
    const Clock::time_point tRefine = Clock::now();
    run.Refine();
    const Clock::time_point tCollect = Clock::now();
    // Step 8.
    run.Finish();
    const Clock::time_point tEnd = Clock::now();
    strmTimes = {Milliseconds(tStart, tRefine), Milliseconds(tRefine, tCollect), Milliseconds(tCollect, tEnd),
                 run.Evaluations(), run.ScannedPixels()};

    // Planar segments: region growing, or with "WER" hierarchical merging.
    if (flags & QEX_PSD_STRM_PLANAR)
    {
        if (flags & QEX_PSD_STRM_WER)
            MergePlanarSegments(*this, pTriangles, pSecond, pThird, pMem, flags);
        else
            GroupPlanarTriangles(*this, pTriangles, pThird, pMem);
        if (flags & QEX_PSD_REFINE)
            RefinePlanarSegments(*this, pTriangles, pThird, pMem, noise);
    }
}
