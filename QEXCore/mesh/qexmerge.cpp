// Hierarchical merging of the STRM mesh: merge tree, significance cut, segments, pixel lists and
// polygons.
//
// Steps of BuildMergeTree, numbered as in the comments below:
//   1 leaves with their moments and costs    2 one edge per pair of adjacent leaves, bucketed
//   3 the merge loop (MergeRegions)          4 significance marks
#include "mesh/qexmerge.h"

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexplanar.h"
#include "mesh/qexstrm.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>

namespace
{
const CQEX2DRegion2 kRegionPrototype;

bool IsValid(const CQEX2DRegion2* t)
{
    return t && !(t->flags & QEX_TRIANGLE_INVALID);
}

CQEX2DRegion2* Across(const QEXEdge* e)
{
    return e->pTwin ? e->pTwin->pTriangle : nullptr;
}

// The sums of a triangle's points. Integer sums are exact (u, v < 2^11, d < 2^12, at most 2^20 points),
// so the records do not depend on the order of the points.
struct QEXPointSums
{
    std::int64_t n = 0, u = 0, v = 0, d = 0, uu = 0, uv = 0, ud = 0, vv = 0, vd = 0, dd = 0;
};

QEXPointSums SumTrianglePoints(const CQEX2DRegion2* t)
{
    QEXPointSums s;
    if (!t->ppPts || t->nPts <= 0)
        return s;
    QEXDepthPoint* const* pp = t->ppPts;
    for (int i = 0; i < t->nPts; ++i)
    {
        const QEXDepthPoint* p = pp[i];
        const std::int64_t u = p->u, v = p->v, d = p->d;
        s.u += u;
        s.v += v;
        s.d += d;
        s.uu += u * u;
        s.uv += u * v;
        s.ud += u * d;
        s.vv += v * v;
        s.vd += v * d;
        s.dd += d * d;
    }
    s.n = t->nPts;
    return s;
}

void LeafMoments(const CQEX2DRegion2* t, QEXMoments& m)
{
    const QEXPointSums s = SumTrianglePoints(t);
    m = QEXMoments{};
    m.n = static_cast<int>(s.n);
    m.S[0] = static_cast<double>(s.u);
    m.S[1] = static_cast<double>(s.v);
    m.S[2] = static_cast<double>(s.d);
    m.M[0][0] = static_cast<double>(s.uu);
    m.M[0][1] = m.M[1][0] = static_cast<double>(s.uv);
    m.M[0][2] = m.M[2][0] = static_cast<double>(s.ud);
    m.M[1][1] = static_cast<double>(s.vv);
    m.M[1][2] = m.M[2][1] = static_cast<double>(s.vd);
    m.M[2][2] = static_cast<double>(s.dd);
}

// The same sums as a QEXCostSums record.
QEXCostSums LeafPlaneSums(const CQEX2DRegion2* t)
{
    const QEXPointSums s = SumTrianglePoints(t);
    QEXCostSums out{};
    const std::int64_t values[] = {s.n, s.u, s.v, s.d, s.uu, s.uv, s.ud, s.vv, s.vd, s.dd};
    for (int i = 0; i <= QEX_SUM_DD; ++i)
        out.v[i] = static_cast<double>(values[i]);
    return out;
}

// Takes pEdge out of its bucket. When it is the merge loop's cursor (pMerged's successor), the cursor
// moves on to pEdge's successor.
void UnlinkEdge(QEXMergeEdge* pEdge, QEXMergeEdge* pMerged, QEXMergeBucket* pBuckets)
{
    if (pMerged && pMerged->pNextEdge == pEdge)
        pMerged->pNextEdge = pEdge->pNextEdge;
    *pEdge->ppPrevLink = pEdge->pNextEdge;
    if (pEdge->pNextEdge)
        pEdge->pNextEdge->ppPrevLink = pEdge->ppPrevLink;
    else
        pBuckets[pEdge->bucket].ppAppend = pEdge->ppPrevLink;
    pEdge->bucket = -1;
}

void AddAdjacency(QEXMergeNode* pNode, QEXMergeAdjacency* pEntry, QEXMergeEdge* pEdge)
{
    pEntry->pEdge = pEdge;
    QListAppend(pNode->adjacency, pEntry, pEntry->pNext);
}

// Appends the entries of `rest` to `list` in constant time.
void AppendList(QEXQList<QEXMergeAdjacency>& list, QEXQList<QEXMergeAdjacency>& rest)
{
    if (!rest.pFirst)
        return;
    *list.ppAppend = rest.pFirst;
    list.ppAppend = rest.ppAppend;
}

// The caller's operations, called through their pointers.
struct QEXCallerOps
{
    QEXCopyMomentsFn copy;
    QEXSumMomentsFn sum;
    QEXPlaneCostFn cost;
    void Copy(const QEXMoments& from, QEXMoments& to) const { copy(from, to); }
    void Sum(const QEXMoments& a, const QEXMoments& b, QEXMoments& out) const { sum(a, b, out); }
    int Cost(const QEXMoments& m, int maxCost) const { return cost(m, maxCost); }
};

template <class Ops>
void UpdateEdge(const Ops& ops, QEXMergeEdge* pEdge, QEXMergeEdge* pMerged, int maxCost,
                QEXMergeBucket* pBuckets, int& resumeBucket)
{
    ops.Sum(*pEdge->pNode1->pMoments, *pEdge->pNode2->pMoments, *pEdge->pMoments);
    const int c = std::clamp(ops.Cost(*pEdge->pMoments, maxCost), 0, maxCost);
    if (pEdge->bucket >= 0)
    {
        if (pEdge->bucket == c)
            return;
        UnlinkEdge(pEdge, pMerged, pBuckets);
    }
    QEXMergeBucket& b = pBuckets[c];
    pEdge->ppPrevLink = b.ppAppend;
    QListAppend(b, pEdge, pEdge->pNextEdge);
    pEdge->bucket = c;
    if (c <= resumeBucket)
        resumeBucket = c - 1;
}

// M over children N1 and N2 with nPts points together, formed at `bucket`, with no adjacency yet; the
// children's parent links are not touched.
void InitNodeOver(QEXMergeNode* M, QEXMergeNode* N1, QEXMergeNode* N2, int nPts, QEXMoments* pMoments, int bucket)
{
    M->flags = 0;
    M->nPts = nPts;
    M->pMoments = pMoments;
    M->pChild1 = N1;
    M->pChild2 = N2;
    M->pParent = nullptr;
    M->cost = bucket;
    QListInit(M->adjacency);
}

// M as the parent of N1 and N2, formed at `bucket`, with no adjacency yet.
void InitMergedNode(QEXMergeNode* M, QEXMergeNode* N1, QEXMergeNode* N2, QEXMoments* pMoments, int bucket)
{
    InitNodeOver(M, N1, N2, N1->nPts + N2->nPts, pMoments, bucket);
    N1->pParent = M;
    N2->pParent = M;
}

// Merges the two regions of E (already out of its bucket) into the next free node, formed at bucket
// `bucket`; resumeBucket is the merge loop's own bucket.
template <class Ops>
void MergeEdge(const Ops& ops, QEXMergeEdge* E, int bucket, QEXMergeNode* M, QEXMoments* pMoments,
               QEXMergeBucket* pBuckets, int maxCost, int& resumeBucket)
{
    QEXMergeNode* const N1 = E->pNode1;
    QEXMergeNode* const N2 = E->pNode2;
    // 1. The new node.
    InitMergedNode(M, N1, N2, pMoments, bucket);
    ops.Copy(*E->pMoments, *pMoments);

    // 2. M takes over N1's edges; their far ends are marked.
    for (QEXMergeAdjacency *a = N1->adjacency.pFirst, *pNext = nullptr; a; a = pNext)
    {
        pNext = a->pNext;
        QEXMergeEdge* G = a->pEdge;
        if (G == E || !G->pNode1)
            continue;
        if (G->pNode1 == N1)
            G->pNode1 = M;
        else
            G->pNode2 = M;
        QEXMergeNode* X = G->Other(M);
        UpdateEdge(ops, G, E, maxCost, pBuckets, resumeBucket);
        X->flags |= QEX_MERGE_NEIGHBOUR;
        QListAppend(M->adjacency, a, a->pNext);
    }

    // 3. N2's edges; one to a marked region duplicates an edge M already has and is dropped.
    QEXQList<QEXMergeAdjacency> rest;
    QListInit(rest);
    for (QEXMergeAdjacency *a = N2->adjacency.pFirst, *pNext = nullptr; a; a = pNext)
    {
        pNext = a->pNext;
        QEXMergeEdge* G = a->pEdge;
        if (G == E || !G->pNode1)
            continue;
        if (G->pNode1 == N2)
            G->pNode1 = M;
        else
            G->pNode2 = M;
        QEXMergeNode* X = G->Other(M);
        if (X->flags & QEX_MERGE_NEIGHBOUR)
        {
            if (G->bucket >= 0)
                UnlinkEdge(G, E, pBuckets);
            G->pNode1 = nullptr;
            continue;
        }
        UpdateEdge(ops, G, E, maxCost, pBuckets, resumeBucket);
        QListAppend(rest, a, a->pNext);
    }

    // 4. Marks off; N2's remaining edges join M's.
    for (QEXMergeAdjacency* a = M->adjacency.pFirst; a; a = a->pNext)
        a->pEdge->Other(M)->flags &= ~QEX_MERGE_NEIGHBOUR;
    AppendList(M->adjacency, rest);
}

template <class Ops>
int MergeLoop(const Ops& ops, QEXMergeNode* pFreeNode, QEXMoments* pFreeMoments, QEXMergeBucket* pBuckets,
              int firstBucket, int maxCost)
{
    int nMade = 0;
    // b is the resume bucket: UpdateEdge lowers it below every bucket an edge lands in at or below it,
    // so after the current bucket the loop goes back to the lowest such bucket.
    for (int b = std::max(firstBucket, 0); b <= maxCost; ++b)
    {
        const int current = b;
        QEXMergeEdge* E = pBuckets[current].pFirst;
        while (E)
        {
            // E's successor stays in E->pNextEdge as the cursor; UnlinkEdge keeps it up to date.
            UnlinkEdge(E, nullptr, pBuckets);
            MergeEdge(ops, E, current, pFreeNode + nMade, pFreeMoments + nMade, pBuckets, maxCost, b);
            ++nMade;
            E = E->pNextEdge;
        }
    }
    return nMade;
}

QEXMergeNode* TreeNodeOf(const CQEX2DRegion2* t, int offset)
{
    return static_cast<QEXMergeNode*>(t->GetAttribute(offset));
}
} // namespace

