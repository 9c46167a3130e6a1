#include "mesh/QEXSegmentation.h"

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexstrm.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#if defined(__x86_64__)
#include <immintrin.h>
#define QEX_CONVEX_AVX2 1
#endif

namespace
{
// Hull faces are copies of this prototype (all fields zero, flags 0).
const CQEX2DRegion2 g_facePrototype;

// A mesh vertex in (u, v, d), widened for exact plane arithmetic.
struct QEXVertex
{
    long long u;
    long long v;
    long long d;
};

// A face plane before it becomes a face: N . p = offset on the plane.
struct QEXPlane
{
    long long N[3];
    long long offset;
    long long lenN;
};

// Planes are kept in the 32-bit face fields; larger values are refused rather than wrapped. With
// |N_i| < 2^30 and 32-bit vertex coordinates, N . p never leaves 64 bits.
constexpr long long kMaxCoordinate = 1LL << 24;
constexpr long long kMaxNormal = 1LL << 30;

bool IsValid(const CQEX2DRegion2* pTriangle)
{
    return !(pTriangle->flags & QEX_TRIANGLE_INVALID);
}

QEXVertex VertexAt(const QEXConvexWork& w, int iVertex)
{
    const QEXConvexVertex& p = w.pVertices[iVertex];
    return {p.u, p.v, p.d};
}

QEXVertex HullVertexAt(const QEXConvexWork& w, int iHullVertex)
{
    const QEXHullVertex& p = w.hullVertices.p[iHullVertex];
    return {p.u, p.v, p.d};
}


// offset - N . p: negative when the face sees p.
long long Distance(const QEXHullPlane& plane, const QEXVertex& p)
{
    return plane.offset - (plane.N[0] * p.u + plane.N[1] * p.v + plane.N[2] * p.d);
}

// dist / lenN truncated toward zero, as the integer division gives it; lenN > 0. Below 2^52 the
// quotient of the doubles is exact enough for truncation (its error stays below 1/(2 lenN), so it
// cannot cross an integer), and much faster than a 64-bit integer division.
inline long long Quotient(long long dist, long long lenN)
{
    constexpr long long kExact = 1LL << 52;
    if (dist > -kExact && dist < kExact)
        return static_cast<long long>(static_cast<double>(dist) / static_cast<double>(lenN));
    return dist / lenN;
}

// Whether Quotient(dist, lenN) <= x, with a multiplication instead of the division in the common
// cases. x <= the threshold (32 bits) and lenN < 2^31, so (x + 1) * lenN fits.
inline bool QuotientAtMost(long long dist, long long lenN, long long x)
{
    if (dist >= 0)
        return x >= 0 && dist < (x + 1) * lenN;
    // A negative dist gives a quotient <= 0.
    return x >= 0 || Quotient(dist, lenN) <= x;
}

// floor(sqrt(x) + 0.5) for x >= 0: the sum is positive, so truncation is the floor (and needs no
// library call).
long long RoundedRoot(double x)
{
    return static_cast<long long>(std::sqrt(x) + 0.5);
}

long long MaxCoordinate(const QEXVertex& p)
{
    return std::max({std::llabs(p.u), std::llabs(p.v), std::llabs(p.d)});
}

bool InRange(const QEXVertex& p)
{
    return std::llabs(p.u) <= kMaxCoordinate && std::llabs(p.v) <= kMaxCoordinate &&
           std::llabs(p.d) <= kMaxCoordinate;
}

// Plane of the face (A, B, C) in face order: N = (C - A) x (B - A), offset = N . A, lenN rounded.
// False when it does not fit the face's 32-bit fields. bInRange: the caller knows that the three
// vertices pass InRange.
bool FacePlane(const QEXVertex& A, const QEXVertex& B, const QEXVertex& C, QEXPlane& plane, bool bInRange = false)
{
    if (!bInRange && !(InRange(A) && InRange(B) && InRange(C)))
        return false;
    const long long x1 = C.u - A.u, y1 = C.v - A.v, z1 = C.d - A.d;
    const long long x2 = B.u - A.u, y2 = B.v - A.v, z2 = B.d - A.d;
    plane.N[0] = y1 * z2 - z1 * y2;
    plane.N[1] = z1 * x2 - x1 * z2;
    plane.N[2] = x1 * y2 - y1 * x2;
    // One test for the three components (the usual case passes it).
    if ((std::llabs(plane.N[0]) | std::llabs(plane.N[1]) | std::llabs(plane.N[2])) >= kMaxNormal)
        return false;
    plane.offset = plane.N[0] * A.u + plane.N[1] * A.v + plane.N[2] * A.d;
    if (std::llabs(plane.offset) > INT_MAX)
        return false;
    const double n0 = static_cast<double>(plane.N[0]);
    const double n1 = static_cast<double>(plane.N[1]);
    const double n2 = static_cast<double>(plane.N[2]);
    plane.lenN = RoundedRoot(n0 * n0 + n1 * n1 + n2 * n2);
    return true;
}

// The checked plane in the 32-bit fields of a face record.
QEXHullPlane ToHullPlane(const QEXPlane& plane)
{
    return {{static_cast<int>(plane.N[0]), static_cast<int>(plane.N[1]), static_cast<int>(plane.N[2])},
            static_cast<int>(plane.offset),
            static_cast<int>(plane.lenN),
            -1};
}

// A face of the hull with the plane, no support and no half-edge yet.
QEXHullFace NewHullFace(const QEXHullPlane& plane)
{
    return {{plane.N[0], plane.N[1], plane.N[2]}, plane.offset, plane.lenN, 0u, {-1, -1, -1}, -1, 0, 0};
}

int RoundedLength(int du, int dv)
{
    return static_cast<int>(RoundedRoot(static_cast<double>(du) * du + static_cast<double>(dv) * dv));
}

// The growth of Reserve, out of the line of the loops that call it.
template <class T> [[gnu::noinline]] void GrowCapacity(CQEXMem* pMem, QEXPoolArray<T>& a, long long n, bool bKeep)
{
    const long long capacity = std::max({n, 2LL * a.capacity, 16LL});
    assert(capacity <= INT_MAX && "work array beyond 32-bit counts");
    T* p = pMem->NewUninitialised<T>(static_cast<std::size_t>(capacity));
    if (bKeep && a.n > 0)
        std::memcpy(static_cast<void*>(p), a.p, sizeof(T) * static_cast<std::size_t>(a.n));
    a.p = p;
    a.capacity = static_cast<int>(capacity);
}

// Room for n entries; a grown array keeps its first `a.n` entries when bKeep is set.
template <class T> inline void Reserve(CQEXMem* pMem, QEXPoolArray<T>& a, long long n, bool bKeep)
{
    if (__builtin_expect(n > a.capacity, 0))
        GrowCapacity(pMem, a, n, bKeep);
}

// Grows a to n entries, the new ones set to `value`.
template <class T> void GrowTo(CQEXMem* pMem, QEXPoolArray<T>& a, int n, const T& value)
{
    Reserve(pMem, a, n, true);
    for (int i = a.n; i < n; ++i)
        a.p[i] = value;
    a.n = std::max(a.n, n);
}

// The support entry of a vertex, not yet linked.
QEXSupportEntry SupportEntry(const QEXConvexWork& w, int iVertex, int iMeshEdge)
{
    const QEXConvexVertex& p = w.pVertices[iVertex];
    return {p.u, p.v, p.d, iMeshEdge, -1};
}

QEXVertex VertexOf(const QEXSupportEntry& s)
{
    return {s.u, s.v, s.d};
}

// Appends mesh vertex iVertex to the hull's vertices; returns its hull number.
int AddHullVertexRecord(QEXConvexWork& w, int iVertex)
{
    Reserve(w.pMem, w.hullVertices, static_cast<long long>(w.hullVertices.n) + 1, true);
    const QEXConvexVertex& p = w.pVertices[iVertex];
    w.hullVertices.p[w.hullVertices.n] = {p.u, p.v, p.d, p.iPix, 0, -1};
    return w.hullVertices.n++;
}

// Puts a new entry in front of the face's support list.
void PrependSupport(QEXConvexWork& w, int iFace, int iVertex, int iMeshEdge)
{
    Reserve(w.pMem, w.support, static_cast<long long>(w.support.n) + 1, true);
    QEXHullFace& F = w.hullFaces.p[iFace];
    w.support.p[w.support.n] = SupportEntry(w, iVertex, iMeshEdge);
    w.support.p[w.support.n].iNext = F.iSupport;
    F.iSupport = w.support.n++;
    ++F.nSupport;
    ++w.nLiveSupport;
}

// The bits of x as an integer that compares as x does among numbers (-0 and +0 equal, both made +0).
unsigned long long OrderedKey(double x)
{
    unsigned long long bits;
    const double y = x + 0.0;
    std::memcpy(&bits, &y, sizeof bits);
    return bits >> 63 ? ~bits : bits | (1ULL << 63);
}

// Normal cosine of two mesh triangles, in doubles, as an ordered key. The products and sums are the
// same with a and b swapped, so either triangle may come first. A cosine that is not a number (a
// zero-length normal) is never larger than the start value of the candidate choice; -inf keeps it
// last and never chosen.
unsigned long long CosineKey(const QEXConvexNormal& a, const QEXConvexNormal& b)
{
    const double dot = a.N[0] * b.N[0] + a.N[1] * b.N[1] + a.N[2] * b.N[2];
    const double cosine = dot / (a.lenN * b.lenN);
    return OrderedKey(std::isnan(cosine) ? -HUGE_VAL : cosine);
}

// Heap order: the larger cosine first, the earlier candidate among equals. std heap functions build a
// max-heap for a "less" order: the candidate chosen first is the greatest. Both comparisons are
// computed, so that the order costs no branch of its own; a function object, so that the heap
// functions inline it.
struct QEXHeapLess
{
    bool operator()(const QEXHeapEntry& a, const QEXHeapEntry& b) const
    {
        return (a.key < b.key) | ((a.key == b.key) & (a.iOrder > b.iOrder));
    }
};

void ResetCandidates(QEXConvexWork& w)
{
    w.nNodesUsed = 0;
    w.pListFirst = nullptr;
    w.pListLast = nullptr;
    w.nHeap = 0;
}

// The label of the triangle across half-edge iEdge; no valid triangle across counts as reached.
int LabelAcross(const QEXConvexWork& w, int iEdge)
{
    const int iTwin = w.piTwin[iEdge];
    return iTwin < 0 ? INT_MIN : w.piLabel[iTwin / 3];
}

// Appends a candidate edge whose far triangle is valid and unreached. Edges whose far triangle can
// never join (missing, invalid or labelled) are left out: choosing them would change nothing, so
// the choices among the others stay the same.
void AddCandidate(QEXConvexWork& w, int iEdge)
{
    if (LabelAcross(w, iEdge) != -1)
        return;
    assert(w.nNodesUsed < w.nNodeCapacity && "candidate storage exhausted");
    const int iOrder = w.nNodesUsed++;
    if (w.bScanCandidates)
    {
        QEXCandidateNode* pNode = &w.pNodes[iOrder];
        pNode->iEdge = iEdge;
        pNode->pNext = nullptr;
        pNode->iOrder = iOrder;
        if (w.pListFirst)
            w.pListLast->pNext = pNode;
        else
            w.pListFirst = pNode;
        w.pListLast = pNode;
        return;
    }
    w.pHeap[w.nHeap++] = {w.pCosineKeys[iEdge], iOrder, w.piTwin[iEdge]};
    std::push_heap(w.pHeap, w.pHeap + w.nHeap, QEXHeapLess());
}

// The candidate list scanned in full: among the edges whose far triangle is unlabelled, the largest
// cosine wins; the comparison is strict, so the earliest of equal candidates is kept. Unlinks it and
// returns its twin (on the triangle that may join), or -1 when there is none.
int ChooseByScan(QEXConvexWork& w)
{
    QEXCandidateNode* pBest = nullptr;
    QEXCandidateNode* pBestPrev = nullptr;
    unsigned long long best = OrderedKey(-2.0);
    QEXCandidateNode* pPrev = nullptr;
    for (QEXCandidateNode* pNode = w.pListFirst; pNode; pPrev = pNode, pNode = pNode->pNext)
    {
        if (LabelAcross(w, pNode->iEdge) != -1)
            continue;
        const unsigned long long key = w.pCosineKeys[pNode->iEdge];
        if (key > best)
        {
            best = key;
            pBest = pNode;
            pBestPrev = pPrev;
        }
    }
    if (!pBest)
        return -1;
    if (pBestPrev)
        pBestPrev->pNext = pBest->pNext;
    else
        w.pListFirst = pBest->pNext;
    if (w.pListLast == pBest)
        w.pListLast = pBestPrev;
    return w.piTwin[pBest->iEdge];
}

// The same choice from the heap: entries whose far triangle has been labelled since are dropped
// (labels never return to -1 during a run).
int ChooseFromHeap(QEXConvexWork& w)
{
    while (w.nHeap > 0)
    {
        const QEXHeapEntry top = w.pHeap[0];
        const bool bStale = w.piLabel[top.iAcross / 3] != -1;
        if (!bStale && !(top.key > OrderedKey(-2.0)))
            return -1;
        std::pop_heap(w.pHeap, w.pHeap + w.nHeap, QEXHeapLess());
        --w.nHeap;
        if (!bStale)
            return top.iAcross;
    }
    return -1;
}

// A slot of the face list whose face has been removed: its plane sees no vertex (offset - N . p = 1)
// and is no front face (N[2] = 0).
constexpr QEXHullPlane kHole = {{0, 0, 0}, 1, 1, -1};

// Room for the face list and the plane rows of n slots, the rows rounded up to whole groups of
// four; both keep their first faces.n entries.
void ReserveSlots(QEXConvexWork& w, long long n)
{
    Reserve(w.pMem, w.faces, n, true);
    if (!w.bPlaneRows)
        return;
    for (QEXPoolArray<double>& row : w.planeRows)
    {
        row.n = w.faces.n;
        Reserve(w.pMem, row, n + 3, true);
    }
}

// The six plane rows from slot iFirst on, by field.
struct QEXRowPointers
{
    double* pN0;
    double* pN1;
    double* pN2;
    double* pOffset;
    double* pLenN;
    double* pInverse; // 1 / lenN, 0 where lenN is 0
};

QEXRowPointers RowPointers(QEXConvexWork& w, int iFirst = 0)
{
    return {w.planeRows[0].p + iFirst, w.planeRows[1].p + iFirst, w.planeRows[2].p + iFirst,
            w.planeRows[3].p + iFirst, w.planeRows[4].p + iFirst, w.planeRows[5].p + iFirst};
}

// Zeroes the plane rows from faces.n to the end of its group of four.
void ZeroPlaneRowTail(QEXConvexWork& w)
{
    for (int i = w.faces.n; i % 4 != 0; ++i)
        for (QEXPoolArray<double>& row : w.planeRows)
            row.p[i] = 0.0;
}

// Rewrites the plane rows of slots [iFirst, faces.n) from the face list and zeroes the tail of the
// last group of four.
void StorePlaneRows(QEXConvexWork& w, int iFirst)
{
    if (!w.bPlaneRows)
        return;
    const auto [pN0, pN1, pN2, pOffset, pLenN, pInverse] = RowPointers(w);
    for (int i = iFirst; i < w.faces.n; ++i)
    {
        const QEXHullPlane& F = w.faces.p[i];
        pN0[i] = F.N[0];
        pN1[i] = F.N[1];
        pN2[i] = F.N[2];
        pOffset[i] = F.offset;
        pLenN[i] = F.lenN;
        pInverse[i] = F.lenN > 0 ? 1.0 / F.lenN : 0.0;
    }
    ZeroPlaneRowTail(w);
}

#ifdef QEX_CONVEX_AVX2
bool HasAvx2()
{
    static const bool bAvx2 = __builtin_cpu_supports("avx2");
    return bAvx2;
}

// Bound of the vector scan: with |N_i| < 2^30, vertex coordinates of at most 2^20 and offsets of
// 32 bits, offset - N . P stays below 2^52 in magnitude, so the doubles hold it exactly and its
// quotient by lenN is the one Quotient computes.
constexpr long long kVectorBound = 1LL << 20;

// Per mask of four lanes: the set lanes in ascending order (the rest padding).
alignas(16) constexpr int kLanesOfMask[16][4] = {
    {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0}, {1, 2, 0, 0}, {0, 1, 2, 0},
    {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0}, {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3}};

// The visibility scan four faces at a time: the positions of the faces that see P, ascending, into
// w.visible (returns their number; room for four more than the faces), and in iBest the last front face that does not see P among those
// of the smallest quotient dist / lenN, if that is at most thr (else -1). That is the face the
// scalar scan ends with: it takes each face whose quotient is at most the smallest so far.
__attribute__((target("avx2"))) int ScanFacesAvx2(QEXConvexWork& w, const QEXVertex& P, int thr, int& iBest)
{
    const __m256d vU = _mm256_set1_pd(static_cast<double>(P.u));
    const __m256d vV = _mm256_set1_pd(static_cast<double>(P.v));
    const __m256d vD = _mm256_set1_pd(static_cast<double>(P.d));
    const __m256d vZero = _mm256_setzero_pd();
    const __m256d vInf = _mm256_set1_pd(HUGE_VAL);
    const __m256d vFour = _mm256_set1_pd(4.0);
    // thr + 1 <= 2^21 (checked by the caller) and lenN < 2^31: (thr + 1) lenN is exact.
    const __m256d vLimit = _mm256_set1_pd(static_cast<double>(thr) + 1.0);
    __m256d vIndex = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
    __m256d vMin = vInf;
    __m256d vMinIndex = _mm256_set1_pd(-1.0);
    const auto [pN0, pN1, pN2, pOffset, pLenN, pInverse] = RowPointers(w);
    const __m256d vOne = _mm256_set1_pd(1.0);
    int* const pHits = w.visible.p;
    int nHits = 0;
    for (int i = 0; i < w.faces.n; i += 4, vIndex = _mm256_add_pd(vIndex, vFour))
    {
        const __m256d n2 = _mm256_loadu_pd(pN2 + i);
        __m256d dot = _mm256_mul_pd(_mm256_loadu_pd(pN0 + i), vU);
        dot = _mm256_add_pd(dot, _mm256_mul_pd(_mm256_loadu_pd(pN1 + i), vV));
        dot = _mm256_add_pd(dot, _mm256_mul_pd(n2, vD));
        const __m256d dist = _mm256_sub_pd(_mm256_loadu_pd(pOffset + i), dot);
        const __m256d sees = _mm256_cmp_pd(dist, vZero, _CMP_LT_OQ);
        // Front faces that do not see P (a front face has lenN >= 1) and lie within the threshold:
        // dist < (thr + 1) lenN, so that their quotient is at most thr. The others cannot be the
        // result.
        const __m256d lenN = _mm256_loadu_pd(pLenN + i);
        const __m256d front = _mm256_and_pd(_mm256_andnot_pd(sees, _mm256_cmp_pd(n2, vZero, _CMP_LT_OQ)),
                                            _mm256_cmp_pd(dist, _mm256_mul_pd(lenN, vLimit), _CMP_LT_OQ));
        // The quotient through the inverse of lenN: its product with dist is within a few units of
        // the last place of dist / lenN (below 2^21), so its truncation is the quotient or one off,
        // and the exact products q lenN and (q + 1) lenN (below 2^53) set it right.
        __m256d quotient =
            _mm256_round_pd(_mm256_mul_pd(dist, _mm256_loadu_pd(pInverse + i)), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        quotient = _mm256_sub_pd(quotient, _mm256_and_pd(vOne, _mm256_cmp_pd(_mm256_mul_pd(quotient, lenN), dist, _CMP_GT_OQ)));
        quotient = _mm256_add_pd(
            quotient, _mm256_and_pd(vOne, _mm256_cmp_pd(_mm256_mul_pd(_mm256_add_pd(quotient, vOne), lenN), dist, _CMP_LE_OQ)));
        const __m256d q = _mm256_blendv_pd(vInf, quotient, front);
        const __m256d take = _mm256_and_pd(front, _mm256_cmp_pd(q, vMin, _CMP_LE_OQ));
        vMin = _mm256_blendv_pd(vMin, q, take);
        vMinIndex = _mm256_blendv_pd(vMinIndex, vIndex, take);
        // The faces that see P, appended without a branch per face.
        const int mask = _mm256_movemask_pd(sees);
        const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(kLanesOfMask[mask]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pHits + nHits), _mm_add_epi32(lanes, _mm_set1_epi32(i)));
        nHits += __builtin_popcount(static_cast<unsigned>(mask));
    }
    alignas(32) double mins[4];
    alignas(32) double indices[4];
    _mm256_store_pd(mins, vMin);
    _mm256_store_pd(indices, vMinIndex);
    double m = HUGE_VAL;
    for (double x : mins)
        m = std::min(m, x);
    iBest = -1;
    if (m <= static_cast<double>(thr))
        for (int l = 0; l < 4; ++l)
            iBest = std::max(iBest, mins[l] == m ? static_cast<int>(indices[l]) : -1);
    return nHits;
}

// The choice of step 5 of a vertex addition for four support entries at a time (w.entries, nEntries
// of them): for each, the last of the tentative front faces (w.fronts, in horizon order) whose
// quotient dist / lenN is at most the smallest so far (starting from thr), or -1, into piAssigned.
// The scalar loop in its lanes; every vertex coordinate is within kVectorBound, so the quotients are
// those Quotient computes.
__attribute__((target("avx2"))) void ChooseTentativesAvx2(const QEXConvexWork& w, int nEntries, int thr,
                                                          int* piAssigned)
{
    const QEXSupportEntry* const pEntries = w.entries.p;
    // The front faces' fields as doubles, converted once for all groups of entries: N[0], N[1],
    // N[2], offset, lenN and the position in `tentative`, per face.
    const double* const pRows = w.frontRows.p;
    for (int e0 = 0; e0 < nEntries; e0 += 4)
    {
        // The lanes' coordinates in registers (a vector load of scalars just stored would stall).
        const QEXSupportEntry& s0 = pEntries[e0];
        const QEXSupportEntry& s1 = pEntries[std::min(e0 + 1, nEntries - 1)];
        const QEXSupportEntry& s2 = pEntries[std::min(e0 + 2, nEntries - 1)];
        const QEXSupportEntry& s3 = pEntries[std::min(e0 + 3, nEntries - 1)];
        const __m256d vU = _mm256_cvtepi32_pd(_mm_setr_epi32(s0.u, s1.u, s2.u, s3.u));
        const __m256d vV = _mm256_cvtepi32_pd(_mm_setr_epi32(s0.v, s1.v, s2.v, s3.v));
        const __m256d vD = _mm256_cvtepi32_pd(_mm_setr_epi32(s0.d, s1.d, s2.d, s3.d));
        __m256d vChoice = _mm256_set1_pd(static_cast<double>(thr));
        __m256d vIndex = _mm256_set1_pd(-1.0);
        for (int f = 0; f < w.fronts.n; ++f)
        {
            const double* const q = pRows + 6 * f;
            __m256d dot = _mm256_mul_pd(_mm256_broadcast_sd(q), vU);
            dot = _mm256_add_pd(dot, _mm256_mul_pd(_mm256_broadcast_sd(q + 1), vV));
            dot = _mm256_add_pd(dot, _mm256_mul_pd(_mm256_broadcast_sd(q + 2), vD));
            const __m256d dist = _mm256_sub_pd(_mm256_broadcast_sd(q + 3), dot);
            const __m256d quotient = _mm256_round_pd(_mm256_div_pd(dist, _mm256_broadcast_sd(q + 4)),
                                                     _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m256d take = _mm256_cmp_pd(quotient, vChoice, _CMP_LE_OQ);
            vChoice = _mm256_blendv_pd(vChoice, quotient, take);
            vIndex = _mm256_blendv_pd(vIndex, _mm256_broadcast_sd(q + 5), take);
        }
        alignas(32) double index[4];
        _mm256_store_pd(index, vIndex);
        for (int l = 0; l < 4 && e0 + l < nEntries; ++l)
            piAssigned[e0 + l] = static_cast<int>(index[l]);
    }
}

// The tentative faces (V, W, P) of the n horizon edges V->W of w.horizon, four at a time: FacePlane
// in 64-bit lanes (every vertex passes InRange, so the differences and the normal's components fit
// the 32-bit halves that the lane products read) and lenN from the same double operations in the same
// order. False when a plane does not fit the face fields, as FacePlane says. The planes also go into
// the plane rows from slot faces.n on, whole groups of four (room for them reserved): the slots
// where the new faces will go, past the end of the list.
__attribute__((target("avx2"))) bool TentativePlanesAvx2(QEXConvexWork& w, const QEXVertex& P, int n,
                                                         QEXHullPlane* pOut)
{
    const auto [pN0, pN1, pN2, pOffset, pLenN, pInverse] = RowPointers(w, w.faces.n);
    const QEXHullEdge* const pE = w.hullEdges.p;
    const QEXHullVertex* const pV = w.hullVertices.p;
    const __m256i vMaxNormal = _mm256_set1_epi64x(kMaxNormal);
    const __m256i vMinNormal = _mm256_set1_epi64x(-kMaxNormal);
    const __m256i vMaxOffset = _mm256_set1_epi64x(static_cast<long long>(INT_MAX) + 1);
    const __m256i vMinOffset = _mm256_set1_epi64x(-static_cast<long long>(INT_MAX) - 1);
    // The low 32-bit halves of the four 64-bit lanes, in order.
    const __m256i vLow = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    bool bFit = true;
    for (int i0 = 0; i0 < n; i0 += 4)
    {
        const QEXHullVertex* pA[4];
        const QEXHullVertex* pB[4];
        for (int l = 0; l < 4; ++l)
        {
            const QEXHullEdge& h = pE[w.horizon.p[std::min(i0 + l, n - 1)]];
            pA[l] = &pV[h.iVertex];
            pB[l] = &pV[pE[h.iTwin].iVertex];
        }
        const __m256i au = _mm256_setr_epi64x(pA[0]->u, pA[1]->u, pA[2]->u, pA[3]->u);
        const __m256i av = _mm256_setr_epi64x(pA[0]->v, pA[1]->v, pA[2]->v, pA[3]->v);
        const __m256i ad = _mm256_setr_epi64x(pA[0]->d, pA[1]->d, pA[2]->d, pA[3]->d);
        const __m256i x1 = _mm256_sub_epi64(_mm256_set1_epi64x(P.u), au);
        const __m256i y1 = _mm256_sub_epi64(_mm256_set1_epi64x(P.v), av);
        const __m256i z1 = _mm256_sub_epi64(_mm256_set1_epi64x(P.d), ad);
        const __m256i x2 = _mm256_sub_epi64(_mm256_setr_epi64x(pB[0]->u, pB[1]->u, pB[2]->u, pB[3]->u), au);
        const __m256i y2 = _mm256_sub_epi64(_mm256_setr_epi64x(pB[0]->v, pB[1]->v, pB[2]->v, pB[3]->v), av);
        const __m256i z2 = _mm256_sub_epi64(_mm256_setr_epi64x(pB[0]->d, pB[1]->d, pB[2]->d, pB[3]->d), ad);
        const __m256i n0 = _mm256_sub_epi64(_mm256_mul_epi32(y1, z2), _mm256_mul_epi32(z1, y2));
        const __m256i n1 = _mm256_sub_epi64(_mm256_mul_epi32(z1, x2), _mm256_mul_epi32(x1, z2));
        const __m256i n2 = _mm256_sub_epi64(_mm256_mul_epi32(x1, y2), _mm256_mul_epi32(y1, x2));
        // |N_i| < kMaxNormal, so the components fit 32 bits and the offset's products are exact.
        __m256i fit = _mm256_and_si256(_mm256_cmpgt_epi64(vMaxNormal, n0), _mm256_cmpgt_epi64(n0, vMinNormal));
        fit = _mm256_and_si256(fit, _mm256_and_si256(_mm256_cmpgt_epi64(vMaxNormal, n1), _mm256_cmpgt_epi64(n1, vMinNormal)));
        fit = _mm256_and_si256(fit, _mm256_and_si256(_mm256_cmpgt_epi64(vMaxNormal, n2), _mm256_cmpgt_epi64(n2, vMinNormal)));
        const __m256i offset = _mm256_add_epi64(
            _mm256_add_epi64(_mm256_mul_epi32(n0, au), _mm256_mul_epi32(n1, av)), _mm256_mul_epi32(n2, ad));
        fit = _mm256_and_si256(fit, _mm256_and_si256(_mm256_cmpgt_epi64(vMaxOffset, offset),
                                                     _mm256_cmpgt_epi64(offset, vMinOffset)));
        const int nLanes = std::min(4, n - i0);
        if ((_mm256_movemask_pd(_mm256_castsi256_pd(fit)) & ((1 << nLanes) - 1)) != (1 << nLanes) - 1)
            bFit = false;
        const __m128i m0 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(n0, vLow));
        const __m128i m1 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(n1, vLow));
        const __m128i m2 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(n2, vLow));
        const __m128i mOffset = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(offset, vLow));
        const __m256d d0 = _mm256_cvtepi32_pd(m0);
        const __m256d d1 = _mm256_cvtepi32_pd(m1);
        const __m256d d2 = _mm256_cvtepi32_pd(m2);
        const __m256d sum =
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(d0, d0), _mm256_mul_pd(d1, d1)), _mm256_mul_pd(d2, d2));
        const __m128i lenN = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_sqrt_pd(sum), _mm256_set1_pd(0.5)));
        const __m256d dLenN = _mm256_cvtepi32_pd(lenN);
        // 1 / lenN, 0 where lenN is 0, as StorePlaneRows makes it.
        const __m256d inverse = _mm256_and_pd(_mm256_div_pd(_mm256_set1_pd(1.0), dLenN),
                                              _mm256_cmp_pd(dLenN, _mm256_setzero_pd(), _CMP_GT_OQ));
        _mm256_storeu_pd(pN0 + i0, d0);
        _mm256_storeu_pd(pN1 + i0, d1);
        _mm256_storeu_pd(pN2 + i0, d2);
        _mm256_storeu_pd(pOffset + i0, _mm256_cvtepi32_pd(mOffset));
        _mm256_storeu_pd(pLenN + i0, dLenN);
        _mm256_storeu_pd(pInverse + i0, inverse);
        alignas(16) int c0[4];
        alignas(16) int c1[4];
        alignas(16) int c2[4];
        alignas(16) int cOffset[4];
        alignas(16) int cLen[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(c0), m0);
        _mm_store_si128(reinterpret_cast<__m128i*>(c1), m1);
        _mm_store_si128(reinterpret_cast<__m128i*>(c2), m2);
        _mm_store_si128(reinterpret_cast<__m128i*>(cOffset), mOffset);
        _mm_store_si128(reinterpret_cast<__m128i*>(cLen), lenN);
        for (int l = 0; l < nLanes; ++l)
            pOut[i0 + l] = {{c0[l], c1[l], c2[l]}, cOffset[l], cLen[l], -1};
    }
    return bFit;
}
#endif


