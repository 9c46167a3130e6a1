#include "mesh/QEXSegmentation.h"

#include "mem/qexqlistarray.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#define QEX_CONVEX_AVX2 1
#endif

namespace
{
// Hull faces are copies of this prototype (all fields zero, flags 0).
const CQEX2DRegion2 g_facePrototype;

// Entry of the seed queue: one bucket per value of area2.
struct QEXSeedNode
{
    CQEX2DRegion2* pTriangle;
    QEXSeedNode* pNext;
};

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

QEXVertex VertexOf(QEXDepthPoint* const* ppPointMap, int iPix)
{
    const QEXDepthPoint* pPoint = ppPointMap[iPix];
    assert(pPoint && "mesh vertex without a point");
    return {pPoint->u, pPoint->v, pPoint->d};
}

// The vertex from the run's vertex table when there is one, else from the point map.
QEXVertex VertexOf(const QEXConvexWork& w, QEXDepthPoint* const* ppPointMap, int iPix)
{
    if (!w.pVertices)
        return VertexOf(ppPointMap, iPix);
    const QEXConvexVertex& p = w.pVertices[iPix];
    return {p.u, p.v, p.d};
}

// The support list of a hull face: nPts mesh half-edges in ppPts, each standing for its origin.
QEXEdge** Support(const CQEX2DRegion2* pFace)
{
    return reinterpret_cast<QEXEdge**>(pFace->ppPts);
}

void SetSupport(CQEX2DRegion2* pFace, QEXEdge** ppEdges, int n)
{
    pFace->ppPts = reinterpret_cast<QEXDepthPoint**>(ppEdges);
    pFace->nPts = n;
}

// offset - N . p: negative when the face sees p.
long long Distance(const CQEX2DRegion2* pFace, const QEXVertex& p)
{
    return pFace->offset - (pFace->N[0] * p.u + pFace->N[1] * p.v + pFace->N[2] * p.d);
}

long long Distance(const QEXHullPlane& plane, const QEXVertex& p)
{
    return plane.offset - (plane.N[0] * p.u + plane.N[1] * p.v + plane.N[2] * p.d);
}

bool Sees(const CQEX2DRegion2* pFace, const QEXVertex& p)
{
    return Distance(pFace, p) < 0;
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
    for (long long n : plane.N)
        if (std::llabs(n) >= kMaxNormal)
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
            nullptr};
}

void SetFacePlane(CQEX2DRegion2* pFace, const QEXHullPlane& plane)
{
    pFace->N[0] = plane.N[0];
    pFace->N[1] = plane.N[1];
    pFace->N[2] = plane.N[2];
    pFace->offset = plane.offset;
    pFace->lenN = plane.lenN;
}

QEXHullPlane HullPlaneOf(CQEX2DRegion2* pFace)
{
    return {{pFace->N[0], pFace->N[1], pFace->N[2]}, pFace->offset, pFace->lenN, pFace};
}

int RoundedLength(int du, int dv)
{
    return static_cast<int>(RoundedRoot(static_cast<double>(du) * du + static_cast<double>(dv) * dv));
}

// Room for n entries; a grown array keeps its first `a.n` entries when bKeep is set.
template <class T> void Reserve(CQEXMem* pMem, QEXPoolArray<T>& a, long long n, bool bKeep)
{
    if (n <= a.capacity)
        return;
    const long long capacity = std::max({n, 2LL * a.capacity, 16LL});
    assert(capacity <= INT_MAX && "work array beyond 32-bit counts");
    T* p = pMem->NewUninitialised<T>(static_cast<std::size_t>(capacity));
    if (bKeep && a.n > 0)
        std::memcpy(static_cast<void*>(p), a.p, sizeof(T) * static_cast<std::size_t>(a.n));
    a.p = p;
    a.capacity = static_cast<int>(capacity);
}

// Puts e in front of the face's support list: a new array of count + 1 entries, e first.
void PrependSupport(CQEX2DRegion2* pFace, QEXEdge* e, CQEXMem* pMem)
{
    const int n = pFace->nPts;
    QEXEdge** pp = pMem->NewUninitialised<QEXEdge*>(static_cast<std::size_t>(n) + 1);
    pp[0] = e;
    if (n > 0)
        std::memcpy(pp + 1, Support(pFace), sizeof(QEXEdge*) * static_cast<std::size_t>(n));
    SetSupport(pFace, pp, n + 1);
}

// Normal cosine of two mesh triangles, in doubles.
double NormalCosine(const CQEX2DRegion2* a, const CQEX2DRegion2* b)
{
    const double dot = static_cast<double>(a->N[0]) * b->N[0] + static_cast<double>(a->N[1]) * b->N[1] +
                       static_cast<double>(a->N[2]) * b->N[2];
    return dot / (static_cast<double>(a->lenN) * static_cast<double>(b->lenN));
}

