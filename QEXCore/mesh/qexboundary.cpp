// Convex segment boundaries from a label per triangle: one pass over the objects copies the labels
// (with validity) into an array, a second over the index records finds the boundary sides of each
// triangle, and a third touches the half-edges of those sides only.
#include "mesh/qexboundary.h"

#include "detector/qexplanarsurfacedetector.h"
#include "detector/qexpoolmark.h"
#include "mesh/QEXSegmentation.h"
#include "mesh/qexstrm.h"

#include <climits>
#include <cstdint>

namespace
{
// The copied label of an invalid triangle and of the outside. A valid triangle with this label makes
// the objects' walk do the work (the convex segmentation numbers its segments from 0).
constexpr int kNoTriangle = INT_MIN;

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
    int* const pLabel = pScratch->NewUninitialised<int>(static_cast<std::size_t>(n) + 1) + 1;
    pLabel[-1] = kNoTriangle;
    CQEX2DRegion2* const* const ppT = table.ppTriangle;
    int i = 0;
    for (const QEXPtrChainElement* el = pTriangles->Chain.pFirst; el; el = el->pNext, ++i)
    {
        if (i + kAhead < n)
            Prefetch(ppT[i + kAhead]);
        const CQEX2DRegion2* t = static_cast<const CQEX2DRegion2*>(el->pRecord);
        const bool bValid = !(t->flags & QEX_TRIANGLE_INVALID);
        if (i >= n || ppT[i] != t || (bValid && t->iLabel == kNoTriangle))
        {
            // Not the triangles the collection made, or a label that cannot be copied.
            MarkSegmentBoundaries(pTriangles);
            return;
        }
        pLabel[i] = bValid ? t->iLabel : kNoTriangle;
    }

    // 2. Bit s of pBoundary[k] is set when side s of valid triangle k is a boundary: the other side is
    // no valid triangle of the same label. A side between two valid triangles is taken from the one
    // with the smaller position.
    unsigned char* const pBoundary = pScratch->NewUninitialised<unsigned char>(static_cast<std::size_t>(n));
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
        const int label = pLabel[k];
        unsigned char bits = 0;
        if (label != kNoTriangle)
            for (int s = 0; s < 3; ++s)
            {
                const int o = sides.iAcross[s];
                const int other = pLabel[o];
                if (other == kNoTriangle || (other != label && k < o))
                    bits |= static_cast<unsigned char>(1u << s);
            }
        pBoundary[k] = bits;
    }

    // 3. The half-edges of the boundary sides; side s is the s-th half-edge walking backwards from
    // pEdge. The triangles are asked for kAhead positions ahead, their first half-edges half as far.
    for (int k = 0; k < n; ++k)
    {
        if (k + kAhead < n && pBoundary[k + kAhead])
            __builtin_prefetch(&ppT[k + kAhead]->pEdge);
        if (k + kAhead / 2 < n && pBoundary[k + kAhead / 2])
            if (const QEXEdge* e = ppT[k + kAhead / 2]->pEdge)
                __builtin_prefetch(e);
        const unsigned bits = pBoundary[k];
        if (!bits)
            continue;
        QEXEdge* e = ppT[k]->pEdge;
        for (int s = 0; s < 3 && e; ++s, e = e->pNext->pTwin)
            if (bits & (1u << s))
                Mark(e);
    }
}
