/*
 * Checks how CreatePoints turns a disparity image into compact point records and a per-pixel map
 * of pointers to them, and how a QEXTriangulation sets up its storage. The point tests mostly
 * build a PointScene, write disparities into the stereo object's depth image, run Create and then
 * read nPoints, pointArray and the map. Disparity limits, camera poses and intrinsics have to be
 * changed before Create, because the records are computed there. Several tests run two frames on
 * one detector, since records and map are reused and must not carry over old contents.
 */
#include "detector/qexplanarsurfacedetector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace
{
// Depth acquisition of a w x h working image, with or without the Kinect model, and a detector on it.
struct PointScene
{
    // The scene starts with 2047 at each pixel, one above the largest disparity accepted by
    // default, so a test gets points only where it writes a disparity itself.
    PointScene(int w, int h, bool bKinect)
    {
        left.Width = w;
        left.Height = h;
        left.RectifiedImage.width = w;
        left.RectifiedImage.height = h;
        // The stereo object and the detector hold raw pointers to members of this same scene, so a
        // copied scene would still refer to the original's cameras.
        stereo.LeftCamera = &left;
        stereo.RightCamera = &right;
        stereo.Method = bKinect ? (QEX_SVS_WARP | QEX_KINECT) : QEX_SVS_WARP;
        stereo.KinectScale = 2;
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor. After a failed Init the test therefore runs on.
        EXPECT_EQ(stereo.Init(), 0);
        detector.pStereoVision = &stereo;
        detector.Init();
        Fill(2047);
    }

    void Fill(short d)
    {
        for (int i = 0; i < stereo.DepthImage.width * stereo.DepthImage.height; ++i)
            stereo.DepthImage.pData[i] = d;
    }
    // Returns a reference for reading or writing a pixel, without a bounds check.
    short& At(int u, int v) { return stereo.DepthImage.pData[v * stereo.DepthImage.width + u]; }
    void Create() { detector.CreatePoints(&stereo.DepthImage, nullptr, nullptr, false); }
    // Null where the pixel got no record. The row stride here is the left camera's width, while At
    // uses the depth image's width, so the two must agree.
    QEXDepthPoint* Point(int u, int v) { return detector.pointMap[static_cast<std::size_t>(v) * left.Width + u]; }

    CQEXCamera left;
    CQEXCamera right;
    CQEXStereoVision stereo;
    CQEXPlanarSurfaceDetector detector;
};

#if defined(__linux__)
// Resident pages among the whole pages of [p, p + bytes).
std::size_t ResidentPages(const void* p, std::size_t bytes)
{
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The start is rounded up and the end down to page borders, which works because page sizes are
    // powers of two. With 4096-byte pages, p = 4100 and 10000 bytes give first = 8192 and end =
    // 12288, that is one whole page. mincore also requires an aligned start.
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
    // A range that holds no whole page ends here; otherwise the unsigned difference below could
    // wrap to a huge size.
    if (end <= first)
        return 0;
    std::vector<unsigned char> pages((end - first) / page);
    // On failure the result is the largest size_t, so the callers' upper-bound checks fail instead
    // of passing unnoticed.
    if (::mincore(reinterpret_cast<void*>(first), end - first, pages.data()) != 0)
        return static_cast<std::size_t>(-1);
    std::size_t n = 0;
    // Only the lowest bit of each byte tells whether the page is resident; the other bits are
    // reserved.
    for (unsigned char c : pages)
        n += c & 1u;
    return n;
}
#endif
} // namespace

#if defined(__linux__)
// The point records of a 640 x 480 image take 59 MB: Init must leave their pages alone, and a frame
// makes resident only the records of its valid pixels (here one row of them, 123 KB).
TEST(CreatePoints, RecordPagesBecomeResidentOnlyForTheFramesPoints)
{
    PointScene s(640, 480, true);
    const CQEXRecordArray<QEXDepthPoint>& points = s.detector.pointArray;
    const std::size_t bytes = points.size() * sizeof(QEXDepthPoint);
    // (A page at either end may hold the allocator's own bookkeeping.)
    EXPECT_LE(ResidentPages(points.data(), bytes), 2u);
    for (int u = 0; u < 640; ++u)
        s.At(u, 0) = 700;
    s.Create();
    ASSERT_EQ(s.detector.nPoints, 640);
    // The division rounds down and the row need not start at a page border, hence the 2 pages of
    // slack below. With 4096-byte pages the row takes about 30.
    const std::size_t rowPages = 640 * sizeof(QEXDepthPoint) / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Huge pages, where the system gives them, make up to 2 MiB resident at once.
    const std::size_t hugePages = (std::size_t{2} << 20) / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages the bound is about 30 + 512 + 2 = 544, still far below the roughly
    // 14400 pages of the whole array, so touching all records would be noticed.
    EXPECT_LE(ResidentPages(points.data(), bytes), rowPages + hugePages + 2);
    EXPECT_EQ(s.detector.pointArray[639].iPix, 639);
    EXPECT_EQ(s.detector.pointArray[639].iSegment, -1);
}
#endif

