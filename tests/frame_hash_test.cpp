// The results of whole frames, as the main loop makes them (points, STRM mesh with planar grouping,
// convex segments and their boundaries), reduced to hashes and compared with values recorded from
// the code before its speed work. Work on speed must leave every result exactly as it was: any
// changed point, triangle, label or flag fails here, and the failing hash names the stage.
//
// The frames run in table order through one detector per size, as a sequence runs through the main
// loop, so that state kept from frame to frame is covered too. Real frames come from ../shared/data
// (skipped when absent), at 320 x 240 (halved by the import) and at their full 640 x 480.
//
// A change that is meant to change results must record the table again: run the test with
// SEGMIRA_PRINT_FRAME_HASHES=1 and paste the rows it prints.
#include "QEXSegmentation.h"
#include "detector_fixture.h"
#include "mesh/qexplanar.h"
#include "qeximport.h"
#include "qexsynth.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
constexpr int kConvexThr = 7; // "Segmentation.Convex.Thr" default

// The configuration of an imported sequence: STRM with planar grouping, on the detector's own flags.
constexpr unsigned kConfigFlags = QEX_PSD_INTERNAL_FLAGS | QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR;

// 64-bit FNV-1a over whole words.
class Hasher
{
  public:
    void Add(std::int64_t x)
    {
        std::uint64_t u;
        std::memcpy(&u, &x, sizeof u);
        for (int i = 0; i < 8; ++i)
        {
            value ^= (u >> (8 * i)) & 0xFF;
            value *= 0x100000001B3ull;
        }
    }
    void Add(double x)
    {
        std::int64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        Add(bits);
    }
    std::uint64_t Value() const { return value; }

  private:
    std::uint64_t value = 0xCBF29CE484222325ull;
};

struct FrameHashes
{
    std::uint64_t points = 0; // point records and point map, after CreatePoints
    std::uint64_t mesh = 0;   // triangles, half-edges, triangle map and points' triangles, after Segment
    std::uint64_t planar = 0; // planar segments, their triangles and the per-pixel planar labels
    std::uint64_t convex = 0; // segment count, triangle labels, boundary flags, supporting faces
};

// Positions in class or list order, for pointers that differ from run to run.
class Numbering
{
  public:
    void Add(const void* p) { index.emplace(p, static_cast<std::int64_t>(index.size())); }
    std::int64_t Of(const void* p) const
    {
        if (!p)
            return -1;
        const auto it = index.find(p);
        return it == index.end() ? -2 : it->second;
    }

  private:
    std::unordered_map<const void*, std::int64_t> index;
};

std::vector<const CQEX2DRegion2*> Objects(const CQEXClass& c)
{
    std::vector<const CQEX2DRegion2*> out;
    for (const QEXPtrChainElement* e = c.Chain.pFirst; e; e = e->pNext)
        out.push_back(static_cast<const CQEX2DRegion2*>(e->pRecord));
    return out;
}

std::vector<const QEXEdge*> MeshEdges(const QEXTriangulation& tri)
{
    std::vector<const QEXEdge*> out;
    for (const QEXEdgeNode* n = tri.edges.pFirst; n; n = n->pNext)
        out.push_back(n->pEdge);
    return out;
}

std::uint64_t HashPoints(const CQEXPlanarSurfaceDetector& det)
{
    Hasher h;
    const QEXDepthPoint* pFirst = det.pointArray.data();
    h.Add(std::int64_t{det.nPoints});
    for (int i = 0; i < det.nPoints; ++i)
    {
        const QEXDepthPoint& p = pFirst[i];
        for (std::int64_t x : {std::int64_t{p.u}, std::int64_t{p.v}, std::int64_t{p.d}, std::int64_t{p.iPix},
                               std::int64_t{p.iPixRGB}, std::int64_t{p.iList}, std::int64_t{p.iSegment},
                               std::int64_t{p.iAux1}, std::int64_t{p.bAux}, std::int64_t{p.iAux3},
                               std::int64_t{p.iAux2}, std::int64_t{p.flags}, std::int64_t{p.objects.count}})
            h.Add(x);
        for (double x : {p.U[0], p.U[1], p.U[2], p.P[0], p.P[1], p.P[2], p.slope, p.weight, p.residual})
            h.Add(x);
        h.Add(std::int64_t{p.pTriangle != nullptr});
        h.Add(std::int64_t{p.objects.pFirst != nullptr || p.objects.pMem != nullptr});
    }
    for (const QEXDepthPoint* p : det.pointMap)
        h.Add(p ? static_cast<std::int64_t>(p - pFirst) : std::int64_t{-1});
    return h.Value();
}

