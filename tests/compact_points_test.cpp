// Compact point records ("PSD.CompactPoints: 1") against whole records: the same frames through two
// detectors, one with each, give the same mesh, convex segments and boundaries, planar segments,
// label images, plane rows (their 3D fits from the points' positions), mesh vertices and, through the
// program, the same saved files. Before each of its frames the compact detector's record storage is
// filled with a byte pattern, so that a step reading a field that compact records leave out reads
// that pattern and shows up here; after the frame its records, completed, must equal the whole ones.
#include "mesh/QEXSegmentation.h"
#include "config/qexshipped.h"
#include "detector/qexframe.h"
#include "detector/qexframeexport.h"
#include "detector_fixture.h"
#include "qeximport.h"
#include "qexsynth.h"
#include "saved_run.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using segmira_test::DetectorFixture;

constexpr int kConvexThr = 7; // "Segmentation.Convex.Thr" of the shipped segmentation

const char* const kStrmPlanar = "PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\n"
                                "PSD.SegmentationType: PLANAR\n";
const char* const kWerConvexMesh = "PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\n"
                                   "PSD.SegmentationType: PLANAR\nPSD.SegmentationType: WER\nPSD.ConvexMesh: yes\n";

// The detector's lines of a segmentation text (the program's own keys, such as the convex
// threshold, left out).
std::string DetectorLines(const std::string& text)
{
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("PSD.", 0) == 0)
            out += line + "\n";
    return out;
}

// Values in a list, doubles by their bits, so that lists compare exactly.
class Values
{
  public:
    void Add(std::int64_t x) { values.push_back(x); }
    void Add(double x)
    {
        std::int64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        values.push_back(bits);
    }
    bool operator==(const Values&) const = default;
    std::size_t size() const { return values.size(); }

  private:
    std::vector<std::int64_t> values;
};

std::vector<const CQEX2DRegion2*> Objects(const CQEXClass& c)
{
    std::vector<const CQEX2DRegion2*> out;
    for (const QEXPtrChainElement* e = c.Chain.pFirst; e; e = e->pNext)
        out.push_back(static_cast<const CQEX2DRegion2*>(e->pRecord));
    return out;
}

// What one frame gave, stage by stage.
struct FrameOutput
{
    Values mesh;    // triangles, half-edges (boundary flags included)
    Values planar;  // planar segments, their planes and triangles
    Values labels;  // convex and planar label images
    Values rows;    // plane rows: pixels, points, planes, 3D fits
    Values vertices; // mesh vertices (pixel, disparity, position) and faces
    Values records;  // every field of the point records, their triangles included (completed first
                     // when compact: STRM leaves the triangles to the completion)
    Values vertexList; // after the completion: the triangulation's vertex list (each node's half-edge
                       // as its place in the edge list, whether the vertex map holds the node) and the
                       // number of pixels the vertex map is set at
};

