/*
 * Wires memory pools, cameras, depth acquisition, active image, detector and triangulation into
 * one object that can run single frames in a test. The constructor assigns sizes and pointers
 * before the matching Init calls and leaves the depth image without depth. A test then draws or
 * loads disparities and calls a Run method, which goes through BeginFrame before segmenting.
 * Results are read from the image's classes and the detector's maps.
 */
#include "detector_fixture.h"

#include "qeximport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace segmira_test
{
DetectorFixture::DetectorFixture(int w, int h, const DetectorFixtureOptions& options) : width(w), height(h)
{
    mem0.Create(1 << 20);
    mem.Create(options.poolBlockSize);
    mem2.Create(options.poolBlockSize);

    left.SetImageSize(w, h);
    right.SetImageSize(w, h);
    stereo.Method = options.bKinect ? (QEX_SVS_WARP | QEX_KINECT) : QEX_SVS_WARP;
    // The default scale maps the width to 640: 32 gives 20 and 320 gives 2. For 1280 the quotient
    // is 0, so the outer max raises it to 1; the inner one prevents division by zero.
    stereo.KinectScale = options.kinectScale > 0 ? options.kinectScale : std::max(1, 640 / std::max(1, w));
    stereo.DisparityRange = options.disparityRange;
    stereo.LeftCamera = &left;
    stereo.RightCamera = &right;
    stereo.pMem = &mem;
    stereo.pMem2 = &mem2;
    // A failed Init is recorded as a test failure but construction continues, which is why Fill
    // and LoadDepth test the image buffer for null.
    EXPECT_EQ(stereo.Init(), 0) << "depth acquisition of " << w << " x " << h;

    image.Mem = &mem;
    image.Mem2 = &mem2;
    image.pLeftCamera = &left;
    image.pRightCamera = &right;
    image.Init();

    detector.CreateParamList(&mem0);
    detector.pStereoVision = &stereo;
    detector.pAImage = &image;
    detector.pFrameMem = &mem;
    detector.pScratchMem = &mem2;
    detector.Init();

    triangulation.width = w;
    triangulation.height = h;
    triangulation.Init();
    detector.pTriangulator = &triangulation;

    Fill(QEX_NO_DEPTH);
}

void DetectorFixture::Fill(short d)
{
    if (stereo.DepthImage.pData)
        std::fill(stereo.DepthImage.pData, stereo.DepthImage.pData + static_cast<std::size_t>(width) * height, d);
}

bool DetectorFixture::LoadDepth(const short* pData, int w, int h)
{
    if (w != width || h != height || !stereo.DepthImage.pData)
        return false;
    std::memcpy(stereo.DepthImage.pData, pData, sizeof(short) * static_cast<std::size_t>(w) * h);
    return true;
}

bool DetectorFixture::LoadDepthFile(const std::string& path, std::string& error, bool bFull)
{
    std::vector<short> data;
    int w = 0;
    int h = 0;
    if (!ImportDepthFile(path, QEX_IMPORT_MILLIMETRES, bFull, data, w, h, error))
        return false;
    // The import decides the size, so a file matches only a fixture built with the size it
    // delivers.
    if (!LoadDepth(data, w, h))
    {
        error = path + ": " + std::to_string(w) + " x " + std::to_string(h) + " is not the working size " +
                std::to_string(width) + " x " + std::to_string(height);
        return false;
    }
    return true;
}

void DetectorFixture::BeginFrame()
{
    // The pool and the image are cleared before new points are made from the current depth image,
    // so depth must be drawn or loaded before this call.
    mem.Clear();
    image.Clear();
    detector.CreatePoints(&stereo.DepthImage, &image, &mem2, false);
}

void DetectorFixture::RunSegment(unsigned flags)
{
    BeginFrame();
    detector.Segment(&image.RegionClass, &image.FaceClass, &image.SurfaceClass, &mem, flags);
}

void DetectorFixture::RunSTRM(unsigned flags)
{
    BeginFrame();
    detector.SegmentSTRM(&image.RegionClass, &image.FaceClass, &image.SurfaceClass, &mem, flags);
}

// planarSegmentTable is indexed without being resized, so it must already hold at least nSegments
// entries.
void DetectorFixture::SetPlanarSegments(const std::vector<int>& labels, int nSegments)
{
    const CQEX2DRegion2 prototype;
    for (int k = 0; k < nSegments; ++k)
    {
        CQEX2DRegion2* s = prototype.NewIn(&image.SurfaceClass);
        s->iLabel = k;
        detector.planarSegmentTable[static_cast<std::size_t>(k)] = s;
    }
    detector.planarLabels = labels;
}

std::vector<CQEX2DRegion2*> DetectorFixture::Triangles() const
{
    std::vector<CQEX2DRegion2*> out;
    for (const QEXPtrChainElement* el = image.RegionClass.Chain.pFirst; el; el = el->pNext)
        out.push_back(static_cast<CQEX2DRegion2*>(el->pRecord));
    return out;
}
} // namespace segmira_test
