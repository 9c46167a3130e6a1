// REGION/EDGE segmentation: planar surfaces grown over the adjacency of existing regions, merged
// regions of connected regions of one surface, and the contours between merged regions traced along
// the edge blocks of the EDT-based triangulation.
//
// In:  the regions of the input container, each with its pixels (piPix, nPix), its neighbour relations
//      and the surface (kind 5) and group (kind 7) slots of its class; pointMap; the triangulation,
//      whose edges name the regions as their faces (pTriangle).
// Out: surfaces (third container), merged regions (second), contours (fourth, when given).
//
//   1. empty the outputs      2. region points, buckets by point count      3. the corner face
//   4. surfaces, largest regions first      5. merged regions      6. contours
#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexdelaunay.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{
// Bits of a region's object flags owned by this mode.
constexpr unsigned kFitted = 0x100000;    // its own plane has been sampled
constexpr unsigned kAssigned = 0x200000;  // member of a surface, or under test during growth
constexpr unsigned kGrouped = 0x400000;   // member of a merged region
constexpr unsigned kModeBits = kFitted | kAssigned | kGrouped;

// Regions with fewer points are never fitted (three points make the smallest plane hypothesis).
constexpr int kMinFitPoints = 3;

// A neighbour joins a growing surface when more than this share of its points are inliers of the
// seed's plane.
constexpr double kJoinShare = 0.5;

const CQEX2DRegion2 kRegionPrototype;
const CQEX2DContour kContourPrototype;

// Room for n records of T in the pool, or null when the pool has no block or one block cannot hold
// them (the pool would end the program on such a request).
template <class T> T* PoolArray(CQEXMem* pMem, std::size_t n)
{
    if (!pMem || !pMem->pFirst)
        return nullptr;
    if (n == 0)
        n = 1;
    const std::size_t room = static_cast<std::size_t>(pMem->blockSize) - sizeof(void*) - alignof(T);
    if (n > room / sizeof(T))
        return nullptr;
    return pMem->NewUninitialised<T>(n);
}

// Scratch array: from the scratch pool when one block holds it, else from `fallback` on the heap.
template <class T> T* ScratchArray(CQEXMem* pMem, std::size_t n, std::vector<T>& fallback)
{
    if (T* p = PoolArray<T>(pMem, n))
        return p;
    fallback.assign(std::max<std::size_t>(n, 1), T());
    return fallback.data();
}

// The slots of an object's attribute block (an object without a block, or a class without the kind,
// has none).
CQEX2DRegion2* Slot(const CQEXObject2* pObject, int offset)
{
    if (offset < 0 || !pObject->pData)
        return nullptr;
    return static_cast<CQEX2DRegion2*>(pObject->GetAttribute(offset));
}
void SetSlot(CQEXObject2* pObject, int offset, CQEXObject2* pValue)
{
    if (offset >= 0 && pObject->pData)
        pObject->SetAttribute(offset, pValue);
}

// A (begin, end) slice of an array held in list head `index` of the object, when it has that head.
void SetRange(CQEXObject2* pObject, int index, void** ppBegin, void** ppEnd)
{
    if (index < 0 || index >= pObject->pClass->NumLists || !pObject->pLists)
        return;
    pObject->pLists[index].range = {ppBegin, ppEnd};
}

// Appends a region to a bucket list; elements come from the scratch pool.
void Append(QEXListHead& list, CQEX2DRegion2* pRegion, CQEXMem* pMem)
{
    QEXPtrChainElement* e = pMem->New<QEXPtrChainElement>();
    e->pRecord = pRegion;
    e->pNext = nullptr;
    if (list.pFirst)
        list.pLast->pNext = e;
    else
        list.pFirst = e;
    list.pLast = e;
}

// The neighbours of a region through its relations; only regions of the input class count.
template <class F> void ForEachNeighbour(CQEX2DRegion2* pRegion, const CQEXClass* pRegions, F&& visit)
{
    for (QEXPtrChainElement* el = pRegion->relations.pFirst; el; el = el->pNext)
    {
        const QEXRegionRelation* pRelation = static_cast<const QEXRegionRelation*>(el->pRecord);
        if (!pRelation)
            continue;
        CQEX2DRegion2* pOther = pRelation->Other(pRegion);
        if (pOther && pOther != pRegion && pOther->pClass == pRegions)
            visit(pOther);
    }
}