// Turns slot i of the face list into a hole.
void MakeHole(QEXConvexWork& w, int i)
{
    w.faces.p[i] = kHole;
    if (!w.bPlaneRows)
        return;
    w.planeRows[0].p[i] = w.planeRows[1].p[i] = w.planeRows[2].p[i] = 0.0;
    w.planeRows[3].p[i] = w.planeRows[4].p[i] = w.planeRows[5].p[i] = 1.0;
}

// Clears the horizon marks left on the half-edges of the visible faces (only after a broken walk).
void ClearHorizonMarks(QEXConvexWork& w)
{
    QEXHullEdge* const pE = w.hullEdges.p;
    for (int i = 0; i < w.visible.n; ++i)
    {
        for (int h : w.hullFaces.p[w.faces.p[w.visible.p[i]].iFace].iEdges)
            pE[h].flags &= ~QEX_EDGE_HORIZON;
    }
}

// Empties the hull (its arrays keep their storage) and forgets the objects written for it.
void ResetHull(QEXConvexWork& w)
{
    w.hullVertices.n = 0;
    w.hullFaces.n = 0;
    w.hullEdges.n = 0;
    w.support.n = 0;
    w.nLiveSupport = 0;
    w.faceObjects.n = 0;
    w.edgeObjects.n = 0;
    w.iSeedEdges[0] = w.iSeedEdges[1] = w.iSeedEdges[2] = -1;
}

