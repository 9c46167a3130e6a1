// "3D" segmentation: label and component mode, the size thresholds, hole bridging, the image frame,
// the plane conversion, and real frames.
#include "qeximport.h"
#include "sampling_rig.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
using segmira_test::SamplingRig;

constexpr unsigned kLabelMode = QEX_PSD_MODE_3D;
constexpr unsigned kMainLoop = QEX_PSD_MAIN_LOOP_FLAGS;

// Disparities d = a*u + b*v + c on the pixels u0 <= u < u1, v0 <= v < v1.
void FillPlane(SamplingRig& rig, int u0, int v0, int u1, int v1, int a, int b, int c)
{
    for (int v = v0; v < v1; ++v)
        for (int u = u0; u < u1; ++u)
            rig.At(u, v) = static_cast<short>(a * u + b * v + c);
}

// The first n pixels in row order get d = 2u + 3v + c.
void FillFirstPixels(SamplingRig& rig, int first, int n, int c)
{
    for (int i = first; i < first + n; ++i)
    {
        const int u = i % rig.width, v = i / rig.width;
        rig.At(u, v) = static_cast<short>(2 * u + 3 * v + c);
    }
}

// The plane of a segment taken back from its output form: d = a*u + b*v + c.
struct DetectorPlane
{
    DetectorPlane(const CQEX2DRegion2& segment, double K)
        : a(16 * segment.Plane[0]), b(16 * segment.Plane[1]), c(16 * (segment.Plane[2] - K))
    {
    }
    double Residual(const QEXDepthPoint& p) const { return a * p.U[0] + b * p.U[1] + c - p.U[2]; }
    double a, b, c;
};

int CountWithSegment(const CQEXPlanarSurfaceDetector& d, int iSegment)
{
    int n = 0;
    for (int i = 0; i < d.nPoints; ++i)
        n += d.pointArray[static_cast<std::size_t>(i)].iSegment == iSegment;
    return n;
}
} // namespace

TEST(Segment3DLabelMode, ExactPlaneGivesOneSegmentThatReproducesItsPoints)
{
    SamplingRig rig(50, 40, 3, 160.5, 150.0);  // K = -7.5
    FillPlane(rig, 0, 0, 50, 40, 2, 3, 100);
    rig.MakePoints();
    rig.detector.Segment3D(&rig.segments, kLabelMode);

    const std::vector<CQEX2DRegion2*> segments = rig.Segments();
    ASSERT_EQ(segments.size(), 1u);
    const CQEX2DRegion2& s = *segments[0];
    EXPECT_EQ(s.nPts, 2000);
    EXPECT_EQ(s.PlaneThr, 16.0);
    const DetectorPlane plane(s, rig.K());
    for (int i = 0; i < s.nPts; ++i)
        ASSERT_NEAR(plane.Residual(*s.ppPts[i]), 0.0, 1e-9) << "point " << i;
    EXPECT_EQ(CountWithSegment(rig.detector, 0), 2000);
}

TEST(Segment3DLabelMode, ConfiguredFlagsRunLabelModeOnEveryPoint)
{
    SamplingRig rig(50, 40);
    FillPlane(rig, 0, 0, 50, 40, 1, -2, 400);
    rig.MakePoints();
    rig.detector.configFlags = QEX_PSD_INTERNAL_FLAGS | QEX_PSD_MODE_3D;
    rig.detector.Segment(&rig.segments, nullptr, nullptr, &rig.frameMem, kMainLoop);

    const std::vector<CQEX2DRegion2*> segments = rig.Segments();
    ASSERT_EQ(segments.size(), 1u);
    // The frame's points too, which component mode leaves out, and the count score's threshold.
    EXPECT_EQ(segments[0]->nPts, 2000);
    EXPECT_EQ(rig.detector.inlierThr, 16.0);
}

TEST(Segment3DLabelMode, SetSmallerThanTheMinimumIsNotSearched)
{
    struct Case
    {
        int nPoints;
        std::size_t nSegments;
    };
    for (const Case k : {Case{1000, 1}, Case{999, 0}})
    {
        SCOPED_TRACE(k.nPoints);
        SamplingRig rig(50, 40);
        FillFirstPixels(rig, 0, k.nPoints, 50);
        rig.MakePoints();
        rig.detector.Segment3D(&rig.segments, kLabelMode);
        EXPECT_EQ(rig.Segments().size(), k.nSegments);
    }
}