void CopyMoments(const QEXMoments& from, QEXMoments& to)
{
    to = from;
}

void SumMoments(const QEXMoments& m1, const QEXMoments& m2, QEXMoments& sum)
{
    AddMoments(m1, m2, sum);
}

void UpdateMergeEdge(QEXMergeEdge* pEdge, QEXMergeEdge* pMerged, int maxCost, QEXSumMomentsFn sum,
                     QEXPlaneCostFn cost, QEXMergeBucket* pBuckets, int& resumeBucket)
{
    UpdateEdge(QEXCallerOps{nullptr, sum, cost}, pEdge, pMerged, maxCost, pBuckets, resumeBucket);
}

int MergeRegions(QEXCopyMomentsFn copy, QEXSumMomentsFn sum, QEXPlaneCostFn cost, QEXMergeNode* pFreeNode,
                 QEXMoments* pFreeMoments, QEXMergeBucket* pBuckets, int firstBucket, int maxCost)
{
    return MergeLoop(QEXCallerOps{copy, sum, cost}, pFreeNode, pFreeMoments, pBuckets, firstBucket, maxCost);
}

void MarkSignificantNodes(QEXMergeNode* pNodes, int nNodes, int cost, int rise)
{
    // Roots, and nodes whose parent formed clearly worse (and not at a tiny cost).
    for (int i = 0; i < nNodes; ++i)
    {
        QEXMergeNode* X = &pNodes[i];
        const QEXMergeNode* P = X->pParent;
        if (!P || (P->cost > cost && P->cost - X->cost > rise))
            X->flags |= QEX_MERGE_SIGNIFICANT;
    }
}