// Heap order: the larger cosine first, the earlier candidate among equals.
bool HeapBefore(const QEXCandidateNode* a, const QEXCandidateNode* b)
{
    if (a->cosine != b->cosine)
        return a->cosine > b->cosine;
    return a->iOrder < b->iOrder;
}

// std heap functions build a max-heap for a "less" order: the candidate chosen first is the greatest.
bool HeapLess(const QEXCandidateNode* a, const QEXCandidateNode* b)
{
    return HeapBefore(b, a);
}

void ResetCandidates(QEXConvexWork& w)
{
    w.nNodesUsed = 0;
    w.pListFirst = nullptr;
    w.pListLast = nullptr;
    w.nHeap = 0;
}

// Appends a candidate edge. The plain scan keeps every edge it is given, as the list does; the heap
// leaves out edges whose far triangle can never join (missing, invalid or labelled): choosing them
// changes nothing, so the choices among the others stay the same.
void AddCandidate(QEXConvexWork& w, QEXEdge* e)
{
    if (!w.bScanCandidates)
    {
        const CQEX2DRegion2* pOther = e->pTwin->pTriangle;
        if (!pOther || !IsValid(pOther) || pOther->iLabel != -1)
            return;
    }
    assert(w.nNodesUsed < w.nNodeCapacity && "candidate storage exhausted");
    QEXCandidateNode* pNode = &w.pNodes[w.nNodesUsed];
    pNode->pEdge = e;
    pNode->pNext = nullptr;
    pNode->iOrder = w.nNodesUsed++;
    if (w.bScanCandidates)
    {
        pNode->cosine = 0.0;
        if (w.pListFirst)
            w.pListLast->pNext = pNode;
        else
            w.pListFirst = pNode;
        w.pListLast = pNode;
        return;
    }
    const double cosine = NormalCosine(e->pTriangle, e->pTwin->pTriangle);
    // A cosine that is not a number (a zero-length normal) is never larger than the start value of
    // the scan; -inf keeps it last in the heap and never chosen.
    pNode->cosine = std::isnan(cosine) ? -HUGE_VAL : cosine;
    w.ppHeap[w.nHeap++] = pNode;
    std::push_heap(w.ppHeap, w.ppHeap + w.nHeap, HeapLess);
}

// The candidate list scanned in full: among the edges whose far triangle is unlabelled, the largest
// cosine wins; the comparison is strict, so the earliest of equal candidates is kept. Unlinks and
// returns its edge, or null when there is none.
QEXEdge* ChooseByScan(QEXConvexWork& w)
{
    QEXCandidateNode* pBest = nullptr;
    QEXCandidateNode* pBestPrev = nullptr;
    double best = -2.0;
    QEXCandidateNode* pPrev = nullptr;
    for (QEXCandidateNode* pNode = w.pListFirst; pNode; pPrev = pNode, pNode = pNode->pNext)
    {
        const CQEX2DRegion2* pOther = pNode->pEdge->pTwin->pTriangle;
        if (!pOther || pOther->iLabel != -1)
            continue;
        const double cosine = NormalCosine(pNode->pEdge->pTriangle, pOther);
        if (cosine > best)
        {
            best = cosine;
            pBest = pNode;
            pBestPrev = pPrev;
        }
    }
    if (!pBest)
        return nullptr;
    if (pBestPrev)
        pBestPrev->pNext = pBest->pNext;
    else
        w.pListFirst = pBest->pNext;
    if (w.pListLast == pBest)
        w.pListLast = pBestPrev;
    return pBest->pEdge;
}

// The same choice from the heap: entries whose far triangle has been labelled since are dropped
// (labels never return to -1 during a run).
QEXEdge* ChooseFromHeap(QEXConvexWork& w)
{
    while (w.nHeap > 0)
    {
        QEXCandidateNode* pTop = w.ppHeap[0];
        const bool bStale = pTop->pEdge->pTwin->pTriangle->iLabel != -1;
        if (!bStale && !(pTop->cosine > -2.0))
            return nullptr;
        std::pop_heap(w.ppHeap, w.ppHeap + w.nHeap, HeapLess);
        --w.nHeap;
        if (!bStale)
            return pTop->pEdge;
    }
    return nullptr;
}

// Room for the plane rows of n faces, rounded up to whole groups of four; a grown row keeps its
// first nKeep entries.
void ReservePlaneRows(QEXConvexWork& w, long long n, int nKeep)
{
    for (QEXPoolArray<double>& row : w.planeRows)
    {
        row.n = nKeep;
        Reserve(w.pMem, row, n + 3, true);
    }
}

