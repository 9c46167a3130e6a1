// Painting "3D" segments over a background.
#include "mesh/qexmesh.h"
#include "object/qexobject.h"
#include "qexsegment3d_draw.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace
{
// A segment class with segments made of given pixels.
struct SegmentScene
{
    SegmentScene()
    {
        mem.Create(1 << 20);
        segments.pMem = &mem;
        segments.Init();
        // Each segment keeps raw pointers into this vector, so one scene may hold at most 64
        // pixels over all its segments. A 65th would reallocate the vector and leave the earlier
        // ppPts entries dangling.
        points.reserve(64);
    }
    // Each pair is (u, v), that is column first, then row. The new segment goes into the scene's
    // container, and its pointer array comes from mem.
    CQEX2DRegion2* AddSegment(const std::vector<std::pair<int, int>>& pixels)
    {
        // The prototype is only there to call NewIn on; it never joins the container itself.
        static const CQEX2DRegion2 prototype;
        CQEX2DRegion2* s = prototype.NewIn(&segments);
        s->ppPts = mem.New<QEXDepthPoint*>(pixels.size());
        s->nPts = static_cast<int>(pixels.size());
        for (std::size_t i = 0; i < pixels.size(); ++i)
        {
            points.emplace_back();
            points.back().u = pixels[i].first;
            points.back().v = pixels[i].second;
            s->ppPts[i] = &points.back();
        }
        return s;
    }
    CQEXMem mem;
    CQEXC2D segments;
    std::vector<QEXDepthPoint> points;  // reserved: pointers stay valid
};

const cv::Vec3b kGrey(100, 100, 100);

// Expected result of painting at half opacity, with halves rounded up: 100 and 51 give (100 + 51 +
// 1) / 2 = 76. The sum is computed as int, so it can't overflow a byte.
cv::Vec3b Blend(cv::Vec3b background, cv::Vec3b colour)
{
    cv::Vec3b out;
    for (int ch = 0; ch < 3; ++ch)
        out[ch] = static_cast<unsigned char>((background[ch] + colour[ch] + 1) / 2);
    return out;
}
} // namespace

TEST(DrawSegments3D, PaintsEachSegmentHalfTransparentInItsOwnColour)
{
    SegmentScene scene;
    scene.AddSegment({{1, 1}, {2, 1}});
    scene.AddSegment({{4, 3}});
    cv::Mat image(5, 6, CV_8UC3, cv::Scalar(100, 100, 100));
    EXPECT_EQ(DrawSegments3D(image, &scene.segments, 1), 2);
    // cv::Mat::at takes the row first, so pixel (2, 1) of the segment is checked at (1, 2) below.
    EXPECT_EQ(image.at<cv::Vec3b>(1, 1), Blend(kGrey, Segment3DColour(0)));
    EXPECT_EQ(image.at<cv::Vec3b>(1, 2), Blend(kGrey, Segment3DColour(0)));
    EXPECT_EQ(image.at<cv::Vec3b>(3, 4), Blend(kGrey, Segment3DColour(1)));
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0), kGrey);
    EXPECT_EQ(image.at<cv::Vec3b>(3, 3), kGrey);
}

TEST(DrawSegments3D, ZoomPaintsTheWholeBlockOfAPixel)
{
    SegmentScene scene;
    scene.AddSegment({{2, 1}});
    cv::Mat image(6, 8, CV_8UC3, cv::Scalar(100, 100, 100));
    DrawSegments3D(image, &scene.segments, 2);
    int painted = 0;
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
        {
            // At zoom 2, pixel (2, 1) covers columns 4 to 5 and rows 2 to 3, hence the four
            // painted pixels expected at the end.
            const bool inBlock = x >= 4 && x < 6 && y >= 2 && y < 4;
            painted += image.at<cv::Vec3b>(y, x) != kGrey;
            EXPECT_EQ(image.at<cv::Vec3b>(y, x) != kGrey, inBlock) << x << "," << y;
        }
    EXPECT_EQ(painted, 4);
}

TEST(DrawSegments3D, MeshTrianglesAndPixelsOutsideTheImageAreLeftAlone)
{
    SegmentScene scene;
    CQEX2DRegion2* triangle = scene.AddSegment({{0, 0}});
    QEXEdge edge{};
    // The non-null pEdge is the only thing set here that marks this segment as a mesh triangle.
    triangle->pEdge = &edge;
    // In the 3x3 image (9, 9) falls outside and must be skipped, while (1, 0) of the same segment
    // is still painted.
    scene.AddSegment({{9, 9}, {1, 0}});
    cv::Mat image(3, 3, CV_8UC3, cv::Scalar(100, 100, 100));
    EXPECT_EQ(CountSegments3D(&scene.segments), 1);
    EXPECT_EQ(DrawSegments3D(image, &scene.segments, 1), 1);
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0), kGrey);
    // The first "3D" segment has index 0 although a triangle comes before it.
    EXPECT_EQ(image.at<cv::Vec3b>(0, 1), Blend(kGrey, Segment3DColour(0)));
}

TEST(DrawSegments3D, OtherImageTypesAreNotTouched)
{
    SegmentScene scene;
    scene.AddSegment({{0, 0}});
    cv::Mat grey(2, 2, CV_8UC1, cv::Scalar(7));
    EXPECT_EQ(DrawSegments3D(grey, &scene.segments, 1), 0);
    EXPECT_EQ(grey.at<unsigned char>(0, 0), 7);
}

TEST(Segment3DColour, PaletteColoursDifferAndRepeatAfterThePalette)
{
    std::set<std::vector<int>> colours;
    for (int i = 0; i < QEX_SEGMENT3D_PALETTE_SIZE; ++i)
    {
        const cv::Vec3b c = Segment3DColour(i);
        // The set drops duplicates, so its size reaches the palette size only if no two colours
        // are equal.
        colours.insert({c[0], c[1], c[2]});
    }
    EXPECT_EQ(colours.size(), static_cast<std::size_t>(QEX_SEGMENT3D_PALETTE_SIZE));
    EXPECT_EQ(Segment3DColour(QEX_SEGMENT3D_PALETTE_SIZE + 3), Segment3DColour(3));
}