// Only pixel (2, 1) is given a disparity; the others stay at 2047, above each maxD of the table,
// so the count is 0 or 1. Without useMinDisparity the lower limit is 0 and minDisparity is
// ignored: 100 passes despite a minimum of 500, and -1 does not. With it, even a negative minimum
// holds.
TEST(CreatePoints, ValidityBoundsAreInclusive)
{
    struct Case
    {
        bool useMin;
        short minD, maxD, d;
        bool valid;
    };
    const Case cases[] = {
        {false, 0, 2046, 2046, true},  {false, 0, 2046, 2047, false}, {false, 0, 800, 800, true},
        {false, 0, 800, 801, false},   {false, 0, 2046, 0, true},     {false, 0, 2046, -1, false},
        {false, 500, 2046, 100, true}, {true, 500, 2046, 500, true},  {true, 500, 2046, 499, false},
        {true, -5, 2046, -5, true},    {true, -5, 2046, -6, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "useMin " << c.useMin << " min " << c.minD << " max " << c.maxD
                                        << " d " << c.d);
        PointScene s(4, 3, false);
        s.detector.useMinDisparity = c.useMin;
        s.detector.minDisparity = c.minD;
        s.detector.maxDisparity = c.maxD;
        s.At(2, 1) = c.d;
        s.Create();
        EXPECT_EQ(s.detector.nPoints, c.valid ? 1 : 0);
        EXPECT_EQ(s.Point(2, 1) != nullptr, c.valid);
    }
}

TEST(CreatePoints, RecordHoldsPixelAndCreationDefaults)
{
    PointScene s(5, 4, false);
    s.At(3, 2) = 612;
    s.Create();
    ASSERT_EQ(s.detector.nPoints, 1);
    // Records are packed in pixel order without gaps, so the only valid pixel gets record 0
    // although its pixel index is 2 * 5 + 3 = 13.
    const QEXDepthPoint& p = s.detector.pointArray[0];
    EXPECT_EQ(s.Point(3, 2), &p);
    EXPECT_EQ(p.u, 3);
    EXPECT_EQ(p.v, 2);
    EXPECT_EQ(p.d, 612);
    EXPECT_EQ(p.iPix, 13);
    EXPECT_EQ(p.U[0], 3.0);
    EXPECT_EQ(p.U[1], 2.0);
    EXPECT_EQ(p.U[2], 612.0);
    EXPECT_EQ(p.iSegment, -1);
    EXPECT_EQ(p.iAux1, -1);
    EXPECT_EQ(p.iAux2, -1);
    EXPECT_EQ(p.pTriangle, nullptr);
    EXPECT_EQ(p.objects.count, 0);
    EXPECT_EQ(p.objects.pFirst, nullptr);
    EXPECT_EQ(p.objects.pMem, nullptr);
    EXPECT_EQ(p.flags, 0u);
}

TEST(CreatePoints, WithoutDepthTablePositionAndColourPixelStayZero)
{
    PointScene s(4, 3, false);
    // The table exists only with the Kinect model. Without it a disparity within the limits still
    // yields a record, but nothing from which to compute a position.
    ASSERT_EQ(s.stereo.DepthTable, nullptr);
    s.Fill(700);
    s.Create();
    ASSERT_EQ(s.detector.nPoints, 12);
    for (int i = 0; i < 12; ++i)
    {
        const QEXDepthPoint& p = s.detector.pointArray[i];
        EXPECT_EQ(p.P[0], 0.0);
        EXPECT_EQ(p.P[1], 0.0);
        EXPECT_EQ(p.P[2], 0.0);
        EXPECT_EQ(p.iPixRGB, 0);
    }
}