std::uint64_t HashMesh(const segmira_test::DetectorFixture& f, const Numbering& triangles)
{
    const CQEXPlanarSurfaceDetector& det = f.detector;
    const QEXDepthPoint* pFirst = det.pointArray.data();
    Hasher h;
    for (const CQEX2DRegion2* t : Objects(f.image.RegionClass))
    {
        h.Add(std::int64_t{t->flags});
        for (std::int64_t x : {std::int64_t{t->N[0]}, std::int64_t{t->N[1]}, std::int64_t{t->N[2]},
                               std::int64_t{t->lenN}, std::int64_t{t->nPix}, std::int64_t{t->nPts}})
            h.Add(x);
        const QEXEdge* e = t->pEdge;
        h.Add(std::int64_t{e != nullptr});
        if (e)
        {
            // The three vertices in backward walking order.
            const QEXEdge* g = e;
            do
            {
                h.Add(std::int64_t{g->iPix});
                g = g->pNext->pTwin;
            } while (g != e);
        }
        for (int i = 0; i < t->nPts; ++i)
            h.Add(static_cast<std::int64_t>(t->ppPts[i] - pFirst));
    }
    const std::vector<const QEXEdge*> edges = MeshEdges(f.triangulation);
    h.Add(static_cast<std::int64_t>(edges.size()));
    for (const QEXEdge* e : edges)
    {
        for (std::int64_t x : {std::int64_t{e->iPix}, std::int64_t{e->du}, std::int64_t{e->dv}, std::int64_t{e->len},
                               std::int64_t{e->flags}, std::int64_t{e->pTwin->iPix}, std::int64_t{e->pNext->du},
                               std::int64_t{e->pNext->dv}})
            h.Add(x);
        h.Add(triangles.Of(e->pTriangle));
    }
    h.Add(std::int64_t{f.triangulation.nVertices});
    for (const QEXEdgeNode* n = f.triangulation.vertices.pFirst; n; n = n->pNext)
        h.Add(std::int64_t{n->pEdge->iPix});
    for (const CQEX2DRegion2* t : det.triangleMap)
        h.Add(triangles.Of(t));
    for (int i = 0; i < det.nPoints; ++i)
        h.Add(triangles.Of(pFirst[i].pTriangle));
    return h.Value();
}

std::uint64_t HashPlanar(const segmira_test::DetectorFixture& f, const Numbering& triangles)
{
    Hasher h;
    const CQEXClass& segments = f.image.SurfaceClass;
    Numbering numbers;
    const std::vector<const CQEX2DRegion2*> list = Objects(segments);
    for (const CQEX2DRegion2* s : list)
        numbers.Add(s);
    h.Add(static_cast<std::int64_t>(list.size()));
    for (const CQEX2DRegion2* s : list)
    {
        for (std::int64_t x : {std::int64_t{s->Index}, std::int64_t{s->iLabel}, std::int64_t{s->N[0]},
                               std::int64_t{s->N[1]}, std::int64_t{s->N[2]}, std::int64_t{s->lenN},
                               std::int64_t{s->offset}, std::int64_t{s->nPix}, std::int64_t{s->nPts},
                               std::int64_t{s->area2}, std::int64_t{s->flags}})
            h.Add(x);
        for (double x : s->Plane)
            h.Add(x);
        const QEXObjectRange range = ObjectRange(s, segments.ListIndex9);
        for (void** pp = range.ppBegin; pp && pp != range.ppEnd; ++pp)
            h.Add(triangles.Of(*pp));
    }
    const CQEXClass& tris = f.image.RegionClass;
    for (const CQEX2DRegion2* t : Objects(tris))
    {
        h.Add(std::int64_t{t->iLabel});
        h.Add(std::int64_t{t->offset});
        h.Add(std::int64_t{t->area2});
        if (tris.DataOffset7 >= 0 && t->pData)
            h.Add(numbers.Of(t->GetAttribute(tris.DataOffset7)));
    }
    std::vector<int> labels(f.detector.triangleMap.size());
    PlanarSegmentLabels(f.detector, tris, segments, labels.data());
    for (int label : labels)
        h.Add(std::int64_t{label});
    return h.Value();
}

std::uint64_t HashConvex(const segmira_test::DetectorFixture& f, int nSegments)
{
    Hasher h;
    h.Add(std::int64_t{nSegments});
    for (const CQEX2DRegion2* t : Objects(f.image.RegionClass))
    {
        h.Add(std::int64_t{t->iLabel});
        h.Add(std::int64_t{t->area2});
    }
    for (const QEXEdge* e : MeshEdges(f.triangulation))
    {
        h.Add(std::int64_t{e->flags});
        const CQEX2DRegion2* F = e->pFace;
        h.Add(std::int64_t{F != nullptr});
        if (F)
            for (std::int64_t x : {std::int64_t{F->N[0]}, std::int64_t{F->N[1]}, std::int64_t{F->N[2]},
                                   std::int64_t{F->offset}, std::int64_t{F->lenN}})
                h.Add(x);
    }
    // The hull of the last segment.
    for (const CQEX2DRegion2* F : Objects(f.image.FaceClass))
        for (std::int64_t x : {std::int64_t{F->flags}, std::int64_t{F->N[0]}, std::int64_t{F->N[1]},
                               std::int64_t{F->N[2]}, std::int64_t{F->offset}, std::int64_t{F->nPts}})
            h.Add(x);
    return h.Value();
}

