// "3D" segmentation: the points of the frame split into planar segments by repeated plane sampling.
//
//   sets = start sets (component mode: connected groups of all points; label mode: all points)
//   while the largest set has at least minSegmentSize points:
//       plane   = SamplePlane(its candidates)
//       group   = largest connected group of the set's inliers (label mode: all inliers)
//       segment = group, with the least-squares plane of its points
//       the set's other points go back (component mode: as their connected groups)
//
// labelMap, read as unsigned: 0 = point of the set under study not reached yet, 1..maxHoleDist =
// bridged hole at that many 4-neighbour steps, -1 = anything else, QEX_LABEL_BORDER on the image
// frame. A pixel is passable when its label is at most maxHoleDist. labelMap always derives from
// labelTemplate, so -1 and the passable labels only occur inside the frame and a search that steps
// only onto passable pixels never leaves the image.
//
// Memory: a point record spans three cache lines and the sets list points in search order, so every
// pass over a set would miss the cache once per point. Segment3D therefore copies the few fields its
// passes read (coordinates, pixel, column, row) into a compact array beside pointArray, at the same
// index, and reads them from there; the records themselves are read only by plane sampling and
// fitting, and by label mode for iSegment.
#include "detector/qexplanarsurfacedetector.h"
#include "detector/qexpoolmark.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>