// Makes the non-removed faces of the hull, in creation order, the list the plane tests read.
void SyncFaces(QEXConvexWork& w)
{
    w.faces.n = 0;
    ReserveSlots(w, w.hullFaces.n);
    for (int i = 0; i < w.hullFaces.n; ++i)
    {
        const QEXHullFace& F = w.hullFaces.p[i];
        if (F.flags & QEX_FACE_REMOVED)
            continue;
        w.faces.p[w.faces.n++] = {{F.N[0], F.N[1], F.N[2]}, F.offset, F.lenN, i};
    }
    w.nLiveFaces = w.faces.n;
    StorePlaneRows(w, 0);
}

// Closes the holes of the face list: the live faces move down in their order, and their plane rows
// with them.
void CloseHoles(QEXConvexWork& w)
{
    // Every slot is copied down and kept only when it holds a face (no branch to mispredict); the
    // plane rows move with it rather than being converted again.
    int n = 0;
    if (w.bPlaneRows)
    {
        QEXHullPlane* const pFaces = w.faces.p;
        const auto [pN0, pN1, pN2, pOffset, pLenN, pInverse] = RowPointers(w);
        const int nSlots = w.faces.n;
        for (int i = 0; i < nSlots; ++i)
        {
            const QEXHullPlane F = pFaces[i];
            const double n0 = pN0[i], n1 = pN1[i], n2 = pN2[i];
            const double offset = pOffset[i], lenN = pLenN[i], inverse = pInverse[i];
            pFaces[n] = F;
            pN0[n] = n0;
            pN1[n] = n1;
            pN2[n] = n2;
            pOffset[n] = offset;
            pLenN[n] = lenN;
            pInverse[n] = inverse;
            n += F.iFace >= 0 ? 1 : 0;
        }
    }
    else
        for (int i = 0; i < w.faces.n; ++i)
        {
            w.faces.p[n] = w.faces.p[i];
            n += w.faces.p[i].iFace >= 0 ? 1 : 0;
        }
    assert(n == w.nLiveFaces && "live face count is off");
    w.faces.n = n;
    if (w.bPlaneRows)
        ZeroPlaneRowTail(w);
}

// The flat, double-sided initial hull of a triangle given by its compact half-edges in walking
// order (A->B, C->A, B->C) into the emptied hull. Returns 1 (no face made) when the plane does not
// fit the face fields.
int InitHull(QEXConvexWork& w, const int iMesh[3])
{
    const int iA = w.piOrigin[iMesh[0]];
    const int iC = w.piOrigin[iMesh[1]];
    const int iB = w.piOrigin[iMesh[2]];
    QEXPlane plane;
    if (!FacePlane(VertexAt(w, iA), VertexAt(w, iB), VertexAt(w, iC), plane))
        return 1;

    // Face 0 (F) and face 1 (G). Half-edge i copies mesh edge i and lies on F; i + 3 is its twin on
    // G. Every vertex has the two half-edges of its two rings, each the other's iNext and iPrev:
    //   A: 0 (A->B), 4 (A->C)    C: 1 (C->A), 5 (C->B)    B: 2 (B->C), 3 (B->A)
    Reserve(w.pMem, w.hullEdges, 6, false);
    QEXHullEdge* const h = w.hullEdges.p;
    // Hull vertex i is the origin of mesh edge i.
    for (int i = 0; i < 3; ++i)
        AddHullVertexRecord(w, w.piOrigin[iMesh[i]]);
    for (int i = 0; i < 3; ++i)
    {
        // The destination of mesh edge i is the origin of the mesh edge before it in walking order.
        h[i] = {i, i + 3, -1, -1, 0, 0u};
        h[i + 3] = {(i + 2) % 3, i, -1, -1, 1, 0u};
        w.iSeedEdges[i] = iMesh[i];
    }
    const int pairs[3][2] = {{0, 4}, {1, 5}, {2, 3}};
    for (const auto& pair : pairs)
    {
        h[pair[0]].iNext = h[pair[0]].iPrev = pair[1];
        h[pair[1]].iNext = h[pair[1]].iPrev = pair[0];
    }
    w.hullEdges.n = 6;

    const QEXHullPlane front = ToHullPlane(plane);
    const QEXHullPlane back = {{-front.N[0], -front.N[1], -front.N[2]}, -front.offset, front.lenN, -1};
    Reserve(w.pMem, w.hullFaces, 2, false);
    w.hullFaces.p[0] = NewHullFace(front);
    w.hullFaces.p[0].iEdges[0] = 0;
    w.hullFaces.p[0].iEdges[1] = 1;
    w.hullFaces.p[0].iEdges[2] = 2;
    w.hullFaces.p[1] = NewHullFace(back);
    w.hullFaces.p[1].iEdges[0] = 3;
    w.hullFaces.p[1].iEdges[1] = 5;
    w.hullFaces.p[1].iEdges[2] = 4;
    w.hullFaces.n = 2;

    // The support list in mesh order: the entries go in front one by one, the last first.
    const int iSupported = back.N[2] < 0 ? 1 : 0;
    for (int i = 2; i >= 0; --i)
        PrependSupport(w, iSupported, w.piOrigin[iMesh[i]], iMesh[i]);
    return 0;
}