TEST(CreatePoints, NoDepthDisparityGetsRecordWithoutPosition)
{
    PointScene s(4, 3, true);
    // Raising the limit lets the value 2047 through the validity test, so the missing position
    // must come from the depth lookup and not from a rejected pixel.
    s.detector.maxDisparity = 2047;
    s.Fill(2047);
    s.Create();
    ASSERT_EQ(s.detector.nPoints, 12);
    const QEXDepthPoint* p = s.Point(1, 1);
    EXPECT_EQ(p->P[2], 0.0);
    EXPECT_EQ(p->iPixRGB, 0);
}

TEST(CreatePoints, KinectModelGivesPositionInMillimetres)
{
    PointScene s(320, 240, true);
    s.At(200, 100) = 743;  // about 1000 mm
    s.Create();
    const QEXDepthPoint* p = s.Point(200, 100);
    ASSERT_NE(p, nullptr);
    const double Z = s.stereo.DepthTable[743];
    EXPECT_NEAR(Z, 1000.0, 2.0);
    EXPECT_EQ(p->P[2], Z);
    // The comparison is exact, so the order of operations matters: Z / fu is formed first, and
    // (200 - uc) * Z / fu could differ in the last bit.
    EXPECT_EQ(p->P[0], (200 - s.stereo.uc) * (Z / s.stereo.fu));
    EXPECT_EQ(p->P[1], (100 - s.stereo.vc) * (Z / s.stereo.fv));
}

TEST(CreatePoints, ColourPixelFollowsDepthToColourProjection)
{
    PointScene s(320, 240, true);
    s.At(200, 100) = 743;
    s.Create();
    const QEXDepthPoint* p = s.Point(200, 100);
    ASSERT_NE(p, nullptr);
    const CQEX3DPose& pose = *s.stereo.DepthToRGB;
    // The point is moved into the colour camera's frame as R * (P - t): the translation is
    // subtracted before the rotation.
    double Q[3];
    for (int r = 0; r < 3; ++r)
        Q[r] = pose.R[r][0] * (p->P[0] - pose.t[0]) + pose.R[r][1] * (p->P[1] - pose.t[1]) +
               pose.R[r][2] * (p->P[2] - pose.t[2]);
    // The cast truncates toward zero, it does not round to the nearest pixel.
    const int uRGB = static_cast<int>(Q[0] * s.stereo.fuRGB / Q[2] + s.stereo.ucRGB);
    const int vRGB = static_cast<int>(Q[1] * s.stereo.fvRGB / Q[2] + s.stereo.vcRGB);
    EXPECT_EQ(p->iPixRGB, vRGB * 320 + uRGB);
    // The equality above uses the same calibration as the code under test; this looser check shows
    // that the calibration itself keeps the pixel near its depth pixel.
    EXPECT_NEAR(uRGB, 200, 15);
    EXPECT_NEAR(vRGB, 100, 15);
}

TEST(CreatePoints, ColourPixelInFirstRowOrColumnOrOutsideIsNone)
{
    // Identity pose and the depth intrinsics with the colour centre shifted: pixel (u, v) lands at
    // trunc(u + shiftU), trunc(v + shiftV).
    struct Case
    {
        int u, v;
        double shiftU, shiftV;
        int expected;  // -1: v * width + u of the landing pixel
    };
    const int w = 16, h = 12;
    // Index 0 stands for no colour pixel, and landings in row 0 or column 0 are rejected too.
    // Column 1 shifted by -0.5 truncates to 0 and gives none; column 15 shifted by 0.5 stays at 15
    // and is kept, while 1.5 leads to 16, outside the width. Row 11 shifted by 1.5 leaves the
    // height of 12 likewise.
    const Case cases[] = {
        {5, 4, 0.5, 0.5, 4 * w + 5}, {0, 4, 0.5, 0.5, 0}, {5, 0, 0.5, 0.5, 0},   {1, 1, 0.5, 0.5, w + 1},
        {1, 4, -0.5, 0.5, 0},        {15, 4, 0.5, 0.5, 4 * w + 15},           {15, 4, 1.5, 0.5, 0},
        {5, 11, 0.5, 1.5, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "(" << c.u << ", " << c.v << ") shift " << c.shiftU << ", " << c.shiftV);
        PointScene s(w, h, true);
        CQEX3DPose& pose = *s.stereo.DepthToRGB;
        for (int r = 0; r < 3; ++r)
        {
            pose.t[r] = 0.0;
            for (int k = 0; k < 3; ++k)
                pose.R[r][k] = r == k ? 1.0 : 0.0;
        }
        // With equal focal lengths and Q = P the projection undoes the back-projection, leaving u
        // + shiftU. The half-pixel shifts keep the result away from whole numbers, where a
        // rounding error could change the truncated pixel.
        s.stereo.fuRGB = s.stereo.fu;
        s.stereo.fvRGB = s.stereo.fv;
        s.stereo.ucRGB = s.stereo.uc + c.shiftU;
        s.stereo.vcRGB = s.stereo.vc + c.shiftV;
        s.At(c.u, c.v) = 743;
        s.Create();
        ASSERT_NE(s.Point(c.u, c.v), nullptr);
        EXPECT_EQ(s.Point(c.u, c.v)->iPixRGB, c.expected);
    }
}

