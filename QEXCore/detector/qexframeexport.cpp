#include "detector/qexframeexport.h"

#include "detector/qexframe.h"
#include "mesh/qexplanar.h"
#include "mesh/qexstrm.h"

#include <algorithm>
#include <cassert>

namespace
{
// The "3D" mode's plane scale (its planes are stored divided by it).
constexpr double kSegment3DPlaneScale = 16.0;

// The three vertex pixels A, B, C of a mesh triangle whose first half-edge is A->B (its pNext A->C).
void TriangleVertices(const CQEX2DRegion2* t, int width, int pix[3])
{
    const QEXEdge* e0 = t->pEdge;
    pix[0] = e0->iPix;
    pix[1] = e0->iPix + e0->du + e0->dv * width;
    pix[2] = e0->iPix + e0->pNext->du + e0->pNext->dv * width;
}

bool IsMeshTriangle(const CQEXObject2* pObject)
{
    const CQEX2DRegion2* t = dynamic_cast<const CQEX2DRegion2*>(pObject);
    return t && t->pEdge && t->pEdge->pNext;
}
} // namespace

const QEXDepthPoint* MeasuredPoint(const CQEXPlanarSurfaceDetector& detector, int iPix)
{
    const QEXDepthPoint* p = detector.pointMap[static_cast<std::size_t>(iPix)];
    const QEXDepthPoint* pBegin = detector.pointArray.data();
    const QEXDepthPoint* pEnd =
        pBegin + std::min<std::size_t>(static_cast<std::size_t>(std::max(detector.nPoints, 0)),
                                       detector.pointArray.size());
    if (!p || (p >= pBegin && p < pEnd))
        return p;
    const QEXDepthPoint* q =
        std::lower_bound(pBegin, pEnd, iPix, [](const QEXDepthPoint& a, int i) { return a.iPix < i; });
    return q != pEnd && q->iPix == iPix ? q : nullptr;
}

QEXMeshVertex MeshVertexAt(const CQEXPlanarSurfaceDetector& detector, const QEXDepthImage& depth, int p)
{
    const bool bKinect = detector.pStereoVision && detector.pStereoVision->DepthTable;
    const std::size_t n = static_cast<std::size_t>(detector.width) * static_cast<std::size_t>(detector.height);
    const QEXDepthPoint* pPoint =
        detector.pointMap.size() == n ? detector.pointMap[static_cast<std::size_t>(p)] : nullptr;
    QEXMeshVertex vertex = {};
    if (pPoint)
    {
        vertex.bPoint = true;
        vertex.u = pPoint->u;
        vertex.v = pPoint->v;
        vertex.d = pPoint->d;
        if (bKinect)
            detector.PointPosition(*pPoint, vertex.P);
        return vertex;
    }
    vertex.u = p % detector.width;
    vertex.v = p / detector.width;
    vertex.d = depth.pData ? depth.pData[p] : QEX_NO_DEPTH;
    return vertex;
}

void UndoSegment3DPlane(const double stored[3], const CQEXStereoVision& stereoVision, double plane[3])
{
    double K = stereoVision.MinDisparity;
    if (stereoVision.LeftCamera && stereoVision.RightCamera)
        K -= stereoVision.LeftCamera->uc - stereoVision.RightCamera->uc;
    plane[0] = kSegment3DPlaneScale * stored[0];
    plane[1] = kSegment3DPlaneScale * stored[1];
    plane[2] = kSegment3DPlaneScale * (stored[2] - K);
}

void CQEXFrameExport::Init(int w, int h, bool bMesh)
{
    width = w;
    height = h;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    convexLabels.assign(n, 0);
    planeLabels.assign(n, 0);
    pixelTriangle.clear();
    rowFirst.assign(static_cast<std::size_t>(h), 0);
    rowLast.assign(static_cast<std::size_t>(h), 0);
    vertexIndex.clear();
    meshVertexPix.clear();
    if (bMesh)
        PrepareMesh();
}

void CQEXFrameExport::PrepareMesh()
{
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    vertexIndex.assign(n, -1);
    meshVertexPix.reserve(n);
}