// Moves the live hull to the front of fresh arrays: the live faces in creation order, three
// half-edges each (their cycles), and their support lists one after the other. Only for a hull whose
// removed faces nobody will read: the numbers of faces and half-edges change, their order does not.
void CompactHull(QEXConvexWork& w)
{
    CQEXMem* const pMem = w.pMem;
    CloseHoles(w);
    const int nLive = w.faces.n;
    Reserve(pMem, w.remap, std::max(w.hullFaces.n, w.hullEdges.n), false);
    int* const piNew = w.remap.p;
    Reserve(pMem, w.spareFaces, nLive, false);
    Reserve(pMem, w.spareEdges, 3LL * nLive, false);
    Reserve(pMem, w.spareSupport, w.nLiveSupport, false);
    // Faces and the half-edges of their cycles, numbered in live order.
    for (int i = 0; i < nLive; ++i)
    {
        const QEXHullFace& F = w.hullFaces.p[w.faces.p[i].iFace];
        for (int c = 0; c < 3; ++c)
            piNew[F.iEdges[c]] = 3 * i + c;
    }
    for (int i = 0; i < nLive; ++i)
    {
        const QEXHullFace& F = w.hullFaces.p[w.faces.p[i].iFace];
        for (int c = 0; c < 3; ++c)
        {
            QEXHullEdge E = w.hullEdges.p[F.iEdges[c]];
            E.iTwin = piNew[E.iTwin];
            E.iNext = piNew[E.iNext];
            E.iPrev = piNew[E.iPrev];
            E.iFace = i;
            w.spareEdges.p[3 * i + c] = E;
        }
    }
    int nEntries = 0;
    for (int i = 0; i < nLive; ++i)
    {
        QEXHullFace F = w.hullFaces.p[w.faces.p[i].iFace];
        const int iFirstEntry = nEntries;
        for (int is = F.iSupport; is >= 0; is = w.support.p[is].iNext)
        {
            w.spareSupport.p[nEntries] = w.support.p[is];
            w.spareSupport.p[nEntries].iNext = nEntries + 1;
            ++nEntries;
        }
        if (nEntries > iFirstEntry)
            w.spareSupport.p[nEntries - 1].iNext = -1;
        F.iSupport = nEntries > iFirstEntry ? iFirstEntry : -1;
        for (int c = 0; c < 3; ++c)
            F.iEdges[c] = 3 * i + c;
        w.spareFaces.p[i] = F;
        w.faces.p[i].iFace = i;
    }
    assert(nEntries == w.nLiveSupport && "live support count is off");
    w.spareFaces.n = nLive;
    w.spareEdges.n = 3 * nLive;
    w.spareSupport.n = nEntries;
    std::swap(w.hullFaces, w.spareFaces);
    std::swap(w.hullEdges, w.spareEdges);
    std::swap(w.support, w.spareSupport);
}

// The positions before and after i in a cycle of n (0 <= i < n), without the division of i % n.
inline int PrevAround(int i, int n)
{
    return i == 0 ? n - 1 : i - 1;
}

inline int NextAround(int i, int n)
{
    return i + 1 == n ? 0 : i + 1;
}

// Offers vertex iP (standing for mesh half-edge iMeshEdge) to the hull: returns 1 when accepted
// (hull and support lists updated), 0 when rejected.
int AddHullVertex(QEXConvexWork& w, int iP, int iMeshEdge, int thr)
{
    CQEXMem* const pMem = w.pMem;
    const QEXVertex P = VertexAt(w, iP);
    // Without history the hull is kept dense, so that what a vertex addition reads stays in cache:
    // it is moved together once the removed part is twice the live one (moving it more often costs
    // more than the cache misses it saves).
    if (!w.bHistory && (w.hullFaces.n > 3 * w.nLiveFaces + 128 || w.support.n > 3 * w.nLiveSupport + 512))
        CompactHull(w);
    else if (w.faces.n > w.nLiveFaces + w.nLiveFaces / 4 + 16)
        CloseHoles(w);

    // 1. Visible faces with their horizon edges; the nearest front face that does not see P.
    Reserve(pMem, w.visible, w.faces.n, false);
    w.visible.n = 0;
    int iBest = -1;
    long long best = thr;
    int nHorizon = 0;
    int iFirst = -1;
    long long nSupport = 0;
    int iStamp = 0;
    bool bDestUnique = w.bOneNumberPerPoint;
    // The faces to test: all of them, or none when the vector scan has found the visible ones and
    // the nearest front face (its doubles hold the distances exactly).
    int nTests = w.faces.n;
#ifdef QEX_CONVEX_AVX2
    if (w.bPlaneRows && thr >= 0 && thr < kVectorBound && std::llabs(P.u) <= kVectorBound &&
        std::llabs(P.v) <= kVectorBound && std::llabs(P.d) <= kVectorBound)
    {
        Reserve(pMem, w.visible, w.faces.n + 4LL, false);
        w.visible.n = ScanFacesAvx2(w, P, thr, iBest);
        nTests = 0;
    }
#endif
    {
        QEXHullFace* const pF = w.hullFaces.p;
        QEXHullEdge* const pE = w.hullEdges.p;
        for (int i = 0; i < nTests; ++i)
        {
            const QEXHullPlane& F = w.faces.p[i];
            const long long dist = Distance(F, P);
            if (dist < 0)
                w.visible.p[w.visible.n++] = i;
            else if (F.N[2] < 0 && QuotientAtMost(dist, F.lenN, best))
            {
                // The last of equal candidates wins.
                best = Quotient(dist, F.lenN);
                iBest = i;
            }
        }
        // The horizon edges: those of visible faces whose twin lies on a face that does not see P
        // (the live faces that are not stamped visible).
        iStamp = ++w.iVisibleStamp;
        for (int iv = 0; iv < w.visible.n; ++iv)
            pF[w.faces.p[w.visible.p[iv]].iFace].iVisible = iStamp;
        // Every edge is appended and kept only when it is a horizon edge; its mark is or-ed in as a
        // product, so that the compiler does not turn it back into a branch to mispredict.
        Reserve(pMem, w.marked, 3LL * w.visible.n, false);
        int* const piMarked = w.marked.p;
        for (int iv = 0; iv < w.visible.n; ++iv)
        {
            const QEXHullFace& F = pF[w.faces.p[w.visible.p[iv]].iFace];
            for (int c = 0; c < 3; ++c)
            {
                const int h = F.iEdges[c];
                const unsigned bHorizon = pF[pE[pE[h].iTwin].iFace].iVisible != iStamp;
                pE[h].flags |= bHorizon * QEX_EDGE_HORIZON;
                piMarked[nHorizon] = h;
                nHorizon += static_cast<int>(bHorizon);
            }
            nSupport += F.nSupport;
        }
        if (nHorizon > 0)
            iFirst = piMarked[0];
        QEXHullVertex* const pV = w.hullVertices.p;
        for (int i = 0; bDestUnique && i < nHorizon; ++i)
        {
            // The horizon edge that ends at the twin's origin.
            QEXHullVertex& D = pV[pE[pE[piMarked[i]].iTwin].iVertex];
            bDestUnique = D.iHorizonStamp != iStamp;
            D.iHorizonStamp = iStamp;
            D.iHorizonByDest = piMarked[i];
        }
    }
    const int iBestFace = iBest >= 0 ? w.faces.p[iBest].iFace : -1;

    // 2. P inside the hull: it joins the support of the nearest front face, if one is near enough.
    if (w.visible.n == 0)
    {
        if (iBestFace < 0)
            return 0;
        PrependSupport(w, iBestFace, iP, iMeshEdge);
        return 1;
    }

    // 3. Horizon order. From a horizon edge V->W, the ring of V is walked past the visible faces to
    //    the first edge whose twin is marked: that twin U->V is the next horizon edge. The marks are
    //    cleared as the edges are taken, the first one when the loop closes. When no two horizon
    //    edges end at one vertex, the marked edge U->V is the one recorded for V, found without the
    //    walk.
    Reserve(pMem, w.horizon, nHorizon, false);
    w.horizon.n = 0;
    bool bClosed = false;
    {
        QEXHullEdge* const pE = w.hullEdges.p;
        for (int h = iFirst;;)
        {
            w.horizon.p[w.horizon.n++] = h;
            int iNextHorizon = -1;
            if (bDestUnique)
            {
                const QEXHullVertex& V = w.hullVertices.p[pE[h].iVertex];
                if (V.iHorizonStamp != iStamp || !(pE[V.iHorizonByDest].flags & QEX_EDGE_HORIZON))
                    break;
                iNextHorizon = V.iHorizonByDest;
            }
            else
            {
                int g = pE[h].iNext;
                while (g != h && !(pE[pE[g].iTwin].flags & QEX_EDGE_HORIZON))
                    g = pE[g].iNext;
                if (g == h)
                    break;
                iNextHorizon = pE[g].iTwin;
            }
            if (iNextHorizon == iFirst)
            {
                bClosed = true;
                break;
            }
            pE[iNextHorizon].flags &= ~QEX_EDGE_HORIZON;
            if (w.horizon.n == nHorizon)
                break;
            h = iNextHorizon;
        }
        pE[iFirst].flags &= ~QEX_EDGE_HORIZON;
    }
    if (!bClosed || w.horizon.n != nHorizon)
    {
        // Only a hull that is no closed convex polyhedron gets here.
        assert(false && "hull horizon is not one closed loop");
        ClearHorizonMarks(w);
        return 0;
    }

    // Tentative faces (V, W, P) through each horizon edge V->W: N = (P - V) x (W - V).
    const int n = nHorizon;
    Reserve(pMem, w.tentative, n, false);
    Reserve(pMem, w.fronts, n, false);
    QEXHullPlane* const pTentative = w.tentative.p;
    int* const piFronts = w.fronts.p;
    int nFronts = 0;
    // With the vector planes their plane rows are written at once, past the end of the face list:
    // a vertex that is turned away after that must zero them again, as the scan reads whole groups
    // of four.
    bool bPlanes = false;
    auto reject = [&w, &bPlanes]()
    {
        if (bPlanes)
            ZeroPlaneRowTail(w);
        return 0;
    };
#ifdef QEX_CONVEX_AVX2
    if (w.bPlaneRows && w.bVerticesInRange)
    {
        ReserveSlots(w, static_cast<long long>(w.faces.n) + n);
        bPlanes = true;
        if (!TentativePlanesAvx2(w, P, n, pTentative))
            return reject();
    }
#endif
    for (int i = 0; i < n; ++i)
    {
        if (!bPlanes)
        {
            const QEXHullEdge& h = w.hullEdges.p[w.horizon.p[i]];
            QEXPlane plane;
            if (!FacePlane(HullVertexAt(w, h.iVertex), HullVertexAt(w, w.hullEdges.p[h.iTwin].iVertex), P, plane,
                           w.bVerticesInRange))
                return 0;
            pTentative[i] = ToHullPlane(plane);
        }
        piFronts[nFronts] = i;
        nFronts += pTentative[i].N[2] < 0 ? 1 : 0;
    }
    w.fronts.n = nFronts;
    const int iFront = nFronts > 0 ? piFronts[0] : -1;

    // 4. Without a front face among them P goes to the nearest front face at once; the entry stays
    //    even when the reassignment below fails. (With exact planes a visible front face always
    //    leaves a tentative front face, so here only back faces are visible, and their support
    //    lists, which only front faces hold, are empty.)
    if (iFront < 0)
    {
        if (iBestFace < 0)
            return reject();
        PrependSupport(w, iBestFace, iP, iMeshEdge);
    }

    // 5. Every support entry of the visible faces goes to the nearest tentative front face within
    //    the threshold (the later face among equals).
    //    The entries are read once into a flat array in the order of the visible faces' lists;
    //    whether one of them has no face within the threshold does not depend on that order.
    Reserve(pMem, w.entries, nSupport, false);
    Reserve(pMem, w.assigned, nSupport, false);
    Reserve(pMem, w.counts, n, false);
    std::fill(w.counts.p, w.counts.p + n, 0);
    {
        int iEntry = 0;
        for (int iv = 0; iv < w.visible.n; ++iv)
        {
            const QEXHullFace& V = w.hullFaces.p[w.faces.p[w.visible.p[iv]].iFace];
            for (int is = V.iSupport; is >= 0; is = w.support.p[is].iNext)
                w.entries.p[iEntry++] = w.support.p[is];
        }
    }
    // Without a nearest front face, the first visible face must hand over an entry.
    if (iBestFace < 0 && w.hullFaces.p[w.faces.p[w.visible.p[0]].iFace].nSupport == 0)
        return reject();
    const int nEntries = static_cast<int>(nSupport);
    int iScalar = 0;
#ifdef QEX_CONVEX_AVX2
    if (w.bPlaneRows && w.maxCoordinate <= kVectorBound)
    {
        Reserve(pMem, w.frontRows, 6LL * nFronts, false);
        for (int f = 0; f < nFronts; ++f)
        {
            const QEXHullPlane& q = pTentative[piFronts[f]];
            double* const pRow = w.frontRows.p + 6 * f;
            pRow[0] = q.N[0];
            pRow[1] = q.N[1];
            pRow[2] = q.N[2];
            pRow[3] = q.offset;
            pRow[4] = q.lenN;
            pRow[5] = piFronts[f];
        }
        ChooseTentativesAvx2(w, nEntries, thr, w.assigned.p);
        iScalar = nEntries;
    }
#endif
    for (int e = iScalar; e < nEntries; ++e)
    {
        const QEXVertex s = VertexOf(w.entries.p[e]);
        int iChoice = -1;
        long long choice = thr;
        for (int f = 0; f < w.fronts.n; ++f)
        {
            const int j = w.fronts.p[f];
            const QEXHullPlane& q = pTentative[j];
            const long long dist = Distance(q, s);
            if (QuotientAtMost(dist, q.lenN, choice))
            {
                iChoice = j;
                choice = Quotient(dist, q.lenN);
            }
        }
        w.assigned.p[e] = iChoice;
    }
    for (int e = 0; e < nEntries; ++e)
    {
        if (w.assigned.p[e] < 0)
            return reject();
        ++w.counts.p[w.assigned.p[e]];
    }

    // 6. Commit. The visible faces go; the tentative faces become faces of the hull in horizon
    //    order, each on its horizon edge. Spokes s_i = P->V_i and t_i = V_i->P close the hull; with
    //    W_i = V_(i-1) (horizon order runs backwards along the hole), face i is h_i, t_(i-1), s_i:
    //
    //              P                     rings: around P    s_i -> s_(i-1)
    //        s_i  / ^  t_(i-1)                  around V_i  h_i -> t_i -> twin(h_(i+1))
    //            v   \                  faces:  s_i on face i, t_i on face i+1
    //         V_i --h_i--> W_i = V_(i-1)
    for (int iv = 0; iv < w.visible.n; ++iv)
        w.hullFaces.p[w.faces.p[w.visible.p[iv]].iFace].flags |= QEX_FACE_REMOVED;

    // The new faces' support lists: face i takes the block of its entries (P first on the front
    // face, then its reassigned entries in the order of the visible faces).
    const int iNewFace = w.hullFaces.n;
    const int iNewEdge = w.hullEdges.n;
    const long long nNewEntries = nSupport + (iFront >= 0 ? 1 : 0);
    Reserve(pMem, w.hullFaces, static_cast<long long>(iNewFace) + n, true);
    Reserve(pMem, w.hullEdges, static_cast<long long>(iNewEdge) + 2LL * n, true);
    Reserve(pMem, w.support, w.support.n + nNewEntries, true);
    QEXHullFace* const pF = w.hullFaces.p;
    QEXHullEdge* const pE = w.hullEdges.p;
    QEXSupportEntry* const pS = w.support.p;
    int iBlock = w.support.n;
    for (int i = 0; i < n; ++i)
    {
        QEXHullFace& F = pF[iNewFace + i];
        F = NewHullFace(pTentative[i]);
        const int nFaceEntries = w.counts.p[i] + (i == iFront ? 1 : 0);
        F.iSupport = nFaceEntries > 0 ? iBlock : -1;
        iBlock += nFaceEntries;
        if (i == iFront)
        {
            const int iEntry = F.iSupport + F.nSupport++;
            pS[iEntry] = SupportEntry(w, iP, iMeshEdge);
            pS[iEntry].iNext = iEntry + 1;
        }
        // Its cycle h_i, s_i, t_(i-1).
        F.iEdges[0] = w.horizon.p[i];
        F.iEdges[1] = iNewEdge + 2 * i;
        F.iEdges[2] = iNewEdge + 2 * PrevAround(i, n) + 1;
        pE[w.horizon.p[i]].iFace = iNewFace + i;
    }
    // Each entry links to the next slot of its block; the last of each block ends the list.
    for (int e = 0; e < nEntries; ++e)
    {
        QEXHullFace& F = pF[iNewFace + w.assigned.p[e]];
        const int iEntry = F.iSupport + F.nSupport++;
        pS[iEntry] = w.entries.p[e];
        pS[iEntry].iNext = iEntry + 1;
    }
    for (int i = 0; i < n; ++i)
    {
        const QEXHullFace& F = pF[iNewFace + i];
        if (F.nSupport > 0)
            pS[F.iSupport + F.nSupport - 1].iNext = -1;
    }
    w.support.n = iBlock;
    w.nLiveSupport += static_cast<int>(nNewEntries - nSupport);
    w.hullFaces.n = iNewFace + n;

    // The face list keeps its creation order: the visible faces leave holes, the new faces follow.
    ReserveSlots(w, static_cast<long long>(w.faces.n) + n);
    for (int iv = 0; iv < w.visible.n; ++iv)
        MakeHole(w, w.visible.p[iv]);
    const int nFaces = w.faces.n;
    for (int i = 0; i < n; ++i)
    {
        w.faces.p[nFaces + i] = pTentative[i];
        w.faces.p[nFaces + i].iFace = iNewFace + i;
    }
    w.faces.n = nFaces + n;
    w.nLiveFaces += n - w.visible.n;
    if (bPlanes)
        ZeroPlaneRowTail(w);
    else
        StorePlaneRows(w, nFaces);

    const int iHullP = AddHullVertexRecord(w, iP);
    for (int i = 0; i < n; ++i)
    {
        const int h = w.horizon.p[i];
        const int s = iNewEdge + 2 * i;
        const int t = s + 1;
        const int iNext = NextAround(i, n);
        pE[s] = {iHullP, t, iNewEdge + 2 * PrevAround(i, n), iNewEdge + 2 * iNext, iNewFace + i, 0u};
        const int iAfter = pE[w.horizon.p[iNext]].iTwin;
        pE[t] = {pE[h].iVertex, s, iAfter, h, iNewFace + iNext, 0u};
        pE[h].iNext = t;
        pE[iAfter].iPrev = t;
    }
    w.hullEdges.n = iNewEdge + 2 * n;
    return 1;
}