TEST(CreatePoints, ProjectionThroughCameraPlaneGivesNoColourPixel)
{
    PointScene s(8, 6, true);
    CQEX3DPose& pose = *s.stereo.DepthToRGB;
    pose.t[2] = s.stereo.DepthTable[743];  // the colour camera sits at the point's depth: Q.z = 0
    s.At(3, 3) = 743;
    s.Create();
    EXPECT_EQ(s.Point(3, 3)->iPixRGB, 0);
}

TEST(CreatePoints, NegativeDisparityHasNoPosition)
{
    PointScene s(4, 3, true);
    // The minimum has to be switched on, or -3 would be rejected at the default lower limit of 0.
    // It then gets a record, but a negative value cannot index the depth table.
    s.detector.useMinDisparity = true;
    s.detector.minDisparity = -10;
    s.At(1, 1) = -3;
    s.Create();
    ASSERT_NE(s.Point(1, 1), nullptr);
    EXPECT_EQ(s.Point(1, 1)->P[2], 0.0);
    EXPECT_EQ(s.Point(1, 1)->iPixRGB, 0);
}

TEST(CreatePoints, RecordsAreRowMajorAndMapIsConsistent)
{
    PointScene s(7, 5, true);
    // A fixed seed and wrapping unsigned arithmetic give the same image on each run: a mix of 2047
    // and valid values from 400 to 899.
    unsigned state = 12345;
    for (int v = 0; v < 5; ++v)
        for (int u = 0; u < 7; ++u)
        {
            state = state * 1103515245u + 12345u;
            s.At(u, v) = (state >> 16) % 3 == 0 ? 2047 : static_cast<short>(400 + (state >> 16) % 500);
        }
    s.Create();
    // Also the index of the next record: invalid pixels do not advance it, which is how the loop
    // checks that the records are packed in row-major order.
    int expectedCount = 0;
    for (int i = 0; i < 35; ++i)
    {
        const QEXDepthPoint* p = s.detector.pointMap[i];
        if (s.stereo.DepthImage.pData[i] > 2046)
        {
            EXPECT_EQ(p, nullptr) << i;
            continue;
        }
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(p, &s.detector.pointArray[expectedCount]) << i;
        EXPECT_EQ(p->iPix, i);
        EXPECT_EQ(p->u + 7 * p->v, i);
        ++expectedCount;
    }
    EXPECT_EQ(s.detector.nPoints, expectedCount);
}

TEST(CreatePoints, ImageWithoutValidPixelGivesNoPointAndEmptyMap)
{
    PointScene s(6, 4, true);
    // The first frame gives all 24 pixels a record, so the map holds pointers that the empty
    // second frame has to clear.
    s.Fill(500);
    s.Create();
    s.Fill(2047);
    s.Create();
    EXPECT_EQ(s.detector.nPoints, 0);
    for (const QEXDepthPoint* p : s.detector.pointMap)
        EXPECT_EQ(p, nullptr);
}