// Grows one surface from a seed: the seed's inliers under its own plane first, then, breadth first
// over the regions taken so far, every neighbour that is not assigned and has points joins when more
// than half of its points are inliers of the seed's plane (the plane is never refitted). The regions
// go to ppList (room for every input region), their inliers to ppInliers (room for the points of all
// regions); nRegions receives their number and the surface's nPts the inliers kept.
void GrowSurface(CQEXPlanarSurfaceDetector& detector, CQEX2DRegion2** ppList, CQEX2DRegion2* pSeed,
                 CQEX2DRegion2* pSurface, QEXDepthPoint** ppInliers, int& nRegions, unsigned flags,
                 const CQEXClass* pRegions)
{
    int nKept = 0;
    detector.PlaneConsensus(pSeed->ppPts, pSeed->nPts, pSeed, ppInliers, nKept, flags, 0.0);
    pSeed->flags |= kAssigned;
    int n = 0;
    ppList[n++] = pSeed;
    for (int i = 0; i < n; ++i)
    {
        ForEachNeighbour(ppList[i], pRegions, [&](CQEX2DRegion2* pNeighbour) {
            if ((pNeighbour->flags & kAssigned) || pNeighbour->nPts <= 0)
                return;
            int nIn = 0;
            const double score = detector.PlaneConsensus(pNeighbour->ppPts, pNeighbour->nPts, pSeed,
                                                         ppInliers + nKept, nIn, flags, 0.0);
            if (score / pNeighbour->nPts > kJoinShare)
            {
                pNeighbour->flags |= kAssigned;
                ppList[n++] = pNeighbour;
                nKept += nIn;
            }
        });
    }
    nRegions = n;
    pSurface->nPts = nKept;
}

// The twin of an edge of the EDT-based triangulation: the edge at its twin slot in the block of its
// destination, when that edge leads back; else null.
QEXEdge* TwinOf(QEXTriangulation& tri, const QEXEdge& e)
{
    QEXEdgeBlock* pBlock = QEXVertexBlock(tri, e.iDest);
    if (!pBlock || e.iTwinSlot < 0 || e.iTwinSlot >= pBlock->nEdges)
        return nullptr;
    QEXEdge* pTwin = &QEXBlockEdges(pBlock)[e.iTwinSlot];
    return pTwin->iDest == e.iPix ? pTwin : nullptr;
}

// Contour tracing over the edge blocks (step 6).
class ContourTracer
{
  public:
    ContourTracer(QEXTriangulation& triangulation, const CQEXClass* pRegionClass, int groupOffset)
        : tri(triangulation), pRegions(pRegionClass), groupSlot(groupOffset)
    {
    }

    // The merged region of a face, or null (no face, not an input region, or not grouped).
    CQEX2DRegion2* GroupOf(const CQEX2DRegion2* pFace) const
    {
        if (!pFace || pFace->pClass != pRegions)
            return nullptr;
        return Slot(pFace, groupSlot);
    }

    // Traces the boundary of G from the start edge e (G on the far side of e) into pVertices (room
    // for `capacity`). Returns the number of vertices, or -1 when the walk does not close.
    int Trace(QEXEdge& e, CQEX2DRegion2* pGroup, QEXContourVertex* pVertices, int capacity)
    {
        QEXEdge* const pStart = TwinOf(tri, e);
        if (!pStart)
            return -1;
        pStart->flags |= QEX_EDGE_TRACED;
        QEXEdge* pCur = pStart;
        const int w = tri.width;
        int n = 0;
        do
        {
            // The first boundary edge after the current one around its origin, in block order, whose
            // face is not G.
            QEXEdgeBlock* pBlock = QEXVertexBlock(tri, pCur->iPix);
            if (!pBlock)
                return -1;
            QEXEdge* const pEdges = QEXBlockEdges(pBlock);
            const int nEdges = pBlock->nEdges;
            const long slot = pCur - pEdges;
            if (slot < 0 || slot >= nEdges)
                return -1;
            QEXEdge* pP = nullptr;
            for (int m = 1; m <= nEdges && !pP; ++m)
            {
                QEXEdge& candidate = pEdges[(slot + m) % nEdges];
                if ((candidate.flags & QEX_EDGE_BOUNDARY) && GroupOf(candidate.pTriangle) != pGroup)
                    pP = &candidate;
            }
            if (!pP || n >= capacity)
                return -1;
            pP->flags |= QEX_EDGE_TRACED;
            pVertices[n++] = {pCur->iDest % w, pCur->iDest / w, 0};
            pCur = TwinOf(tri, *pP);
            if (!pCur)
                return -1;
        } while (pCur != pStart);
        return n;
    }