FrameOutput RunFrame(DetectorFixture& f, CQEXFrameExport& frameExport)
{
    CQEXPlanarSurfaceDetector& det = f.detector;
    if (det.compactPoints)
        std::memset(static_cast<void*>(det.pointArray.data()), 0xA5, det.pointArray.size() * sizeof(QEXDepthPoint));
    f.mem.Clear();
    const QEXFrameSteps steps = RunFrameSteps(det, f.image, &f.stereo.DepthImage, &f.mem, &f.mem2, kConvexThr);
    MarkSegmentBoundaries(&f.image.RegionClass);
    EXPECT_EQ(det.bPointsCompact, det.compactPoints != 0);

    FrameOutput out;
    std::unordered_map<const void*, std::int64_t> index;
    const auto indexOf = [&](const void* p) -> std::int64_t
    {
        const auto it = index.find(p);
        return !p ? -1 : it == index.end() ? -2 : it->second;
    };
    const std::vector<const CQEX2DRegion2*> triangles = Objects(f.image.RegionClass);
    for (const CQEX2DRegion2* t : triangles)
        index.emplace(t, static_cast<std::int64_t>(index.size()));
    out.mesh.Add(std::int64_t{steps.convex});
    for (const CQEX2DRegion2* t : triangles)
    {
        for (std::int64_t x : {std::int64_t{t->flags}, std::int64_t{t->N[0]}, std::int64_t{t->N[1]},
                               std::int64_t{t->N[2]}, std::int64_t{t->lenN}, std::int64_t{t->nPix},
                               std::int64_t{t->nPts}, std::int64_t{t->iLabel}, std::int64_t{t->area2},
                               std::int64_t{t->offset}})
            out.mesh.Add(x);
        for (double x : t->Plane)
            out.mesh.Add(x);
    }
    for (const QEXEdgeNode* n = f.triangulation.edges.pFirst; n; n = n->pNext)
    {
        const QEXEdge* e = n->pEdge;
        for (std::int64_t x : {std::int64_t{e->iPix}, std::int64_t{e->du}, std::int64_t{e->dv},
                               std::int64_t{e->flags}, indexOf(e->pTriangle)})
            out.mesh.Add(x);
    }

    for (const CQEX2DRegion2* s : Objects(f.image.SurfaceClass))
    {
        for (std::int64_t x : {std::int64_t{s->Index}, std::int64_t{s->iLabel}, std::int64_t{s->nPix},
                               std::int64_t{s->nPts}, std::int64_t{s->N[0]}, std::int64_t{s->N[1]},
                               std::int64_t{s->N[2]}, std::int64_t{s->flags}})
            out.planar.Add(x);
        for (double x : s->Plane)
            out.planar.Add(x);
    }

    frameExport.MakeConvexLabels(det, f.image.RegionClass, steps.mode);
    frameExport.MakePlanarSegments(det, f.image, f.stereo, steps.mode);
    frameExport.MakeMesh(f.image.RegionClass, f.image.SurfaceClass);
    for (std::uint16_t x : frameExport.convexLabels)
        out.labels.Add(std::int64_t{x});
    for (std::uint16_t x : frameExport.planeLabels)
        out.labels.Add(std::int64_t{x});
    for (const QEXSegmentRow& r : frameExport.segments)
    {
        for (std::int64_t x : {std::int64_t{r.nPix}, std::int64_t{r.nPts}, std::int64_t{r.bPlane},
                               std::int64_t{r.fit.bValid}})
            out.rows.Add(x);
        for (double x : {r.plane[0], r.plane[1], r.plane[2], r.fit.n[0], r.fit.n[1], r.fit.n[2], r.fit.dist,
                         r.fit.rms, r.fit.centroid[0], r.fit.centroid[1], r.fit.centroid[2]})
            out.rows.Add(x);
    }
    for (int p : frameExport.meshVertexPix)
    {
        const QEXMeshVertex v = MeshVertexAt(det, f.stereo.DepthImage, p);
        for (std::int64_t x : {std::int64_t{v.bPoint}, std::int64_t{v.u}, std::int64_t{v.v}, std::int64_t{v.d}})
            out.vertices.Add(x);
        for (double x : v.P)
            out.vertices.Add(x);
    }
    for (const QEXMeshFace& face : frameExport.meshFaces)
        for (std::int64_t x : {std::int64_t{face.vertex[0]}, std::int64_t{face.vertex[1]},
                               std::int64_t{face.vertex[2]}, std::int64_t{face.bValid}, std::int64_t{face.convex},
                               std::int64_t{face.planar}})
            out.vertices.Add(x);

    det.CompletePoints();
    EXPECT_FALSE(det.bPointsCompact);
    const QEXTriangulation& tri = f.triangulation;
    std::unordered_map<const QEXEdge*, std::int64_t> edgeIndex;
    for (const QEXEdgeNode* n = tri.edges.pFirst; n; n = n->pNext)
        edgeIndex.emplace(n->pEdge, static_cast<std::int64_t>(edgeIndex.size()));
    out.vertexList.Add(std::int64_t{tri.nVertices});
    for (const QEXEdgeNode* n = tri.vertices.pFirst; n; n = n->pNext)
    {
        const auto it = edgeIndex.find(n->pEdge);
        out.vertexList.Add(it == edgeIndex.end() ? std::int64_t{-1} : it->second);
        out.vertexList.Add(std::int64_t{tri.ppVertex[n->pEdge->iPix] == n});
    }
    out.vertexList.Add(static_cast<std::int64_t>(
        std::count_if(tri.ppVertex, tri.ppVertex + static_cast<std::size_t>(tri.width) * tri.height,
                      [](const void* p) { return p != nullptr; })));
    out.records.Add(std::int64_t{det.nPoints});
    for (int i = 0; i < det.nPoints; ++i)
    {
        const QEXDepthPoint& p = det.pointArray[static_cast<std::size_t>(i)];
        for (std::int64_t x : {std::int64_t{p.u}, std::int64_t{p.v}, std::int64_t{p.d}, std::int64_t{p.iPix},
                               std::int64_t{p.iPixRGB}, std::int64_t{p.iList}, std::int64_t{p.iSegment},
                               std::int64_t{p.iAux1}, std::int64_t{p.bAux}, std::int64_t{p.iAux3},
                               std::int64_t{p.iAux2}, std::int64_t{p.flags}, std::int64_t{p.objects.count},
                               std::int64_t{p.objects.pFirst != nullptr || p.objects.pMem != nullptr},
                               indexOf(p.pTriangle)})
            out.records.Add(x);
        for (double x : {p.U[0], p.U[1], p.U[2], p.P[0], p.P[1], p.P[2], p.slope, p.weight, p.residual})
            out.records.Add(x);
    }
    return out;
}

