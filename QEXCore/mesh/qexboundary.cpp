// Convex segment boundaries from a label per triangle: one pass over the objects copies the labels
// (with validity) into an array, a second over the index records finds the boundary sides of each
// triangle, and a third touches the half-edges of those sides only, found by their positions.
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

constexpr int kAhead = 8;      // triangles between a prefetch and the read
constexpr int kSideDepths = 4; // records in the chain MeshTriangleSides follows
constexpr int kSideStep = 4;   // triangles between the prefetches of consecutive depths

void Prefetch(const CQEX2DRegion2* p)
{
    __builtin_prefetch(&p->flags);
    __builtin_prefetch(&p->iLabel);
}

} // namespace

void MarkMeshSegmentBoundaries(const CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles,
                               CQEXMem* pScratch)
{
    const QEXMeshTable& table = detector.meshTable;
    const int n = pTriangles ? pTriangles->Chain.count : 0;
    if (!pScratch || !table.MayDescribe(pTriangles))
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
    // no valid triangle of the same label; bit 3 + s too when the other side is no valid triangle,
    // which marks no half-edge itself. (Each of two valid triangles marks its own half-edge.)
    // Without the grouping's sides, the sides are read into scratch.
    unsigned char* const pBoundary = pScratch->NewUninitialised<unsigned char>(static_cast<std::size_t>(n));
    const QEXMeshSides* pSides = table.pSides;
    QEXMeshSides* const pRead =
        pSides ? nullptr : pScratch->NewUninitialised<QEXMeshSides>(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
    {
        if (pRead)
        {
            for (int depth = 0; depth < kSideDepths; ++depth)
                if (const int ahead = k + (kSideDepths - depth) * kSideStep; ahead < n)
                    PrefetchMeshTriangleSides(detector, ahead, depth);
            MeshTriangleSides(detector, k, pRead[k]);
        }
        const QEXMeshSides& sides = pRead ? pRead[k] : pSides[k];
        const int label = pLabel[k];
        unsigned char bits = 0;
        if (label != kNoTriangle)
            for (int s = 0; s < 3; ++s)
            {
                const int o = sides.iAcross[s];
                const int other = pLabel[o];
                if (other == kNoTriangle)
                    bits |= static_cast<unsigned char>(9u << s);
                else if (other != label)
                    bits |= static_cast<unsigned char>(1u << s);
            }
        pBoundary[k] = bits;
    }
    if (pRead)
        pSides = pRead;

    // 3. The half-edges of the boundary sides by their positions, and their twins where bit 3 + s
    // says so: the half-edges are asked for kAhead triangles ahead, those twins half as far.
    QEXEdge* const pEdges = table.pEdges;
    for (int k = 0; k < n; ++k)
    {
        if (k + kAhead < n)
            if (const unsigned bits = pBoundary[k + kAhead])
                for (int s = 0; s < 3; ++s)
                    if (bits & (1u << s))
                        __builtin_prefetch(pEdges + pSides[k + kAhead].iEdge[s]);
        if (k + kAhead / 2 < n)
            if (const unsigned bits = pBoundary[k + kAhead / 2] >> 3)
                for (int s = 0; s < 3; ++s)
                    if (bits & (1u << s))
                        __builtin_prefetch(pEdges[pSides[k + kAhead / 2].iEdge[s]].pTwin);
        if (const unsigned bits = pBoundary[k])
            for (int s = 0; s < 3; ++s)
                if (bits & (1u << s))
                {
                    QEXEdge* const e = pEdges + pSides[k].iEdge[s];
                    e->flags |= QEX_EDGE_BOUNDARY;
                    if (bits & (8u << s))
                        e->pTwin->flags |= QEX_EDGE_BOUNDARY;
                }
    }
}
