/*
 * Walks the class's record chain, passes over records that AsSegment3D turns down, and blends the
 * pixels of the rest with a palette colour directly in the caller's image. The palette repeats
 * after 12 segments, so segments 0 and 12 share a colour.
 */
#include "qexsegment3d_draw.h"

#include "mesh/qexmesh.h"
#include "object/qexobject.h"

namespace
{
// Well-separated saturated colours, blue-green-red.
const cv::Vec3b kPalette[QEX_SEGMENT3D_PALETTE_SIZE] = {
    {0, 0, 255},   {0, 255, 0},     {255, 0, 0},   {0, 255, 255}, {255, 0, 255},   {255, 255, 0},
    {0, 128, 255}, {255, 0, 128},   {0, 255, 128}, {128, 0, 255}, {128, 128, 0},   {0, 64, 128},
};
} // namespace

cv::Vec3b Segment3DColour(int iSegment) { return kPalette[iSegment % QEX_SEGMENT3D_PALETTE_SIZE]; }

int DrawSegments3D(cv::Mat& image, CQEXClass* pSegments, int zoom)
{
    if (!pSegments || image.type() != CV_8UC3 || zoom < 1)
        return 0;
    int iSegment = 0;
    for (QEXPtrChainElement* e = pSegments->Chain.pFirst; e && pSegments->Chain.count > 0; e = e->pNext)
    {
        const CQEX2DRegion2* pSegment = AsSegment3D(static_cast<const CQEXObject2*>(e->pRecord));
        if (!pSegment)
            continue;
        // The index moves on just for painted segments, so a skipped record uses up no colour.
        const cv::Vec3b colour = Segment3DColour(iSegment++);
        for (int i = 0; i < pSegment->nPts; ++i)
        {
            const QEXDepthPoint* p = pSegment->ppPts[i];
            const int x0 = p->u * zoom, y0 = p->v * zoom;
            if (p->u < 0 || p->v < 0 || x0 >= image.cols || y0 >= image.rows)
                continue;
            for (int y = y0; y < y0 + zoom && y < image.rows; ++y)
            {
                cv::Vec3b* row = image.ptr<cv::Vec3b>(y);
                // Adding 1 rounds the mean up: background 100 with colour 255 gives 356 / 2 = 178.
                for (int x = x0; x < x0 + zoom && x < image.cols; ++x)
                    for (int ch = 0; ch < 3; ++ch)
                        row[x][ch] = static_cast<unsigned char>((row[x][ch] + colour[ch] + 1) / 2);
            }
        }
    }
    return iSegment;
}