TEST(CreatePoints, SecondFrameRewritesEveryFieldOfReusedRecords)
{
    PointScene s(4, 3, true);
    s.Fill(600);
    s.Create();
    CQEXMem mem;
    mem.Create(1024);
    static CQEX2DRegion2 triangle;
    // Each field is given a value that differs from its creation default, so a field the next
    // frame fails to reset shows up below.
    for (QEXDepthPoint& p : s.detector.pointArray)
    {
        p.pTriangle = &triangle;
        p.iSegment = 3;
        p.residual = 9.0;
        p.iList = 4;
        p.flags = 0x440;
        p.objects.pMem = &mem;
        p.objects.Add(&triangle);
    }
    s.Fill(2047);
    // Pixel 2 * 4 + 3 = 11 is the last of the image, yet it takes over record 0, which belonged to
    // pixel 0 in the first frame.
    s.At(3, 2) = 650;
    s.Create();
    ASSERT_EQ(s.detector.nPoints, 1);
    const QEXDepthPoint& p = s.detector.pointArray[0];
    EXPECT_EQ(p.iPix, 11);
    EXPECT_EQ(p.pTriangle, nullptr);
    EXPECT_EQ(p.iSegment, -1);
    EXPECT_EQ(p.residual, 0.0);
    EXPECT_EQ(p.iList, 0);
    EXPECT_EQ(p.flags, 0u);
    EXPECT_EQ(p.objects.count, 0);
    EXPECT_EQ(p.objects.pFirst, nullptr);
    EXPECT_EQ(p.objects.pMem, nullptr);
}

TEST(CreatePoints, DepthImageOfOtherSizeGivesNoPoints)
{
    PointScene s(4, 3, false);
    s.Fill(600);
    s.Create();
    // The 15 disparities would be valid by value, so the count of 0 can come only from the size, 5
    // x 3 against the detector's 4 x 3.
    std::vector<short> other(5 * 3, 600);
    QEXDepthImage image{other.data(), 5, 3};
    s.detector.CreatePoints(&image, nullptr, nullptr, false);
    EXPECT_EQ(s.detector.nPoints, 0);
    for (const QEXDepthPoint* p : s.detector.pointMap)
        EXPECT_EQ(p, nullptr);
}

TEST(CreatePoints, CopyOfPointSharesObjectList)
{
    CQEXMem mem;
    mem.Create(1024);
    QEXDepthPoint a;
    a.objects.pMem = &mem;
    int marker = 0;
    a.objects.Add(&marker);
    a.iAux3 = 5;
    a.bAux = 1;
    // The copy is shallow: both records point to the same first list element, and neither has a
    // list of its own.
    const QEXDepthPoint b = a;
    EXPECT_EQ(b.objects.pFirst, a.objects.pFirst);
    EXPECT_EQ(b.objects.count, 1);
    EXPECT_EQ(b.iAux3, 5);
    EXPECT_EQ(b.bAux, 1);
}

TEST(Triangulation, ConstructionLeavesStorageNullAndListsEmpty)
{
    QEXTriangulation t;
    EXPECT_EQ(t.ppVertex, nullptr);
    EXPECT_EQ(t.edgeBlocks, nullptr);
    EXPECT_EQ(t.scratch, nullptr);
    EXPECT_EQ(t.pROI, nullptr);
    EXPECT_EQ(t.vertexNodes, nullptr);
    EXPECT_EQ(t.edges.pFirst, nullptr);
    // In an empty list the append position is the list's own head pointer, so the first element
    // needs no special case. It is an address inside the object, which a plain memberwise copy
    // would leave pointing into the source.
    EXPECT_EQ(t.edges.ppAppend, &t.edges.pFirst);
    EXPECT_EQ(t.vertices.ppAppend, &t.vertices.pFirst);
}

TEST(Triangulation, InitAllocatesPerPixelStorageForItsSize)
{
    QEXTriangulation t;
    // The size must be set before Init, which allocates by it: 6 * 4 = 24 pixels.
    t.width = 6;
    t.height = 4;
    t.Init();
    ASSERT_NE(t.ppVertex, nullptr);
    ASSERT_NE(t.edgeBlocks, nullptr);
    ASSERT_NE(t.scratch, nullptr);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(t.ppVertex[i], nullptr);
    EXPECT_EQ(t.edgeBlocks[0].nEdges, 0);  // unbuilt storage reads as empty
    t.edgeBlocks[24].nEdges = 0;           // room for the end block after one block per pixel
    // Index 47 is the last of two scratch entries per pixel; writing it touches the end of the
    // storage that Init must provide.
    t.scratch[2 * 24 - 1].word[2] = 7;
    EXPECT_EQ(t.nBlockEdges, 0);
    EXPECT_EQ(t.nVertices, 0);
}