void ExpectSameOutput(const FrameOutput& whole, const FrameOutput& compact)
{
    EXPECT_GT(whole.mesh.size(), 1u);
    EXPECT_TRUE(compact.mesh == whole.mesh) << "mesh, convex segments or boundaries differ";
    EXPECT_TRUE(compact.planar == whole.planar) << "planar segments differ";
    EXPECT_TRUE(compact.labels == whole.labels) << "label images differ";
    EXPECT_TRUE(compact.rows == whole.rows) << "plane rows differ";
    EXPECT_TRUE(compact.vertices == whole.vertices) << "mesh vertices or faces differ";
    EXPECT_TRUE(compact.records == whole.records) << "completed records differ from whole ones";
    EXPECT_TRUE(compact.vertexList == whole.vertexList) << "completed vertex list differs from the whole one";
}

struct Frame
{
    std::string name;
    std::vector<short> depth;
};

// The synthetic sample room's frames 0 to 2, and every real frame of ../shared/data that the
// import reads (none when it is absent), at 320 x 240 or their full size.
std::vector<Frame> Frames(bool bFull)
{
    const int w = bFull ? 640 : 320;
    std::vector<Frame> frames;
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    QEXSynthIntrinsics camera;
    const double s = 320.0 / w;
    camera.width = w;
    camera.height = w * 3 / 4;
    camera.fu /= s;
    camera.fv /= s;
    camera.uc /= s;
    camera.vc /= s;
    for (int i = 0; i < 3; ++i)
    {
        QEXSynthFrame rendered;
        scene.Render(camera, SamplePose(i, true), SampleSensor(), i, rendered);
        frames.push_back({"synthetic " + std::to_string(i), std::vector<short>(rendered.depth.begin(), rendered.depth.end())});
    }
    std::vector<fs::path> files;
    for (const char* folder : {"kinect-oni/depth-png", "rgbd-formats/redwood/depth", "openni-frames/depth-png",
                               "openni-frames/tiff", "rgbd-formats/formats"})
    {
        const fs::path dir = segmira_test::SharedData() / folder;
        if (!fs::is_directory(dir))
            continue;
        std::vector<fs::path> inFolder;
        for (const auto& entry : fs::directory_iterator(dir))
        {
            const std::string extension = entry.path().extension().string();
            if (extension == ".png" || extension == ".tiff" || extension == ".pgm")
                inFolder.push_back(entry.path());
        }
        std::sort(inFolder.begin(), inFolder.end());
        files.insert(files.end(), inFolder.begin(), inFolder.end());
    }
    for (const fs::path& file : files)
    {
        const double unitsPerMetre =
            file.string().find("TUM_depth") != std::string::npos ? 5000.0 : QEX_IMPORT_MILLIMETRES;
        Frame frame{file.filename().string(), {}};
        int fw = 0;
        int fh = 0;
        std::string error;
        if (ImportDepthFile(file.string(), unitsPerMetre, bFull, frame.depth, fw, fh, error) && fw == w &&
            fh == w * 3 / 4)
            frames.push_back(std::move(frame));
    }
    return frames;
}

