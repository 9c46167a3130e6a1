// Display of the planar segments of the STRM mode (planar grouping or hierarchical merging).
#pragma once

#include "detector/qexplanarsurfacedetector.h"
#include "object/qexobject.h"

#include <opencv2/core.hpp>

// Paints every pixel of a planar segment in the segment's own colour, blended with what the image
// shows (weight `alpha` of the colour, 0 ... 1); pixels of no segment are left alone. `image` is
// CV_8UC3 of the working size or a whole multiple of it (the 2x zoom): each working pixel covers its
// block of image pixels. Segments with their own pixel lists (hierarchical merging) are painted from
// those lists, others through the triangle map, so the painting shows the pixels that --save labels.
// The colour of segment number k (its iLabel) is a fixed hue sequence, the same
// in every frame. Reads the detector's triangle map, the triangles' pSegment and the segments'
// numbers (PlanarSegmentLabels); an image of another size or type is left unchanged. Linear in the
// image pixels; no heap allocation.
void DrawPlanarSegments(cv::Mat& image, const CQEXPlanarSurfaceDetector& detector, const CQEXClass& triangles,
                        const CQEXClass& segments, double alpha = 0.6);

// Colour (B, G, R) of planar segment number k.
cv::Vec3b PlanarSegmentColour(int k);

// Number of planar segments of the frame: the objects of the segment class (the active image's
// SurfaceClass) after STRM with "PLANAR".
int CountPlanarSegments(const CQEXClass& segments);