template <class Visit> void CQEXFrameExport::ScanTriangles(CQEXClass& triangles, Visit visit)
{
    for (QEXPtrChainElement* e = triangles.Chain.pFirst; e; e = e->pNext)
    {
        const CQEXObject2* pObject = static_cast<const CQEXObject2*>(e->pRecord);
        if (!IsMeshTriangle(pObject))
            continue;
        const CQEX2DRegion2* t = static_cast<const CQEX2DRegion2*>(pObject);
        int rowMin = 0;
        int rowMax = -1;
        ScanTriangle(width, height, t->pEdge, rowFirst.data(), rowLast.data(), rowMin, rowMax);
        rowMin = std::max(rowMin, 0);
        rowMax = std::min(rowMax, height - 1);
        for (int r = rowMin; r <= rowMax; ++r)
        {
            const int first = std::max(rowFirst[static_cast<std::size_t>(r)], r * width);
            const int last = std::min(rowLast[static_cast<std::size_t>(r)], r * width + width - 1);
            for (int p = first; p <= last; ++p)
                visit(p, t);
        }
    }
}

const CQEX2DRegion2* const* CQEXFrameExport::RasteriseTriangles(CQEXClass& triangles)
{
    // Made at the first call: the library's frames label their pixels without it.
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (pixelTriangle.size() != n)
        pixelTriangle.assign(n, nullptr);
    else
        std::fill(pixelTriangle.begin(), pixelTriangle.end(), nullptr);
    ScanTriangles(triangles, [this](int p, const CQEX2DRegion2* t) { pixelTriangle[static_cast<std::size_t>(p)] = t; });
    return pixelTriangle.data();
}

namespace
{
// The convex label of a triangle's pixels: its segment index + 1, 0 for none.
std::uint16_t ConvexLabel(const CQEX2DRegion2* t)
{
    return t && !(t->flags & QEX_TRIANGLE_INVALID) && t->iLabel >= 0 && t->iLabel < QEX_MAX_LABEL
               ? static_cast<std::uint16_t>(t->iLabel + 1)
               : std::uint16_t{0};
}
} // namespace

void CQEXFrameExport::MakeConvexLabels(const CQEXPlanarSurfaceDetector& detector, CQEXClass& triangles, int mode)
{
    std::fill(convexLabels.begin(), convexLabels.end(), 0);
    if (mode != QEX_FRAME_STRM)
        return;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (detector.triangleMap.size() != n)
        return;
    // After hierarchical merging without the convex-mesh step the map holds the planar segments; the
    // merging kept the map's triangles, and without them the triangles' own scan areas give the
    // pixels' labels, the later triangle's on shared edges as in the map (straight into the labels,
    // without a map of their own).
    bool bMapHoldsTriangles = true;
    for (const CQEX2DRegion2* t : detector.triangleMap)
        if (t && t->pClass != &triangles)
        {
            bMapHoldsTriangles = false;
            break;
        }
    std::uint16_t* pLabels = convexLabels.data();
    const CQEX2DRegion2* const* map = detector.triangleMap.data();
    if (!bMapHoldsTriangles)
    {
        if (!detector.bTriangleMapKept || detector.keptTriangleMap.size() != n)
        {
            ScanTriangles(triangles, [pLabels](int p, const CQEX2DRegion2* t) { pLabels[p] = ConvexLabel(t); });
            return;
        }
        map = detector.keptTriangleMap.data();
    }
    // Runs of pixels share a triangle: its label is found once per run.
    const CQEX2DRegion2* pLast = nullptr;
    std::uint16_t label = ConvexLabel(nullptr);
    for (std::size_t p = 0; p < n; ++p)
    {
        if (map[p] != pLast)
        {
            pLast = map[p];
            label = ConvexLabel(pLast);
        }
        pLabels[p] = label;
    }
}

