// A detector with everything one frame needs, owned together and wired as the vision system wires
// them: the parameter pool (Mem0), the per-frame pool (Mem) and the scratch pool (Mem2); two cameras
// of the working size; depth acquisition with or without the Kinect model; the active image with its
// three classes; the detector (parameters registered with their defaults, Init run); and the
// triangulation container linked to the detector.
//
//   segmira_test::DetectorFixture f(32, 24);
//   f.Fill(700); f.At(5, 7) = 720;            // draw disparities (2047 = no depth)
//   f.RunSTRM();                              // one frame: clear pools and image, points, STRM
//   for (CQEX2DRegion2* t : f.Triangles()) ...
#pragma once

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexmesh.h"
#include "object/qexaimage.h"

#include <string>
#include <vector>

namespace segmira_test
{
struct DetectorFixtureOptions
{
    bool bKinect = true;             // Kinect model: DepthTable, intrinsics, colour pose
    int kinectScale = 0;             // 0: 640 / width (at least 1)
    int disparityRange = 64;         // "StereoVision.DisparityRange": refinement buckets of STRM
    int poolBlockSize = 32 << 20;    // block size of Mem and Mem2, bytes
};

class DetectorFixture
{
  public:
    explicit DetectorFixture(int width, int height, const DetectorFixtureOptions& options = {});
    DetectorFixture(const DetectorFixture&) = delete;
    DetectorFixture& operator=(const DetectorFixture&) = delete;

    int Width() const { return width; }
    int Height() const { return height; }

    // The depth image of depth acquisition, row by row.
    short* Depth() { return stereo.DepthImage.pData; }
    short& At(int u, int v) { return stereo.DepthImage.pData[v * width + u]; }
    void Fill(short d);

    // Copies a w x h buffer into the depth image; false (image unchanged) when the size differs.
    bool LoadDepth(const short* pData, int w, int h);
    bool LoadDepth(const std::vector<short>& data, int w, int h) { return LoadDepth(data.data(), w, h); }

    // Reads a depth image file (16-bit PNG/TIFF in millimetres, or a raw Kinect PGM) through the
    // import, halved to 320 x 240 unless bFull; false with a message in `error` when it cannot be read
    // or does not have the working size.
    bool LoadDepthFile(const std::string& path, std::string& error, bool bFull = false);

    // The start of a frame as the main loop does it: Mem cleared, the active image cleared, the
    // frame's points created.
    void BeginFrame();

    // BeginFrame, then Segment on the active image's classes with `flags`.
    void RunSegment(unsigned flags);

    // BeginFrame, then SegmentSTRM on the active image's classes (flag word QEX_PSD_MODE_STRM).
    void RunSTRM(unsigned flags = QEX_PSD_MODE_STRM);

    // Refined planar segments drawn by hand, after BeginFrame: nSegments segment objects appended to
    // the active image's SurfaceClass (iLabel 0, 1, ..., in the detector's planarSegmentTable) and
    // `labels` (per pixel a segment number, -1 for none) as the detector's planarLabels.
    void SetPlanarSegments(const std::vector<int>& labels, int nSegments);

    // The objects of the active image's RegionClass (the mesh triangles after STRM), in class order.
    std::vector<CQEX2DRegion2*> Triangles() const;

    // The triangle map entry of a pixel.
    CQEX2DRegion2* TriangleAt(int u, int v) const { return detector.triangleMap[static_cast<std::size_t>(v) * width + u]; }

    // The point of a pixel, or null.
    QEXDepthPoint* PointAt(int u, int v) const { return detector.pointMap[static_cast<std::size_t>(v) * width + u]; }

    CQEXMem mem0;
    CQEXMem mem;
    CQEXMem mem2;
    CQEXCamera left;
    CQEXCamera right;
    CQEXStereoVision stereo;
    CQEXAImage image;
    CQEXPlanarSurfaceDetector detector;
    QEXTriangulation triangulation;

  private:
    int width;
    int height;
};
} // namespace segmira_test