namespace
{
// The leaves and edges of a tree under construction (step 1 done), and where its records go.
struct QEXTreeStart
{
    CQEXMem* pMem;        // frame pool: the nodes (and the per-node moments)
    QEXMergeNode* pNodes; // room for 2 nLeaves - 1 nodes, the leaves first
    QEXMoments* pMoments; // pointer records: the leaves' moments, then room for the merge nodes'; index
                          // merge: null
    int nLeaves;
    int maxCost;
    int offsetNode; // the triangles' kind-8 attribute
};

// The pool the tree's nodes come from.
CQEXMem* FramePoolOf(const CQEXPlanarSurfaceDetector& detector, const CQEXClass* pTriangles)
{
    return detector.pFrameMem ? detector.pFrameMem : pTriangles ? pTriangles->pMem : nullptr;
}

// Most inner edges a mesh of nLeaves valid triangles can have, plus one.
int EdgeCapacity(int nLeaves)
{
    return 3 * nLeaves / 2 + 1;
}

// Step 1's start: the tree's records cleared; false when the class lacks an attribute or the pool.
bool StartTree(CQEXPlanarSurfaceDetector& detector, const CQEXClass* pTriangles)
{
    detector.pMergeNodes = nullptr;
    detector.nNodes = 0;
    detector.nMergeNodes = 0;
    return pTriangles && FramePoolOf(detector, pTriangles) && pTriangles->DataOffset7 >= 0 &&
           pTriangles->DataOffset8 >= 0;
}

// Every triangle's tree attributes cleared; returns the number of valid triangles.
int ClearTreeAttributes(CQEXClass* pTriangles)
{
    const int offsetSegment = pTriangles->DataOffset7;
    const int offsetPolygon = pTriangles->DataOffset5;
    const int offsetNode = pTriangles->DataOffset8;
    int nValid = 0;
    for (QEXPtrChainElement* el = pTriangles->Chain.pFirst; el; el = el->pNext)
    {
        CQEX2DRegion2* t = static_cast<CQEX2DRegion2*>(el->pRecord);
        t->SetAttribute(offsetSegment, nullptr);
        if (offsetPolygon >= 0)
            t->SetAttribute(offsetPolygon, nullptr);
        t->SetAttribute(offsetNode, nullptr);
        t->flags &= ~QEX_TRIANGLE_VISITED;
        t->iLabel = -1;
        if (IsValid(t))
            ++nValid;
    }
    return nValid;
}

// The leaf of triangle t with nPts points and cost `cost`; t's kind-8 attribute becomes L.
void InitLeaf(QEXMergeNode* L, CQEX2DRegion2* t, int nPts, QEXMoments* pMoments, int cost, int offsetNode)
{
    L->flags = 0;
    L->nPts = nPts;
    L->pMoments = pMoments;
    QListInit(L->adjacency);
    L->pChild1 = t;
    L->pChild2 = nullptr;
    L->pParent = nullptr;
    L->cost = cost;
    t->SetAttribute(offsetNode, L);
}

// Step 1 for the pointer records: every triangle's tree attributes cleared; the leaves of the valid
// ones, in class order, with their moments (the nodes' pMoments, room for every merge node's in the
// frame pool). False (and nothing made) when there is no valid triangle or the class lacks an
// attribute.
template <class Ops>
bool MakeLeaves(const Ops& ops, CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles,
                QEXTreeStart& tree)
{
    if (!StartTree(detector, pTriangles))
        return false;
    CQEXMem* const pMem = FramePoolOf(detector, pTriangles);
    const int offsetNode = pTriangles->DataOffset8;
    const int maxCost = std::max(detector.maxCost, 0);
    const int nLeaves = ClearTreeAttributes(pTriangles);
    if (nLeaves == 0)
        return false;
    const std::size_t nCapacity = 2 * static_cast<std::size_t>(nLeaves) - 1;
    // Every field of a node is written when it is made; the room beyond the last merge stays unused.
    QEXMergeNode* const nodes = pMem->NewUninitialised<QEXMergeNode>(nCapacity);
    QEXMoments* const moments = pMem->New<QEXMoments>(nCapacity);
    int iLeaf = 0;
    for (QEXPtrChainElement* el = pTriangles->Chain.pFirst; el; el = el->pNext)
    {
        CQEX2DRegion2* t = static_cast<CQEX2DRegion2*>(el->pRecord);
        if (!IsValid(t))
            continue;
        QEXMoments& m = moments[iLeaf];
        LeafMoments(t, m);
        InitLeaf(&nodes[iLeaf], t, m.n, &m, std::clamp(ops.Cost(m, maxCost), 0, maxCost), offsetNode);
        ++iLeaf;
    }
    tree = QEXTreeStart{pMem, nodes, moments, nLeaves, maxCost, offsetNode};
    return true;
}

// Step 2's walk: calls join(L, L2) once for every pair of adjacent leaves, from the earlier leaf L,
// in leaf order and around each triangle from its first half-edge; join returns false to stop.
template <class Join>
void ForEachAdjacentLeafPair(const QEXTreeStart& tree, const CQEXClass* pTriangles, Join join)
{
    for (int i = 0; i < tree.nLeaves; ++i)
    {
        QEXMergeNode* L = &tree.pNodes[i];
        const CQEX2DRegion2* t = L->Triangle();
        const QEXEdge* e = t->pEdge;
        do
        {
            const CQEX2DRegion2* pOther = Across(e);
            QEXMergeNode* L2 = IsValid(pOther) && pOther->pClass == pTriangles
                                   ? TreeNodeOf(pOther, tree.offsetNode)
                                   : nullptr;
            if (L2 && L2 > L && !join(L, L2))
                return;
            e = e->pNext->pTwin;
        } while (e != t->pEdge);
    }
}

#ifndef NDEBUG
// The triangle across position q of t's ring (from its first half-edge), or null.
const CQEX2DRegion2* AcrossSide(const CQEX2DRegion2* t, int q)
{
    const QEXEdge* e = t->pEdge;
    for (int i = 0; i < q; ++i)
        e = e->pNext->pTwin;
    return Across(e);
}
#endif

// The pairs of adjacent leaves from the triangle objects, in two flat passes over the leaves' rings,
// so that each pass's scattered loads (half-edges, then the neighbours' validity and leaf) can be
// fetched ahead:
//
//   ring[3 j + q]   the triangle across position q around leaf j (from its first half-edge), or null
//
// and leaf j pairs with the leaf of ring[3 j + q] when that is a later leaf.
template <class Join>
void ObjectPairs(const QEXTreeStart& tree, const CQEXClass* pTriangles, CQEXMem* pScratch, Join join)
{
    constexpr int kRing = 3;
    constexpr int kRingAhead = 4;
    constexpr int kPairsAhead = 8;
    QEXMergeNode* const nodes = tree.pNodes;
    const int nLeaves = tree.nLeaves;
    const int offsetNode = tree.offsetNode;
    const std::size_t nRing = kRing * static_cast<std::size_t>(nLeaves);
    const CQEX2DRegion2** const ring = pScratch->NewUninitialised<const CQEX2DRegion2*>(nRing);
    bool bRingsOfThree = true;
    for (int iLeaf = 0; iLeaf < nLeaves && bRingsOfThree; ++iLeaf)
    {
        // The walk's first loads fetched in three stages ahead of it: a leaf's first half-edge, then
        // its twin and successor, then the ring's next half-edge.
        if (iLeaf + 3 * kRingAhead < nLeaves)
            __builtin_prefetch(nodes[iLeaf + 3 * kRingAhead].Triangle()->pEdge);
        if (iLeaf + 2 * kRingAhead < nLeaves)
        {
            const QEXEdge* pEdgeAhead = nodes[iLeaf + 2 * kRingAhead].Triangle()->pEdge;
            __builtin_prefetch(pEdgeAhead->pTwin);
            __builtin_prefetch(pEdgeAhead->pNext);
        }
        if (iLeaf + kRingAhead < nLeaves)
        {
            const QEXEdge* pEdgeAhead = nodes[iLeaf + kRingAhead].Triangle()->pEdge;
            __builtin_prefetch(pEdgeAhead->pNext->pTwin);
        }
        const CQEX2DRegion2* t = nodes[iLeaf].Triangle();
        const CQEX2DRegion2** const pRing = ring + kRing * iLeaf;
        int q = 0;
        const QEXEdge* e = t->pEdge;
        do
        {
            if (q == kRing)
            {
                bRingsOfThree = false;
                break;
            }
            pRing[q++] = Across(e);
            e = e->pNext->pTwin;
        } while (e != t->pEdge);
        for (; q < kRing; ++q)
            pRing[q] = nullptr;
    }
    if (!bRingsOfThree)
    {
        // A face of more than three half-edges: the walk of its own.
        ForEachAdjacentLeafPair(tree, pTriangles,
                                [&](QEXMergeNode* L, QEXMergeNode* L2)
                                { return join(static_cast<int>(L - nodes), static_cast<int>(L2 - nodes)); });
        return;
    }
    // The triangle two distances on and the leaf attribute of the one a distance on fetched first.
    for (std::size_t k = 0; k < nRing; ++k)
    {
        if (k + 2 * kPairsAhead < nRing && ring[k + 2 * kPairsAhead])
            __builtin_prefetch(ring[k + 2 * kPairsAhead]);
        if (k + kPairsAhead < nRing && ring[k + kPairsAhead])
            __builtin_prefetch(static_cast<const char*>(ring[k + kPairsAhead]->pData) + offsetNode);
        const CQEX2DRegion2* pOther = ring[k];
        if (!IsValid(pOther) || pOther->pClass != pTriangles)
            continue;
        const int i = static_cast<int>(k / kRing);
        const QEXMergeNode* L2 = TreeNodeOf(pOther, offsetNode);
        if (L2 && L2 > nodes + i && !join(i, static_cast<int>(L2 - nodes)))
            return;
    }
}

// The pairs of adjacent leaves from the meshTable's flat records: side q of MeshTriangleSides is
// position q of the objects' ring, and leafOf[k] the leaf of table position k (-1 for an invalid
// triangle), so that no half-edge and no neighbouring triangle object is read.
template <class Join>
void TablePairs(const CQEXPlanarSurfaceDetector& detector, [[maybe_unused]] const QEXMergeNode* nodes,
                const int* leafOf, Join join)
{
    // The sides' chain of four reads asked for kSideStep positions apart, deepest nearest.
    constexpr int kSideDepths = 4;
    constexpr int kSideStep = 4;
    const int nTriangles = detector.meshTable.nTriangles;
    for (int k = 0; k < nTriangles; ++k)
    {
        for (int depth = 0; depth < kSideDepths; ++depth)
            if (const int ahead = k + (kSideDepths - depth) * kSideStep; ahead < nTriangles)
                PrefetchMeshTriangleSides(detector, ahead, depth);
        const int i = leafOf[k];
        if (i < 0)
            continue;
        QEXMeshSides sides;
        MeshTriangleSides(detector, k, sides);
        for (int q = 0; q < 3; ++q)
        {
            const int iAcross = sides.iAcross[q];
            const int i2 = iAcross >= 0 ? leafOf[iAcross] : -1;
            assert(AcrossSide(nodes[i].Triangle(), q) ==
                       (iAcross >= 0 ? detector.meshTable.ppTriangle[iAcross] : nullptr) &&
                   "the triangle objects' half-edges are those of the flat records");
            if (i2 > i && !join(i, i2))
                return;
        }
    }
}

// Step 1 for the index merge, and step 2's walk after it: the leaves of the valid triangles in class
// order (their costs left to the merge), their sums, and the pairs of adjacent leaves in
// ForEachAdjacentLeafPair's order: from the meshTable's flat records when it holds the class's
// triangles in class order (TablePairs), else from the objects (ObjectPairs). While a triangle is
// summed, the point records of one a few triangles on are fetched.
struct QEXIndexLeaves
{
    QEXCostSums* pSums; // per leaf
    int* pPairs;         // leaves 2 i < 2 i + 1 of pair i
    int nPairs;
};

bool MakeIndexLeaves(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXMem* pScratch,
                     QEXTreeStart& tree, QEXIndexLeaves& leaves)
{
    if (!StartTree(detector, pTriangles))
        return false;
    CQEXMem* const pMem = FramePoolOf(detector, pTriangles);
    const int offsetNode = pTriangles->DataOffset8;
    const int nLeaves = ClearTreeAttributes(pTriangles);
    if (nLeaves == 0)
        return false;
    constexpr int kSumsAhead = 4;
    QEXMergeNode* const nodes =
        pMem->NewUninitialised<QEXMergeNode>(2 * static_cast<std::size_t>(nLeaves) - 1);
    QEXCostSums* const sums = pScratch->NewUninitialised<QEXCostSums>(static_cast<std::size_t>(nLeaves));
    const QEXMeshTable& table = detector.meshTable;
    int* leafOf = table.pClass == pTriangles && table.nTriangles == pTriangles->Chain.count
                      ? pScratch->NewUninitialised<int>(static_cast<std::size_t>(table.nTriangles))
                      : nullptr;
    int position = 0;
    int iLeaf = 0;
    QEXPtrChainElement* pAhead = pTriangles->Chain.pFirst;
    for (int i = 0; i < kSumsAhead && pAhead; ++i)
        pAhead = pAhead->pNext;
    for (QEXPtrChainElement* el = pTriangles->Chain.pFirst; el; el = el->pNext)
    {
        CQEX2DRegion2* t = static_cast<CQEX2DRegion2*>(el->pRecord);
        // The point records of the triangle kSumsAhead further on, and the pointer arrays of the one
        // after it.
        if (pAhead)
        {
            const CQEX2DRegion2* a = static_cast<const CQEX2DRegion2*>(pAhead->pRecord);
            if (IsValid(a) && a->ppPts)
                for (int i = 0; i < a->nPts; ++i)
                    __builtin_prefetch(a->ppPts[i]);
            pAhead = pAhead->pNext;
            if (pAhead)
            {
                const CQEX2DRegion2* b = static_cast<const CQEX2DRegion2*>(pAhead->pRecord);
                if (b->ppPts)
                    __builtin_prefetch(b->ppPts);
            }
        }
        if (leafOf)
        {
            if (table.ppTriangle[position] == t)
                leafOf[position++] = IsValid(t) ? iLeaf : -1;
            else
                leafOf = nullptr;
        }
        if (!IsValid(t))
            continue;
        sums[iLeaf] = LeafPlaneSums(t);
        InitLeaf(&nodes[iLeaf], t, t->nPts > 0 && t->ppPts ? t->nPts : 0, nullptr, 0, offsetNode);
        ++iLeaf;
    }
    tree = QEXTreeStart{pMem, nodes, nullptr, nLeaves, std::max(detector.maxCost, 0), offsetNode};

    const int nPairCapacity = EdgeCapacity(nLeaves);
    int* const pairs = pScratch->NewUninitialised<int>(2 * static_cast<std::size_t>(nPairCapacity));
    int nPairs = 0;
    auto join = [&](int i1, int i2)
    {
        if (nPairs >= nPairCapacity)
            return false;
        pairs[2 * nPairs] = i1;
        pairs[2 * nPairs + 1] = i2;
        ++nPairs;
        return true;
    };
    if (leafOf)
        TablePairs(detector, nodes, leafOf, join);
    else
        ObjectPairs(tree, pTriangles, pScratch, join);
    leaves = QEXIndexLeaves{sums, pairs, nPairs};
    return true;
}

// Steps 3 and 4 after the merge loop made nMerged nodes.
int FinishTree(CQEXPlanarSurfaceDetector& detector, const QEXTreeStart& tree, int nMerged)
{
    assert(nMerged <= tree.nLeaves - 1 && "every merge joins two of the remaining regions");
    detector.pMergeNodes = tree.pNodes;
    detector.nMergeNodes = nMerged;
    detector.nNodes = tree.nLeaves + nMerged;
    MarkSignificantNodes(tree.pNodes, detector.nNodes, detector.mergeSignificantCost,
                         detector.mergeSignificantRise);
    return nMerged;
}

// The tree on the pointer records of qexmerge.h (QEXMergeEdge, QEXMergeAdjacency, bucket lists), the
// caller's operations called through their pointers.
template <class Ops> int BuildTree(const Ops& ops, CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles)
{
    QEXTreeStart tree{};
    if (!MakeLeaves(ops, detector, pTriangles, tree))
        return 0;
    const int maxCost = tree.maxCost;

    // 2. Edges between adjacent leaves, each made once from its earlier leaf.
    const CQEXScratchScope scratch(detector.pScratchMem, tree.pMem);
    CQEXMem* const pScratch = scratch.pMem;
    const int nEdgeCapacity = EdgeCapacity(tree.nLeaves);
    QEXMergeEdge* const edges =
        pScratch->NewUninitialised<QEXMergeEdge>(static_cast<std::size_t>(nEdgeCapacity));
    QEXMoments* const edgeMoments = pScratch->New<QEXMoments>(static_cast<std::size_t>(nEdgeCapacity));
    QEXMergeAdjacency* const adjacency =
        pScratch->NewUninitialised<QEXMergeAdjacency>(2 * static_cast<std::size_t>(nEdgeCapacity));
    QEXMergeBucket* const buckets =
        pScratch->NewUninitialised<QEXMergeBucket>(static_cast<std::size_t>(maxCost) + 1);
    for (int i = 0; i <= maxCost; ++i)
        QListInit(buckets[i]);

    int resumeBucket = maxCost;
    int nEdges = 0;
    ForEachAdjacentLeafPair(tree, pTriangles,
                            [&](QEXMergeNode* L, QEXMergeNode* L2)
                            {
                                assert(nEdges < nEdgeCapacity &&
                                       "a mesh of t triangles has at most 3t/2 inner edges");
                                if (nEdges >= nEdgeCapacity)
                                    return false;
                                QEXMergeEdge* G = &edges[nEdges];
                                G->pNode1 = L;
                                G->pNode2 = L2;
                                G->pMoments = &edgeMoments[nEdges];
                                G->pNextEdge = nullptr;
                                G->ppPrevLink = nullptr;
                                G->bucket = -1;
                                AddAdjacency(L, &adjacency[2 * nEdges], G);
                                AddAdjacency(L2, &adjacency[2 * nEdges + 1], G);
                                ++nEdges;
                                UpdateEdge(ops, G, nullptr, maxCost, buckets, resumeBucket);
                                return true;
                            });

    // 3.
    const int nMerged = MergeLoop(ops, tree.pNodes + tree.nLeaves, tree.pMoments + tree.nLeaves, buckets,
                                  resumeBucket + 1, maxCost);
    // 4.
    return FinishTree(detector, tree, nMerged);
}

// The same merging over index arrays (for CopyMoments, SumMoments and PlaneCost). A region is a slot:
// the leaves' slots are their indices, and a merge's region keeps its first region's slot (the second
// one's goes out of use), so sums, adjacency list and mark are per slot and the slot's current node is
// nodeOf[slot]. Edge k has the adjacency entries 2k (in its first region's list) and 2k + 1 (in its
// second's); an edge's union sums are added again whenever they are needed instead of being kept.
// Every list keeps the order of its pointer counterpart and an edge keeps which end is its first, so
// the sums, the costs and the merges come in the same order and the tree is the same.
//
// The costs that one step needs (the leaves', the first edges', the edges a merge touches) depend
// only on sums that the step does not change, so they are computed first, four at a time
// (PlaneCosts4), and the bucket moves then follow in the pointer code's order.
class CIndexMerge
{
  public:
    // The leaves' sums in pSums (one per leaf, the slots' from then on).
    CIndexMerge(const QEXTreeStart& tree, QEXCostSums* pSums, CQEXMem* pScratch)
        : nodes(tree.pNodes), sums(pSums), maxCost(tree.maxCost), nEdgeCapacity(EdgeCapacity(tree.nLeaves)),
          nLeaves(tree.nLeaves), nNodes(tree.nLeaves), resume(tree.maxCost)
    {
        const std::size_t nSlots = static_cast<std::size_t>(tree.nLeaves);
        const std::size_t nEdgeRoom = static_cast<std::size_t>(nEdgeCapacity);
        edges = pScratch->NewUninitialised<QEXIndexEdge>(nEdgeRoom);
        entryNext = pScratch->NewUninitialised<int>(2 * nEdgeRoom);
        lists = pScratch->NewUninitialised<QEXIndexList>(nSlots);
        nodeOf = pScratch->NewUninitialised<int>(nSlots);
        marks = pScratch->New<unsigned char>(nSlots);
        steps = pScratch->NewUninitialised<QEXEdgeStep>(nEdgeRoom);
        buckets = pScratch->NewUninitialised<QEXIndexList>(static_cast<std::size_t>(maxCost) + 1);
        for (int i = 0; i <= maxCost; ++i)
            buckets[i] = QEXIndexList{-1, -1};
        for (int i = 0; i < tree.nLeaves; ++i)
        {
            lists[i] = QEXIndexList{-1, -1};
            nodeOf[i] = i;
        }
        // Step 1's costs.
        CCostLanes lanes(*this);
        for (int i = 0; i < tree.nLeaves; ++i)
            lanes.Add(sums[i], nullptr, &nodes[i].cost);
    }