TEST(Segment3DLabelMode, PlaneNeedsTheMinimumNumberOfInliers)
{
    struct Case
    {
        int nOnPlane;
        std::size_t nSegments;
    };
    for (const Case k : {Case{1000, 1}, Case{999, 0}})
    {
        SCOPED_TRACE(k.nOnPlane);
        SamplingRig rig(50, 40);
        // 1200 points: the plane, then the rest 500 disparities farther.
        FillFirstPixels(rig, 0, k.nOnPlane, 50);
        FillFirstPixels(rig, k.nOnPlane, 1200 - k.nOnPlane, 550);
        rig.MakePoints();
        rig.detector.Segment3D(&rig.segments, kLabelMode);
        const std::vector<CQEX2DRegion2*> segments = rig.Segments();
        ASSERT_EQ(segments.size(), k.nSegments);
        if (k.nSegments)
        {
            EXPECT_EQ(segments[0]->nPts, 1000);
        }
        // The inliers of a dropped set carry no segment index.
        EXPECT_EQ(CountWithSegment(rig.detector, -1), 1200 - static_cast<int>(k.nSegments) * 1000);
    }
}

TEST(Segment3DComponents, SearchKeepsGroupsThatVisitEnoughPixels)
{
    struct Case
    {
        const char* name;
        int w, h;  // the patch
        unsigned flags;
        std::size_t nSets;
    };
    const Case cases[] = {
        {"999 pixels", 27, 37, 0, 0},
        {"1000 pixels", 25, 40, 0, 1},
        {"900 points and bridged holes", 30, 30, QEX_PSD_BRIDGE_HOLES, 1},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        SamplingRig rig(80, 60);
        FillPlane(rig, 10, 10, 10 + k.w, 10 + k.h, 1, 1, 200);
        rig.MakePoints();
        CQEXPlanarSurfaceDetector& d = rig.detector;
        std::vector<QEXDepthPoint*> points;
        for (int i = 0; i < d.nPoints; ++i)
            points.push_back(&d.pointArray[static_cast<std::size_t>(i)]);
        d.ResetLabelMap();
        d.SetPixelLabels(points.data(), d.nPoints, 0);
        CQEXMChain sets(&rig.scratchMem, sizeof(QEXPointSet));
        d.ConnectedComponents(points.data(), d.nPoints, &sets, k.flags);
        ASSERT_EQ(static_cast<std::size_t>(sets.count), k.nSets);
        if (k.nSets)
        {
            EXPECT_EQ(static_cast<QEXPointSet*>(sets.pFirst->Record())->Size(), k.w * k.h);
        }
    }
}

TEST(Segment3DComponents, HolesBridgeGapsOfUpToTenPixels)
{
    struct Case
    {
        int gap;
        std::vector<int> sizes;
    };
    for (const Case& k : {Case{10, {2400}}, Case{11, {1200, 1200}}})
    {
        SCOPED_TRACE(k.gap);
        SamplingRig rig(100, 50);
        // Two 30 x 40 patches of one plane, `gap` columns without points between them.
        FillPlane(rig, 5, 5, 35, 45, 1, 2, 300);
        FillPlane(rig, 35 + k.gap, 5, 65 + k.gap, 45, 1, 2, 300);
        rig.MakePoints();
        rig.detector.Segment3D(&rig.segments, kMainLoop);
        std::vector<int> sizes;
        for (const CQEX2DRegion2* s : rig.Segments())
            sizes.push_back(s->nPts);
        EXPECT_EQ(sizes, k.sizes);
    }
}

TEST(Segment3DComponents, FramePixelsNeverJoinASegment)
{
    SamplingRig rig(60, 50);
    FillPlane(rig, 0, 0, 60, 50, 2, -1, 300);
    rig.MakePoints();
    // Through the detector's entry: the main loop's flags select component mode.
    rig.detector.Segment(&rig.segments, nullptr, nullptr, &rig.frameMem, kMainLoop);
    const std::vector<CQEX2DRegion2*> segments = rig.Segments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0]->nPts, 58 * 48);
    for (int i = 0; i < segments[0]->nPts; ++i)
    {
        const QEXDepthPoint* p = segments[0]->ppPts[i];
        ASSERT_TRUE(p->u > 0 && p->u < 59 && p->v > 0 && p->v < 49) << p->u << "," << p->v;
    }
}