// One frame as the main loop runs it (Clear, CreatePoints, Segment, SegmentConvex,
// MarkSegmentBoundaries), hashed stage by stage.
FrameHashes RunFrame(segmira_test::DetectorFixture& f)
{
    FrameHashes out;
    f.BeginFrame();
    out.points = HashPoints(f.detector);
    f.detector.Segment(&f.image.RegionClass, &f.image.FaceClass, &f.image.SurfaceClass, &f.mem,
                       QEX_PSD_MAIN_LOOP_FLAGS);
    Numbering triangles;
    for (const CQEX2DRegion2* t : Objects(f.image.RegionClass))
        triangles.Add(t);
    out.mesh = HashMesh(f, triangles);
    out.planar = HashPlanar(f, triangles);
    const int n = SegmentConvex(&f.image.RegionClass, &f.image.FaceClass, kConvexThr, f.Width(), f.Height(),
                                f.detector.pointMap.data(), &f.mem);
    MarkSegmentBoundaries(&f.image.RegionClass);
    out.convex = HashConvex(f, n);
    return out;
}

bool PrintWanted()
{
    const char* value = std::getenv("SEGMIRA_PRINT_FRAME_HASHES");
    return value && *value && std::strcmp(value, "0") != 0;
}

void ExpectHashes(const char* name, const FrameHashes& expected, const FrameHashes& actual)
{
    SCOPED_TRACE(name);
    EXPECT_EQ(actual.points, expected.points) << "points changed";
    EXPECT_EQ(actual.mesh, expected.mesh) << "mesh changed";
    EXPECT_EQ(actual.planar, expected.planar) << "planar segments changed";
    EXPECT_EQ(actual.convex, expected.convex) << "convex segments changed";
    if (PrintWanted())
        std::printf("    {\"%s\", 0x%016llxull, 0x%016llxull, 0x%016llxull, 0x%016llxull},\n", name,
                    static_cast<unsigned long long>(actual.points), static_cast<unsigned long long>(actual.mesh),
                    static_cast<unsigned long long>(actual.planar), static_cast<unsigned long long>(actual.convex));
}

struct RecordedFrame
{
    const char* path;
    std::uint64_t points, mesh, planar, convex;
};

double UnitsPerMetre(const std::string& path)
{
    return path.find("TUM_depth") != std::string::npos ? 5000.0 : QEX_IMPORT_MILLIMETRES;
}

// Every recorded frame in table order; frames whose file is absent are left out. Returns how many ran.
int CheckRealFrames(const RecordedFrame* pTable, int n, bool bFull)
{
    const int w = bFull ? 640 : 320;
    const int h = bFull ? 480 : 240;
    segmira_test::DetectorFixture f(w, h);
    f.detector.configFlags = kConfigFlags;
    int nRun = 0;
    for (int i = 0; i < n; ++i)
    {
        const RecordedFrame& r = pTable[i];
        const std::filesystem::path path = segmira_test::SharedData() / r.path;
        if (!std::filesystem::exists(path))
            continue;
        std::vector<short> depth;
        int fw = 0;
        int fh = 0;
        std::string error;
        if (!ImportDepthFile(path.string(), UnitsPerMetre(r.path), bFull, depth, fw, fh, error) ||
            !f.LoadDepth(depth, fw, fh))
        {
            ADD_FAILURE() << path.string() << ": " << error << " (" << fw << " x " << fh << ")";
            continue;
        }
        ExpectHashes(r.path, {r.points, r.mesh, r.planar, r.convex}, RunFrame(f));
        ++nRun;
    }
    return nRun;
}