    // Step 2: the edges between leaves pairs[2 i] < pairs[2 i + 1], in the order the walk met them.
    void AddEdges(const int* pairs, int nPairs)
    {
        assert(nPairs <= nEdgeCapacity && "a mesh of t triangles has at most 3t/2 inner edges");
        nPairs = std::min(nPairs, nEdgeCapacity);
        for (int iFirst = 0; iFirst < nPairs; iFirst += QEX_PLANE_COST_LANES)
        {
            const int iEnd = std::min(iFirst + QEX_PLANE_COST_LANES, nPairs);
            int costs[QEX_PLANE_COST_LANES];
            {
                CCostLanes lanes(*this);
                for (int i = iFirst; i < iEnd; ++i)
                    lanes.Add(sums[pairs[2 * i]], &sums[pairs[2 * i + 1]], &costs[i - iFirst]);
            }
            for (int i = iFirst; i < iEnd; ++i)
            {
                const int k = nEdges++;
                edges[k] = QEXIndexEdge{pairs[2 * i], pairs[2 * i + 1], -1, -1, -1};
                Append(lists[pairs[2 * i]], 2 * k);
                Append(lists[pairs[2 * i + 1]], 2 * k + 1);
                Place(k, costs[i - iFirst]);
            }
        }
    }

    // Step 3: the merge loop from the lowest bucket an edge went to; returns the merges made.
    int MergeAll()
    {
        int nMade = 0;
        // resume is the loop's bucket: Place lowers it below every bucket an edge lands in at or
        // below it, so after the current bucket the loop goes back to the lowest such bucket.
        for (resume = std::max(resume + 1, 0); resume <= maxCost; ++resume)
        {
            const int current = resume;
            int k = buckets[current].iFirst;
            while (k >= 0)
            {
                // The successor is the cursor; Unlink keeps it up to date.
                cursor = edges[k].iNext;
                Unlink(k);
                Merge(k, current);
                ++nMade;
                k = cursor;
            }
        }
        LinkParents();
        return nMade;
    }