// Writes the whole hull as objects: the faces into pFaces in creation order, their half-edges, every
// field from the arrays. Objects written before are rewritten in place, the others created.
void WriteHull(QEXConvexWork& w, CQEXClass* pFaces)
{
    CQEXMem* const pMem = w.pMem;
    const int nFaces = w.hullFaces.n;
    const int nEdges = w.hullEdges.n;
    GrowTo(pMem, w.faceObjects, nFaces, static_cast<CQEX2DRegion2*>(nullptr));
    GrowTo(pMem, w.edgeObjects, nEdges, static_cast<QEXEdge*>(nullptr));
    CQEX2DRegion2** const ppFaces = w.faceObjects.p;
    QEXEdge** const ppEdges = w.edgeObjects.p;
    for (int i = 0; i < nFaces; ++i)
        if (!ppFaces[i])
            ppFaces[i] = g_facePrototype.NewIn(pFaces);

    int nMissing = 0;
    for (int i = 0; i < nEdges; ++i)
        nMissing += ppEdges[i] == nullptr;
    QEXEdge* pNew = nMissing > 0 ? pMem->New<QEXEdge>(static_cast<std::size_t>(nMissing)) : nullptr;
    for (int i = 0; i < nEdges; ++i)
    {
        if (ppEdges[i])
            continue;
        const QEXHullEdge& E = w.hullEdges.p[i];
        const QEXHullVertex& A = w.hullVertices.p[E.iVertex];
        const QEXHullVertex& B = w.hullVertices.p[w.hullEdges.p[E.iTwin].iVertex];
        QEXEdge* e = ppEdges[i] = pNew++;
        if (i < 6 && w.iSeedEdges[0] >= 0)
        {
            // The initial hull copies the seed's mesh edges; its back half-edges are their twins.
            const QEXEdge* pMesh = w.ppMeshEdges[w.iSeedEdges[i % 3]];
            const int sign = i < 3 ? 1 : -1;
            e->du = sign * pMesh->du;
            e->dv = sign * pMesh->dv;
            e->len = pMesh->len;
        }
        else
        {
            e->du = B.u - A.u;
            e->dv = B.v - A.v;
            e->len = RoundedLength(e->du, e->dv);
        }
    }
    for (int i = 0; i < nEdges; ++i)
    {
        const QEXHullEdge& E = w.hullEdges.p[i];
        QEXEdge* e = ppEdges[i];
        e->iPix = w.hullVertices.p[E.iVertex].iPix;
        e->iDest = w.hullVertices.p[w.hullEdges.p[E.iTwin].iVertex].iPix;
        e->pTwin = ppEdges[E.iTwin];
        e->pNext = ppEdges[E.iNext];
        e->pPrev = ppEdges[E.iPrev];
        e->pTriangle = ppFaces[E.iFace];
        e->flags = E.flags;
    }

    for (int i = 0; i < nFaces; ++i)
    {
        const QEXHullFace& F = w.hullFaces.p[i];
        CQEX2DRegion2* pFace = ppFaces[i];
        pFace->flags = F.flags;
        if (F.iEdges[0] >= 0)
            pFace->pEdge = ppEdges[F.iEdges[0]];
    }
}

// The plane and the support list of a hull face in its object. The list is an array of nPts mesh
// half-edges in ppPts, each standing for its origin.
void WriteFace(const QEXConvexWork& w, const QEXHullFace& F, CQEX2DRegion2* pFace)
{
    pFace->N[0] = F.N[0];
    pFace->N[1] = F.N[1];
    pFace->N[2] = F.N[2];
    pFace->offset = F.offset;
    pFace->lenN = F.lenN;
    QEXEdge** ppEntries = nullptr;
    if (F.nSupport > 0)
    {
        ppEntries = w.pMem->NewUninitialised<QEXEdge*>(static_cast<std::size_t>(F.nSupport));
        int n = 0;
        for (int is = F.iSupport; is >= 0; is = w.support.p[is].iNext)
            ppEntries[n++] = w.ppMeshEdges[w.support.p[is].iMeshEdge];
        assert(n == F.nSupport && "support count and list disagree");
    }
    pFace->ppPts = reinterpret_cast<QEXDepthPoint**>(ppEntries);
    pFace->nPts = F.nSupport;
}

#ifdef QEX_CONVEX_AVX2
void UsePlaneRows(QEXConvexWork& w, bool bScalar)
{
    w.bPlaneRows = !bScalar && HasAvx2();
}
#else
void UsePlaneRows(QEXConvexWork& w, bool)
{
    w.bPlaneRows = false;
}
#endif

// Pool array of n records, uninitialised.
template <class T> T* Take(CQEXMem* pMem, long long n)
{
    return pMem->NewUninitialised<T>(static_cast<std::size_t>(std::max(n, 1LL)));
}

// How many records ahead the setup loops ask for the memory of the records they will read.
constexpr int kAhead = 6;

// Asks for the cache lines of a triangle or face record (it spans three).
inline void PrefetchObject(const CQEX2DRegion2* p)
{
    if (!p)
        return;
    const char* c = reinterpret_cast<const char*>(p);
    __builtin_prefetch(c);
    __builtin_prefetch(c + 64);
    __builtin_prefetch(c + sizeof(CQEX2DRegion2) - 1);
}

// Asks for the cache lines of a mesh half-edge (it may span two).
inline void PrefetchEdge(const QEXEdge* p)
{
    if (!p)
        return;
    const char* c = reinterpret_cast<const char*>(p);
    __builtin_prefetch(c);
    __builtin_prefetch(c + sizeof(QEXEdge) - 1);
}

// A triangle corner by its pixel, for finding the vertices without a per-pixel index.
struct QEXCorner
{
    int first;  // pixel
    int second; // compact half-edge
    bool operator<(const QEXCorner& o) const { return first != o.first ? first < o.first : second < o.second; }
};

// Sorted (pointer, index) pairs of a work array of objects, for finding an object's index.
template <class T> struct QEXIndexOf
{
    const T* p;
    int i;
    bool operator<(const QEXIndexOf& o) const { return std::less<const T*>()(p, o.p); }
};

template <class T> int FindIndex(const QEXIndexOf<T>* pBegin, int n, const T* p)
{
    const QEXIndexOf<T>* pEnd = pBegin + n;
    const QEXIndexOf<T>* q = std::lower_bound(pBegin, pEnd, QEXIndexOf<T>{p, 0});
    return q != pEnd && q->p == p ? q->i : -1;
}
} // namespace

