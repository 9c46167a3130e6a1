// A detector ready for plane sampling and "3D" segmentation on a w x h working image: depth
// acquisition with two cameras (the plane conversion constant K set by the caller's choice of
// MinDisparity and principal points), a frame pool, a scratch pool and a segment class.
#pragma once

#include "detector/qexplanarsurfacedetector.h"

#include <vector>

namespace segmira_test
{
struct SamplingRig
{
    // K = minDisparity - (ucLeft - ucRight).
    SamplingRig(int w, int h, int minDisparity = 0, double ucLeft = 0.0, double ucRight = 0.0)
        : width(w), height(h), depth(static_cast<std::size_t>(w) * h, QEX_NO_DEPTH)
    {
        left.Width = w;
        left.Height = h;
        left.RectifiedImage.width = w;
        left.RectifiedImage.height = h;
        left.uc = ucLeft;
        right.uc = ucRight;
        stereo.LeftCamera = &left;
        stereo.RightCamera = &right;
        stereo.MinDisparity = minDisparity;
        frameMem.Create(16 << 20);
        scratchMem.Create(16 << 20);
        detector.pStereoVision = &stereo;
        detector.pFrameMem = &frameMem;
        detector.pScratchMem = &scratchMem;
        detector.Init();
        segments.pMem = &frameMem;
        segments.Init();
    }
    SamplingRig(const SamplingRig&) = delete;
    SamplingRig& operator=(const SamplingRig&) = delete;

    double K() const { return stereo.MinDisparity - (left.uc - right.uc); }

    short& At(int u, int v) { return depth[static_cast<std::size_t>(v) * width + u]; }

    // Points of the current depth image (2047 = no point).
    void MakePoints()
    {
        QEXDepthImage image{depth.data(), width, height};
        detector.CreatePoints(&image, nullptr, &scratchMem, false);
    }

    // The segments of the class in creation order.
    std::vector<CQEX2DRegion2*> Segments()
    {
        std::vector<CQEX2DRegion2*> out;
        segments.Chain.Start();
        while (segments.Chain.pNext)
            out.push_back(static_cast<CQEX2DRegion2*>(segments.Chain.GetNext()));
        return out;
    }

    int width;
    int height;
    std::vector<short> depth;
    CQEXCamera left;
    CQEXCamera right;
    CQEXStereoVision stereo;
    CQEXMem frameMem;
    CQEXMem scratchMem;
    CQEXPlanarSurfaceDetector detector;
    CQEXC2D segments;
};
} // namespace segmira_test