  private:
    struct QEXIndexEdge
    {
        int iSlot1; // -1 marks a dropped duplicate
        int iSlot2;
        int iNext;  // next edge of the same bucket, -1 for none
        int iPrev;  // previous edge of the same bucket, -1 for the bucket's first
        int bucket; // -1 = in no bucket
    };
    // First and last element of an edge list (a bucket) or an entry list (a region's adjacency).
    struct QEXIndexList
    {
        int iFirst;
        int iLast;
    };
    // What a merge does to one edge of its regions, in order: a new cost, or (iEdge < 0) the drop of
    // edge ~iEdge.
    struct QEXEdgeStep
    {
        int iEdge;
        int cost;
    };

    // Costs of summed records, gathered four at a time: Add(a, b, pCost) sets *pCost to the cost of
    // a + b (of a alone when b is null) by the time the next four are gathered or the lanes go out of
    // scope. The four of one gathering are all unions or all single records.
    class CCostLanes
    {
      public:
        explicit CCostLanes(const CIndexMerge& merge) : maxCost(merge.maxCost) {}
        CCostLanes(const CCostLanes&) = delete;
        CCostLanes& operator=(const CCostLanes&) = delete;
        ~CCostLanes() { Flush(); }

        void Add(const QEXCostSums& a, const QEXCostSums* b, int* pCost)
        {
            assert((nLanes == 0 || (b != nullptr) == (ppB[0] != nullptr)) && "unions and single records apart");
            ppA[nLanes] = &a;
            ppB[nLanes] = b;
            ppCosts[nLanes++] = pCost;
            if (nLanes == QEX_PLANE_COST_LANES)
                Flush();
        }