void GrowConvexSegment(int iSeed, int k, CQEXClass* pFaces, int thr, QEXConvexWork* pWork,
                       const QEXConvexOptions* pOptions)
{
    QEXConvexWork& w = *pWork;
    const bool bObserve = pOptions && pOptions->pfnObserve;
    ResetHull(w);
    const int iMesh[3] = {3 * iSeed, 3 * iSeed + 1, 3 * iSeed + 2};
    const bool bHull = InitHull(w, iMesh) == 0;
    SyncFaces(w);
    w.piLabel[iSeed] = k;
    w.members.n = 0;
    w.members.p[w.members.n++] = iSeed;
    if (bObserve)
        w.ppTriangles[iSeed]->iLabel = k;
    ResetCandidates(w);
    // A seed whose plane cannot be represented stays a segment of its own.
    if (bHull)
        for (int e : iMesh)
            AddCandidate(w, e);

    for (;;)
    {
        // The candidate A->B; T2 = (A, D, B) across it owns B->A, D->B and A->D in walking order.
        const int iBA = w.bScanCandidates ? ChooseByScan(w) : ChooseFromHeap(w);
        if (iBA < 0)
            break;
        // The next candidate is often the heap's top now: its triangle's labels, twins and
        // origins are asked for while this one is tested.
        if (w.nHeap > 0)
        {
            const int tNext = w.pHeap[0].iAcross / 3;
            __builtin_prefetch(&w.piLabel[tNext]);
            __builtin_prefetch(&w.piTwin[3 * tNext]);
            __builtin_prefetch(&w.piOrigin[3 * tNext]);
        }
        const int t2 = iBA / 3;
        const int iDB = 3 * t2 + (iBA + 1) % 3;
        const int iAD = 3 * t2 + (iBA + 2) % 3;
        const int acrossAD = LabelAcross(w, iAD);
        const int acrossBD = LabelAcross(w, iDB);
        bool bAccept = acrossAD == k || acrossBD == k;
        if (!bAccept)
            bAccept = AddHullVertex(w, w.piOrigin[iDB], iDB, thr) == 1;
        if (!bAccept)
            continue;
        w.piLabel[t2] = k;
        w.members.p[w.members.n++] = t2;
        if (acrossAD == -1)
            AddCandidate(w, iAD);
        if (acrossBD == -1)
            AddCandidate(w, iDB);
        if (bObserve)
        {
            w.ppTriangles[t2]->iLabel = k;
            WriteHull(w, pFaces);
            for (int i = 0; i < w.hullFaces.n; ++i)
                WriteFace(w, w.hullFaces.p[i], w.faceObjects.p[i]);
            pOptions->pfnObserve(pOptions->pContext, w.ppTriangles[t2], k);
        }
    }
    if (bObserve)
    {
        FinishConvexSegment(k, pFaces, true, &w);
        pOptions->pfnObserve(pOptions->pContext, nullptr, k);
    }
}

void FinishConvexSegment(int k, CQEXClass* pFaces, bool bWholeHull, QEXConvexWork* pWork)
{
    QEXConvexWork& w = *pWork;
    if (bWholeHull)
    {
        WriteHull(w, pFaces);
        for (int i = 0; i < w.hullFaces.n; ++i)
            WriteFace(w, w.hullFaces.p[i], w.faceObjects.p[i]);
    }
    else
    {
        GrowTo(w.pMem, w.faceObjects, w.hullFaces.n, static_cast<CQEX2DRegion2*>(nullptr));
        for (int i = 0; i < w.faces.n; ++i)
        {
            const int iFace = w.faces.p[i].iFace;
            if (iFace < 0)
                continue;
            const QEXHullFace& F = w.hullFaces.p[iFace];
            if (F.nSupport == 0)
                continue;
            CQEX2DRegion2* pFace = g_facePrototype.NewIn(pFaces);
            WriteFace(w, F, pFace);
            w.faceObjects.p[iFace] = pFace;
        }
    }

    // Every half-edge of the segment leaving a supported vertex points at the supporting face: the
    // last live face whose list holds the vertex.
    for (int i = 0; i < w.faces.n; ++i)
    {
        const int iFace = w.faces.p[i].iFace;
        if (iFace < 0)
            continue;
        for (int is = w.hullFaces.p[iFace].iSupport; is >= 0; is = w.support.p[is].iNext)
        {
            const int iVertex = w.piOrigin[w.support.p[is].iMeshEdge];
            w.piStamp[iVertex] = k;
            w.piFaceOf[iVertex] = iFace;
        }
    }
    for (int m = 0; m < w.members.n; ++m)
    {
        const int t = w.members.p[m];
        for (int e = 3 * t; e < 3 * t + 3; ++e)
        {
            const int iVertex = w.piOrigin[e];
            CQEX2DRegion2* const pFace =
                w.piStamp[iVertex] == k ? w.faceObjects.p[w.piFaceOf[iVertex]] : nullptr;
            if (w.ppFaceOfEdge)
                w.ppFaceOfEdge[e] = pFace;
            else if (pFace)
                w.ppMeshEdges[e]->pFace = pFace;
        }
    }
}

namespace
{
// The compact mesh while step 1 gathers it, from the objects or from the index records of the final
// collection, and what steps 2 to 4 read of it besides the work areas.
struct QEXConvexGather
{
    QEXConvexWork w;
    QEXDepthPoint* const* ppPointMap = nullptr;
    long long nPixels = 0;
    long long nAll = 0;               // triangles of the class
    QEXConvexNormal* pNormals = nullptr;
    int* piArea = nullptr;            // per compact triangle: its area2
    int* piVertexOfPixel = nullptr;   // per pixel: its vertex, -1 until met; null: corners sorted later
    int nValid = 0;
    int maxArea = 0;