int CQEXFrameExport::MakePlanarSegments(const CQEXPlanarSurfaceDetector& detector, CQEXAImage& image,
                                        const CQEXStereoVision& stereoVision, int mode)
{
    segments.clear();
    std::fill(planeLabels.begin(), planeLabels.end(), 0);
    const int nPixels = width * height;
    std::uint16_t* pLabels = planeLabels.data();
    auto label = [&](int iPix, int index)
    {
        if (iPix >= 0 && iPix < nPixels && index < QEX_MAX_LABEL)
            pLabels[iPix] = static_cast<std::uint16_t>(index + 1);
    };

    switch (mode)
    {
    case QEX_FRAME_STRM:
    {
        for (QEXPtrChainElement* e = image.SurfaceClass.Chain.pFirst; e; e = e->pNext)
        {
            QEXSegmentRow s;
            s.pSegment = static_cast<const CQEX2DRegion2*>(e->pRecord);
            segments.push_back(s);
        }
        // Without planar grouping (STRM alone) there are no segments, and the triangles' segment
        // attribute was never written: it must not be read.
        if (segments.empty())
            break;
        // Hierarchical merging gives each segment its own pixel list; those are its pixels, whatever a
        // later step (the polygons of the convex mesh) makes of the triangle map.
        if (SegmentsHavePixelLists(image.SurfaceClass))
        {
            int index = 0;
            for (QEXPtrChainElement* e = image.SurfaceClass.Chain.pFirst; e; e = e->pNext, ++index)
            {
                const CQEX2DRegion2* pSegment = static_cast<const CQEX2DRegion2*>(e->pRecord);
                for (int i = 0; pSegment->piPix && i < pSegment->nPix; ++i)
                    label(pSegment->piPix[i], index);
            }
            break;
        }
        if (detector.triangleMap.size() != static_cast<std::size_t>(nPixels))
            break;
        const int nSegments = static_cast<int>(segments.size());
        for (int p = 0; p < nPixels; ++p)
        {
            const CQEX2DRegion2* s = PlanarSegmentAt(detector, image.RegionClass, image.SurfaceClass, p);
            if (!s)
                continue;
            // Both groupings number their segments 0, 1, ... in class order.
            assert(s->iLabel >= 0 && s->iLabel < nSegments && segments[s->iLabel].pSegment == s);
            if (s->iLabel >= 0 && s->iLabel < nSegments &&
                segments[static_cast<std::size_t>(s->iLabel)].pSegment == s)
                label(p, s->iLabel);
        }
        break;
    }
    case QEX_FRAME_3D:
    {
        for (QEXPtrChainElement* e = image.RegionClass.Chain.pFirst; e; e = e->pNext)
        {
            const CQEXObject2* pObject = static_cast<const CQEXObject2*>(e->pRecord);
            if (!IsSegment3D(pObject))
                continue;
            QEXSegmentRow s;
            s.pSegment = static_cast<const CQEX2DRegion2*>(pObject);
            const int index = static_cast<int>(segments.size());
            for (int i = 0; i < s.pSegment->nPts; ++i)
                if (const QEXDepthPoint* p = s.pSegment->ppPts[i])
                    label(p->iPix, index);
            segments.push_back(s);
        }
        break;
    }
    case QEX_FRAME_REGION:
    {
        const int listIndex = image.SurfaceClass.ListIndex8;
        for (QEXPtrChainElement* e = image.SurfaceClass.Chain.pFirst; e; e = e->pNext)
        {
            QEXSegmentRow s;
            s.pSegment = static_cast<const CQEX2DRegion2*>(e->pRecord);
            const int index = static_cast<int>(segments.size());
            const QEXObjectRange members = ObjectRange(s.pSegment, listIndex);
            for (void** pp = members.ppBegin; pp && pp < members.ppEnd; ++pp)
            {
                const CQEX2DRegion2* r = static_cast<const CQEX2DRegion2*>(*pp);
                if (!r || !r->piPix)
                    continue;
                for (int i = 0; i < r->nPix; ++i)
                    label(r->piPix[i], index);
            }
            segments.push_back(s);
        }
        break;
    }
    default:
        break;
    }
    // Pixels, points and sums of every segment from its labelled pixels.
    const bool bKinect = stereoVision.DepthTable != nullptr;
    const bool bPointMap = detector.pointMap.size() == static_cast<std::size_t>(nPixels);
    for (int p = 0; p < nPixels; ++p)
    {
        const int L = pLabels[p];
        if (L == 0)
            continue;
        QEXSegmentRow& s = segments[static_cast<std::size_t>(L - 1)];
        ++s.nPix;
        const QEXDepthPoint* pPoint = bPointMap ? MeasuredPoint(detector, p) : nullptr;
        if (!pPoint)
            continue;
        ++s.nPts;
        s.momentsU.Add(pPoint->U);
        if (bKinect)
        {
            double P[3];
            detector.PointPosition(*pPoint, P);
            s.momentsP.Add(P);
        }
    }
    for (QEXSegmentRow& s : segments)
    {
        // A plane is given only where the segment's own points determine one (three or more whose
        // pixels are not on one line): a segment of one or two labelled pixels keeps the plane of its
        // seed triangle, which its pixels do not show. Segments of hierarchical merging keep no plane
        // of their own; theirs is this fit.
        s.bPlane = FitDisparityPlane(s.momentsU, s.plane);
        const double* stored = s.pSegment->Plane;
        const bool bStored = stored[0] != 0.0 || stored[1] != 0.0 || stored[2] != 0.0;
        if (s.bPlane && bStored && mode == QEX_FRAME_3D)
            UndoSegment3DPlane(stored, stereoVision, s.plane);
        else if (s.bPlane && bStored)
            for (int i = 0; i < 3; ++i)
                s.plane[i] = stored[i];
        // Pixels on one image line see points in one plane through the camera centre, whatever their
        // depths: that plane is not the surface's.
        if (bKinect && s.bPlane)
            s.fit = FitPlane3D(s.momentsP);
    }
    return static_cast<int>(segments.size());
}