      private:
        void Flush()
        {
            if (nLanes == 0)
                return;
            // Unused lanes repeat the first: any valid record would do.
            for (int i = nLanes; i < QEX_PLANE_COST_LANES; ++i)
            {
                ppA[i] = ppA[0];
                ppB[i] = ppB[0];
            }
            int costs[QEX_PLANE_COST_LANES];
            if (ppB[0])
                UnionCosts4(ppA, ppB, maxCost, costs);
            else
            {
                QEXCostSums lanes[QEX_PLANE_COST_LANES];
                for (int i = 0; i < QEX_PLANE_COST_LANES; ++i)
                    lanes[i] = *ppA[i];
                PlaneCosts4(lanes, maxCost, costs);
            }
            for (int i = 0; i < nLanes; ++i)
                *ppCosts[i] = std::clamp(costs[i], 0, maxCost);
            nLanes = 0;
        }

        const QEXCostSums* ppA[QEX_PLANE_COST_LANES] = {};
        const QEXCostSums* ppB[QEX_PLANE_COST_LANES] = {};
        int* ppCosts[QEX_PLANE_COST_LANES] = {};
        int nLanes = 0;
        int maxCost;
    };

    static int Other(const QEXIndexEdge& e, int iSlot) { return e.iSlot1 == iSlot ? e.iSlot2 : e.iSlot1; }

    // Every merge node becomes its children's parent (InitMergedNode's links, made after the loop).
    void LinkParents()
    {
        for (int i = nLeaves; i < nNodes; ++i)
        {
            nodes[i].Child1()->pParent = &nodes[i];
            nodes[i].pChild2->pParent = &nodes[i];
        }
    }

    void Append(QEXIndexList& list, int iEntry)
    {
        if (list.iLast >= 0)
            entryNext[list.iLast] = iEntry;
        else
            list.iFirst = iEntry;
        list.iLast = iEntry;
        entryNext[iEntry] = -1;
    }

    // Takes edge k out of its bucket; when it is the cursor, the cursor moves on to its successor.
    void Unlink(int k)
    {
        QEXIndexEdge& e = edges[k];
        if (cursor == k)
            cursor = e.iNext;
        if (e.iPrev >= 0)
            edges[e.iPrev].iNext = e.iNext;
        else
            buckets[e.bucket].iFirst = e.iNext;
        if (e.iNext >= 0)
            edges[e.iNext].iPrev = e.iPrev;
        else
            buckets[e.bucket].iLast = e.iPrev;
        e.bucket = -1;
    }

    // UpdateEdge after its cost c: the edge goes to the tail of bucket c unless it is there.
    void Place(int k, int c)
    {
        QEXIndexEdge& e = edges[k];
        if (e.bucket >= 0)
        {
            if (e.bucket == c)
                return;
            Unlink(k);
        }
        QEXIndexList& b = buckets[c];
        e.iPrev = b.iLast;
        e.iNext = -1;
        if (b.iLast >= 0)
            edges[b.iLast].iNext = k;
        else
            b.iFirst = k;
        b.iLast = k;
        e.bucket = c;
        if (c <= resume)
            resume = c - 1;
    }

    // Walks region sOld's adjacency entries but edge k's and the dropped edges'; each other edge's
    // sOld end becomes sNew, then visit(entry, edge, its far end) runs (and may relink the entry: the
    // walk has read the successor).
    template <class Visit> void TakeOverEdges(int sOld, int k, int sNew, Visit visit)
    {
        for (int a = lists[sOld].iFirst, aNext = -1; a >= 0; a = aNext)
        {
            aNext = entryNext[a];
            if (aNext >= 0)
            {
                // The next far region's sums, which its cost reads.
                const QEXIndexEdge& next = edges[aNext >> 1];
                const int x = next.iSlot1 == sOld ? next.iSlot2 : next.iSlot1;
                if (x >= 0)
                    __builtin_prefetch(&sums[x]);
            }
            const int g = a >> 1;
            QEXIndexEdge& G = edges[g];
            if (g == k || G.iSlot1 < 0)
                continue;
            if (G.iSlot1 == sOld)
                G.iSlot1 = sNew;
            else
                G.iSlot2 = sNew;
            visit(a, g, Other(G, sNew));
        }
    }

    // MergeEdge: the regions of edge k (out of its bucket) become the next node, formed at `bucket`,
    // in the first region's slot.
    void Merge(int k, int bucket)
    {
        const int s1 = edges[k].iSlot1;
        const int s2 = edges[k].iSlot2;
        QEXMergeNode* const N1 = &nodes[nodeOf[s1]];
        QEXMergeNode* const N2 = &nodes[nodeOf[s2]];
        const int iM = nNodes++;
        // 1. The new node; its children's parent links wait for LinkParents, so that the merge reads
        // and writes no other node. The integer counts add up exactly in the sums.
        QEXMergeNode* const M = &nodes[iM];
        AddCostSums(sums[s1], sums[s2], sums[s1]);
        InitNodeOver(M, N1, N2, static_cast<int>(sums[s1].v[QEX_SUM_N]), nullptr, bucket);
        nodeOf[s1] = iM;

        // 2. M takes over the first region's edges; their far ends are marked. Each edge's cost is
        // gathered now and its move made in step 4.
        int nSteps = 0;
        QEXIndexList list{-1, -1};
        {
            CCostLanes lanes(*this);
            TakeOverEdges(s1, k, s1,
                          [&](int a, int g, int x)
                          {
                              marks[x] = 1;
                              steps[nSteps] = QEXEdgeStep{g, 0};
                              lanes.Add(sums[s1], &sums[x], &steps[nSteps++].cost);
                              Append(list, a);
                          });
            const int nFirst = nSteps;

            // 3. The second region's edges; one to a marked region duplicates an edge M already has
            // and is dropped.
            TakeOverEdges(s2, k, s1,
                          [&](int a, int g, int x)
                          {
                              if (marks[x])
                              {
                                  edges[g].iSlot1 = -1;
                                  steps[nSteps++] = QEXEdgeStep{~g, 0};
                                  return;
                              }
                              steps[nSteps] = QEXEdgeStep{g, 0};
                              lanes.Add(sums[s1], &sums[x], &steps[nSteps++].cost);
                              Append(list, a);
                          });

            // Marks off (the first region's far ends).
            for (int i = 0; i < nFirst; ++i)
                marks[Other(edges[steps[i].iEdge], s1)] = 0;
        }

        // 4. The bucket moves and drops in the order of the walks.
        for (int i = 0; i < nSteps; ++i)
        {
            const QEXEdgeStep& s = steps[i];
            if (s.iEdge >= 0)
                Place(s.iEdge, s.cost);
            else if (edges[~s.iEdge].bucket >= 0)
                Unlink(~s.iEdge);
        }
        lists[s1] = list;
    }