struct DetectorCase
{
    const char* name;
    const char* segmentation;
    bool bFull;
};

void PrintTo(const DetectorCase& c, std::ostream* os)
{
    *os << c.name;
}

class CompactPointsTest : public ::testing::TestWithParam<DetectorCase>
{
};

// The frames in order through one detector of each kind, as a sequence runs, so that what a
// detector keeps from frame to frame (and what the record storage held) carries over.
TEST_P(CompactPointsTest, FramesGiveTheResultsOfWholeRecords)
{
    const DetectorCase& c = GetParam();
    const int w = c.bFull ? 640 : 320;
    const int h = w * 3 / 4;
    DetectorFixture whole(w, h);
    DetectorFixture compact(w, h);
    const std::string lines = DetectorLines(c.segmentation);
    whole.detector.paramList.LoadText(lines.c_str());
    compact.detector.paramList.LoadText((lines + "PSD.CompactPoints: 1\n").c_str());
    ASSERT_EQ(whole.detector.compactPoints, 0);
    ASSERT_TRUE(compact.detector.CompactPointsWanted());
    CQEXFrameExport exportWhole;
    CQEXFrameExport exportCompact;
    exportWhole.Init(w, h);
    exportCompact.Init(w, h);
    const std::vector<Frame> frames = Frames(c.bFull);
    int nReal = 0;
    for (const Frame& frame : frames)
    {
        SCOPED_TRACE(frame.name);
        ASSERT_TRUE(whole.LoadDepth(frame.depth, w, h));
        ASSERT_TRUE(compact.LoadDepth(frame.depth, w, h));
        const FrameOutput a = RunFrame(whole, exportWhole);
        const FrameOutput b = RunFrame(compact, exportCompact);
        ExpectSameOutput(a, b);
        nReal += frame.name.rfind("synthetic", 0) != 0;
    }
    if (nReal == 0)
        GTEST_SKIP() << "real data not found under " << segmira_test::SharedData().string()
                     << "; only the synthetic frames were compared";
}

const DetectorCase kDetectorCases[] = {
    {"STRM with PLANAR at 320 x 240", kStrmPlanar, false},
    {"STRM with PLANAR at 640 x 480", kStrmPlanar, true},
    {"shipped segmentation at 320 x 240", QEX_SHIPPED_SEGMENTATION, false},
    {"WER with the convex mesh at 320 x 240", kWerConvexMesh, false},
};
INSTANTIATE_TEST_SUITE_P(Segmentations, CompactPointsTest, ::testing::ValuesIn(kDetectorCases));

// Modes that read every field of the records make whole ones, whatever the key says.
TEST(CompactPoints, OnlyAConfiguredSTRMModeMakesCompactRecords)
{
    struct Case
    {
        const char* lines;
        bool bCompact;
    };
    const Case cases[] = {
        {"PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\n", true},
        {"PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: 3D\n", false},
        {"PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: REGION\nPSD.SegmentationType: STRM\n", false},
        // Without INTERNAL_FLAGS the caller's flags choose the mode, "3D" for the main loop's.
        {"PSD.SegmentationType: STRM\n", false},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.lines);
        DetectorFixture f(32, 24);
        f.detector.paramList.LoadText((std::string(k.lines) + "PSD.CompactPoints: 1\n").c_str());
        f.Fill(700);
        f.BeginFrame();
        EXPECT_EQ(f.detector.bPointsCompact, k.bCompact);
        ASSERT_EQ(f.detector.nPoints, 32 * 24);
        // Whole or completed, the record has its position and the defaults.
        f.detector.CompletePoints();
        const QEXDepthPoint& p = f.detector.pointArray[0];
        EXPECT_GT(p.P[2], 0.0);
        EXPECT_EQ(p.iSegment, -1);
        EXPECT_EQ(p.iAux2, -1);
    }
}