    bool InMap(int iPix) const { return ppPointMap && iPix >= 0 && iPix < nPixels && ppPointMap[iPix]; }
};

// The work areas of step 1 for the nAll triangles of a class, from the pool. A per-pixel vertex
// index is taken when one pool block can hold it for the whole image.
void StartGather(QEXConvexGather& g, long long nAll, int width, int height, QEXDepthPoint* const* ppPointMap,
                 CQEXMem* pMem)
{
    QEXConvexWork& w = g.w;
    g.ppPointMap = ppPointMap;
    g.nPixels = static_cast<long long>(std::max(width, 0)) * std::max(height, 0);
    g.nAll = nAll;
    w.pMem = pMem;
    w.ppTriangles = Take<CQEX2DRegion2*>(pMem, nAll);
    g.pNormals = Take<QEXConvexNormal>(pMem, nAll);
    w.ppMeshEdges = Take<QEXEdge*>(pMem, 3 * nAll);
    w.piOrigin = Take<int>(pMem, 3 * nAll);
    w.piTwin = Take<int>(pMem, 3 * nAll + 1);
    w.pCosineKeys = Take<unsigned long long>(pMem, 3 * nAll + 1);
    g.piArea = Take<int>(pMem, nAll);
    const bool bPixelIndex = g.nPixels > 0 && g.nPixels * static_cast<long long>(sizeof(int)) +
                                                      static_cast<long long>(alignof(int)) <
                                                  static_cast<long long>(pMem->blockSize) -
                                                      static_cast<long long>(sizeof(void*));
    g.piVertexOfPixel = bPixelIndex ? Take<int>(pMem, g.nPixels) : nullptr;
    if (g.piVertexOfPixel)
        std::memset(g.piVertexOfPixel, 0xff, sizeof(int) * static_cast<std::size_t>(g.nPixels));
    w.pVertices = Take<QEXConvexVertex>(pMem, 3 * nAll);
    w.bVerticesInRange = true;
}

// Corner j of compact triangle t, at pixel iPix of a point of the map: the vertex of that pixel,
// made at its first corner.
inline void GatherCorner(QEXConvexGather& g, int t, int j, int iPix)
{
    QEXConvexWork& w = g.w;
    int iVertex = 3 * t + j;
    if (g.piVertexOfPixel)
    {
        if (g.piVertexOfPixel[iPix] >= 0)
        {
            w.piOrigin[3 * t + j] = g.piVertexOfPixel[iPix];
            return;
        }
        iVertex = g.piVertexOfPixel[iPix] = w.nVertices;
    }
    ++w.nVertices;
    const QEXDepthPoint* pPoint = g.ppPointMap[iPix];
    w.pVertices[iVertex] = {pPoint->u, pPoint->v, pPoint->d, iPix};
    w.bVerticesInRange = w.bVerticesInRange && InRange(VertexAt(w, iVertex));
    w.maxCoordinate = std::max(w.maxCoordinate, MaxCoordinate(VertexAt(w, iVertex)));
    w.piOrigin[3 * t + j] = iVertex;
}

inline void GatherNormal(QEXConvexGather& g, int t, const CQEX2DRegion2* T)
{
    g.pNormals[t] = {{static_cast<double>(T->N[0]), static_cast<double>(T->N[1]), static_cast<double>(T->N[2])},
                     static_cast<double>(T->lenN)};
}

// Twins: half-edge 3 t + j, whose triangle across came earlier in class order (compact triangle
// tAcross), is linked with its twin e2 there, both ways; the others wait for that triangle (or stay
// -1 when none comes). Whether the triangle across came earlier is as likely as not, so the links are
// chosen with selects, not branches; a half-edge without a twin writes to the spare slot 3 nAll.
inline void GatherTwin(QEXConvexGather& g, int t, int j, bool bLinked, int e2, int tAcross)
{
    QEXConvexWork& w = g.w;
    const int e = 3 * t + j;
    const int iSlot = bLinked ? e2 : static_cast<int>(3 * g.nAll);
    w.piTwin[e] = bLinked ? e2 : -1;
    w.piTwin[iSlot] = e;
    const unsigned long long key = CosineKey(g.pNormals[t], g.pNormals[tAcross]);
    w.pCosineKeys[e] = key;
    w.pCosineKeys[iSlot] = key;
}

// area2 of compact triangle t, from cross = (C - A) x (B - A) in the image plane.
inline void GatherArea(QEXConvexGather& g, int t, CQEX2DRegion2* T, long long cross)
{
    const long long area2 = std::llabs(cross);
    assert(area2 <= INT_MAX && "triangle area beyond 32 bits");
    T->area2 = g.piArea[t] = static_cast<int>(area2);
    g.maxArea = std::max(g.maxArea, T->area2);
}

// Step 1 from the triangle objects and their half-edges, for any consistent mesh.
void GatherFromObjects(QEXConvexGather& g, CQEXClass* pTriangles)
{
    QEXConvexWork& w = g.w;
    CQEXMem* const pMem = w.pMem;
    QEXDepthPoint* const* const ppPointMap = g.ppPointMap;
    const long long nAll = g.nAll;
    // The triangles in class order; each loop below asks for the records it will read a few
    // triangles ahead, so that their cache misses overlap instead of following one another.
    CQEX2DRegion2** const ppAll = Take<CQEX2DRegion2*>(pMem, nAll);
    {
        int i = 0;
        for (QEXPtrChainElement* pElement = pTriangles->Chain.pFirst; pElement; pElement = pElement->pNext)
            ppAll[i++] = static_cast<CQEX2DRegion2*>(pElement->pRecord);
    }
    for (int i = 0; i < nAll; ++i)
    {
        if (i + 4 * kAhead < nAll)
            PrefetchObject(ppAll[i + 4 * kAhead]);
        if (i + 3 * kAhead < nAll)
            PrefetchEdge(ppAll[i + 3 * kAhead]->pEdge);
        // Only the half-edges of triangles still valid are followed (as the loop itself does).
        if (i + 2 * kAhead < nAll && IsValid(ppAll[i + 2 * kAhead]))
            if (const QEXEdge* e = ppAll[i + 2 * kAhead]->pEdge)
            {
                PrefetchEdge(e->pNext);
                PrefetchEdge(e->pTwin);
            }
        if (i + kAhead < nAll && IsValid(ppAll[i + kAhead]))
            if (const QEXEdge* e = ppAll[i + kAhead]->pEdge)
            {
                // The points of the three corners (the origins of e, of its twin and of the
                // twin of its pNext).
                PrefetchEdge(e->pNext->pTwin);
                PrefetchEdge(e->pNext->pTwin->pNext);
                for (int iPix : {e->iPix, e->pTwin->iPix, e->pNext->pTwin->iPix})
                    if (g.InMap(iPix))
                        __builtin_prefetch(ppPointMap[iPix]);
                // The labels of two of the triangles across (an earlier triangle's label holds
                // its index; the loop reads it to link the twins).
                for (const QEXEdge* pTwin : {e->pTwin, e->pNext})
                    if (pTwin->pTriangle)
                        __builtin_prefetch(&pTwin->pTriangle->iLabel);
            }
        CQEX2DRegion2* T = ppAll[i];
        T->iLabel = -1;
        if (!IsValid(T))
            continue;
        QEXEdge* e = T->pEdge;
        if (!e || !g.InMap(e->iPix) || !g.InMap(e->pTwin->iPix) || !g.InMap(e->pNext->pTwin->iPix))
        {
            T->flags |= QEX_TRIANGLE_INVALID;
            continue;
        }
        const int t = g.nValid++;
        w.ppTriangles[t] = T;
        T->iLabel = t;
        QEXEdge* const pEdges[3] = {e, e->pNext->pTwin, e->pNext->pTwin->pNext->pTwin};
        assert(pEdges[2]->iPix == e->pTwin->iPix && pEdges[2]->pNext->pTwin == e && "triangle is no 3-cycle");
        for (int j = 0; j < 3; ++j)
        {
            w.ppMeshEdges[3 * t + j] = pEdges[j];
            GatherCorner(g, t, j, pEdges[j]->iPix);
        }
        GatherNormal(g, t, T);
        for (int j = 0; j < 3; ++j)
        {
            const QEXEdge* pTwin = pEdges[j]->pTwin;
            // A missing triangle across stands for T itself, which is no earlier triangle. The
            // index of a triangle not reached yet is stale: only one that names an earlier
            // triangle holding pOther counts (an earlier triangle is valid).
            const CQEX2DRegion2* pOther = pTwin->pTriangle ? pTwin->pTriangle : T;
            const int t2 = pOther->iLabel;
            const bool bEarlier = static_cast<unsigned>(t2) < static_cast<unsigned>(t);
            const int tAcross = bEarlier ? t2 : 0;
            const bool bSame = bEarlier && w.ppTriangles[tAcross] == pOther;
            // Which of its three half-edges is the twin, by arithmetic (the first when none is).
            const int e2 = 3 * tAcross + (w.ppMeshEdges[3 * tAcross + 1] == pTwin ? 1 : 0) +
                           (w.ppMeshEdges[3 * tAcross + 2] == pTwin ? 2 : 0);
            GatherTwin(g, t, j, bSame && w.ppMeshEdges[e2] == pTwin, e2, tAcross);
        }
        const QEXEdge* f = e->pNext;
        GatherArea(g, t, T, static_cast<long long>(f->du) * e->dv - static_cast<long long>(f->dv) * e->du);
    }
}

// Whether the detector's meshTable describes pTriangles: the class holds the triangles the last
// final collection made, in its order.
bool TableDescribes(const QEXMeshTable& table, const CQEXClass* pTriangles)
{
    if (!table.MayDescribe(pTriangles))
        return false;
    int i = 0;
    for (const QEXPtrChainElement* pElement = pTriangles->Chain.pFirst; pElement; pElement = pElement->pNext, ++i)
        if (i >= table.nTriangles || table.ppTriangle[i] != pElement->pRecord)
            return false;
    return i == table.nTriangles;
}

// Step 1 from the index records of the final collection that made the class (TableDescribes): the
// sides of each triangle (the planar grouping's, or read here from the flat records) give its
// half-edges, corners and the triangles across by position; the objects are read only in class order
// (validity, normal) and written (area2, the label of an invalid one). The same compact mesh as
// GatherFromObjects, without following a pointer to a half-edge or a triangle across. False when a
// triangle's first half-edge is no longer that of its record (the mesh objects were changed since):
// then only labels, area2 and validity marks have been written, as GatherFromObjects writes them.
bool GatherFromTable(QEXConvexGather& g, const CQEXPlanarSurfaceDetector& detector)
{
    QEXConvexWork& w = g.w;
    CQEXMem* const pMem = w.pMem;
    const QEXMeshTable& table = detector.meshTable;
    const int n = table.nTriangles;
    QEXEdge* const pEdges = table.pEdges;
    CQEX2DRegion2* const* const ppT = table.ppTriangle;
    QEXDepthPoint* const* const ppPointMap = g.ppPointMap;
    const QEXMeshSides* pSides = table.pSides;
    if (!pSides)
    {
        // The records of each triangle's chain are asked for a few triangles apart, depth by depth.
        constexpr int kDepths = 4;
        QEXMeshSides* const pRead = Take<QEXMeshSides>(pMem, n);
        for (int k = 0; k < n; ++k)
        {
            for (int depth = 0; depth < kDepths; ++depth)
                if (const int ahead = k + (kDepths - depth) * kAhead; ahead < n)
                    PrefetchMeshTriangleSides(detector, ahead, depth);
            MeshTriangleSides(detector, k, pRead[k]);
        }
        pSides = pRead;
    }
    // Per position: the compact triangle, -1 for one that is not valid.
    int* const piCompact = Take<int>(pMem, n);
    for (int k = 0; k < n; ++k)
    {
        if (k + 4 * kAhead < n)
            PrefetchObject(ppT[k + 4 * kAhead]);
        if (k + 4 * kAhead < n)
            for (int iPix : pSides[k + 4 * kAhead].iPix)
                if (iPix >= 0 && iPix < g.nPixels)
                {
                    __builtin_prefetch(ppPointMap + iPix);
                    if (g.piVertexOfPixel)
                        __builtin_prefetch(g.piVertexOfPixel + iPix);
                }
        if (k + 2 * kAhead < n)
            for (int iPix : pSides[k + 2 * kAhead].iPix)
                if (g.InMap(iPix))
                    __builtin_prefetch(ppPointMap[iPix]);
        CQEX2DRegion2* const T = ppT[k];
        const QEXMeshSides& s = pSides[k];
        if (T->pEdge != pEdges + s.iEdge[0])
            return false;
        piCompact[k] = -1;
        T->iLabel = -1;
        if (!IsValid(T))
            continue;
        if (!g.InMap(s.iPix[0]) || !g.InMap(s.iPix[1]) || !g.InMap(s.iPix[2]))
        {
            T->flags |= QEX_TRIANGLE_INVALID;
            continue;
        }
        const int t = g.nValid++;
        piCompact[k] = t;
        w.ppTriangles[t] = T;
        for (int j = 0; j < 3; ++j)
        {
            w.ppMeshEdges[3 * t + j] = pEdges + s.iEdge[j];
            GatherCorner(g, t, j, s.iPix[j]);
        }
        GatherNormal(g, t, T);
        for (int j = 0; j < 3; ++j)
        {
            // The twin is the side of the earlier triangle across that has this triangle across.
            const int k2 = s.iAcross[j];
            const bool bEarlier = static_cast<unsigned>(k2) < static_cast<unsigned>(k);
            const int t2 = bEarlier ? piCompact[k2] : -1;
            const bool bLinked = t2 >= 0;
            const QEXMeshSides& o = pSides[bLinked ? k2 : k];
            const int e2 = 3 * t2 + (o.iAcross[1] == k ? 1 : 0) + (o.iAcross[2] == k ? 2 : 0);
            assert((!bLinked || pEdges[o.iEdge[e2 - 3 * t2]].pTwin == pEdges + s.iEdge[j]) &&
                   "the sides across do not name the twin");
            GatherTwin(g, t, j, bLinked, e2, bLinked ? t2 : 0);
        }
        // Side 0 = A->B and the reverse of side 1 = A->C; the points' (u, v) are their pixels.
        const QEXConvexVertex& A = w.pVertices[w.piOrigin[3 * t]];
        const QEXConvexVertex& C = w.pVertices[w.piOrigin[3 * t + 1]];
        const QEXConvexVertex& B = w.pVertices[w.piOrigin[3 * t + 2]];
        assert(B.u - A.u == T->pEdge->du && B.v - A.v == T->pEdge->dv && "a point is not at its pixel");
        GatherArea(g, t, T,
                   static_cast<long long>(C.u - A.u) * (B.v - A.v) - static_cast<long long>(C.v - A.v) * (B.u - A.u));
    }
    return true;
}

// Steps 2 to 4 on the gathered compact mesh.
int SegmentGathered(QEXConvexGather& g, CQEXClass* pFaces, int thr, const QEXConvexOptions* pOptions)
{
    QEXConvexWork& w = g.w;
    CQEXMem* const pMem = w.pMem;
    const int nValid = g.nValid;
    const int maxArea = g.maxArea;
    const int* const piArea = g.piArea;
    const bool bObserve = pOptions && pOptions->pfnObserve;
    if (nValid == 0)
        return 0;
    w.nTriangles = nValid;
    if (!g.piVertexOfPixel)
    {
        // Corners sorted by pixel: each run of one pixel becomes one vertex, its first entry.
        const int nCorners = 3 * nValid;
        QEXCorner* pCorners = Take<QEXCorner>(pMem, nCorners);
        for (int c = 0; c < nCorners; ++c)
            pCorners[c] = {w.pVertices[c].iPix, c};
        std::sort(pCorners, pCorners + nCorners);
        QEXConvexVertex* pUnique = Take<QEXConvexVertex>(pMem, nCorners);
        int nVertices = 0;
        for (int c = 0; c < nCorners; ++c)
        {
            if (c == 0 || pCorners[c].first != pCorners[c - 1].first)
                pUnique[nVertices++] = w.pVertices[pCorners[c].second];
            w.piOrigin[pCorners[c].second] = nVertices - 1;
        }
        w.pVertices = pUnique;
        w.nVertices = nVertices;
    }

#ifndef NDEBUG
    // Every valid triangle across a half-edge is one of the class, so its half-edge found its twin.
    for (int e = 0; e < 3 * nValid; ++e)
    {
        const CQEX2DRegion2* pOther = w.ppMeshEdges[e]->pTwin->pTriangle;
        assert((w.piTwin[e] >= 0) == (pOther && IsValid(pOther)) &&
               "the triangle across is not in the class");
    }
#endif
    w.piLabel = Take<int>(pMem, nValid);
    std::fill(w.piLabel, w.piLabel + nValid, -1);
    if (bObserve)
        for (int t = 0; t < nValid; ++t)
            w.ppTriangles[t]->iLabel = -1;
    w.piStamp = Take<int>(pMem, w.nVertices);
    std::fill(w.piStamp, w.piStamp + w.nVertices, -1);
    w.piFaceOf = Take<int>(pMem, w.nVertices);
    Reserve(pMem, w.members, nValid, false);

    // 2. Seeds by area2, largest first, class order among equals (a counting sort).
    int* const piStart = pMem->New<int>(static_cast<std::size_t>(maxArea) + 1);
    for (int t = 0; t < nValid; ++t)
        ++piStart[piArea[t]];
    for (int area = maxArea, nBefore = 0; area >= 0; --area)
    {
        const int n = piStart[area];
        piStart[area] = nBefore;
        nBefore += n;
    }
    int* const piSeeds = Take<int>(pMem, nValid);
    for (int t = 0; t < nValid; ++t)
        piSeeds[piStart[piArea[t]]++] = t;

    // 3. Each seed not yet reached starts a segment with an empty face class. A segment's objects
    //    are written once the next one starts: only then is it known not to be the last.
    w.bScanCandidates = pOptions && pOptions->bScanCandidates;
    w.nNodeCapacity = 3 + 2 * nValid;
    w.pNodes = w.bScanCandidates ? Take<QEXCandidateNode>(pMem, w.nNodeCapacity) : nullptr;
    w.pHeap = w.bScanCandidates ? nullptr : Take<QEXHeapEntry>(pMem, w.nNodeCapacity);
    UsePlaneRows(w, pOptions && pOptions->bScalarPlaneScan);
    //    The hulls are grown without their history (removed faces), which only the objects of the
    //    last segment's hull need; that segment is grown once more with it at the end (the same
    //    growth: it sees the same labels).
    w.bHistory = bObserve;
    // An observer sees each segment's pFace when the segment is complete.
    w.ppFaceOfEdge = bObserve ? nullptr : Take<CQEX2DRegion2*>(pMem, 3LL * nValid);
    int k = 0;
    int iPending = -1;
    int iPendingSeed = -1;
    for (int i = 0; i < nValid; ++i)
    {
        const int t = piSeeds[i];
        if (w.piLabel[t] != -1)
            continue;
        if (iPending >= 0)
            FinishConvexSegment(iPending, pFaces, false, &w);
        pFaces->Clear();
        GrowConvexSegment(t, k, pFaces, thr, &w, pOptions);
        iPending = bObserve ? -1 : k;
        iPendingSeed = t;
        ++k;
    }
    if (iPending >= 0)
    {
        for (int m = 0; m < w.members.n; ++m)
            w.piLabel[w.members.p[m]] = -1;
        w.bHistory = true;
        pFaces->Clear();
        GrowConvexSegment(iPendingSeed, iPending, pFaces, thr, &w, pOptions);
        FinishConvexSegment(iPending, pFaces, true, &w);
    }

    // 4. The labels and the pFace of the half-edges, in class order. The work areas stay in the
    //    pool until the frame's pool is cleared.
    for (int t = 0; t < nValid; ++t)
    {
        if (t + kAhead < nValid)
        {
            __builtin_prefetch(&w.ppTriangles[t + kAhead]->iLabel, 1);
            if (w.ppFaceOfEdge)
                for (int e = 3 * (t + kAhead); e < 3 * (t + kAhead) + 3; ++e)
                    if (w.ppFaceOfEdge[e])
                        __builtin_prefetch(&w.ppMeshEdges[e]->pFace, 1);
        }
        w.ppTriangles[t]->iLabel = w.piLabel[t];
        if (w.ppFaceOfEdge)
            for (int e = 3 * t; e < 3 * t + 3; ++e)
                if (w.ppFaceOfEdge[e])
                    w.ppMeshEdges[e]->pFace = w.ppFaceOfEdge[e];
    }
    return k;
}

int SegmentObjects(CQEXClass* pTriangles, CQEXClass* pFaces, int thr, int width, int height,
                   QEXDepthPoint* const* ppPointMap, CQEXMem* pMem, const QEXConvexOptions* pOptions)
{
    // 1. The compact mesh. Labels reset; area2 of the valid triangles, |(C - A) x (B - A)| in the
    //    image plane. A triangle that cannot be processed (no half-edge, or a vertex without a point
    //    of the map) is marked invalid, so that no later step follows its edges. Each valid triangle
    //    gets its index (here kept in iLabel until the labels are written) and its three half-edges;
    //    each mesh vertex one entry of the vertex table, found through a per-pixel index (or, when the
    //    pool's blocks cannot hold one for the whole image, by sorting the corners by pixel).
    QEXConvexGather g;
    StartGather(g, pTriangles->Chain.count, width, height, ppPointMap, pMem);
    GatherFromObjects(g, pTriangles);
    return SegmentGathered(g, pFaces, thr, pOptions);
}
} // namespace

