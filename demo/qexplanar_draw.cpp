/*
 * Paints the planar segments into an 8-bit colour image and turns a segment number into its
 * colour. DrawPlanarSegments first checks that the image is a whole multiple of the working size,
 * then takes one of two paths: segments that carry pixel lists are painted list by list, otherwise
 * each image pixel is looked up through PlanarSegmentAt. Both paths take the colour from
 * PlanarSegmentColour and mix it in with the same blend. No state is kept between calls.
 */
#include "qexplanar_draw.h"

#include "mesh/qexplanar.h"

#include <algorithm>
#include <cmath>

// Converts hue, saturation and value to a byte colour. For k = 1 the hue is 3.708, so sector 3
// with f = 0.708 gives r = 0.15, g = 0.398, b = 1, returned as (255, 101, 38).
cv::Vec3b PlanarSegmentColour(int k)
{
    // Hues a golden-ratio step apart, so that segments made one after the other differ clearly;
    // saturation and value vary slowly for the segments whose hues come close.
    const double golden = 0.6180339887498949;
    const double hue = std::fmod(static_cast<double>(k < 0 ? -k : k) * golden, 1.0) * 6.0;
    const double s = (k / 7) % 2 ? 0.55 : 0.85;
    const double v = (k / 3) % 2 ? 0.80 : 1.0;
    const int sector = static_cast<int>(hue) % 6;
    const double f = hue - std::floor(hue);
    const double p = v * (1.0 - s);
    const double q = v * (1.0 - s * f);
    const double t = v * (1.0 - s * (1.0 - f));
    double r = v, g = t, b = p;
    switch (sector)
    {
    case 0:
        r = v;
        g = t;
        b = p;
        break;
    case 1:
        r = q;
        g = v;
        b = p;
        break;
    case 2:
        r = p;
        g = v;
        b = t;
        break;
    case 3:
        r = p;
        g = q;
        b = v;
        break;
    case 4:
        r = t;
        g = p;
        b = v;
        break;
    default:
        r = v;
        g = p;
        b = q;
        break;
    }
    auto byte = [](double x)
    { return static_cast<unsigned char>(std::clamp(std::floor(x * 255.0 + 0.5), 0.0, 255.0)); };
    return cv::Vec3b(byte(b), byte(g), byte(r));
}

void DrawPlanarSegments(cv::Mat& image, const CQEXPlanarSurfaceDetector& detector, const CQEXClass& triangles,
                        const CQEXClass& segments, double alpha)
{
    const int w = detector.width;
    const int h = detector.height;
    // The zoom must be whole and equal in both directions: 1280 x 960 over 640 x 480 gives 2. The
    // map size is checked because the lookups index it by working pixel.
    if (w <= 0 || h <= 0 || image.type() != CV_8UC3 || image.cols % w != 0 || image.rows % h != 0 ||
        image.cols / w != image.rows / h || image.cols == 0 ||
        detector.triangleMap.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
        return;
    const int zoom = image.cols / w;
    const double a = std::clamp(alpha, 0.0, 1.0);
    auto blend = [a](cv::Vec3b& px, const cv::Vec3b& colour)
    {
        for (int c = 0; c < 3; ++c)
            px[c] = static_cast<unsigned char>(std::floor(a * colour[c] + (1.0 - a) * px[c] + 0.5));
    };
    if (SegmentsHavePixelLists(segments))
    {
        const int nPixels = w * h;
        for (const QEXPtrChainElement* e = segments.Chain.pFirst; e; e = e->pNext)
        {
            const CQEX2DRegion2* s = static_cast<const CQEX2DRegion2*>(e->pRecord);
            const cv::Vec3b colour = PlanarSegmentColour(s->iLabel);
            for (int i = 0; s->piPix && i < s->nPix; ++i)
            {
                const int p = s->piPix[i];
                // An index outside the working image would address rows beyond the image.
                if (p < 0 || p >= nPixels)
                    continue;
                // With w = 640 and zoom 2, pixel 1283 is row 2, column 3, and covers image rows 4
                // and 5, columns 6 and 7.
                for (int y = (p / w) * zoom; y < (p / w + 1) * zoom; ++y)
                {
                    cv::Vec3b* row = image.ptr<cv::Vec3b>(y);
                    for (int x = (p % w) * zoom; x < (p % w + 1) * zoom; ++x)
                        blend(row[x], colour);
                }
            }
        }
        return;
    }
    for (int y = 0; y < image.rows; ++y)
    {
        cv::Vec3b* row = image.ptr<cv::Vec3b>(y);
        const int v = y / zoom;
        int lastLabel = -1;
        cv::Vec3b colour;
        for (int x = 0; x < image.cols; ++x)
        {
            const CQEX2DRegion2* s = PlanarSegmentAt(detector, triangles, segments, v * w + x / zoom);
            if (!s)
                continue;
            // The colour is computed again only when the label changes along the row; the test for
            // a negative lastLabel makes the first segment pixel of a row compute it too.
            if (s->iLabel != lastLabel || lastLabel < 0)
            {
                lastLabel = s->iLabel;
                colour = PlanarSegmentColour(s->iLabel);
            }
            blend(row[x], colour);
        }
    }
}

int CountPlanarSegments(const CQEXClass& segments)
{
    return segments.Chain.count;
}