// "3D" run straight on compact records fills them first.
TEST(CompactPoints, SegmentCompletesTheRecordsForModesThatReadThemAll)
{
    DetectorFixture f(32, 24);
    f.detector.paramList.LoadText("PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\n"
                                  "PSD.CompactPoints: 1\n");
    f.Fill(700);
    std::memset(static_cast<void*>(f.detector.pointArray.data()), 0xA5,
                f.detector.pointArray.size() * sizeof(QEXDepthPoint));
    f.BeginFrame();
    ASSERT_TRUE(f.detector.bPointsCompact);
    f.detector.configFlags = QEX_PSD_INTERNAL_FLAGS | QEX_PSD_MODE_3D;
    f.detector.Segment(&f.image.RegionClass, &f.image.FaceClass, &f.image.SurfaceClass, &f.mem,
                       QEX_PSD_MAIN_LOOP_FLAGS);
    EXPECT_FALSE(f.detector.bPointsCompact);
    EXPECT_EQ(f.detector.pointArray[0].flags, 0u);
}

// The program: a run with compact records (its default) saves what a run with whole records saves.
struct ProgramCase
{
    const char* name;
    const char* segmentation;
};

void PrintTo(const ProgramCase& c, std::ostream* os)
{
    *os << c.name;
}

class CompactPointsProgramTest : public ::testing::TestWithParam<ProgramCase>
{
};

TEST_P(CompactPointsProgramTest, SavedFilesEqualThoseOfWholeRecords)
{
    SEGMIRA_REQUIRE_DATA("kinect-oni/depth-png");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(segmira_test::SharedData() / "kinect-oni/depth-png"))
        files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    files.resize(std::min<std::size_t>(files.size(), 6));
    segmira_test::TempDir work;
    const std::string lines = std::string("StereoVision.Method: KINECT\n") + GetParam().segmentation;
    QEXAppOptions options;
    options.bHeadless = true;
    options.bConfigGiven = true;
    options.images = files;
    options.configFile = work.Write("whole.cfg", lines + "PSD.CompactPoints: 0\nend\n");
    options.saveDir = work.File("whole");
    const segmira_test::RunOutput a = segmira_test::RunApp(options);
    options.configFile = work.Write("compact.cfg", lines + "end\n");
    options.saveDir = work.File("compact");
    const segmira_test::RunOutput b = segmira_test::RunApp(options);
    ASSERT_EQ(a.code, 0) << a.err;
    ASSERT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(b.err, a.err);
    EXPECT_EQ(segmira_test::LinesWithoutTimes(b.out, false), segmira_test::LinesWithoutTimes(a.out, false));
    segmira_test::ExpectSameSavedFiles(work.File("whole"), work.File("compact"));
}

// The program's detector makes compact records when its configuration does not say otherwise.
TEST(CompactPointsProgram, IsTheProgramsDefault)
{
    segmira_test::TempDir work;
    QEXSynthSettings settings;
    settings.nFrames = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(WriteSynthSample(work.File("sample"), settings), 0);
    testing::internal::GetCapturedStderr();
    const std::string sample = work.File("sample") + "/";
    QEXAppOptions options;
    options.bHeadless = true;
    options.bConfigGiven = true;
    options.configFile = work.Write("run.cfg", "VS.ImageFileName: " + sample + kSynthDepthDir + "/00000-D.txt\n" +
                                                   "StereoVision.CameraFileName: " + sample + kSynthCalibFileName +
                                                   "\nStereoVision.Method: KINECT\n" + kStrmPlanar + "end\n");
    CQEXApp app(options);
    segmira_test::Capture out;
    app.pOut = out.File();
    testing::internal::CaptureStderr();
    EXPECT_EQ(app.Run(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(app.VS.Detector.compactPoints, 1);
    EXPECT_TRUE(app.VS.Detector.bPointsCompact);
}

const ProgramCase kProgramCases[] = {
    {"shipped segmentation", QEX_SHIPPED_SEGMENTATION},
    {"STRM with PLANAR", kStrmPlanar},
};
INSTANTIATE_TEST_SUITE_P(Segmentations, CompactPointsProgramTest, ::testing::ValuesIn(kProgramCases));
} // namespace