namespace
{
// Output form of a segment's plane: (a / 16, b / 16, c / 16 + K), K from the stereo geometry.
constexpr double kPlaneScale = 16.0;

// The fields of a point that the passes of Segment3D read, copied from its record.
struct PointCoords
{
    double U[3];
    int iPix;
    int u;
    int v;
};

// Reads the fields from the records themselves (the public steps, on any point list).
struct RecordReader
{
    const QEXDepthPoint& operator()(const QEXDepthPoint* p) const { return *p; }
};

// Reads the fields from the compact copy of pointArray (points of pointArray only).
struct CoordsReader
{
    const PointCoords& operator()(const QEXDepthPoint* p) const { return pCoords[p - pBase]; }
    const QEXDepthPoint* pBase;
    const PointCoords* pCoords;
};

// The largest set of the chain (most points; the first among equals), or null for an empty chain.
QEXPointSet* LargestSet(CQEXMChain& sets)
{
    QEXPointSet* pBest = nullptr;
    for (QEXChainElement* e = sets.count > 0 ? sets.pFirst : nullptr; e; e = e->pNext)
    {
        QEXPointSet* pSet = static_cast<QEXPointSet*>(e->Record());
        if (!pBest || pSet->Size() > pBest->Size())
            pBest = pSet;
    }
    return pBest;
}

// Plane conversion constant K = MinDisparity - (uc of the left camera - uc of the right camera).
double PlaneOffset(const CQEXStereoVision* pStereoVision)
{
    if (!pStereoVision)
        return 0.0;
    double K = pStereoVision->MinDisparity;
    if (pStereoVision->LeftCamera && pStereoVision->RightCamera)
        K -= pStereoVision->LeftCamera->uc - pStereoVision->RightCamera->uc;
    return K;
}

// The prototype of the segments: a region with every field at its default.
const CQEX2DRegion2& SegmentPrototype()
{
    static const CQEX2DRegion2 prototype;
    return prototype;
}

template <class Reader>
void SetPixelLabelsWith(CQEXPlanarSurfaceDetector& d, const Reader& at, QEXDepthPoint** ppPts, int n, int label)
{
    int* const labels = d.labelMap.data();
    for (int i = 0; i < n; ++i)
        labels[at(ppPts[i]).iPix] = label;
}

template <class Reader> void BridgeHolesWith(CQEXPlanarSurfaceDetector& d, const Reader& at, QEXDepthPoint** ppPts, int n)
{
    const int N = static_cast<int>(d.labelMap.size());
    n = std::min(n, N);
    int* const labels = d.labelMap.data();
    int* const q = d.queue.data();
    const int w = d.width;
    const int h = d.height;
    const int* const offset = d.neighbourOffset;

    for (int i = 0; i < n; ++i)
        q[i] = at(ppPts[i]).iPix;
    int count = n;
    int head = 0;
    int layer = 1;
    int layerEnd = n;
    while (head < count)
    {
        const int pix = q[head];
        // Only the listed pixels can lie on the frame (every later one had label -1); there the
        // neighbours outside the image are left out.
        bool inside[4] = {true, true, true, true};
        if (head < n)
        {
            const auto& p = at(ppPts[head]);
            inside[0] = p.u + 1 < w;
            inside[1] = p.v + 1 < h;
            inside[2] = p.u > 0;
            inside[3] = p.v > 0;
        }
        for (int k = 0; k < 4; ++k)
        {
            const int nb = pix + offset[k];
            if (inside[k] && labels[nb] == -1 && count < N)
            {
                labels[nb] = layer;
                q[count++] = nb;
            }
        }
        ++head;
        if (head == layerEnd)
        {
            ++layer;
            if (static_cast<unsigned>(layer) > d.maxHoleDist)
                break;
            layerEnd = count;
        }
    }
    d.queueCount = count;
    d.queueHead = head;
}

template <class Reader>
void ConnectedComponentsWith(CQEXPlanarSurfaceDetector& d, const Reader& at, QEXDepthPoint** ppPts, int n,
                             CQEXMChain* pSets, unsigned flags)
{
    if (flags & QEX_PSD_BRIDGE_HOLES)
        BridgeHolesWith(d, at, ppPts, n);

    int* const labels = d.labelMap.data();
    int* const q = d.queue.data();
    QEXDepthPoint* const* const map = d.pointMap.data();
    QEXDepthPoint** const out = d.pointList.data();
    const unsigned passable = d.maxHoleDist;
    const int off0 = d.neighbourOffset[0], off1 = d.neighbourOffset[1];
    const int off2 = d.neighbourOffset[2], off3 = d.neighbourOffset[3];

    for (int i = 0; i < n; ++i)
    {
        QEXDepthPoint* pStart = ppPts[i];
        const int start = at(pStart).iPix;
        // A pixel reached by an earlier search of this call is -1 and starts nothing.
        if (static_cast<unsigned>(labels[start]) > passable)
            continue;

        int nOut = 0;
        out[nOut++] = pStart;
        labels[start] = -1;
        q[0] = start;
        int count = 1;
        int head = 0;
        while (head < count)
        {
            const int pix = q[head++];
            const int neighbours[4] = {pix + off0, pix + off1, pix + off2, pix + off3};
            for (const int nb : neighbours)
            {
                const int label = labels[nb];
                if (static_cast<unsigned>(label) > passable)
                    continue;
                // Bridged pixels are passed through but give no point, even when they hold one.
                if (label == 0 && map[nb])
                    out[nOut++] = map[nb];
                labels[nb] = -1;
                q[count++] = nb;
            }
        }
        d.queueCount = count;
        d.queueHead = head;

        // The size test counts visited pixels, bridged ones included.
        if (count >= d.minComponentSize)
        {
            QEXPointSet set;
            set.ppBegin = d.pScratchMem->NewUninitialised<QEXDepthPoint*>(static_cast<std::size_t>(nOut));
            set.ppEnd = set.ppBegin + nOut;
            std::memcpy(set.ppBegin, out, sizeof(QEXDepthPoint*) * static_cast<std::size_t>(nOut));
            pSets->Add(&set);
        }
    }
}
} // namespace

void CQEXPlanarSurfaceDetector::ResetLabelMap()
{
    std::copy(labelTemplate.begin(), labelTemplate.end(), labelMap.begin());
}

void CQEXPlanarSurfaceDetector::SetPixelLabels(QEXDepthPoint** ppPts, int n, int label)
{
    SetPixelLabelsWith(*this, RecordReader{}, ppPts, n, label);
}

void CQEXPlanarSurfaceDetector::BridgeHoles(QEXDepthPoint** ppPts, int n)
{
    BridgeHolesWith(*this, RecordReader{}, ppPts, n);
}

void CQEXPlanarSurfaceDetector::ConnectedComponents(QEXDepthPoint** ppPts, int n, CQEXMChain* pSets, unsigned flags)
{
    ConnectedComponentsWith(*this, RecordReader{}, ppPts, n, pSets, flags);
}