  private:
    QEXTriangulation& tri;
    const CQEXClass* pRegions;
    int groupSlot;
};

// The triangulation holds EDT-based edge blocks for this image size.
bool HasEdgeBlocks(const QEXTriangulation* pTri, int width, int height)
{
    return pTri && pTri->edgeBlocks && pTri->ppVertex && pTri->width == width && pTri->height == height;
}
} // namespace

void CQEXPlanarSurfaceDetector::SegmentRegions(CQEXClass* pRegions, CQEXClass* pSecond, CQEXClass* pThird,
                                               CQEXClass* pFourth, unsigned flags)
{
    // 1. The outputs start empty.
    if (pThird)
        pThird->Clear();
    if (pSecond)
        pSecond->Clear();

    const int nRegions = pRegions ? pRegions->Chain.count : 0;
    if (nRegions <= 0 || !pThird)
        return;
    const int surfaceSlot = pRegions->DataOffset5;
    const int groupSlot = pRegions->DataOffset7;
    if (surfaceSlot < 0 || groupSlot < 0 || !pFrameMem || !pFrameMem->pFirst || !pScratchMem || !pScratchMem->pFirst)
    {
        messages.Report("Segmira: REGION/EDGE segmentation needs the surface and group slots (kinds 5 and 7) "
                        "in the region class and both pools; nothing is segmented\n");
        return;
    }
    const long nPixels = static_cast<long>(width) * height;
    QEXDepthPoint* const* const map = pointMap.data();
    std::vector<CQEX2DRegion2*> regionFallback;
    std::vector<CQEX2DRegion2*> queueFallback;
    std::vector<QEXDepthPoint*> inlierFallback;
    std::vector<QEXListHead> bucketFallback;

    // 2. Region points: the points of each region's pixels, in pixel-list order, in the frame pool.
    long nTotal = 0;
    int nMax = 0;
    for (QEXPtrChainElement* el = pRegions->Chain.pFirst; el; el = el->pNext)
    {
        CQEX2DRegion2* r = static_cast<CQEX2DRegion2*>(el->pRecord);
        int count = 0;
        for (int k = 0; r->piPix && k < r->nPix; ++k)
        {
            const int i = r->piPix[k];
            count += (i >= 0 && i < nPixels && map[i]) ? 1 : 0;
        }
        QEXDepthPoint** ppPts = count > 0 ? PoolArray<QEXDepthPoint*>(pFrameMem, static_cast<std::size_t>(count)) : nullptr;
        if (count > 0 && !ppPts)
        {
            messages.Report("Segmira: REGION/EDGE segmentation: the %d points of a region do not fit one "
                            "block of the frame pool; the region is left without points\n",
                            count);
            count = 0;
        }
        int n = 0;
        for (int k = 0; count > 0 && k < r->nPix; ++k)
        {
            const int i = r->piPix[k];
            if (i >= 0 && i < nPixels && map[i])
                ppPts[n++] = map[i];
        }
        r->ppPts = ppPts;
        r->nPts = n;
        r->flags &= ~kModeBits;
        SetSlot(r, surfaceSlot, nullptr);
        SetSlot(r, groupSlot, nullptr);
        nTotal += n;
        nMax = std::max(nMax, n);
    }
    QEXListHead* const buckets = ScratchArray(pScratchMem, static_cast<std::size_t>(nMax) + 1, bucketFallback);
    std::fill(buckets, buckets + nMax + 1, QEXListHead{nullptr, nullptr});
    for (QEXPtrChainElement* el = pRegions->Chain.pFirst; el; el = el->pNext)
    {
        CQEX2DRegion2* r = static_cast<CQEX2DRegion2*>(el->pRecord);
        Append(buckets[r->nPts], r, pScratchMem);
    }

    // 3. The corner face: the face of the edge from the top-left vertex to the pixel below it (the
    // face outside the triangulated area) neither seeds nor joins a surface.
    QEXTriangulation* const tri = HasEdgeBlocks(pTriangulator, width, height) ? pTriangulator : nullptr;
    if (tri)
    {
        long corner = 0;
        if (tri->pROI && tri->pROI->firstCol >= 0 && tri->pROI->firstCol < width && tri->pROI->firstRow >= 0 &&
            tri->pROI->firstRow < height)
            corner = static_cast<long>(tri->pROI->firstRow) * width + tri->pROI->firstCol;
        if (QEXEdgeBlock* pBlock = QEXVertexBlock(*tri, corner))
        {
            for (int m = 0; m < pBlock->nEdges; ++m)
            {
                const QEXEdge& e = QEXBlockEdges(pBlock)[m];
                if (e.du != 0 || e.dv != 1)
                    continue;
                if (e.pTriangle && e.pTriangle->pClass == pRegions)
                    e.pTriangle->flags |= kFitted | kAssigned;
                break;
            }
        }
    }

    // 4. Surfaces, from the buckets of the largest point counts down to 3. A region is fitted when first
    // met and goes to the bucket of its inlier count, where it seeds a surface when met again. A region
    // whose plane explains all its points goes back to its own bucket, behind the regions still
    // waiting there, so that it seeds too.
    CQEX2DRegion2** const ppList = ScratchArray(pScratchMem, static_cast<std::size_t>(nRegions), regionFallback);
    QEXDepthPoint** const ppInliers =
        ScratchArray(pScratchMem, static_cast<std::size_t>(std::max(nTotal, 1L)), inlierFallback);
    for (int k = nMax; k >= kMinFitPoints; --k)
    {
        for (QEXPtrChainElement* el = buckets[k].pFirst; el; el = el->pNext)
        {
            CQEX2DRegion2* r = static_cast<CQEX2DRegion2*>(el->pRecord);
            if ((r->flags & kAssigned) || r->nPts <= 0)
                continue;
            if (!(r->flags & kFitted))
            {
                const int n = SamplePlane(r, r->ppPts, r->nPts, flags);
                r->flags |= kFitted;
                Append(buckets[std::clamp(n, 0, r->nPts)], r, pScratchMem);
                continue;
            }

            CQEX2DRegion2* pSurface = kRegionPrototype.NewIn(pThird);
            pSurface->Plane[0] = r->Plane[0];
            pSurface->Plane[1] = r->Plane[1];
            pSurface->Plane[2] = r->Plane[2];
            pSurface->PlaneThr = inlierThr;
            pSurface->nPix = 0;
            int nMembers = 0;
            GrowSurface(*this, ppList, r, pSurface, ppInliers, nMembers, flags, pRegions);
            for (int i = 0; i < nMembers; ++i)
                ppList[i]->flags &= ~kAssigned;
            if (pSurface->nPts <= 0)
                continue;
            void** ppMembers = PoolArray<void*>(pFrameMem, static_cast<std::size_t>(nMembers));
            for (int i = 0; i < nMembers; ++i)
            {
                CQEX2DRegion2* pMember = ppList[i];
                pMember->flags |= kAssigned;
                if (ppMembers)
                    ppMembers[i] = pMember;
                SetSlot(pMember, surfaceSlot, pSurface);
                pSurface->nPix += pMember->nPix;
            }
            if (ppMembers)
                SetRange(pSurface, pThird->ListIndex8, ppMembers, ppMembers + nMembers);
        }
    }

    // 5. Merged regions: the regions of one surface connected through regions of that surface.
    std::vector<CQEX2DRegion2*> merged;
    if (pSecond)
    {
        CQEX2DRegion2** const ppQueue = ScratchArray(pScratchMem, static_cast<std::size_t>(nRegions), queueFallback);
        for (QEXPtrChainElement* el = pRegions->Chain.pFirst; el; el = el->pNext)
        {
            CQEX2DRegion2* r = static_cast<CQEX2DRegion2*>(el->pRecord);
            CQEX2DRegion2* pSurface = Slot(r, surfaceSlot);
            if (!pSurface || (r->flags & kGrouped))
                continue;
            CQEX2DRegion2* pGroup = kRegionPrototype.NewIn(pSecond);
            pGroup->Index = static_cast<short>(pSecond->Chain.count - 1);
            pGroup->iLabel = static_cast<int>(merged.size());  // position among the merged regions (not 16-bit)
            pGroup->Plane[0] = pSurface->Plane[0];
            pGroup->Plane[1] = pSurface->Plane[1];
            pGroup->Plane[2] = pSurface->Plane[2];
            pGroup->nPix = 0;
            merged.push_back(pGroup);

            int n = 0;
            r->flags |= kGrouped;
            ppQueue[n++] = r;
            for (int i = 0; i < n; ++i)
                ForEachNeighbour(ppQueue[i], pRegions, [&](CQEX2DRegion2* pNeighbour) {
                    if (!(pNeighbour->flags & kGrouped) && Slot(pNeighbour, surfaceSlot) == pSurface)
                    {
                        pNeighbour->flags |= kGrouped;
                        ppQueue[n++] = pNeighbour;
                    }
                });
            void** ppMembers = PoolArray<void*>(pFrameMem, static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i)
            {
                if (ppMembers)
                    ppMembers[i] = ppQueue[i];
                SetSlot(ppQueue[i], groupSlot, pGroup);
                pGroup->nPix += ppQueue[i]->nPix;
            }
            if (ppMembers)
                SetRange(pGroup, pSecond->ListIndex8, ppMembers, ppMembers + n);
            SetSlot(pGroup, pSecond->DataOffset5, pSurface);
        }
    }

    // 6. Contours, only into a contour container: boundary edges (flag 2) not yet traced whose far face
    // belongs to a merged region G and whose own face does not start a walk around G.
    if (pFourth && tri && !merged.empty() && tri->nBlockEdges > 0)
    {
        ContourTracer tracer(*tri, pRegions, groupSlot);
        const int capacity = tri->nBlockEdges;
        std::vector<QEXContourVertex> vertexFallback;
        std::vector<CQEX2DContour*> contourFallback;
        std::vector<CQEX2DRegion2*> ownerFallback;
        QEXContourVertex* const pVertices =
            ScratchArray(pScratchMem, static_cast<std::size_t>(capacity), vertexFallback);
        CQEX2DContour** const ppContours = ScratchArray(pScratchMem, static_cast<std::size_t>(capacity), contourFallback);
        CQEX2DRegion2** const ppOwners = ScratchArray(pScratchMem, static_cast<std::size_t>(capacity), ownerFallback);
        int nContours = 0;

        const char* const pStorageEnd = reinterpret_cast<const char*>(tri->edgeBlocks) + QEXEdgeStorageBytes(*tri);
        QEXEdgeBlock* pBlock = tri->edgeBlocks;
        while (reinterpret_cast<const char*>(pBlock) + QEX_BLOCK_EDGE_OFFSET <= pStorageEnd && pBlock->nEdges >= 1 &&
               reinterpret_cast<const char*>(QEXNextBlock(pBlock)) <= pStorageEnd)
        {
            QEXEdge* const pEdges = QEXBlockEdges(pBlock);
            for (int m = 0; m < pBlock->nEdges && nContours < capacity; ++m)
            {
                QEXEdge& e = pEdges[m];
                if (!(e.flags & QEX_EDGE_BOUNDARY) || (e.flags & QEX_EDGE_TRACED))
                    continue;
                const QEXEdge* pTwin = TwinOf(*tri, e);
                CQEX2DRegion2* pGroup = pTwin ? tracer.GroupOf(pTwin->pTriangle) : nullptr;
                if (!pGroup || tracer.GroupOf(e.pTriangle) == pGroup)
                    continue;
                const int nVertices = tracer.Trace(e, pGroup, pVertices, capacity);
                if (nVertices <= 0)
                    continue;
                QEXContourVertex* pKept = PoolArray<QEXContourVertex>(pFrameMem, static_cast<std::size_t>(nVertices));
                if (!pKept)
                    continue;
                std::copy(pVertices, pVertices + nVertices, pKept);
                CQEX2DContour* pContour = kContourPrototype.NewIn(pFourth);
                pContour->pVertices = pKept;
                pContour->nVertices = nVertices;
                ppContours[nContours] = pContour;
                ppOwners[nContours] = pGroup;
                ++nContours;
            }
            pBlock = QEXNextBlock(pBlock);
        }

        // Each merged region's contours, in the order they were made, as one slice of an array.
        std::vector<int> first(merged.size() + 1, 0);
        for (int c = 0; c < nContours; ++c)
            ++first[static_cast<std::size_t>(ppOwners[c]->iLabel) + 1];
        for (std::size_t g = 0; g < merged.size(); ++g)
            first[g + 1] += first[g];
        void** ppAll = nContours > 0 ? PoolArray<void*>(pFrameMem, static_cast<std::size_t>(nContours)) : nullptr;
        if (ppAll)
        {
            std::vector<int> next(first.begin(), first.end() - 1);
            for (int c = 0; c < nContours; ++c)
                ppAll[next[static_cast<std::size_t>(ppOwners[c]->iLabel)]++] = ppContours[c];
            for (std::size_t g = 0; g < merged.size(); ++g)
                SetRange(merged[g], pSecond->ListIndex10, ppAll + first[g], ppAll + first[g + 1]);
        }
    }

    // 7. Scratch data of this call.
    pScratchMem->Clear();
}
