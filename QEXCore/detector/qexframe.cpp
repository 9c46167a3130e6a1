/*
 * Takes one depth image through point creation, segmentation and, in one mode only, convex
 * partitioning, and recognises point-set segments in the result. The steps depend on their order,
 * as each works on what the previous one left in the detector or the image's classes. FrameModeOf
 * turns the detector's effective flags into the mode that decides whether the last step runs.
 */
#include "detector/qexframe.h"

#include "mesh/QEXSegmentation.h"
#include "mesh/qexmesh.h"

#include <chrono>

namespace
{
double MsSince(std::chrono::steady_clock::time_point& start)
{
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - start).count();
    // One clock reading ends this step and starts the next, so no time falls between them.
    start = now;
    return ms;
}
} // namespace

QEXFrameMode FrameModeOf(unsigned flags)
{
    // The order of the tests is the precedence: with both the 3D and the STRM bit set, the mode is
    // 3D.
    if (flags & QEX_PSD_MODE_3D)
        return QEX_FRAME_3D;
    if (flags & QEX_PSD_MODE_REGION)
        return QEX_FRAME_REGION;
    if (flags & QEX_PSD_MODE_STRM)
        return QEX_FRAME_STRM;
    return QEX_FRAME_NONE;
}

QEXFrameSteps RunFrameSteps(CQEXPlanarSurfaceDetector& detector, CQEXAImage& image, QEXDepthImage* pDepth,
                            CQEXMem* pMem, CQEXMem* pScratch, int convexThr, bool bTimeSteps)
{
    QEXFrameSteps steps;
    std::chrono::steady_clock::time_point start;
    if (bTimeSteps)
        start = std::chrono::steady_clock::now();
    image.Clear();
    detector.CreatePoints(pDepth, &image, pScratch, false);
    if (bTimeSteps)
        steps.pointsMs = MsSince(start);
    detector.Segment(&image.RegionClass, &image.FaceClass, &image.SurfaceClass, pMem, QEX_PSD_MAIN_LOOP_FLAGS);
    if (bTimeSteps)
        steps.segmentMs = MsSince(start);
    // Only the STRM mode leaves mesh triangles with half-edges in RegionClass; the convex segmentation
    // has nothing to work on after the other modes.
    steps.mode = FrameModeOf(detector.EffectiveFlags(QEX_PSD_MAIN_LOOP_FLAGS));
    if (steps.mode == QEX_FRAME_STRM)
        steps.convex = SegmentConvex(detector, &image.RegionClass, &image.FaceClass, convexThr, pMem);
    // Outside STRM this interval holds little more than the mode lookup, so it is tiny but not
    // necessarily 0.
    if (bTimeSteps)
        steps.convexMs = MsSince(start);
    return steps;
}

const CQEX2DRegion2* AsSegment3D(const CQEXObject2* pObject)
{
    // The cast gives null for a null pointer as well as for an object of another type.
    const CQEX2DRegion2* pRegion = dynamic_cast<const CQEX2DRegion2*>(pObject);
    if (pRegion && !pRegion->pEdge && pRegion->ppPts && pRegion->nPts > 0)
        return pRegion;
    return nullptr;
}

int CountSegments3D(CQEXClass* pSegments)
{
    if (!pSegments)
        return 0;
    int n = 0;
    for (QEXPtrChainElement* e = pSegments->Chain.pFirst; e && pSegments->Chain.count > 0; e = e->pNext)
        n += IsSegment3D(static_cast<const CQEXObject2*>(e->pRecord));
    return n;
}