    QEXMergeNode* nodes;
    QEXCostSums* sums; // per slot: its region's sums
    QEXIndexEdge* edges = nullptr;
    int* entryNext = nullptr;       // next entry of the same adjacency list, -1 for none
    QEXIndexList* lists = nullptr;  // per slot: its region's adjacency entries
    int* nodeOf = nullptr;          // per slot: its region's node
    unsigned char* marks = nullptr; // per slot: adjacent to the first region of the merge in progress
    QEXEdgeStep* steps = nullptr;   // the steps of the merge in progress
    QEXIndexList* buckets = nullptr;
    int maxCost;
    int nEdgeCapacity;
    int nEdges = 0;
    int nLeaves;
    int nNodes;      // nodes made so far
    int resume;      // the merge loop's bucket (see MergeAll); below the lowest bucket used so far
    int cursor = -1; // the merge loop's next edge of its bucket
};

int BuildIndexTree(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles)
{
    const CQEXScratchScope scratch(detector.pScratchMem, FramePoolOf(detector, pTriangles));
    QEXTreeStart tree{};
    QEXIndexLeaves leaves{};
    // 1, 2.
    if (!MakeIndexLeaves(detector, pTriangles, scratch.pMem, tree, leaves))
        return 0;
    CIndexMerge merge(tree, leaves.pSums, scratch.pMem);
    merge.AddEdges(leaves.pPairs, leaves.nPairs);
    // 3, 4.
    return FinishTree(detector, tree, merge.MergeAll());
}
} // namespace

int BuildMergeTree(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, QEXCopyMomentsFn copy,
                   QEXSumMomentsFn sum, QEXPlaneCostFn cost)
{
    if (copy == CopyMoments && sum == SumMoments && cost == PlaneCost)
        return BuildIndexTree(detector, pTriangles);
    return BuildTree(QEXCallerOps{copy, sum, cost}, detector, pTriangles);
}

int ExtractMergeSegments(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXClass* pSegments)
{
    if (!pSegments)
        return 0;
    pSegments->Clear();
    QEXMergeNode* const nodes = detector.pMergeNodes;
    CQEXMem* const pMem = detector.pFrameMem ? detector.pFrameMem : pSegments->pMem;
    if (!pTriangles || !nodes || detector.nMergeNodes <= 0 || !pMem || pTriangles->DataOffset7 < 0)
        return 0;
    const int offsetSegment = pTriangles->DataOffset7;
    const int nNodes = detector.nNodes;
    const int nLeaves = nNodes - detector.nMergeNodes;

    // 1. Segment queue Q and work list W (scratch), the triangle ranges (frame pool).
    const CQEXScratchScope scratch(detector.pScratchMem, pMem, pSegments->pMem);
    CQEXMem* const pScratch = scratch.pMem;
    QEXMergeNode** const Q = pScratch->New<QEXMergeNode*>(static_cast<std::size_t>(nNodes));
    QEXMergeNode** const W = pScratch->New<QEXMergeNode*>(static_cast<std::size_t>(nNodes));
    void** const ppTriangles = pMem->New<void*>(static_cast<std::size_t>(pTriangles->Chain.count));
    const int nTriangleCapacity = pTriangles->Chain.count;

    // 2. The roots; a lone leaf is a root without a segment.
    int nQ = 0;
    for (int i = nLeaves; i < nNodes; ++i)
        if (!nodes[i].pParent)
            Q[nQ++] = &nodes[i];

    // 3.
    const int listIndex = pSegments->ListIndex9;
    QEXPtrChainElement* pBefore = pSegments->Chain.pFirst ? pSegments->Chain.pLast : nullptr;
    CQEX2DRegion2* S = kRegionPrototype.NewIn(pSegments);
    S->nPts = 0;
    int nSegments = 0;
    int nTriangles = 0;
    int nInS = 0;

    // 4.
    for (int k = 0; k < nQ; ++k)
    {
        const int iFirst = nTriangles;
        auto handle = [&](QEXMergeNode* C, int& nW)
        {
            if (C->flags & QEX_MERGE_SIGNIFICANT)
            {
                if (nQ < nNodes)
                    Q[nQ++] = C;
            }
            else if (!C->IsLeaf())
            {
                if (nW < nNodes)
                    W[nW++] = C;
            }
            else
            {
                CQEX2DRegion2* t = C->Triangle();
                t->iLabel = k;
                t->SetAttribute(offsetSegment, S);
                S->nPts += t->nPts;
                if (nTriangles < nTriangleCapacity)
                    ppTriangles[nTriangles++] = t;
            }
        };
        QEXMergeNode* X = Q[k];
        int nW = 0;
        if (X->IsLeaf())
        {
            // A significant leaf: its own triangle is its segment.
            X->flags &= ~QEX_MERGE_SIGNIFICANT;
            handle(X, nW);
            X->flags |= QEX_MERGE_SIGNIFICANT;
        }
        else
        {
            handle(X->Child1(), nW);
            handle(X->pChild2, nW);
        }
        for (int iW = 0; iW < nW; ++iW)
        {
            handle(W[iW]->Child1(), nW);
            handle(W[iW]->pChild2, nW);
        }
        const int nAdded = nTriangles - iFirst;
        if (nAdded > 0)
        {
            if (S->pLists && listIndex >= 0 && listIndex < pSegments->NumLists)
                S->pLists[listIndex].range = QEXObjectRange{ppTriangles + iFirst, ppTriangles + nTriangles};
            S->Index = static_cast<short>(nSegments);
            S->iLabel = nSegments;
            ++nSegments;
            nInS = nAdded;
        }
        if (k + 1 >= nQ)
            break;
        if (nAdded > 0)
        {
            pBefore = pSegments->Chain.pLast;
            S = kRegionPrototype.NewIn(pSegments);
            S->nPts = 0;
            nInS = 0;
        }
    }

    // 5. The last segment object holds no triangle when the last queued node added none.
    if (nInS == 0)
        pSegments->Chain.RemoveAfter(pBefore);
    return nSegments;
}