// clang-format off
const RecordedFrame kFrames320[] = {
    {"kinect-oni/depth-png/depth_0000.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0001.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0002.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0003.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0004.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0005.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0006.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0007.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0008.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0009.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0010.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0011.png", 0, 0, 0, 0},
    {"rgbd-formats/redwood/depth/00000.png", 0, 0, 0, 0},
    {"rgbd-formats/redwood/depth/00001.png", 0, 0, 0, 0},
    {"rgbd-formats/redwood/depth/00002.png", 0, 0, 0, 0},
    {"rgbd-formats/redwood/depth/00003.png", 0, 0, 0, 0},
    {"rgbd-formats/redwood/depth/00004.png", 0, 0, 0, 0},
    {"openni-frames/depth-png/milk_cartoon_all_small_clorox_depth_mm.png", 0, 0, 0, 0},
    {"openni-frames/depth-png/office1_depth_mm.png", 0, 0, 0, 0},
    {"openni-frames/tiff/frame_20121214T142255.814212_depth.tiff", 0, 0, 0, 0},
    {"openni-frames/tiff/frame_20121214T142256.068683_depth.tiff", 0, 0, 0, 0},
    {"openni-frames/tiff/frame_20121214T142256.332395_depth.tiff", 0, 0, 0, 0},
    {"rgbd-formats/formats/NYU_depth.pgm", 0, 0, 0, 0},
    {"rgbd-formats/formats/TUM_depth.png", 0, 0, 0, 0},
};

const RecordedFrame kFrames640[] = {
    {"kinect-oni/depth-png/depth_0000.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0001.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0002.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0003.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0004.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0005.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0006.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0007.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0008.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0009.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0010.png", 0, 0, 0, 0},
    {"kinect-oni/depth-png/depth_0011.png", 0, 0, 0, 0},
    {"rgbd-formats/redwood/depth/00000.png", 0, 0, 0, 0},
    {"rgbd-formats/redwood/depth/00001.png", 0, 0, 0, 0},
    {"rgbd-formats/redwood/depth/00002.png", 0, 0, 0, 0},
    {"rgbd-formats/redwood/depth/00003.png", 0, 0, 0, 0},
    {"rgbd-formats/redwood/depth/00004.png", 0, 0, 0, 0},
    {"openni-frames/depth-png/milk_cartoon_all_small_clorox_depth_mm.png", 0, 0, 0, 0},
    {"openni-frames/depth-png/office1_depth_mm.png", 0, 0, 0, 0},
    {"openni-frames/tiff/frame_20121214T142255.814212_depth.tiff", 0, 0, 0, 0},
    {"openni-frames/tiff/frame_20121214T142256.068683_depth.tiff", 0, 0, 0, 0},
    {"openni-frames/tiff/frame_20121214T142256.332395_depth.tiff", 0, 0, 0, 0},
    {"rgbd-formats/formats/NYU_depth.pgm", 0, 0, 0, 0},
    {"rgbd-formats/formats/TUM_depth.png", 0, 0, 0, 0},
};

// The synthetic sample room: frames 0 to 2 of the sample, at 320 x 240 and 640 x 480.
const RecordedFrame kSynthetic[] = {
    {"synthetic/320/0", 0, 0, 0, 0},
    {"synthetic/320/1", 0, 0, 0, 0},
    {"synthetic/320/2", 0, 0, 0, 0},
    {"synthetic/640/0", 0, 0, 0, 0},
    {"synthetic/640/1", 0, 0, 0, 0},
    {"synthetic/640/2", 0, 0, 0, 0},
};
// clang-format on

template <std::size_t N> int Count(const RecordedFrame (&)[N]) { return static_cast<int>(N); }
} // namespace

TEST(FrameHash, RealFramesAt320x240KeepTheirResults)
{
    SEGMIRA_REQUIRE_DATA("kinect-oni/depth-png/depth_0000.png");
    EXPECT_GT(CheckRealFrames(kFrames320, Count(kFrames320), false), 0);
}

TEST(FrameHash, RealFramesAtFullSizeKeepTheirResults)
{
    SEGMIRA_REQUIRE_DATA("kinect-oni/depth-png/depth_0000.png");
    EXPECT_GT(CheckRealFrames(kFrames640, Count(kFrames640), true), 0);
}

TEST(FrameHash, SyntheticSceneKeepsItsResults)
{
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    for (const RecordedFrame& r : kSynthetic)
    {
        int w = 0;
        int frame = 0;
        ASSERT_EQ(std::sscanf(r.path, "synthetic/%d/%d", &w, &frame), 2) << r.path;
        const int h = w * 3 / 4;
        const double s = 320.0 / w;
        QEXSynthIntrinsics camera;
        camera.width = w;
        camera.height = h;
        camera.fu /= s;
        camera.fv /= s;
        camera.uc /= s;
        camera.vc /= s;
        QEXSynthFrame rendered;
        scene.Render(camera, SamplePose(frame, true), SampleSensor(), frame, rendered);
        segmira_test::DetectorFixture f(w, h);
        f.detector.configFlags = kConfigFlags;
        ASSERT_TRUE(f.LoadDepth(std::vector<short>(rendered.depth.begin(), rendered.depth.end()), w, h));
        ExpectHashes(r.path, {r.points, r.mesh, r.planar, r.convex}, RunFrame(f));
    }
}
