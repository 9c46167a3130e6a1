// Display of "3D" segments: their pixels painted over the background in a colour per segment.
//
// "3D" segments are those of IsSegment3D (mesh triangles are drawn by their edges instead). Segment
// i, counted in class order among the "3D" segments, gets palette colour i modulo the palette size;
// each of its pixels becomes the mean of the background and that colour (half-transparent). With zoom z, pixel (u, v) covers the
// z x z block whose top-left corner is (z·u, z·v), matching the zoomed background.
#pragma once

#include "detector/qexframe.h"

#include <opencv2/core.hpp>

// Colours of the palette.
constexpr int QEX_SEGMENT3D_PALETTE_SIZE = 12;

// Palette colour (blue, green, red) of the segment with index iSegment >= 0.
cv::Vec3b Segment3DColour(int iSegment);

// Paints the "3D" segments of the class into `image` (8-bit, 3 channels, BGR) at zoom 1 or more.
// Pixels that fall outside the image are skipped. Returns the number of segments painted; an image of
// another type, a null class or a zoom below 1 paints nothing.
int DrawSegments3D(cv::Mat& image, CQEXClass* pSegments, int zoom);