void BuildSegmentPixelLists(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXClass* pSegments,
                            CQEXMem* pMem)
{
    if (!pTriangles || !pSegments || !pMem || pTriangles->DataOffset7 < 0)
        return;
    const int offsetSegment = pTriangles->DataOffset7;
    for (QEXPtrChainElement* el = pSegments->Chain.pFirst; el; el = el->pNext)
    {
        CQEX2DRegion2* s = static_cast<CQEX2DRegion2*>(el->pRecord);
        s->nPix = 0;
        s->piPix = nullptr;
    }
    // Neighbouring pixels mostly share their triangle, so each run of one entry is looked up once, and
    // its pixels are counted and listed together.
    CQEX2DRegion2** const map = detector.triangleMap.data();
    const std::size_t n = detector.triangleMap.size();
    // The map's triangles are kept for the convex labels, which would otherwise scan every triangle
    // again; a map that holds anything else (segments of an earlier call) is not kept.
    CQEX2DRegion2** const kept =
        detector.keptTriangleMap.size() == n ? detector.keptTriangleMap.data() : nullptr;
    bool bOnlyTriangles = true;
    for (std::size_t p = 0; p < n;)
    {
        CQEX2DRegion2* const t = map[p];
        CQEX2DRegion2* s = t;
        if (t && t->pClass == pTriangles)
            s = IsValid(t) ? static_cast<CQEX2DRegion2*>(t->GetAttribute(offsetSegment)) : nullptr;
        else if (t)
            bOnlyTriangles = false;
        const std::size_t pFirst = p;
        do
        {
            if (kept)
                kept[p] = t;
            map[p] = s;
            ++p;
        } while (p < n && map[p] == t);
        if (s && s->pClass == pSegments)
            s->nPix += static_cast<int>(p - pFirst);
    }
    detector.bTriangleMapKept = kept && bOnlyTriangles;
    for (QEXPtrChainElement* el = pSegments->Chain.pFirst; el; el = el->pNext)
    {
        CQEX2DRegion2* s = static_cast<CQEX2DRegion2*>(el->pRecord);
        s->piPix = pMem->NewUninitialised<int>(static_cast<std::size_t>(s->nPix));
        s->nPix = 0;
    }
    for (std::size_t p = 0; p < n;)
    {
        CQEX2DRegion2* const s = map[p];
        const std::size_t pFirst = p;
        while (++p < n && map[p] == s)
        {
        }
        if (s && s->pClass == pSegments)
        {
            int* const pOut = s->piPix + s->nPix;
            for (std::size_t i = pFirst; i < p; ++i)
                pOut[i - pFirst] = static_cast<int>(i);
            s->nPix += static_cast<int>(p - pFirst);
        }
    }
}

void RecollectValidTrianglePoints(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles)
{
    if (!pTriangles || !pTriangles->Chain.pFirst)
        return;
    // The triangulation gave triangle i room for nPix_i + 1 pointers, from the first one's ppPts on.
    QEXDepthPoint** pp = static_cast<CQEX2DRegion2*>(pTriangles->Chain.pFirst->pRecord)->ppPts;
    if (!pp)
        return;
    std::int64_t nRoom = 0;
    for (QEXPtrChainElement* el = pTriangles->Chain.pFirst; el; el = el->pNext)
        nRoom += static_cast<CQEX2DRegion2*>(el->pRecord)->nPix + 1;
    for (QEXPtrChainElement* el = pTriangles->Chain.pFirst; el; el = el->pNext)
    {
        CQEX2DRegion2* t = static_cast<CQEX2DRegion2*>(el->pRecord);
        if (!IsValid(t))
            continue;
        const int nPts = CollectTrianglePoints(
            detector, t, pp,
            static_cast<int>(std::min<std::int64_t>(nRoom, std::numeric_limits<int>::max())));
        pp += nPts + 1;
        nRoom -= nPts + 1;
    }
}

int BuildPolygons(CQEXPlanarSurfaceDetector& /*detector*/, CQEXClass* pTriangles, CQEXClass* pFaces,
                  CQEXClass* pSegments, CQEXMem* pMem)
{
    if (!pTriangles || !pFaces || !pSegments || !pMem)
        return 0;
    pFaces->Clear();
    const int offsetPolygon = pTriangles->DataOffset5;
    const int offsetFaceSegment = pFaces->DataOffset5;
    const int listFaceTriangles = pFaces->ListIndex8;
    const int listSegmentPolygons = pSegments->ListIndex8;
    const int listSegmentTriangles = pSegments->ListIndex9;
    const int nTriangles = pTriangles->Chain.count;
    void** const ppVisited = pMem->New<void*>(static_cast<std::size_t>(nTriangles));
    void** const ppPolygons = pMem->New<void*>(static_cast<std::size_t>(nTriangles));
    int nVisited = 0;
    int nPolygons = 0;

    for (QEXPtrChainElement* el = pSegments->Chain.pFirst; el; el = el->pNext)
    {
        CQEX2DRegion2* G = static_cast<CQEX2DRegion2*>(el->pRecord);
        const int iFirstPolygon = nPolygons;
        const QEXObjectRange range = ObjectRange(G, listSegmentTriangles);
        for (void** pp = range.ppBegin; pp && pp < range.ppEnd; ++pp)
        {
            CQEX2DRegion2* T = static_cast<CQEX2DRegion2*>(*pp);
            if (!IsValid(T) || (T->flags & QEX_TRIANGLE_VISITED) || nVisited >= nTriangles)
                continue;
            CQEX2DRegion2* Q = kRegionPrototype.NewIn(pFaces);
            for (int j = 0; j < 3; ++j)
            {
                Q->N[j] = G->N[j];
                Q->Plane[j] = G->Plane[j];
            }
            Q->lenN = G->lenN;
            Q->offset = G->offset;
            Q->Index = static_cast<short>(nPolygons);
            Q->iLabel = nPolygons;
            if (offsetFaceSegment >= 0)
                Q->SetAttribute(offsetFaceSegment, G);

            auto visit = [&](CQEX2DRegion2* t)
            {
                t->flags |= QEX_TRIANGLE_VISITED;
                if (offsetPolygon >= 0)
                    t->SetAttribute(offsetPolygon, Q);
                Q->nPix += t->nPix;
                Q->nPts += t->nPts;
                ppVisited[nVisited++] = t;
            };
            const int iFirst = nVisited;
            visit(T);
            for (int i = iFirst; i < nVisited; ++i)
            {
                const CQEX2DRegion2* t = static_cast<CQEX2DRegion2*>(ppVisited[i]);
                QEXEdge* e = t->pEdge;
                do
                {
                    if (e->flags & QEX_EDGE_BOUNDARY)
                    {
                        if (!Q->pEdge)
                            Q->pEdge = e;
                    }
                    else
                    {
                        CQEX2DRegion2* pOther = Across(e);
                        if (IsValid(pOther) && pOther->pClass == pTriangles &&
                            !(pOther->flags & QEX_TRIANGLE_VISITED) && nVisited < nTriangles)
                            visit(pOther);
                    }
                    e = e->pNext->pTwin;
                } while (e != t->pEdge);
            }
            if (Q->pLists && listFaceTriangles >= 0 && listFaceTriangles < pFaces->NumLists)
                Q->pLists[listFaceTriangles].range = QEXObjectRange{ppVisited + iFirst, ppVisited + nVisited};
            ppPolygons[nPolygons++] = Q;
        }
        if (G->pLists && listSegmentPolygons >= 0 && listSegmentPolygons < pSegments->NumLists)
            G->pLists[listSegmentPolygons].range =
                QEXObjectRange{ppPolygons + iFirstPolygon, ppPolygons + nPolygons};
    }
    return nPolygons;
}

int MergePlanarSegments(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXClass* pFaces,
                        CQEXClass* pSegments, CQEXMem* pMem, unsigned flags)
{
    BuildMergeTree(detector, pTriangles, CopyMoments, SumMoments, PlaneCost);
    const int nSegments = ExtractMergeSegments(detector, pTriangles, pSegments);
    BuildSegmentPixelLists(detector, pTriangles, pSegments, pMem);
    if (flags & QEX_PSD_CONVEX_MESH)
    {
        RecollectValidTrianglePoints(detector, pTriangles);
        BuildPolygons(detector, pTriangles, pFaces, pSegments, pMem);
    }
    return nSegments;
}
