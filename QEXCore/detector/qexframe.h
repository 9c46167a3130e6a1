// The steps of one frame from a depth image to planes, as the program's main loop and the library
// run them: the active image cleared, the points made, the segmentation the detector's flags choose,
// and after STRM the convex segments of the mesh. One definition, so that every caller gets the same
// results from the same depth image.
#pragma once

#include "detector/qexplanarsurfacedetector.h"
#include "mem/qexmem.h"
#include "object/qexaimage.h"
#include "object/qexobject.h"

// Segmentation mode that a frame ran, from the detector's effective flags.
enum QEXFrameMode
{
    QEX_FRAME_NONE = 0,
    QEX_FRAME_3D,     // "3D": RegionClass holds point-set segments
    QEX_FRAME_REGION, // REGION/EDGE: surfaces in SurfaceClass
    QEX_FRAME_STRM,   // STRM: RegionClass holds mesh triangles, SurfaceClass planar segments
};

// The mode that Segment runs for an effective flags word.
QEXFrameMode FrameModeOf(unsigned flags);

// What the steps of one frame gave.
struct QEXFrameSteps
{
    int mode = QEX_FRAME_NONE;
    int convex = 0; // convex segments (STRM only)
    // Wall-clock times of the steps, milliseconds; 0 unless asked for.
    double pointsMs = 0.0;
    double segmentMs = 0.0;
    double convexMs = 0.0;
};

// One frame: clears the active image, makes the points of pDepth (scratch: pScratch), segments into
// the image's classes in pMem with the main loop's flags word, and after STRM partitions the mesh into
// convex segments with threshold convexThr ((u, v, d) units). The segment boundaries are not marked
// here (MarkSegmentBoundaries), so that the caller's frame clock can leave them out. With bTimeSteps
// the steps' wall-clock times are read (three clock reads more).
QEXFrameSteps RunFrameSteps(CQEXPlanarSurfaceDetector& detector, CQEXAImage& image, QEXDepthImage* pDepth,
                            CQEXMem* pMem, CQEXMem* pScratch, int convexThr, bool bTimeSteps = false);

// The region as a "3D" segment, or null: a region of the segment class with a point array and no
// half-edge (mesh triangles have one).
const CQEX2DRegion2* AsSegment3D(const CQEXObject2* pObject);

// True for a "3D" segment (see above).
inline bool IsSegment3D(const CQEXObject2* pObject)
{
    return AsSegment3D(pObject) != nullptr;
}

// Number of "3D" segments in the class; 0 for a null class.
int CountSegments3D(CQEXClass* pSegments);
