// The convex segment boundaries from the index records (MarkMeshSegmentBoundaries) against the walk
// over the objects (MarkSegmentBoundaries): the same flags on every half-edge, whichever records the
// index walk reads, and the objects' walk when the records do not describe the class.
#include "detector/qexplanarsurfacedetector.h"
#include "detector_fixture.h"
#include "mesh/QEXSegmentation.h"
#include "mesh/qexboundary.h"
#include "mesh/qexmesh.h"
#include "qexsynth.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
using segmira_test::DetectorFixture;

constexpr int kConvexThr = 7; // "Segmentation.Convex.Thr" default
constexpr unsigned kConfigFlags = QEX_PSD_INTERNAL_FLAGS | QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR;

// Both half-edges of every side of every triangle, in class and side order.
std::vector<QEXEdge*> SideEdges(const DetectorFixture& f)
{
    // A half-edge can enter the list twice, once from each triangle beside it. The list keeps its
    // order for one mesh, so flag vectors taken from it can be compared index by index.
    std::vector<QEXEdge*> edges;
    for (CQEX2DRegion2* t : f.Triangles())
    {
        // From pEdge, pNext->pTwin leads to the next side. The walk stops after three sides, or
        // earlier when a twin is null. The twin is pushed untested and TakeBoundaries dereferences
        // it, so every visited side needs one.
        QEXEdge* e = t->pEdge;
        for (int s = 0; s < 3 && e; ++s, e = e->pNext->pTwin)
        {
            edges.push_back(e);
            edges.push_back(e->pTwin);
        }
    }
    return edges;
}

// The boundary flag of each edge, cleared afterwards for the next way.
std::vector<bool> TakeBoundaries(const std::vector<QEXEdge*>& edges)
{
    // All flags are read before the first is cleared: with both done in one loop, the second entry
    // of a repeated half-edge would read as unmarked.
    std::vector<bool> flags;
    for (const QEXEdge* e : edges)
        flags.push_back((e->flags & QEX_EDGE_BOUNDARY) != 0);
    for (QEXEdge* e : edges)
        e->flags &= ~QEX_EDGE_BOUNDARY;
    return flags;
}

// Runs the frame loaded in f up to the convex segments and compares the ways of marking.
void ExpectSameBoundaries(DetectorFixture& f)
{
    // The order matters: the flags are set before the frame begins, Segment builds the triangles,
    // and SegmentConvex groups them into the segments whose borders are compared. More than one
    // segment is required, since a single one has no border to another.
    f.detector.configFlags = kConfigFlags;
    f.BeginFrame();
    f.detector.Segment(&f.image.RegionClass, &f.image.FaceClass, &f.image.SurfaceClass, &f.mem,
                       QEX_PSD_MAIN_LOOP_FLAGS);
    ASSERT_GT(SegmentConvex(&f.image.RegionClass, &f.image.FaceClass, kConvexThr, f.Width(), f.Height(),
                            f.detector.pointMap.data(), &f.mem),
              1);
    const std::vector<QEXEdge*> edges = SideEdges(f);
    // The result is dropped on purpose: the call clears flags left by the segmentation, so that
    // the reference holds just what MarkSegmentBoundaries sets.
    TakeBoundaries(edges);
    MarkSegmentBoundaries(&f.image.RegionClass);
    const std::vector<bool> objects = TakeBoundaries(edges);
    // Some half-edges must be marked and some not, or a marker that sets nothing or everything
    // could still match the reference.
    ASSERT_GT(std::count(objects.begin(), objects.end(), true), 0);
    ASSERT_LT(std::count(objects.begin(), objects.end(), true), static_cast<long>(objects.size()));

    // A copy, because the loop below overwrites the detector's table with each variant.
    const QEXMeshTable table = f.detector.meshTable;
    ASSERT_EQ(table.pClass, &f.image.RegionClass);
    ASSERT_NE(table.pSides, nullptr) << "the planar grouping leaves the sides it read";
    struct Way
    {
        const char* name;
        QEXMeshTable table;
    };
    // The first two rows describe the class, with and without pSides. Each of the other three
    // spoils one thing, the class, the triangle count or the half-edge positions, and must still
    // give the reference flags.
    const Way ways[] = {
        {"the grouping's sides", table},
        {"the refinement's records",
         QEXMeshTable{table.pClass, table.ppTriangle, table.nTriangles, nullptr, table.pEdges}},
        {"records of another class",
         QEXMeshTable{&f.image.FaceClass, table.ppTriangle, table.nTriangles, nullptr, table.pEdges}},
        {"records of fewer triangles",
         QEXMeshTable{table.pClass, table.ppTriangle, table.nTriangles - 1, nullptr, table.pEdges}},
        {"no half-edge positions",
         QEXMeshTable{table.pClass, table.ppTriangle, table.nTriangles, table.pSides, nullptr}},
    };
    for (const Way& way : ways)
    {
        SCOPED_TRACE(way.name);
        f.detector.meshTable = way.table;
        // Scratch memory comes from mem2, as f.mem was handed to the segmentation. TakeBoundaries
        // then clears the flags, so each way starts unmarked.
        MarkMeshSegmentBoundaries(f.detector, &f.image.RegionClass, &f.mem2);
        EXPECT_EQ(TakeBoundaries(edges), objects);
    }
    // The last row left a table without half-edge positions. With the full table back, the null
    // pool is the one difference under test.
    f.detector.meshTable = table;
    MarkMeshSegmentBoundaries(f.detector, &f.image.RegionClass, nullptr);
    EXPECT_EQ(TakeBoundaries(edges), objects) << "without a scratch pool";
}
} // namespace

TEST(MeshSegmentBoundaries, EqualTheObjectsWalkOnRecordedFrames)
{
    const char* const kFiles[] = {"kinect-oni/depth-png/depth_0000.png",
                                  "rgbd-formats/redwood/depth/00002.png",
                                  "openni-frames/depth-png/office1_depth_mm.png"};
    // Just the first file is required here; the others are skipped one by one when absent.
    SEGMIRA_REQUIRE_DATA(kFiles[0]);
    for (bool bFull : {false, true})
        for (const char* file : kFiles)
        {
            SCOPED_TRACE(std::string(file) + (bFull ? " at 640 x 480" : " at 320 x 240"));
            // The fixture's size and the bFull argument of LoadDepthFile have to change together.
            DetectorFixture f(bFull ? 640 : 320, bFull ? 480 : 240);
            std::string error;
            if (!std::filesystem::exists(segmira_test::SharedData() / file))
                continue;
            ASSERT_TRUE(f.LoadDepthFile((segmira_test::SharedData() / file).string(), error, bFull)) << error;
            ExpectSameBoundaries(f);
        }
}

TEST(MeshSegmentBoundaries, EqualTheObjectsWalkOnTheSampleRoom)
{
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    for (int k = 0; k < 2; ++k)
    {
        SCOPED_TRACE("frame " + std::to_string(k));
        QEXSynthFrame frame;
        scene.Render(QEXSynthIntrinsics{}, SamplePose(k, true), SampleSensor(), k, frame);
        // The fixture takes its size from the rendered frame, so it must be built after Render.
        DetectorFixture f(frame.width, frame.height);
        ASSERT_TRUE(f.LoadDepth(frame.depth.data(), frame.width, frame.height));
        ExpectSameBoundaries(f);
    }
}