void CQEXPlanarSurfaceDetector::Segment3D(CQEXClass* pSegments, unsigned flags)
{
    // 1. Empty container; the temporary array of point pointers (scratch pool, cleared at the end).
    assert(pScratchMem && "3D segmentation needs the detector's scratch pool");
    pSegments->Clear();
    CQEXMem* const pScratch = pScratchMem;
    const int N = static_cast<int>(labelMap.size());
    if (nPoints <= 0 || N == 0)
    {
        pScratch->Clear();
        return;
    }
    const bool bComponents = (flags & QEX_PSD_COMPONENTS) != 0;
    const unsigned groupFlags = flags & QEX_PSD_BRIDGE_HOLES;
    // A set or a segment never has fewer than one point, which keeps the loop finite for any setting.
    const int minSize = std::max(minSegmentSize, 1);
    // Segments' point arrays live in the frame pool; without one, in the container's pool.
    CQEXMem* const pOut = pFrameMem ? pFrameMem : pSegments->pMem;
    // Group arrays can be given back after each segment unless the segments live in the same pool.
    const bool bRewindGroups = pOut != pScratch;

    QEXDepthPoint* const base = pointArray.data();
    QEXDepthPoint** const ppTemp = pScratch->NewUninitialised<QEXDepthPoint*>(static_cast<std::size_t>(nPoints));
    PointCoords* const coords = pScratch->NewUninitialised<PointCoords>(static_cast<std::size_t>(nPoints));
    for (int i = 0; i < nPoints; ++i)
    {
        const QEXDepthPoint& p = base[i];
        ppTemp[i] = &base[i];
        coords[i] = PointCoords{{p.U[0], p.U[1], p.U[2]}, p.iPix, p.u, p.v};
    }
    const CoordsReader at{base, coords};

    // Sample grid of the thinning: 1 for columns and rows that are multiples of sampleStep (a table
    // instead of two divisions per point and pass).
    const int step = std::max(sampleStep, 1);
    unsigned char* const onGridU = pScratch->NewUninitialised<unsigned char>(static_cast<std::size_t>(width + height));
    unsigned char* const onGridV = onGridU + width;
    for (int u = 0; u < width; ++u)
        onGridU[u] = u % step == 0;
    for (int v = 0; v < height; ++v)
        onGridV[v] = v % step == 0;

    int* const labels = labelMap.data();
    CQEXMChain sets(pScratch, static_cast<int>(sizeof(QEXPointSet)));
    CQEXMChain groups(pScratch, static_cast<int>(sizeof(QEXPointSet)));

    // 2. Start sets.
    if (bComponents)
    {
        ResetLabelMap();
        for (int i = 0; i < nPoints; ++i)
        {
            int& label = labels[coords[i].iPix];
            if (label != QEX_LABEL_BORDER)
                label = 0;
        }
        ConnectedComponentsWith(*this, at, ppTemp, nPoints, &sets, flags);
        if (sets.count == 0)
        {
            pScratch->Clear();
            return;
        }
    }
    else
    {
        // Every point starts unassigned, also when the points were segmented before.
        QEXDepthPoint** const all = pointList.data();
        std::copy(ppTemp, ppTemp + nPoints, all);
        for (int i = 0; i < nPoints; ++i)
            all[i]->iSegment = -1;
        const QEXPointSet whole{all, all + nPoints};
        sets.Add(&whole);
    }

    // 3.
    const double K = PlaneOffset(pStereoVision);
    int iSegment = 0;
    CQEX2DRegion2 holder;

    // 4.
    for (;;)
    {
        // 4.1 The largest set.
        QEXPointSet* const pSet = LargestSet(sets);
        if (!pSet || pSet->Size() < minSize)
            break;
        QEXDepthPoint** const begin = pSet->ppBegin;
        QEXDepthPoint** const end = pSet->ppEnd;

        // 4.2 Candidates and the dominant plane.
        if (flags & QEX_PSD_SAMPLE_THINNING)
        {
            int nCandidates = 0;
            for (QEXDepthPoint** pp = begin; pp != end; ++pp)
            {
                const PointCoords& p = at(*pp);
                if (onGridU[p.u] & onGridV[p.v])
                    ppTemp[nCandidates++] = *pp;
            }
            SamplePlane(&holder, ppTemp, nCandidates, flags);
        }
        else
        {
            SamplePlane(&holder, begin, pSet->Size(), flags);
        }

        // 4.3
        if (bComponents)
            ResetLabelMap();

        // 4.4 Inliers, both bounds included, with the threshold sampling left.
        const double a = holder.Plane[0], b = holder.Plane[1], c = holder.Plane[2];
        const double T = inlierThr;
        int nInliers = 0;
        for (QEXDepthPoint** pp = begin; pp != end; ++pp)
        {
            const PointCoords& p = at(*pp);
            const double r = a * p.U[0] + b * p.U[1] + c - p.U[2];
            if (r >= -T && r <= T)
            {
                ppTemp[nInliers++] = *pp;
                if (bComponents)
                    labels[p.iPix] = 0;
                else
                    (*pp)->iSegment = iSegment;
            }
        }

        // 4.5 Too few inliers: the set is dropped; its points carry no segment index.
        if (nInliers < minSize)
        {
            if (!bComponents)
                for (int i = 0; i < nInliers; ++i)
                    ppTemp[i]->iSegment = -1;
            pSet->ppEnd = begin;
            continue;
        }

        CQEX2DRegion2* pSegment = nullptr;
        {
            // The groups' arrays are dead once the segment has its copy.
            std::optional<CQEXMemMark> mark;
            if (bRewindGroups)
                mark.emplace(pScratch);

            // 4.6-4.7 The largest group of inliers.
            QEXDepthPoint** ppGroup = ppTemp;
            int E = nInliers;
            if (bComponents)
            {
                groups.RemoveAll();
                ConnectedComponentsWith(*this, at, ppTemp, nInliers, &groups, groupFlags);
                const QEXPointSet* pGroup = LargestSet(groups);
                E = pGroup ? pGroup->Size() : 0;
                if (pGroup)
                    ppGroup = pGroup->ppBegin;
                groups.RemoveAll();
            }

            // 4.8-4.9 The segment, with the least-squares plane of its points in the output form.
            if (E > 0)
            {
                pSegment = SegmentPrototype().NewIn(pSegments);
                pSegment->ppPts = pOut->NewUninitialised<QEXDepthPoint*>(static_cast<std::size_t>(E));
                std::memcpy(pSegment->ppPts, ppGroup, sizeof(QEXDepthPoint*) * static_cast<std::size_t>(E));
                pSegment->nPts = E;
                FitPlaneLS(pSegment->ppPts, E, &holder);
                pSegment->Plane[0] = holder.Plane[0] / kPlaneScale;
                pSegment->Plane[1] = holder.Plane[1] / kPlaneScale;
                pSegment->Plane[2] = holder.Plane[2] / kPlaneScale + K;
                pSegment->PlaneThr = inlierThr;
                ++iSegment;
            }
        }
        if (!pSegment)
        {
            pSet->ppEnd = begin;
            continue;
        }

        // 4.10 The rest of the set goes back.
        if (!bComponents)
        {
            QEXDepthPoint** pp = begin;
            for (QEXDepthPoint** src = begin; src != end; ++src)
                if ((*src)->iSegment < 0)
                    *pp++ = *src;
            pSet->ppEnd = (pp - begin >= minSize) ? pp : begin;
        }
        else
        {
            ResetLabelMap();
            SetPixelLabelsWith(*this, at, pSegment->ppPts, pSegment->nPts, 1);
            int nRest = 0;
            for (QEXDepthPoint** src = begin; src != end; ++src)
            {
                int& label = labels[at(*src).iPix];
                if (label == 1)
                {
                    label = -1;
                }
                else
                {
                    ppTemp[nRest++] = *src;
                    label = 0;
                }
            }
            if (nRest >= minSize)
                ConnectedComponentsWith(*this, at, ppTemp, nRest, &sets, groupFlags);
            pSet->ppEnd = begin;
        }
    }

    // 5.
    pScratch->Clear();
}
