// Display of "3D" segments: their pixels painted over the background in a colour per segment.
//
// A "3D" segment is a region of the segment class with a point array and no half-edge (mesh
// triangles have one and are drawn by their edges instead). Segment i, counted in class order among
// the "3D" segments, gets palette colour i modulo the palette size; each of its pixels becomes the
// mean of the background and that colour (half-transparent). With zoom z, pixel (u, v) covers the
// z x z block whose top-left corner is (z·u, z·v), matching the zoomed background.
#pragma once

#include <opencv2/core.hpp>

class CQEXClass;
class CQEXObject2;

// Colours of the palette.
constexpr int QEX_SEGMENT3D_PALETTE_SIZE = 12;

// True for a "3D" segment (see above).
bool IsSegment3D(const CQEXObject2* pObject);

// Number of "3D" segments in the class; 0 for a null class.
int CountSegments3D(CQEXClass* pSegments);

// Palette colour (blue, green, red) of the segment with index iSegment >= 0.
cv::Vec3b Segment3DColour(int iSegment);

// Paints the "3D" segments of the class into `image` (8-bit, 3 channels, BGR) at zoom 1 or more.
// Pixels that fall outside the image are skipped. Returns the number of segments painted; an image of
// another type, a null class or a zoom below 1 paints nothing.
int DrawSegments3D(cv::Mat& image, CQEXClass* pSegments, int zoom);