// Rewrites the plane rows of faces [iFirst, faces.n) from the face list and zeroes the tail of the
// last group of four.
void StorePlaneRows(QEXConvexWork& w, int iFirst)
{
    if (!w.bPlaneRows)
        return;
    double* const pN0 = w.planeRows[0].p;
    double* const pN1 = w.planeRows[1].p;
    double* const pN2 = w.planeRows[2].p;
    double* const pOffset = w.planeRows[3].p;
    double* const pLenN = w.planeRows[4].p;
    for (int i = iFirst; i < w.faces.n; ++i)
    {
        const QEXHullPlane& F = w.faces.p[i];
        pN0[i] = F.N[0];
        pN1[i] = F.N[1];
        pN2[i] = F.N[2];
        pOffset[i] = F.offset;
        pLenN[i] = F.lenN;
    }
    for (int i = w.faces.n; i % 4 != 0; ++i)
        pN0[i] = pN1[i] = pN2[i] = pOffset[i] = pLenN[i] = 0.0;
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

// The visibility scan four faces at a time: the positions of the faces that see P, ascending, into
// w.hits (returns their number), and in iBest the last front face that does not see P among those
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
    __m256d vIndex = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
    __m256d vMin = vInf;
    __m256d vMinIndex = _mm256_set1_pd(-1.0);
    const double* const pN0 = w.planeRows[0].p;
    const double* const pN1 = w.planeRows[1].p;
    const double* const pN2 = w.planeRows[2].p;
    const double* const pOffset = w.planeRows[3].p;
    const double* const pLenN = w.planeRows[4].p;
    int* const pHits = w.hits.p;
    int nHits = 0;
    for (int i = 0; i < w.faces.n; i += 4, vIndex = _mm256_add_pd(vIndex, vFour))
    {
        const __m256d n2 = _mm256_loadu_pd(pN2 + i);
        __m256d dot = _mm256_mul_pd(_mm256_loadu_pd(pN0 + i), vU);
        dot = _mm256_add_pd(dot, _mm256_mul_pd(_mm256_loadu_pd(pN1 + i), vV));
        dot = _mm256_add_pd(dot, _mm256_mul_pd(n2, vD));
        const __m256d dist = _mm256_sub_pd(_mm256_loadu_pd(pOffset + i), dot);
        const __m256d sees = _mm256_cmp_pd(dist, vZero, _CMP_LT_OQ);
        // Front faces that do not see P; a front face has lenN >= 1.
        const __m256d front = _mm256_andnot_pd(sees, _mm256_cmp_pd(n2, vZero, _CMP_LT_OQ));
        const __m256d quotient = _mm256_round_pd(_mm256_div_pd(dist, _mm256_loadu_pd(pLenN + i)),
                                                 _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256d q = _mm256_blendv_pd(vInf, quotient, front);
        const __m256d take = _mm256_and_pd(front, _mm256_cmp_pd(q, vMin, _CMP_LE_OQ));
        vMin = _mm256_blendv_pd(vMin, q, take);
        vMinIndex = _mm256_blendv_pd(vMinIndex, vIndex, take);
        int mask = _mm256_movemask_pd(sees);
        while (mask)
        {
            pHits[nHits++] = i + __builtin_ctz(static_cast<unsigned>(mask));
            mask &= mask - 1;
        }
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
            if (mins[l] == m)
                iBest = std::max(iBest, static_cast<int>(indices[l]));
    return nHits;
}
#endif

// Clears the horizon marks left on the edges of the visible faces (only after a broken walk).
void ClearHorizonMarks(const QEXConvexWork& w)
{
    for (int i = 0; i < w.visible.n; ++i)
    {
        QEXEdge* const pStart = w.faces.p[w.visible.p[i]].pFace->pEdge;
        QEXEdge* h = pStart;
        do
        {
            h->flags &= ~QEX_EDGE_HORIZON;
            h = h->pNext->pTwin;
        } while (h != pStart);
    }
}
} // namespace

void QEXConvexWork::Init(CQEXMem* pPool, int nTriangles, bool bScan)
{
    pMem = pPool;
    bScanCandidates = bScan;
    nNodeCapacity = 3 + 2 * std::max(nTriangles, 0);
    pNodes = pPool->NewUninitialised<QEXCandidateNode>(static_cast<std::size_t>(nNodeCapacity));
    ppHeap =
        bScan ? nullptr : pPool->NewUninitialised<QEXCandidateNode*>(static_cast<std::size_t>(nNodeCapacity));
    pVertices = nullptr;
    faces = {};
    for (QEXPoolArray<double>& row : planeRows)
        row = {};
#ifdef QEX_CONVEX_AVX2
    bPlaneRows = HasAvx2();
#else
    bPlaneRows = false;
#endif
    hits = {};
    visible = {};
    horizon = {};
    tentative = {};
    created = {};
    assigned = {};
    counts = {};
    ResetCandidates(*this);
}

void QEXConvexWork::SyncFaces(CQEXClass* pFaces)
{
    faces.n = 0;
    Reserve(pMem, faces, pFaces->Chain.count, false);
    for (QEXPtrChainElement* pElement = pFaces->Chain.pFirst; pElement; pElement = pElement->pNext)
    {
        CQEX2DRegion2* pFace = static_cast<CQEX2DRegion2*>(pElement->pRecord);
        if (pFace->flags & QEX_FACE_REMOVED)
            continue;
        Reserve(pMem, faces, faces.n + 1, true);
        faces.p[faces.n++] = HullPlaneOf(pFace);
    }
    if (bPlaneRows)
    {
        ReservePlaneRows(*this, faces.n, 0);
        StorePlaneRows(*this, 0);
    }
}

int InitConvexHull(CQEX2DRegion2* pSeed, CQEXClass* pFaces, QEXDepthPoint** ppPointMap, CQEXMem* pMem)
{
    // The seed's edges in backward walking order: A->B, C->A, B->C.
    QEXEdge* const mesh[3] = {pSeed->pEdge, pSeed->pEdge->pNext->pTwin,
                              pSeed->pEdge->pNext->pTwin->pNext->pTwin};
    const QEXVertex A = VertexOf(ppPointMap, mesh[0]->iPix);
    const QEXVertex C = VertexOf(ppPointMap, mesh[1]->iPix);
    const QEXVertex B = VertexOf(ppPointMap, mesh[2]->iPix);
    QEXPlane plane;
    if (!FacePlane(A, B, C, plane))
        return 1;

    CQEX2DRegion2* F = g_facePrototype.NewIn(pFaces);
    CQEX2DRegion2* G = g_facePrototype.NewIn(pFaces);

    // h[i] copies mesh[i] and lies on F; h[i + 3] is its twin on G. Every vertex has the two
    // half-edges of its two rings, each the other's pNext and pPrev:
    //   A: h0 (A->B), h4 (A->C)    C: h1 (C->A), h5 (C->B)    B: h2 (B->C), h3 (B->A)
    QEXEdge* h = pMem->New<QEXEdge>(6);
    for (int i = 0; i < 3; ++i)
    {
        QEXEdge& e = h[i];
        QEXEdge& twin = h[i + 3];
        e.iPix = mesh[i]->iPix;
        e.iDest = mesh[i]->pTwin->iPix;
        e.du = mesh[i]->du;
        e.dv = mesh[i]->dv;
        e.len = mesh[i]->len;
        e.pTriangle = F;
        e.pTwin = &twin;
        twin.iPix = e.iDest;
        twin.iDest = e.iPix;
        twin.du = -e.du;
        twin.dv = -e.dv;
        twin.len = e.len;
        twin.pTriangle = G;
        twin.pTwin = &e;
    }
    const int pairs[3][2] = {{0, 4}, {1, 5}, {2, 3}};
    for (const auto& pair : pairs)
    {
        QEXEdge* a = &h[pair[0]];
        QEXEdge* b = &h[pair[1]];
        a->pNext = a->pPrev = b;
        b->pNext = b->pPrev = a;
    }

    const QEXHullPlane front = ToHullPlane(plane);
    const QEXHullPlane back = {{-front.N[0], -front.N[1], -front.N[2]}, -front.offset, front.lenN, nullptr};
    SetFacePlane(F, front);
    F->pEdge = &h[0];
    SetFacePlane(G, back);
    G->pEdge = &h[3];

    QEXEdge** ppSupport = pMem->NewUninitialised<QEXEdge*>(3);
    ppSupport[0] = pSeed->pEdge;
    ppSupport[1] = pSeed->pEdge->pNext->pTwin;
    ppSupport[2] = pSeed->pEdge->pTwin->pPrev;
    SetSupport(G->N[2] < 0 ? G : F, ppSupport, 3);
    return 0;
}

int AddConvexHullVertex(CQEXClass* pFaces, QEXDepthPoint** ppPointMap, QEXEdge* pEdge, int thr, CQEXMem* pMem,
                        QEXConvexWork* pWork)
{
    if (!pWork)
    {
        QEXConvexWork local;
        local.pMem = pMem;
        local.SyncFaces(pFaces);
        return AddConvexHullVertex(pFaces, ppPointMap, pEdge, thr, pMem, &local);
    }
    QEXConvexWork& w = *pWork;
    const QEXVertex P = VertexOf(w, ppPointMap, pEdge->iPix);

    // 1. Visible faces with their horizon edges; the nearest front face that does not see P.
    Reserve(pMem, w.visible, w.faces.n, false);
    w.visible.n = 0;
    int iBest = -1;
    long long best = thr;
    int nHorizon = 0;
    QEXEdge* pFirst = nullptr;
    long long nSupport = 0;
    // The faces to test: all of them, or only the visible ones when the vector scan has found the
    // nearest front face.
    const int* piHits = nullptr;
    int nTests = w.faces.n;
#ifdef QEX_CONVEX_AVX2
    if (w.bPlaneRows && thr >= 0 && std::llabs(P.u) <= kVectorBound && std::llabs(P.v) <= kVectorBound &&
        std::llabs(P.d) <= kVectorBound)
    {
        Reserve(pMem, w.hits, w.faces.n, false);
        nTests = ScanFacesAvx2(w, P, thr, iBest);
        piHits = w.hits.p;
    }
#endif
    for (int iTest = 0; iTest < nTests; ++iTest)
    {
        const int i = piHits ? piHits[iTest] : iTest;
        const QEXHullPlane& F = w.faces.p[i];
        const long long dist = Distance(F, P);
        if (dist < 0)
        {
            QEXEdge* const pStart = F.pFace->pEdge;
            QEXEdge* h = pStart;
            do
            {
                if (!Sees(h->pTwin->pTriangle, P))
                {
                    h->flags |= QEX_EDGE_HORIZON;
                    ++nHorizon;
                    if (!pFirst)
                        pFirst = h;
                }
                h = h->pNext->pTwin;
            } while (h != pStart);
            w.visible.p[w.visible.n++] = i;
            nSupport += F.pFace->nPts;
        }
        else if (F.N[2] < 0 && QuotientAtMost(dist, F.lenN, best))
        {
            // The last of equal candidates wins.
            best = Quotient(dist, F.lenN);
            iBest = i;
        }
    }
    CQEX2DRegion2* const pBest = iBest >= 0 ? w.faces.p[iBest].pFace : nullptr;

    // 2. P inside the hull: it joins the support of the nearest front face, if one is near enough.
    if (w.visible.n == 0)
    {
        if (!pBest)
            return 0;
        PrependSupport(pBest, pEdge, pMem);
        return 1;
    }

    // 3. Horizon order. From a horizon edge V->W, the ring of V is walked past the visible faces to
    //    the first edge whose twin is marked: that twin U->V is the next horizon edge. The marks are
    //    cleared as the edges are taken, the first one when the loop closes.
    Reserve(pMem, w.horizon, nHorizon, false);
    w.horizon.n = 0;
    bool bClosed = false;
    for (QEXEdge* h = pFirst;;)
    {
        w.horizon.p[w.horizon.n++] = h;
        QEXEdge* g = h->pNext;
        while (g != h && !(g->pTwin->flags & QEX_EDGE_HORIZON))
            g = g->pNext;
        QEXEdge* pNextHorizon = g->pTwin;
        if (g == h)
            break;
        if (pNextHorizon == pFirst)
        {
            bClosed = true;
            break;
        }
        pNextHorizon->flags &= ~QEX_EDGE_HORIZON;
        if (w.horizon.n == nHorizon)
            break;
        h = pNextHorizon;
    }
    pFirst->flags &= ~QEX_EDGE_HORIZON;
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
    QEXHullPlane* const pTentative = w.tentative.p;
    int iFront = -1;
    for (int i = 0; i < n; ++i)
    {
        const QEXEdge* h = w.horizon.p[i];
        QEXPlane plane;
        if (!FacePlane(VertexOf(w, ppPointMap, h->iPix), VertexOf(w, ppPointMap, h->pTwin->iPix), P, plane,
                       w.pVertices != nullptr))
            return 0;
        pTentative[i] = ToHullPlane(plane);
        if (iFront < 0 && pTentative[i].N[2] < 0)
            iFront = i;
    }

    // 4. Without a front face among them P goes to the nearest front face at once; the entry stays
    //    even when the reassignment below fails. (With exact planes a visible front face always
    //    leaves a tentative front face, so here only back faces are visible, and their support
    //    lists, which only front faces hold, are empty.)
    if (iFront < 0)
    {
        if (!pBest)
            return 0;
        PrependSupport(pBest, pEdge, pMem);
    }

    // 5. Every support entry of the visible faces goes to the nearest tentative front face within
    //    the threshold (the later face among equals).
    Reserve(pMem, w.assigned, nSupport, false);
    Reserve(pMem, w.counts, n, false);
    std::fill(w.counts.p, w.counts.p + n, 0);
    bool bHaveR = pBest != nullptr;
    int iEntry = 0;
    for (int iv = 0; iv < w.visible.n; ++iv)
    {
        const CQEX2DRegion2* V = w.faces.p[w.visible.p[iv]].pFace;
        QEXEdge* const* ppEntries = Support(V);
        for (int is = 0; is < V->nPts; ++is)
        {
            const QEXVertex s = VertexOf(w, ppPointMap, ppEntries[is]->iPix);
            int iChoice = -1;
            long long choice = thr;
            for (int j = 0; j < n; ++j)
            {
                const QEXHullPlane& q = pTentative[j];
                if (q.N[2] >= 0)
                    continue;
                const long long dist = Distance(q, s);
                if (QuotientAtMost(dist, q.lenN, choice))
                {
                    iChoice = j;
                    choice = Quotient(dist, q.lenN);
                }
            }
            if (iChoice < 0)
                return 0;
            w.assigned.p[iEntry++] = iChoice;
            ++w.counts.p[iChoice];
            bHaveR = true;
        }
        if (!bHaveR)
            return 0;
    }

    // 6. Commit. The visible faces go; the tentative faces become faces of the class in horizon
    //    order, each on its horizon edge. Spokes s_i = P->V_i and t_i = V_i->P close the hull; with
    //    W_i = V_(i-1) (horizon order runs backwards along the hole), face i is h_i, t_(i-1), s_i:
    //
    //              P                     rings: around P    s_i -> s_(i-1)
    //        s_i  / ^  t_(i-1)                  around V_i  h_i -> t_i -> twin(h_(i+1))
    //            v   \                  faces:  s_i on face i, t_i on face i+1
    //         V_i --h_i--> W_i = V_(i-1)
    for (int iv = 0; iv < w.visible.n; ++iv)
        w.faces.p[w.visible.p[iv]].pFace->flags |= QEX_FACE_REMOVED;

    Reserve(pMem, w.created, n, false);
    CQEX2DRegion2** const ppNew = w.created.p;
    for (int i = 0; i < n; ++i)
    {
        CQEX2DRegion2* F = g_facePrototype.NewIn(pFaces);
        SetFacePlane(F, pTentative[i]);
        const int nEntries = w.counts.p[i] + (i == iFront ? 1 : 0);
        QEXEdge** ppEntries =
            nEntries > 0 ? pMem->NewUninitialised<QEXEdge*>(static_cast<std::size_t>(nEntries)) : nullptr;
        SetSupport(F, ppEntries, 0);
        if (i == iFront)
            ppEntries[F->nPts++] = pEdge;
        F->pEdge = w.horizon.p[i];
        w.horizon.p[i]->pTriangle = F;
        ppNew[i] = F;
    }
    iEntry = 0;
    for (int iv = 0; iv < w.visible.n; ++iv)
    {
        const CQEX2DRegion2* V = w.faces.p[w.visible.p[iv]].pFace;
        QEXEdge* const* ppEntries = Support(V);
        for (int is = 0; is < V->nPts; ++is)
        {
            CQEX2DRegion2* F = ppNew[w.assigned.p[iEntry++]];
            Support(F)[F->nPts++] = ppEntries[is];
        }
    }

    // The live faces keep their class order: the visible ones (ascending positions) drop out, the
    // runs between them move down, the new faces follow.
    Reserve(pMem, w.faces, static_cast<long long>(w.faces.n) + n, true);
    if (w.bPlaneRows)
        ReservePlaneRows(w, static_cast<long long>(w.faces.n) + n, w.visible.p[0]);
    int nFaces = w.visible.p[0];
    for (int iv = 0; iv < w.visible.n; ++iv)
    {
        const int iRun = w.visible.p[iv] + 1;
        const int iRunEnd = iv + 1 < w.visible.n ? w.visible.p[iv + 1] : w.faces.n;
        const std::size_t nRun = static_cast<std::size_t>(iRunEnd - iRun);
        std::memmove(static_cast<void*>(w.faces.p + nFaces), w.faces.p + iRun, sizeof(QEXHullPlane) * nRun);
        nFaces += iRunEnd - iRun;
    }
    for (int i = 0; i < n; ++i)
    {
        w.faces.p[nFaces + i] = pTentative[i];
        w.faces.p[nFaces + i].pFace = ppNew[i];
    }
    w.faces.n = nFaces + n;
    StorePlaneRows(w, w.visible.p[0]);

    QEXEdge* pSpokes = pMem->NewUninitialised<QEXEdge>(2 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
    {
        QEXEdge* h = w.horizon.p[i];
        QEXEdge* s = &pSpokes[2 * i];
        QEXEdge* t = &pSpokes[2 * i + 1];
        const QEXVertex V = VertexOf(w, ppPointMap, h->iPix);
        *s = QEXEdge{};
        *t = QEXEdge{};
        s->iPix = pEdge->iPix;
        s->iDest = h->iPix;
        s->du = static_cast<int>(V.u - P.u);
        s->dv = static_cast<int>(V.v - P.v);
        s->len = RoundedLength(s->du, s->dv);
        s->pTwin = t;
        s->pTriangle = ppNew[i];
        s->pNext = &pSpokes[2 * ((i + n - 1) % n)];
        s->pPrev = &pSpokes[2 * ((i + 1) % n)];
        t->iPix = h->iPix;
        t->iDest = pEdge->iPix;
        t->du = -s->du;
        t->dv = -s->dv;
        t->len = s->len;
        t->pTwin = s;
        t->pTriangle = ppNew[(i + 1) % n];
        QEXEdge* pAfter = w.horizon.p[(i + 1) % n]->pTwin;
        h->pNext = t;
        t->pPrev = h;
        t->pNext = pAfter;
        pAfter->pPrev = t;
    }
    return 1;
}

void GrowConvexSegment(CQEX2DRegion2* pSeed, int k, CQEXClass* pFaces, int thr, QEXDepthPoint** ppPointMap,
                       CQEXMem* pMem, QEXConvexWork* pWork, const QEXConvexOptions* pOptions)
{
    QEXConvexWork& w = *pWork;
    const bool bHull = InitConvexHull(pSeed, pFaces, ppPointMap, pMem) == 0;
    w.SyncFaces(pFaces);
    pSeed->iLabel = k;
    ResetCandidates(w);
    // A seed whose plane cannot be represented stays a segment of its own.
    if (bHull)
    {
        QEXEdge* e = pSeed->pEdge;
        do
        {
            AddCandidate(w, e);
            e = e->pNext->pTwin;
        } while (e != pSeed->pEdge);
    }

    for (;;)
    {
        QEXEdge* e = w.bScanCandidates ? ChooseByScan(w) : ChooseFromHeap(w);
        if (!e)
            break;
        // e = A->B; T2 = (A, D, B) across it.
        QEXEdge* pAD = e->pPrev;
        CQEX2DRegion2* T2 = pAD->pTriangle;
        if (!T2 || !IsValid(T2))
            continue;
        QEXEdge* pBD = e->pTwin->pNext;
        const CQEX2DRegion2* pAcrossAD = pAD->pTwin->pTriangle;
        const CQEX2DRegion2* pAcrossBD = pBD->pTriangle;
        bool bAccept = (pAcrossAD && IsValid(pAcrossAD) && pAcrossAD->iLabel == k) ||
                       (pAcrossBD && IsValid(pAcrossBD) && pAcrossBD->iLabel == k);
        if (!bAccept)
            bAccept = AddConvexHullVertex(pFaces, ppPointMap, pAD->pTwin->pPrev, thr, pMem, &w) == 1;
        if (!bAccept)
            continue;
        T2->iLabel = k;
        if (pAcrossAD && pAcrossAD->iLabel == -1)
            AddCandidate(w, pAD);
        if (pAcrossBD && pAcrossBD->iLabel == -1)
            AddCandidate(w, pBD->pTwin);
        if (pOptions && pOptions->pfnObserve)
            pOptions->pfnObserve(pOptions->pContext, T2, k);
    }

    // Every half-edge of the segment leaving a supported vertex points at the supporting face.
    for (int i = 0; i < w.faces.n; ++i)
    {
        CQEX2DRegion2* F = w.faces.p[i].pFace;
        QEXEdge* const* ppEntries = Support(F);
        for (int is = 0; is < F->nPts; ++is)
        {
            QEXEdge* h = ppEntries[is];
            do
            {
                if (h->pTriangle && h->pTriangle->iLabel == k)
                    h->pFace = F;
                h = h->pNext;
            } while (h != ppEntries[is]);
        }
    }
    if (pOptions && pOptions->pfnObserve)
        pOptions->pfnObserve(pOptions->pContext, nullptr, k);
}

int SegmentConvex(CQEXClass* pTriangles, CQEXClass* pFaces, int thr, int width, int height,
                  QEXDepthPoint** ppPointMap, CQEXMem* pMem, const QEXConvexOptions* pOptions)
{
    const long long nPixels = static_cast<long long>(std::max(width, 0)) * std::max(height, 0);
    auto inMap = [&](int iPix) { return ppPointMap && iPix >= 0 && iPix < nPixels && ppPointMap[iPix]; };

    // 1. Labels reset; area2 of the valid triangles, |(C - A) x (B - A)| in the image plane. A
    //    triangle that cannot be processed (no half-edge, or a vertex without a point of the map) is
    //    marked invalid, so that no later step follows its edges.
    //    The vertices of the valid triangles go into the vertex table as well (when the pool's
    //    blocks can hold a table of the whole image, and only while every vertex passes InRange, so
    //    that planes through table vertices need no coordinate check).
    QEXConvexVertex* pVertices = nullptr;
    const long long tableBytes = nPixels * static_cast<long long>(sizeof(QEXConvexVertex));
    if (nPixels > 0 && tableBytes + static_cast<long long>(alignof(QEXConvexVertex)) <
                           static_cast<long long>(pMem->blockSize) - static_cast<long long>(sizeof(void*)))
        pVertices = pMem->NewUninitialised<QEXConvexVertex>(static_cast<std::size_t>(nPixels));
    int nValid = 0;
    int maxArea = 0;
    for (QEXPtrChainElement* pElement = pTriangles->Chain.pFirst; pElement; pElement = pElement->pNext)
    {
        CQEX2DRegion2* T = static_cast<CQEX2DRegion2*>(pElement->pRecord);
        T->iLabel = -1;
        if (!IsValid(T))
            continue;
        const QEXEdge* e = T->pEdge;
        if (!e || !inMap(e->iPix) || !inMap(e->pTwin->iPix) || !inMap(e->pNext->pTwin->iPix))
        {
            T->flags |= QEX_TRIANGLE_INVALID;
            continue;
        }
        if (pVertices)
            for (int iPix : {e->iPix, e->pTwin->iPix, e->pNext->pTwin->iPix})
            {
                const QEXVertex p = VertexOf(ppPointMap, iPix);
                if (!InRange(p))
                {
                    pVertices = nullptr;
                    break;
                }
                pVertices[iPix] = {static_cast<int>(p.u), static_cast<int>(p.v), static_cast<int>(p.d)};
            }
        const QEXEdge* f = e->pNext;
        const long long cross = static_cast<long long>(f->du) * e->dv - static_cast<long long>(f->dv) * e->du;
        const long long area2 = std::llabs(cross);
        assert(area2 <= INT_MAX && "triangle area beyond 32 bits");
        T->area2 = static_cast<int>(area2);
        maxArea = std::max(maxArea, T->area2);
        ++nValid;
    }
    if (nValid == 0)
        return 0;

    // 2. Seeds in buckets by area2, class order within a bucket.
    CQEXQListArray<QEXSeedNode> buckets;
    buckets.Init(pMem, maxArea + 1);
    buckets.Reset();
    QEXSeedNode* pSeeds = pMem->NewUninitialised<QEXSeedNode>(static_cast<std::size_t>(nValid));
    int iSeed = 0;
    for (QEXPtrChainElement* pElement = pTriangles->Chain.pFirst; pElement; pElement = pElement->pNext)
    {
        CQEX2DRegion2* T = static_cast<CQEX2DRegion2*>(pElement->pRecord);
        if (!IsValid(T))
            continue;
        QEXSeedNode* pNode = &pSeeds[iSeed++];
        pNode->pTriangle = T;
        QListAppend(buckets[T->area2], pNode, pNode->pNext);
    }

    // 3. Largest seeds first; each seed not yet reached starts a segment with an empty face class.
    QEXConvexWork work;
    work.Init(pMem, nValid, pOptions && pOptions->bScanCandidates);
    if (pOptions && pOptions->bScalarPlaneScan)
        work.bPlaneRows = false;
    work.pVertices = pVertices;
    int k = 0;
    for (int area = maxArea; area >= 0; --area)
    {
        for (QEXSeedNode* pNode = buckets[area].pFirst; pNode; pNode = pNode->pNext)
        {
            if (pNode->pTriangle->iLabel != -1)
                continue;
            pFaces->Clear();
            GrowConvexSegment(pNode->pTriangle, k, pFaces, thr, ppPointMap, pMem, &work, pOptions);
            ++k;
        }
    }
    // 4. The work areas stay in the pool until the frame's pool is cleared.
    return k;
}

void MarkSegmentBoundaries(CQEXClass* pTriangles)
{
    for (QEXPtrChainElement* pElement = pTriangles->Chain.pFirst; pElement; pElement = pElement->pNext)
    {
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