void CQEXFrameExport::MakeMesh(CQEXClass& triangles, const CQEXClass& surfaces)
{
    const int nPixels = width * height;
    const int nSegments = static_cast<int>(segments.size());
    if (vertexIndex.size() != static_cast<std::size_t>(nPixels))
        PrepareMesh();
    meshVertexPix.clear();
    meshFaces.clear();
    for (QEXPtrChainElement* e = triangles.Chain.pFirst; e; e = e->pNext)
    {
        const CQEXObject2* pObject = static_cast<const CQEXObject2*>(e->pRecord);
        if (!IsMeshTriangle(pObject))
            continue;
        const CQEX2DRegion2* t = static_cast<const CQEX2DRegion2*>(pObject);
        int pix[3];
        TriangleVertices(t, width, pix);
        if (pix[0] < 0 || pix[0] >= nPixels || pix[1] < 0 || pix[1] >= nPixels || pix[2] < 0 ||
            pix[2] >= nPixels)
            continue;
        for (int k = 0; k < 3; ++k)
        {
            int& index = vertexIndex[static_cast<std::size_t>(pix[k])];
            if (index < 0)
            {
                index = static_cast<int>(meshVertexPix.size());
                meshVertexPix.push_back(pix[k]);
            }
        }
        QEXMeshFace face;
        face.bValid = !(t->flags & QEX_TRIANGLE_INVALID);
        face.convex = face.bValid && t->iLabel >= 0 ? t->iLabel : -1;
        face.planar = -1;
        // The segment attribute holds a segment only where planar grouping ran (see above).
        const CQEX2DRegion2* s = TrianglePlanarSegment(t, triangles, surfaces);
        if (s && s->pClass == &surfaces && s->iLabel >= 0 && s->iLabel < nSegments)
            face.planar = s->iLabel;
        face.vertex[0] = vertexIndex[static_cast<std::size_t>(pix[0])];
        face.vertex[1] = vertexIndex[static_cast<std::size_t>(pix[2])];
        face.vertex[2] = vertexIndex[static_cast<std::size_t>(pix[1])];
        meshFaces.push_back(face);
    }
    for (int p : meshVertexPix)
        vertexIndex[static_cast<std::size_t>(p)] = -1;
}
