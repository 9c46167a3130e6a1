// Convex segment boundaries from a label per triangle: one pass over the objects copies the labels
// (with validity) into an array, a second over the index records finds the boundary sides, and only
// their half-edges are touched.
#include "mesh/qexboundary.h"

#include "detector/qexplanarsurfacedetector.h"
#include "detector/qexpoolmark.h"
#include "mesh/QEXSegmentation.h"
#include "mesh/qexstrm.h"

#include <cstdint>

namespace
{
// Labels are copied as 64-bit values so that no 32-bit label can be mistaken for an invalid
// triangle or the outside.
constexpr std::int64_t kNoTriangle = INT64_MIN;

constexpr int kAhead = 8;       // triangles between a prefetch and the read
constexpr int kSideDepths = 4;  // records in the chain MeshTriangleSides follows
constexpr int kSideStep = 4;    // triangles between the prefetches of consecutive depths

void Prefetch(const CQEX2DRegion2* p)
{
    __builtin_prefetch(&p->flags);
    __builtin_prefetch(&p->iLabel);
}

void Mark(QEXEdge* e)
{
    e->flags |= QEX_EDGE_BOUNDARY;
    e->pTwin->flags |= QEX_EDGE_BOUNDARY;
}
} // namespace

void MarkMeshSegmentBoundaries(const CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXMem* pScratch)
{
    const QEXMeshTable& table = detector.meshTable;
    const int n = pTriangles ? pTriangles->Chain.count : 0;
    if (!pTriangles || !pScratch || table.pClass != pTriangles || table.nTriangles != n || n == 0)
    {
        if (pTriangles)
            MarkSegmentBoundaries(pTriangles);
        return;
    }
    const CQEXMemMark mark(pScratch);

    // 1. The labels in class order, kNoTriangle for an invalid triangle; entry -1 is the outside.
    std::int64_t* const pLabel = pScratch->NewUninitialised<std::int64_t>(static_cast<std::size_t>(n) + 1) + 1;
    pLabel[-1] = kNoTriangle;
    CQEX2DRegion2* const* const ppT = table.ppTriangle;
    int i = 0;
    for (const QEXPtrChainElement* el = pTriangles->Chain.pFirst; el; el = el->pNext, ++i)
    {
        if (i + kAhead < n)
            Prefetch(ppT[i + kAhead]);
        const CQEX2DRegion2* t = static_cast<const CQEX2DRegion2*>(el->pRecord);
        if (i >= n || ppT[i] != t)
        {
            // Not the triangles the collection made: the objects' own walk.
            MarkSegmentBoundaries(pTriangles);
            return;
        }
        pLabel[i] = t->flags & QEX_TRIANGLE_INVALID ? kNoTriangle : t->iLabel;
    }

    // 2. A side is a boundary when the other side is no valid triangle of the same label; a side
    // between two valid triangles is taken from the one with the smaller position.
    for (int k = 0; k < n; ++k)
    {
        QEXMeshSides sides;
        if (table.pSides)
        {
            sides = table.pSides[k];
        }
        else
        {
            for (int depth = 0; depth < kSideDepths; ++depth)
                if (const int ahead = k + (kSideDepths - depth) * kSideStep; ahead < n)
                    PrefetchMeshTriangleSides(detector, ahead, depth);
            MeshTriangleSides(detector, k, sides);
        }
        const std::int64_t label = pLabel[k];
        if (label == kNoTriangle)
            continue;
        bool bBoundary[3];
        bool bAny = false;
        for (int s = 0; s < 3; ++s)
        {
            const int o = sides.iAcross[s];
            const std::int64_t other = pLabel[o];
            bBoundary[s] = other == kNoTriangle || (other != label && k < o);
            bAny = bAny || bBoundary[s];
        }
        if (!bAny)
            continue;
        // Side s is the s-th half-edge walking backwards from pEdge.
        QEXEdge* e = ppT[k]->pEdge;
        if (!e)
            continue;
        for (int s = 0; s < 3; ++s, e = e->pNext->pTwin)
            if (bBoundary[s])
                Mark(e);
    }
}