int SegmentConvex(CQEXClass* pTriangles, CQEXClass* pFaces, int thr, int width, int height,
                  QEXDepthPoint** ppPointMap, CQEXMem* pMem, const QEXConvexOptions* pOptions)
{
    return SegmentObjects(pTriangles, pFaces, thr, width, height, ppPointMap, pMem, pOptions);
}

int SegmentConvex(const CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXClass* pFaces, int thr,
                  CQEXMem* pMem, const QEXConvexOptions* pOptions)
{
    const bool bMapFits = detector.pointMap.size() ==
                          static_cast<std::size_t>(std::max(detector.width, 0)) * std::max(detector.height, 0);
    QEXDepthPoint* const* const ppPointMap = bMapFits ? detector.pointMap.data() : nullptr;
    if (bMapFits && TableDescribes(detector.meshTable, pTriangles))
    {
        QEXConvexGather g;
        StartGather(g, pTriangles->Chain.count, detector.width, detector.height, ppPointMap, pMem);
        if (GatherFromTable(g, detector))
            return SegmentGathered(g, pFaces, thr, pOptions);
    }
    return SegmentObjects(pTriangles, pFaces, thr, detector.width, detector.height, ppPointMap, pMem, pOptions);
}

int InitConvexHull(CQEX2DRegion2* pSeed, CQEXClass* pFaces, QEXDepthPoint** ppPointMap, CQEXMem* pMem)
{
    // The seed's edges in backward walking order: A->B, C->A, B->C.
    QEXConvexWork w;
    w.pMem = pMem;
    w.ppMeshEdges = Take<QEXEdge*>(pMem, 3);
    w.ppMeshEdges[0] = pSeed->pEdge;
    w.ppMeshEdges[1] = pSeed->pEdge->pNext->pTwin;
    w.ppMeshEdges[2] = w.ppMeshEdges[1]->pNext->pTwin;
    w.piOrigin = Take<int>(pMem, 3);
    w.pVertices = Take<QEXConvexVertex>(pMem, 3);
    for (int i = 0; i < 3; ++i)
    {
        const int iPix = w.ppMeshEdges[i]->iPix;
        const QEXDepthPoint* pPoint = ppPointMap[iPix];
        assert(pPoint && "mesh vertex without a point");
        w.pVertices[i] = {pPoint->u, pPoint->v, pPoint->d, iPix};
        w.piOrigin[i] = i;
    }
    const int iMesh[3] = {0, 1, 2};
    if (InitHull(w, iMesh) != 0)
        return 1;
    WriteHull(w, pFaces);
    for (int i = 0; i < w.hullFaces.n; ++i)
        WriteFace(w, w.hullFaces.p[i], w.faceObjects.p[i]);
    return 0;
}

int AddConvexHullVertex(CQEXClass* pFaces, QEXDepthPoint** ppPointMap, QEXEdge* pEdge, int thr, CQEXMem* pMem)
{
    QEXConvexWork w;
    w.pMem = pMem;
    UsePlaneRows(w, false);

    // Faces in class order; the three half-edges of every live face's cycle.
    const int nFaces = pFaces->Chain.count;
    GrowTo(pMem, w.faceObjects, nFaces, static_cast<CQEX2DRegion2*>(nullptr));
    int nLive = 0;
    long long nEntries = 0;
    {
        int i = 0;
        for (QEXPtrChainElement* pElement = pFaces->Chain.pFirst; pElement; pElement = pElement->pNext)
        {
            CQEX2DRegion2* pFace = static_cast<CQEX2DRegion2*>(pElement->pRecord);
            w.faceObjects.p[i++] = pFace;
            nLive += !(pFace->flags & QEX_FACE_REMOVED);
            nEntries += pFace->nPts;
        }
    }
    const int nEdges = 3 * nLive;
    GrowTo(pMem, w.edgeObjects, nEdges, static_cast<QEXEdge*>(nullptr));
    {
        int i = 0;
        for (int f = 0; f < nFaces; ++f)
        {
            const CQEX2DRegion2* pFace = w.faceObjects.p[f];
            if (pFace->flags & QEX_FACE_REMOVED)
                continue;
            QEXEdge* e = pFace->pEdge;
            for (int c = 0; c < 3; ++c, e = e->pNext->pTwin)
                w.edgeObjects.p[i++] = e;
        }
    }
    QEXIndexOf<QEXEdge>* pEdgeIndex = Take<QEXIndexOf<QEXEdge>>(pMem, nEdges);
    for (int i = 0; i < nEdges; ++i)
        pEdgeIndex[i] = {w.edgeObjects.p[i], i};
    std::sort(pEdgeIndex, pEdgeIndex + nEdges);
    QEXIndexOf<CQEX2DRegion2>* pFaceIndex = Take<QEXIndexOf<CQEX2DRegion2>>(pMem, nFaces);
    for (int i = 0; i < nFaces; ++i)
        pFaceIndex[i] = {w.faceObjects.p[i], i};
    std::sort(pFaceIndex, pFaceIndex + nFaces);

    // Vertices: one per half-edge origin, one per support entry, one for the offered vertex; the
    // mesh half-edges: one per support entry, one for the offered vertex.
    const long long nVertices = nEdges + nEntries + 1;
    w.pVertices = Take<QEXConvexVertex>(pMem, nVertices);
    w.ppMeshEdges = Take<QEXEdge*>(pMem, nEntries + 1);
    w.piOrigin = Take<int>(pMem, nEntries + 1);
    w.bVerticesInRange = true;
    auto addVertex = [&](int iPix)
    {
        const QEXDepthPoint* pPoint = ppPointMap[iPix];
        assert(pPoint && "hull vertex without a point");
        w.pVertices[w.nVertices] = {pPoint->u, pPoint->v, pPoint->d, iPix};
        w.bVerticesInRange = w.bVerticesInRange && InRange(VertexAt(w, w.nVertices));
        w.maxCoordinate = std::max(w.maxCoordinate, MaxCoordinate(VertexAt(w, w.nVertices)));
        return w.nVertices++;
    };

    Reserve(pMem, w.hullEdges, nEdges, false);
    for (int i = 0; i < nEdges; ++i)
    {
        const QEXEdge* e = w.edgeObjects.p[i];
        const int iTwin = FindIndex(pEdgeIndex, nEdges, e->pTwin);
        const int iNext = FindIndex(pEdgeIndex, nEdges, e->pNext);
        const int iPrev = FindIndex(pEdgeIndex, nEdges, e->pPrev);
        const int iFace = FindIndex(pFaceIndex, nFaces, e->pTriangle);
        if (iTwin < 0 || iNext < 0 || iPrev < 0 || iFace < 0)
        {
            assert(false && "the hull in the face class is not closed");
            return 0;
        }
        w.hullEdges.p[i] = {addVertex(e->iPix), iTwin, iNext, iPrev, iFace, e->flags};
    }
    w.hullEdges.n = nEdges;

    Reserve(pMem, w.hullFaces, nFaces, false);
    Reserve(pMem, w.support, nEntries, false);
    int nMesh = 0;
    for (int f = 0; f < nFaces; ++f)
    {
        const CQEX2DRegion2* pFace = w.faceObjects.p[f];
        QEXHullFace& F = w.hullFaces.p[f];
        F = {{pFace->N[0], pFace->N[1], pFace->N[2]}, pFace->offset, pFace->lenN, pFace->flags, {-1, -1, -1}, -1, 0, 0};
        const QEXEdge* e = pFace->pEdge;
        for (int c = 0; c < 3 && e; ++c)
        {
            F.iEdges[c] = FindIndex(pEdgeIndex, nEdges, e);
            e = c < 2 && e->pNext ? e->pNext->pTwin : nullptr;
        }
        QEXEdge* const* ppEntries = reinterpret_cast<QEXEdge* const*>(pFace->ppPts);
        for (int is = 0; is < pFace->nPts; ++is)
        {
            w.ppMeshEdges[nMesh] = ppEntries[is];
            w.piOrigin[nMesh] = addVertex(ppEntries[is]->iPix);
            if (is > 0)
                w.support.p[w.support.n - 1].iNext = w.support.n;
            else
                F.iSupport = w.support.n;
            w.support.p[w.support.n++] = SupportEntry(w, w.piOrigin[nMesh], nMesh);
            ++F.nSupport;
            ++nMesh;
        }
    }
    w.hullFaces.n = nFaces;
    w.ppMeshEdges[nMesh] = pEdge;
    w.piOrigin[nMesh] = addVertex(pEdge->iPix);
    // The hull's vertices are numbered as the vertices here: one per half-edge origin.
    for (int i = 0; i < w.nVertices; ++i)
        AddHullVertexRecord(w, i);
    w.bOneNumberPerPoint = false;

    SyncFaces(w);
    const int r = AddHullVertex(w, w.piOrigin[nMesh], nMesh, thr);
    WriteHull(w, pFaces);
    for (int i = 0; i < w.hullFaces.n; ++i)
        WriteFace(w, w.hullFaces.p[i], w.faceObjects.p[i]);
    return r;
}

void MarkSegmentBoundaries(CQEXClass* pTriangles)
{
    // Two walkers ahead of the loop ask for the triangles and then their half-edges that it will
    // read, so that the cache misses overlap.
    QEXPtrChainElement* pFar = pTriangles->Chain.pFirst;
    QEXPtrChainElement* pNear = pTriangles->Chain.pFirst;
    for (int i = 0; i < 2 * kAhead && pFar; ++i)
    {
        PrefetchObject(static_cast<const CQEX2DRegion2*>(pFar->pRecord));
        pFar = pFar->pNext;
        if (i >= kAhead)
            pNear = pNear->pNext;
    }
    for (QEXPtrChainElement* pElement = pTriangles->Chain.pFirst; pElement; pElement = pElement->pNext)
    {
        if (pFar)
        {
            PrefetchObject(static_cast<const CQEX2DRegion2*>(pFar->pRecord));
            pFar = pFar->pNext;
        }
        if (pNear)
        {
            const CQEX2DRegion2* pAhead = static_cast<const CQEX2DRegion2*>(pNear->pRecord);
            if (const QEXEdge* e = IsValid(pAhead) ? pAhead->pEdge : nullptr)
            {
                PrefetchEdge(e->pTwin);
                PrefetchEdge(e->pNext);
            }
            pNear = pNear->pNext;
        }
        const CQEX2DRegion2* T = static_cast<const CQEX2DRegion2*>(pElement->pRecord);
        if (!IsValid(T) || !T->pEdge)
            continue;
        QEXEdge* e = T->pEdge;
        do
        {
            const CQEX2DRegion2* pOther = e->pTwin->pTriangle;
            if (!pOther || !IsValid(pOther) || pOther->iLabel != T->iLabel)
            {
                e->flags |= QEX_EDGE_BOUNDARY;
                e->pTwin->flags |= QEX_EDGE_BOUNDARY;
            }
            e = e->pNext->pTwin;
        } while (e != T->pEdge);
    }
}