TEST(Segment3DComponents, OfEqualSetsTheFirstInTheListGoesFirst)
{
    SamplingRig rig(110, 40);
    // Equal patches on different planes; the left one's first point comes first in row order.
    FillPlane(rig, 5, 5, 45, 35, 1, 1, 200);
    FillPlane(rig, 65, 5, 105, 35, -1, 2, 600);
    rig.MakePoints();
    rig.detector.Segment3D(&rig.segments, kMainLoop);
    const std::vector<CQEX2DRegion2*> segments = rig.Segments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0]->ppPts[0]->u, 5);
    EXPECT_EQ(segments[1]->ppPts[0]->u, 65);
}

TEST(Segment3D, NoUsableSetLeavesTheContainerEmptyAndTheScratchPoolCleared)
{
    struct Case
    {
        const char* name;
        int nPoints;
        unsigned flags;
    };
    const Case cases[] = {
        {"no point, component mode", 0, kMainLoop},
        {"no point, label mode", 0, kLabelMode},
        {"only small groups", 300, kMainLoop},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        SamplingRig rig(50, 40);
        FillPlane(rig, 10, 10, 10 + k.nPoints / 25, 35, 1, 1, 100);
        rig.MakePoints();
        // A leftover object of an earlier frame goes.
        static const CQEX2DRegion2 prototype;
        prototype.NewIn(&rig.segments);
        rig.detector.Segment3D(&rig.segments, k.flags);
        EXPECT_EQ(rig.segments.Chain.count, 0);
        EXPECT_EQ(rig.scratchMem.pFree, reinterpret_cast<char*>(rig.scratchMem.pFirst + 1));
    }
}

// A segment's points are inliers (|r| <= PlaneThr) of the sampled plane, but its stored plane is the
// least-squares refit of those points, which moves some of them past PlaneThr (on the recorded frames
// up to about twice PlaneThr, for up to a few percent of a segment's points). What the refit keeps
// for certain: it minimises the sum of squared residuals, so their root mean square stays within
// PlaneThr, and the residuals are orthogonal to 1, U and V.
TEST(Segment3D, RealFramesGiveSegmentsWithinTheirThresholdInTheMean)
{
    SEGMIRA_REQUIRE_DATA("kinect-oni/depth-png");
    std::vector<std::string> files;
    for (const char* folder :
         {"kinect-oni/depth-png", "rgbd-formats/redwood/depth", "openni-frames/depth-png", "openni-frames/tiff"})
    {
        const std::filesystem::path dir = segmira_test::SharedData() / folder;
        if (!std::filesystem::is_directory(dir))
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".png" || entry.path().extension() == ".tiff")
                files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());

    SamplingRig rig(320, 240, 0, 160.0, 152.5);
    int nSegments = 0;
    for (const std::string& file : files)
    {
        SCOPED_TRACE(file);
        std::vector<short> depth;
        int w = 0, h = 0;
        std::string error;
        ASSERT_TRUE(ImportDepthFile(file, QEX_IMPORT_MILLIMETRES, false, depth, w, h, error)) << error;
        ASSERT_EQ(w, 320);
        ASSERT_EQ(h, 240);
        rig.depth = depth;
        rig.MakePoints();
        rig.detector.Segment3D(&rig.segments, kMainLoop);
        for (const CQEX2DRegion2* s : rig.Segments())
        {
            ++nSegments;
            const DetectorPlane plane(*s, rig.K());
            ASSERT_GT(s->nPts, 0);
            double sr = 0, sru = 0, srv = 0, srr = 0, scale = 0;
            for (int i = 0; i < s->nPts; ++i)
            {
                const QEXDepthPoint& p = *s->ppPts[i];
                const double r = plane.Residual(p);
                sr += r;
                sru += r * p.U[0];
                srv += r * p.U[1];
                srr += r * r;
                scale += std::fabs(r) * (1 + p.U[0] + p.U[1]);
            }
            EXPECT_LE(std::sqrt(srr / s->nPts), s->PlaneThr * (1 + 1e-9));
            EXPECT_LE(std::fabs(sr) + std::fabs(sru) + std::fabs(srv), 1e-6 * scale);
        }
        rig.frameMem.Clear();
    }
    EXPECT_GT(nSegments, 0);
}
