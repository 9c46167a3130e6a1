#include "mesh/qexplanar.h"
#include "qexapp.h"
#include "qexdepthfile.h"
#include "qeximport.h"
#include "qexplanar_draw.h"
#include "qexsave.h"
#include "qexsynth.h"

#include "planar_support.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

const char* const kStrmPlanar = "PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\n"
                                "PSD.SegmentationType: PLANAR\n";
const char* const kStrmWer = "PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\n"
                             "PSD.SegmentationType: PLANAR\nPSD.SegmentationType: WER\n";
const char* const kStrmConvexMesh = "PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\n"
                                    "PSD.SegmentationType: PLANAR\nPSD.SegmentationType: WER\n"
                                    "PSD.ConvexMesh: yes\n";
// No mode lines: the main loop's own flags, "3D" segmentation.
const char* const kMode3D = "";

const char* const kFramesHeader =
    "frame,source,points,triangles,valid_triangles,convex_segments,planar_segments,segments3d,ms,wall_ms";
const char* const kPlanesHeader = "index,pixels,points,a,b,c,nx,ny,nz,distance_mm,rms_mm";

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 3;

// The fields of a CSV line (double quotes group, "" is a quote).
std::vector<std::string> SplitCsv(const std::string& line)
{
    std::vector<std::string> fields(1);
    bool bQuoted = false;
    for (std::size_t i = 0; i < line.size(); ++i)
    {
        const char c = line[i];
        if (bQuoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"')
            fields.back() += line[++i];
        else if (c == '"')
            bQuoted = !bQuoted;
        else if (c == ',' && !bQuoted)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

struct CsvFile
{
    bool bRead = false;
    std::string header;
    std::vector<std::vector<std::string>> rows;
};

CsvFile ReadCsv(const std::string& fileName)
{
    CsvFile csv;
    std::ifstream in(fileName);
    if (!in || !std::getline(in, csv.header))
        return csv;
    csv.bRead = true;
    std::string line;
    while (std::getline(in, line))
        csv.rows.push_back(SplitCsv(line));
    return csv;
}

std::string FrameFile(const std::string& dir, int frame, const char* suffix)
{
    char name[32];
    std::snprintf(name, sizeof name, "%05d%s", frame, suffix);
    return (fs::path(dir) / name).string();
}

using segmira_test::Capture;
using segmira_test::LineField;


int CountFrameLines(const std::vector<std::string>& lines)
{
    int n = 0;
    for (const std::string& line : lines)
        n += line.rfind("frame=", 0) == 0;
    return n;
}

// One ground-truth plane of a frame (truth/planes.csv: n.P + dist = 0, mm, camera frame).
struct TruthPlane
{
    int id = 0;
    std::string name;
    double n[3] = {0, 0, 0};
    double dist = 0;
};

std::map<int, TruthPlane> ReadTruthPlanes(const std::string& fileName, int frame)
{
    std::map<int, TruthPlane> planes;
    for (const std::vector<std::string>& row : ReadCsv(fileName).rows)
    {
        if (row.size() < 8 || std::stoi(row[0]) != frame)
            continue;
        TruthPlane p;
        p.id = std::stoi(row[1]);
        p.name = row[2];
        for (int i = 0; i < 3; ++i)
            p.n[i] = std::stod(row[3 + i]);
        p.dist = std::stod(row[6]);
        planes[p.id] = p;
    }
    return planes;
}

std::vector<int> Labels(const cv::Mat& image, int offset)
{
    std::vector<int> labels;
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c)
            labels.push_back(static_cast<int>(image.at<std::uint16_t>(r, c)) + offset);
    return labels;
}

// How the labels of a saved label image meet the ground truth: per label (0, 1, ...), the truth id
// that most of its pixels carry and their share of its pixels.
struct LabelMatch
{
    std::vector<int> majority;
    std::vector<double> purity;
};

LabelMatch MatchLabels(const std::vector<int>& truth, const std::vector<int>& segments)
{
    std::map<int, std::map<int, int>> counts; // label -> truth id -> pixels
    std::map<int, int> sizes;
    int nLabels = 0;
    for (std::size_t p = 0; p < truth.size() && p < segments.size(); ++p)
    {
        if (segments[p] < 0)
            continue;
        ++counts[segments[p]][truth[p]];
        ++sizes[segments[p]];
        nLabels = std::max(nLabels, segments[p] + 1);
    }
    LabelMatch match;
    match.majority.assign(static_cast<std::size_t>(nLabels), 0);
    match.purity.assign(static_cast<std::size_t>(nLabels), 0.0);
    for (const auto& [label, byId] : counts)
    {
        int best = 0;
        for (const auto& [id, n] : byId)
            if (n > best)
            {
                best = n;
                match.majority[static_cast<std::size_t>(label)] = id;
            }
        match.purity[static_cast<std::size_t>(label)] = static_cast<double>(best) / sizes[label];
    }
    return match;
}

constexpr double kPi = 3.14159265358979323846;

// Depth step of one disparity unit at depth z (mm): dz/dd of z = 123.6 tan(d / 2842.5 + 1.1863).
double DepthStep(double z)
{
    return 123.6 / 2842.5 * (1.0 + (z / 123.6) * (z / 123.6));
}

// Runs the program on a chdir'd folder for the length of a scope.
class InFolder
{
  public:
    explicit InFolder(const fs::path& dir) : previous(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(previous); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

  private:
    fs::path previous;
};

// The synthetic sample (kFrames frames of the sample scene with its sensor noise, shadows and
// dropouts) written once, and headless runs over it that save into a folder of the test.
class SaveRunTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        sample = std::make_unique<segmira_test::TempDir>();
        QEXSynthSettings settings;
        settings.nFrames = kFrames;
        testing::internal::CaptureStderr();
        ASSERT_EQ(WriteSynthSample(sample->path().string(), settings), 0);
        testing::internal::GetCapturedStderr();
    }
    static void TearDownTestSuite() { sample.reset(); }

    static std::string SampleFile(const std::string& name) { return sample->File(name); }

    // Runs the program headless over the sample with the mode lines, saving into `saveDir`. Returns
    // the exit code; stdout lines in `out`, stderr in `err`.
    int Run(const std::string& modeLines, const std::string& saveDir, bool bForce = false, long maxFrames = 0)
    {
        const std::string config = work.Write(
            "run.cfg", "VS.ImageFileName: " + SampleFile(std::string(kSynthDepthDir) + "/00000-D.txt") +
                           "\nStereoVision.CameraFileName: " + SampleFile(kSynthCalibFileName) + "\n" +
                           methodLine + modeLines + "end\n");
        QEXAppOptions options;
        options.configFile = config;
        options.bHeadless = true;
        options.maxFrames = maxFrames;
        options.saveDir = saveDir;
        options.bForce = bForce;
        options.bPaint = bPaint;
        CQEXApp app(options);
        out = std::make_unique<Capture>();
        // Plane sampling draws from rand(), which the program never seeds: every run draws what a
        // fresh process would, whatever ran before it in this one.
        std::srand(1);
        app.pOut = out->File();
        testing::internal::CaptureStderr();
        const int code = app.Run();
        err = testing::internal::GetCapturedStderr();
        return code;
    }

    std::string SaveDir() const { return work.File("saved"); }

    // An application started over the sample with the mode lines, its first frame processed (its
    // results in Mem until EndFrame).
    std::unique_ptr<CQEXApp> StartFrame(const std::string& modeLines)
    {
        const std::string config = work.Write(
            "run.cfg", "VS.ImageFileName: " + SampleFile(std::string(kSynthDepthDir) + "/00000-D.txt") +
                           "\nStereoVision.CameraFileName: " + SampleFile(kSynthCalibFileName) + "\n" +
                           methodLine + modeLines + "end\n");
        QEXAppOptions options;
        options.configFile = config;
        options.bHeadless = true;
        auto app = std::make_unique<CQEXApp>(options);
        testing::internal::CaptureStderr();
        const int code = app->Startup();
        testing::internal::GetCapturedStderr();
        if (code != 0 || !app->Acquire())
            return nullptr;
        std::srand(1);
        app->Process();
        return app;
    }

    // A region of the given pixels in the frame's region class, its pixel list from Mem.
    static CQEX2DRegion2* AddRegion(CQEXApp& app, const std::vector<int>& pixels)
    {
        static const CQEX2DRegion2 prototype;
        CQEX2DRegion2* r = prototype.NewIn(&app.VS.AImage.RegionClass);
        r->nPix = static_cast<int>(pixels.size());
        r->piPix = app.VS.Mem.New<int>(pixels.size());
        std::copy(pixels.begin(), pixels.end(), r->piPix);
        return r;
    }
    // A REGION/EDGE surface of the member regions (list head ListIndex8) and the plane
    // d = a u + b v + c, in the frame's surface class.
    static void AddSurface(CQEXApp& app, std::initializer_list<CQEX2DRegion2*> members, double a, double b,
                           double c)
    {
        static const CQEX2DRegion2 prototype;
        CQEXClass& surfaces = app.VS.AImage.SurfaceClass;
        CQEX2DRegion2* s = prototype.NewIn(&surfaces);
        s->Plane[0] = a;
        s->Plane[1] = b;
        s->Plane[2] = c;
        void** pp = app.VS.Mem.New<void*>(members.size());
        std::copy(members.begin(), members.end(), pp);
        s->pLists[surfaces.ListIndex8].range = {pp, pp + members.size()};
    }

    static std::unique_ptr<segmira_test::TempDir> sample;
    std::string methodLine = "StereoVision.Method: KINECT\n"; // the Kinect model, with its depth table
    bool bPaint = false;                                      // --paint
    segmira_test::TempDir work;
    std::unique_ptr<Capture> out;
    std::string err;
};

std::unique_ptr<segmira_test::TempDir> SaveRunTest::sample;

struct ModeCase
{
    const char* name;
    const char* lines;
    int mode;
};

const ModeCase kModes[] = {
    {"STRM PLANAR", kStrmPlanar, QEX_FRAME_STRM},
    {"STRM WER", kStrmWer, QEX_FRAME_STRM},
    {"STRM WER ConvexMesh", kStrmConvexMesh, QEX_FRAME_STRM},
    {"3D", kMode3D, QEX_FRAME_3D},
};
} // namespace

TEST(SaveOptions, ParsesSaveAndForce)
{
    struct Case
    {
        std::vector<const char*> args;
        int code;
        const char* saveDir;
        bool bForce;
    };
    const Case cases[] = {
        {{"--save", "out"}, -1, "out", false},
        {{"--save=out"}, -1, "out", false},
        {{"--headless", "--save", "out", "--force"}, -1, "out", true},
        {{"--force", "--save", "out"}, -1, "out", true},
        {{"--force"}, 2, "", true},
        {{"--save"}, 2, "", false},
        {{"--save="}, 2, "", false},
    };
    for (const Case& c : cases)
    {
        std::string joined;
        for (const char* a : c.args)
            joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        std::vector<char*> argv = {const_cast<char*>("segmira")};
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        QEXAppOptions options;
        Capture out;
        Capture err;
        EXPECT_EQ(
            ParseAppOptions(static_cast<int>(argv.size()), argv.data(), options, out.File(), err.File()),
            c.code);
        if (c.code < 0)
        {
            EXPECT_EQ(options.saveDir, c.saveDir);
            EXPECT_EQ(options.bForce, c.bForce);
        }
        else
        {
            EXPECT_FALSE(err.Lines().empty());
        }
    }
}

TEST(SaveOptions, HelpNamesSaveAndForce)
{
    Capture out;
    Capture err;
    QEXAppOptions options;
    char* argv[] = {const_cast<char*>("segmira"), const_cast<char*>("--help")};
    ASSERT_EQ(ParseAppOptions(2, argv, options, out.File(), err.File()), 0);
    std::string text;
    for (const std::string& line : out.Lines())
        text += line + "\n";
    EXPECT_NE(text.find("--save DIR"), std::string::npos);
    EXPECT_NE(text.find("--force"), std::string::npos);
}

TEST(SavePlaneFit, ExactPlanesAreRecoveredFacingTheCamera)
{
    // Planes n.P + dist = 0 with n towards the camera; points on a grid of the plane, given with
    // the normal either way round.
    struct Case
    {
        const char* name;
        double n[3];
        double dist;
    };
    const Case cases[] = {
        {"floor 1.1 m below a tilted camera", {0.0, -0.939692621, -0.342020143}, 1100.0},
        {"wall 5 m ahead", {0.0, 0.0, -1.0}, 5000.0},
        {"oblique wall", {0.6, 0.0, -0.8}, 2500.0},
    };
    for (Case c : cases)
    {
        SCOPED_TRACE(c.name);
        const double len = std::sqrt(c.n[0] * c.n[0] + c.n[1] * c.n[1] + c.n[2] * c.n[2]);
        for (double& x : c.n)
            x /= len;
        // Two directions in the plane.
        double e1[3] = {c.n[1], -c.n[0], 0.0};
        if (std::hypot(e1[0], e1[1]) < 1e-9)
            e1[0] = 1.0, e1[1] = 0.0;
        const double l1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
        for (double& x : e1)
            x /= l1;
        const double e2[3] = {c.n[1] * e1[2] - c.n[2] * e1[1], c.n[2] * e1[0] - c.n[0] * e1[2],
                              c.n[0] * e1[1] - c.n[1] * e1[0]};
        QEXPointMoments m;
        for (int i = -10; i <= 10; ++i)
            for (int j = -10; j <= 10; ++j)
            {
                double P[3];
                for (int k = 0; k < 3; ++k)
                    P[k] = -c.dist * c.n[k] + 40.0 * i * e1[k] + 30.0 * j * e2[k];
                m.Add(P);
            }
        const QEXPlaneFit3D fit = FitPlane3D(m);
        ASSERT_TRUE(fit.bValid);
        EXPECT_NEAR(fit.n[0] * c.n[0] + fit.n[1] * c.n[1] + fit.n[2] * c.n[2], 1.0, 1e-12);
        EXPECT_NEAR(fit.dist, c.dist, 1e-6);
        EXPECT_NEAR(fit.rms, 0.0, 1e-5);
    }
}

TEST(SavePlaneFit, RmsIsTheSpreadAcrossThePlane)
{
    // Points 4 m ahead, alternately 0.5 mm in front of and behind the plane z = 4000: the spread is
    // tiny against the coordinates, which the moments about the first point keep.
    QEXPointMoments m;
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j)
        {
            const double P[3] = {1000.0 + 25.0 * i, -500.0 + 25.0 * j, 4000.0 + ((i + j) % 2 ? 0.5 : -0.5)};
            m.Add(P);
        }
    const QEXPlaneFit3D fit = FitPlane3D(m);
    ASSERT_TRUE(fit.bValid);
    EXPECT_NEAR(fit.n[2], -1.0, 1e-9);
    EXPECT_NEAR(fit.dist, 4000.0, 1e-6);
    EXPECT_NEAR(fit.rms, 0.5, 1e-6);
}

TEST(SavePlaneFit, TooFewOrCollinearPointsGiveNoPlane)
{
    struct Case
    {
        const char* name;
        std::vector<std::array<double, 3>> points;
    };
    const Case cases[] = {
        {"none", {}},
        {"two points", {{0, 0, 1000}, {10, 0, 1000}}},
        {"one point three times", {{5, 5, 900}, {5, 5, 900}, {5, 5, 900}}},
        {"a line", {{0, 0, 1000}, {10, 5, 1010}, {20, 10, 1020}, {30, 15, 1030}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QEXPointMoments m;
        for (const auto& P : c.points)
            m.Add(P.data());
        EXPECT_FALSE(FitPlane3D(m).bValid);
        double plane[3] = {7, 7, 7};
        EXPECT_FALSE(FitDisparityPlane(m, plane));
        EXPECT_EQ(plane[0], 7);
    }
}

TEST(SavePlaneFit, DisparityPlaneOfExactPoints)
{
    QEXPointMoments m;
    for (int u = 0; u < 320; u += 7)
        for (int v = 0; v < 240; v += 5)
        {
            const double U[3] = {static_cast<double>(u), static_cast<double>(v), 0.25 * u - 1.5 * v + 1100.0};
            m.Add(U);
        }
    double plane[3];
    ASSERT_TRUE(FitDisparityPlane(m, plane));
    EXPECT_NEAR(plane[0], 0.25, 1e-12);
    EXPECT_NEAR(plane[1], -1.5, 1e-12);
    EXPECT_NEAR(plane[2], 1100.0, 1e-9);
}

TEST(SavePlaneFit, Segment3DPlaneConversionIsUndone)
{
    // Stored: (a/16, b/16, c/16 + K), K = MinDisparity - (uc of the left camera - uc of the right one).
    CQEXCamera left;
    CQEXCamera right;
    left.uc = 160.5;
    right.uc = 150.25;
    CQEXStereoVision sv;
    sv.LeftCamera = &left;
    sv.RightCamera = &right;
    sv.MinDisparity = 3;
    const double K = 3 - (160.5 - 150.25);
    const double a = 0.3, b = -1.2, c = 1050.0;
    const double stored[3] = {a / 16, b / 16, c / 16 + K};
    double plane[3];
    UndoSegment3DPlane(stored, sv, plane);
    EXPECT_NEAR(plane[0], a, 1e-12);
    EXPECT_NEAR(plane[1], b, 1e-12);
    EXPECT_NEAR(plane[2], c, 1e-9);
}

TEST_F(SaveRunTest, FramesCsvHasOneRowPerFrameWithTheFrameLinesValues)
{
    ASSERT_EQ(Run(kStrmPlanar, SaveDir()), 0) << err;
    const CsvFile frames = ReadCsv(SaveDir() + "/frames.csv");
    ASSERT_TRUE(frames.bRead);
    EXPECT_EQ(frames.header, kFramesHeader);
    ASSERT_EQ(frames.rows.size(), static_cast<std::size_t>(kFrames));
    std::vector<std::string> lines;
    for (const std::string& line : out->Lines())
        if (line.rfind("frame=", 0) == 0)
            lines.push_back(line);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kFrames));
    const char* const keys[] = {"frame",  "source", "points",     "triangles", "valid",
                                "convex", "planar", "segments3d", "ms"};
    const std::regex threeDecimals(R"(\d+\.\d{3})");
    for (int k = 0; k < kFrames; ++k)
    {
        SCOPED_TRACE(k);
        const std::vector<std::string>& row = frames.rows[static_cast<std::size_t>(k)];
        ASSERT_EQ(row.size(), 10u);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(row[static_cast<std::size_t>(i)], LineField(lines[static_cast<std::size_t>(k)], keys[i]))
                << keys[i];
        EXPECT_EQ(row[0], std::to_string(k));
        EXPECT_TRUE(std::regex_match(row[8], threeDecimals));
        EXPECT_TRUE(std::regex_match(row[9], threeDecimals));
    }
}

TEST_F(SaveRunTest, EveryFrameHasItsFilesAtTheWorkingSize)
{
    for (const ModeCase& mode : kModes)
    {
        SCOPED_TRACE(mode.name);
        const std::string dir = SaveDir() + "-" + std::to_string(&mode - kModes);
        ASSERT_EQ(Run(mode.lines, dir), 0) << err;
        const CsvFile frames = ReadCsv(dir + "/frames.csv");
        ASSERT_EQ(frames.rows.size(), static_cast<std::size_t>(kFrames));
        for (int k = 0; k < kFrames; ++k)
        {
            SCOPED_TRACE(k);
            const cv::Mat view = cv::imread(FrameFile(dir, k, "-view.png"), cv::IMREAD_UNCHANGED);
            EXPECT_EQ(view.type(), CV_8UC3);
            EXPECT_EQ(view.size(), cv::Size(kWidth, kHeight));
            for (const char* suffix : {"-convex.png", "-planes.png"})
            {
                const cv::Mat labels = cv::imread(FrameFile(dir, k, suffix), cv::IMREAD_UNCHANGED);
                EXPECT_EQ(labels.type(), CV_16UC1) << suffix;
                EXPECT_EQ(labels.size(), cv::Size(kWidth, kHeight)) << suffix;
            }
            const CsvFile planes = ReadCsv(FrameFile(dir, k, "-planes.csv"));
            ASSERT_TRUE(planes.bRead);
            EXPECT_EQ(planes.header, kPlanesHeader);
            const std::vector<std::string>& row = frames.rows[static_cast<std::size_t>(k)];
            const int nSegments = std::stoi(row[mode.mode == QEX_FRAME_3D ? 7 : 6]);
            EXPECT_GT(nSegments, 0);
            EXPECT_EQ(planes.rows.size(), static_cast<std::size_t>(nSegments));
            EXPECT_EQ(fs::exists(FrameFile(dir, k, "-mesh.ply")), mode.mode == QEX_FRAME_STRM);
        }
    }
}

TEST_F(SaveRunTest, PlaneLabelsLineUpWithTheTruth)
{
    // Every large plane (3000 pixels or more, a twenty-fifth of the image) is mostly one label, or
    // mostly covered by labels whose pixels are mostly that plane; a transposed, flipped or
    // misnumbered label image fails this. Either may hold alone: planar grouping grows a segment
    // within a tolerance of its seed's plane in disparity space, and a plane in space that spans a
    // large depth range is not a plane there, so the floor may come in two parts; "3D" may give one
    // label to two parallel planes inside its inlier band (the cabinet front and the wall 40 cm
    // behind it, 3.4 and 3.8 m away, are 11 disparity units apart, the band is 16 wide).
    constexpr int kLargePlane = 3000;
    constexpr double kPure = 0.9;
    constexpr double kMostly = 0.85;
    for (const ModeCase& mode : kModes)
    {
        SCOPED_TRACE(mode.name);
        const std::string dir = SaveDir() + "-" + std::to_string(&mode - kModes);
        ASSERT_EQ(Run(mode.lines, dir), 0) << err;
        for (int k = 0; k < kFrames; ++k)
        {
            SCOPED_TRACE(k);
            const cv::Mat truthImage =
                cv::imread(FrameFile(SampleFile(kSynthTruthDir), k, "-L.png"), cv::IMREAD_UNCHANGED);
            const cv::Mat planeImage = cv::imread(FrameFile(dir, k, "-planes.png"), cv::IMREAD_UNCHANGED);
            ASSERT_EQ(truthImage.size(), planeImage.size());
            const std::vector<int> truth = Labels(truthImage, 0);
            const std::vector<int> segments = Labels(planeImage, -1);
            const LabelMatch match = MatchLabels(truth, segments);
            std::map<int, int> nPure;
            for (std::size_t p = 0; p < truth.size(); ++p)
            {
                const int s = segments[p];
                nPure[truth[p]] += truth[p] > 0 && s >= 0 &&
                                   match.majority[static_cast<std::size_t>(s)] == truth[p] &&
                                   match.purity[static_cast<std::size_t>(s)] >= kPure;
            }
            const std::vector<segmira_test::PlaneCoverage> large =
                segmira_test::CoverPlanes(truth, segments, kLargePlane);
            EXPECT_GE(large.size(), 3u);
            for (const segmira_test::PlaneCoverage& c : large)
            {
                SCOPED_TRACE("plane " + std::to_string(c.id));
                EXPECT_GE(std::max(c.Fraction(), static_cast<double>(nPure[c.id]) / c.nPixels), kMostly);
            }
        }
    }
}

TEST_F(SaveRunTest, PlanesAgreeWithTheTruth)
{
    // Compared are the large planes whose segment is 95 % that plane or more.
    //  - The saved plane passes through the centroid c of the segment's points: distance = -n.c
    //    (the points back-projected here as the program does, to a micrometre).
    //  - c lies within one disparity step of the true plane, plus 2 mm for the noise left after
    //    averaging: the sensor truncates disparities, so every point lies up to one step (half on
    //    average) nearer than its surface, and the step grows with the square of the depth (3.5 mm
    //    at 1.1 m, 42 mm at 3.8 m).
    //  - The normals agree within 2 degrees. The truncation bias varies across a plane's depth
    //    range, a fraction of a degree over the sample's planes; the rest comes from points of the
    //    surface behind that a segment takes in at its boundary: one percent of them 40 cm off the
    //    plane at its edge turn the fit by about a degree.
    // The saved distance itself then differs from the true one by up to the angle times the
    // centroid's distance along the plane, some 25 mm per degree for the cabinet front.
    constexpr int kLargePlane = 3000;
    constexpr double kPure = 0.95;
    constexpr double kMaxAngleDeg = 2.0;
    constexpr double kNoiseMm = 2.0;
    const QEXSynthIntrinsics camera;
    for (const ModeCase& mode : kModes)
    {
        SCOPED_TRACE(mode.name);
        const std::string dir = SaveDir() + "-" + std::to_string(&mode - kModes);
        ASSERT_EQ(Run(mode.lines, dir), 0) << err;
        for (int k = 0; k < kFrames; ++k)
        {
            SCOPED_TRACE(k);
            const std::map<int, TruthPlane> truthPlanes =
                ReadTruthPlanes((fs::path(SampleFile(kSynthTruthDir)) / kSynthPlanesFileName).string(), k);
            const std::vector<int> truth = Labels(
                cv::imread(FrameFile(SampleFile(kSynthTruthDir), k, "-L.png"), cv::IMREAD_UNCHANGED), 0);
            const std::vector<int> segments =
                Labels(cv::imread(FrameFile(dir, k, "-planes.png"), cv::IMREAD_UNCHANGED), -1);
            const LabelMatch match = MatchLabels(truth, segments);
            const CsvFile planes = ReadCsv(FrameFile(dir, k, "-planes.csv"));
            QEXDepthImage depth;
            char depthName[64];
            std::snprintf(depthName, sizeof depthName, "%s/%05d-D.txt", kSynthDepthDir, k);
            ASSERT_EQ(LoadDepthImage(SampleFile(depthName).c_str(), depth), 1);
            int nCompared = 0;
            for (const segmira_test::PlaneCoverage& c :
                 segmira_test::CoverPlanes(truth, segments, kLargePlane))
            {
                const TruthPlane& t = truthPlanes.at(c.id);
                SCOPED_TRACE(t.name);
                ASSERT_GE(c.iSegment, 0);
                ASSERT_LT(static_cast<std::size_t>(c.iSegment), planes.rows.size());
                if (match.purity[static_cast<std::size_t>(c.iSegment)] < kPure)
                    continue;
                const std::vector<std::string>& row = planes.rows[static_cast<std::size_t>(c.iSegment)];
                ASSERT_EQ(row.size(), 11u);
                ASSERT_FALSE(row[6].empty());
                const double n[3] = {std::stod(row[6]), std::stod(row[7]), std::stod(row[8])};
                const double dist = std::stod(row[9]);
                EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0, 1e-5);
                double centroid[3] = {0, 0, 0};
                int nPoints = 0;
                for (std::size_t p = 0; p < segments.size(); ++p)
                {
                    const int d = depth.pData[p];
                    if (segments[p] != c.iSegment || d >= QEX_NO_DEPTH)
                        continue;
                    const double Z = SynthDepth(d);
                    centroid[0] += (static_cast<double>(p % kWidth) - camera.uc) * Z / camera.fu;
                    centroid[1] += (static_cast<double>(p / kWidth) - camera.vc) * Z / camera.fv;
                    centroid[2] += Z;
                    ++nPoints;
                }
                ASSERT_GT(nPoints, 0);
                for (double& x : centroid)
                    x /= nPoints;
                const double dot = n[0] * centroid[0] + n[1] * centroid[1] + n[2] * centroid[2];
                EXPECT_NEAR(dist, -dot, 0.01 + 1e-5 * dist);
                const double truthOffset =
                    t.n[0] * centroid[0] + t.n[1] * centroid[1] + t.n[2] * centroid[2] + t.dist;
                EXPECT_LE(std::fabs(truthOffset), DepthStep(centroid[2]) + kNoiseMm);
                const double cosine = std::min(1.0, n[0] * t.n[0] + n[1] * t.n[1] + n[2] * t.n[2]);
                EXPECT_LE(std::acos(cosine) * 180.0 / kPi, kMaxAngleDeg);
                ++nCompared;
            }
            EXPECT_GE(nCompared, 2);
            ReleaseDepthImage(depth);
        }
    }
}

TEST_F(SaveRunTest, PlaneRowsCountTheLabelImageAndFitItsDisparities)
{
    // pixels and points count the label image (points: labelled pixels with depth), and d = a*u +
    // b*v + c fits the disparities of a segment's points. The sensor's noise (0.5 units) and the
    // truncation to whole units (1/sqrt(12)) give an RMS of 0.58 about the true plane; STRM segments
    // stay on one plane: 2 units. A "3D" segment may hold two parallel planes of its 16 units wide
    // inlier band, whose common plane then misses each by up to 8. Planes of "3D" segments left in
    // their stored form (scaled by 1/16) miss by hundreds of units.
    struct Tolerance
    {
        int mode;
        double rms;
    };
    const Tolerance tolerances[] = {{QEX_FRAME_STRM, 2.0}, {QEX_FRAME_3D, 8.0}};
    for (const ModeCase& mode : kModes)
    {
        SCOPED_TRACE(mode.name);
        const std::string dir = SaveDir() + "-" + std::to_string(&mode - kModes);
        ASSERT_EQ(Run(mode.lines, dir), 0) << err;
        double maxRms = 0.0;
        for (const Tolerance& t : tolerances)
            if (t.mode == mode.mode)
                maxRms = t.rms;
        for (int k = 0; k < kFrames; ++k)
        {
            SCOPED_TRACE(k);
            const std::vector<int> segments =
                Labels(cv::imread(FrameFile(dir, k, "-planes.png"), cv::IMREAD_UNCHANGED), -1);
            const CsvFile planes = ReadCsv(FrameFile(dir, k, "-planes.csv"));
            QEXDepthImage depth;
            char depthName[64];
            std::snprintf(depthName, sizeof depthName, "%s/%05d-D.txt", kSynthDepthDir, k);
            ASSERT_EQ(LoadDepthImage(SampleFile(depthName).c_str(), depth), 1);
            const std::size_t n = planes.rows.size();
            std::vector<int> nPix(n, 0), nPts(n, 0);
            std::vector<double> sumSq(n, 0.0);
            for (std::size_t p = 0; p < segments.size(); ++p)
            {
                const int s = segments[p];
                if (s < 0)
                    continue;
                ASSERT_LT(static_cast<std::size_t>(s), n);
                ++nPix[static_cast<std::size_t>(s)];
                const int d = depth.pData[p];
                if (d >= QEX_NO_DEPTH)
                    continue;
                ++nPts[static_cast<std::size_t>(s)];
                const std::vector<std::string>& row = planes.rows[static_cast<std::size_t>(s)];
                if (row[3].empty())
                    continue;
                const double u = static_cast<double>(p % kWidth);
                const double v = static_cast<double>(p / kWidth);
                const double r = std::stod(row[3]) * u + std::stod(row[4]) * v + std::stod(row[5]) - d;
                sumSq[static_cast<std::size_t>(s)] += r * r;
            }
            for (std::size_t s = 0; s < n; ++s)
            {
                SCOPED_TRACE("segment " + std::to_string(s));
                const std::vector<std::string>& row = planes.rows[s];
                EXPECT_EQ(row[0], std::to_string(s));
                EXPECT_EQ(std::stoi(row[1]), nPix[s]);
                EXPECT_EQ(std::stoi(row[2]), nPts[s]);
                // A plane is left out only where the points cannot give one.
                if (nPts[s] >= 500)
                {
                    ASSERT_FALSE(row[3].empty());
                    EXPECT_LE(std::sqrt(sumSq[s] / nPts[s]), maxRms);
                }
            }
            ReleaseDepthImage(depth);
        }
    }
}

TEST_F(SaveRunTest, PlaneLabelsAreTheSegmentsPixels)
{
    // STRM "PLANAR": the pixel's planar segment through the triangle map; "WER": the segments' own
    // pixel lists, also after the polygon step has rebuilt the map; "3D": the pixels of a segment's
    // points; all numbered in class order.
    for (const ModeCase& mode : kModes)
    {
        SCOPED_TRACE(mode.name);
        const std::unique_ptr<CQEXApp> app = StartFrame(mode.lines);
        ASSERT_TRUE(app);
        ASSERT_EQ(app->stats.mode, mode.mode);
        CQEXSaver saver;
        ASSERT_EQ(saver.Open(SaveDir() + "-" + std::to_string(&mode - kModes), false, kWidth, kHeight), 0);
        const int nSegments = saver.MakePlanarSegments(app->VS, mode.mode);
        ASSERT_GT(nSegments, 0);
        CQEXAImage& image = app->VS.AImage;
        std::vector<int> expected(static_cast<std::size_t>(kWidth * kHeight), 0);
        if (mode.mode == QEX_FRAME_STRM)
        {
            EXPECT_EQ(nSegments, app->stats.planar);
            const bool bMerged = std::string(mode.lines).find("WER") != std::string::npos;
            EXPECT_EQ(SegmentsHavePixelLists(image.SurfaceClass), bMerged);
            for (int p = 0; p < kWidth * kHeight && !bMerged; ++p)
                if (const CQEX2DRegion2* s =
                        PlanarSegmentAt(app->VS.Detector, image.RegionClass, image.SurfaceClass, p))
                    expected[static_cast<std::size_t>(p)] = s->iLabel + 1;
            int index = 0;
            for (QEXPtrChainElement* e = image.SurfaceClass.Chain.pFirst; e && bMerged; e = e->pNext, ++index)
            {
                const CQEX2DRegion2* s = static_cast<const CQEX2DRegion2*>(e->pRecord);
                for (int i = 0; i < s->nPix; ++i)
                    expected[static_cast<std::size_t>(s->piPix[i])] = index + 1;
            }
        }
        else
        {
            EXPECT_EQ(nSegments, app->stats.segments3d);
            int index = 0;
            for (QEXPtrChainElement* e = image.RegionClass.Chain.pFirst; e; e = e->pNext)
            {
                const CQEX2DRegion2* s = static_cast<const CQEX2DRegion2*>(e->pRecord);
                for (int i = 0; i < s->nPts; ++i)
                    expected[static_cast<std::size_t>(s->ppPts[i]->iPix)] = index + 1;
                ++index;
            }
        }
        std::vector<int> nPix(static_cast<std::size_t>(nSegments), 0);
        for (int p = 0; p < kWidth * kHeight; ++p)
        {
            const int label = saver.planeLabels.at<std::uint16_t>(p / kWidth, p % kWidth);
            ASSERT_EQ(label, expected[static_cast<std::size_t>(p)]) << "pixel " << p;
            if (label > 0)
                ++nPix[static_cast<std::size_t>(label - 1)];
        }
        for (int i = 0; i < nSegments; ++i)
            EXPECT_EQ(saver.segments[static_cast<std::size_t>(i)].nPix, nPix[static_cast<std::size_t>(i)])
                << i;
        EXPECT_EQ(saver.Close(), 0);
        app->EndFrame();
    }
}

TEST_F(SaveRunTest, RegionSurfacesAreLabelledByTheirMembersPixels)
{
    // Surfaces of REGION/EDGE segmentation list their member regions in list head ListIndex8;
    // their pixels are the members' pixel lists. Two surfaces made by hand over a frame's points:
    //   surface 0: rows 10 ... 19        surface 1: rows 100 ... 104 and 200 ... 204 (two members)
    const std::unique_ptr<CQEXApp> app = StartFrame(kStrmPlanar);
    ASSERT_TRUE(app);
    app->VS.AImage.Clear();
    auto rows = [&](int firstRow, int nRows)
    {
        std::vector<int> pixels(static_cast<std::size_t>(nRows * kWidth));
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = firstRow * kWidth + static_cast<int>(i);
        return AddRegion(*app, pixels);
    };
    AddSurface(*app, {rows(10, 10)}, 0.5, -1.0, 900.0);
    AddSurface(*app, {rows(100, 5), rows(200, 5)}, 0.0, 0.25, 1000.0);

    CQEXSaver saver;
    ASSERT_EQ(saver.Open(SaveDir(), false, kWidth, kHeight), 0);
    ASSERT_EQ(saver.MakePlanarSegments(app->VS, QEX_FRAME_REGION), 2);
    for (int v = 0; v < kHeight; ++v)
    {
        const int expected = v >= 10 && v < 20 ? 1 : (v >= 100 && v < 105) || (v >= 200 && v < 205) ? 2 : 0;
        for (int u = 0; u < kWidth; ++u)
            ASSERT_EQ(saver.planeLabels.at<std::uint16_t>(v, u), expected) << u << ", " << v;
    }
    EXPECT_EQ(saver.segments[0].nPix, 10 * kWidth);
    EXPECT_EQ(saver.segments[1].nPix, 10 * kWidth);
    EXPECT_TRUE(saver.segments[1].bPlane);
    EXPECT_EQ(saver.segments[1].plane[1], 0.25);
    EXPECT_TRUE(saver.segments[0].fit.bValid);
    EXPECT_EQ(saver.Close(), 0);
    app->EndFrame();
}

TEST_F(SaveRunTest, SegmentsOfTooFewPointsHaveNoPlane)
{
    // Surfaces made by hand over a frame's points, each with a plane of its own: only those whose
    // labelled points determine a plane (three or more, not on one line) keep it in the table.
    const std::unique_ptr<CQEXApp> app = StartFrame(kStrmPlanar);
    ASSERT_TRUE(app);
    app->VS.AImage.Clear();
    // A block of 11 rows and 21 columns whose pixels all have a depth point.
    const std::vector<QEXDepthPoint*>& pointMap = app->VS.Detector.pointMap;
    int v0 = -1;
    int u0 = -1;
    for (int v = kHeight / 2; v + 11 < kHeight && v0 < 0; ++v)
        for (int u = 0; u + 21 < kWidth && v0 < 0; ++u)
        {
            bool bFull = true;
            for (int dv = 0; dv < 11 && bFull; ++dv)
                for (int du = 0; du < 21 && bFull; ++du)
                    bFull = pointMap[static_cast<std::size_t>((v + dv) * kWidth + u + du)] != nullptr;
            if (bFull)
            {
                v0 = v;
                u0 = u;
            }
        }
    ASSERT_GE(v0, 0) << "no block of measured pixels";
    const struct
    {
        const char* name;
        std::vector<int> pixels; // (row, column) pairs within the block, no pixel in two cases
        bool bPlane;
    } cases[] = {
        {"one pixel", {0, 10}, false},
        {"two pixels", {1, 0, 1, 1}, false},
        {"three on a row", {2, 0, 2, 10, 2, 20}, false},
        {"three on a diagonal", {3, 0, 5, 2, 7, 4}, false},
        {"three apart", {8, 0, 8, 20, 10, 10}, true},
    };
    for (const auto& c : cases)
    {
        std::vector<int> pixels;
        for (std::size_t i = 0; i + 1 < c.pixels.size(); i += 2)
            pixels.push_back((v0 + c.pixels[i]) * kWidth + u0 + c.pixels[i + 1]);
        AddSurface(*app, {AddRegion(*app, pixels)}, 10.8, 0.0, -406.6);
    }
    CQEXSaver saver;
    ASSERT_EQ(saver.Open(SaveDir(), false, kWidth, kHeight), 0);
    ASSERT_EQ(saver.MakePlanarSegments(app->VS, QEX_FRAME_REGION), 5);
    for (std::size_t i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(cases[i].name);
        const QEXSegmentRow& s = saver.segments[i];
        ASSERT_EQ(s.nPts, static_cast<int>(cases[i].pixels.size() / 2)) << "every pixel must have a point";
        EXPECT_EQ(s.bPlane, cases[i].bPlane);
        EXPECT_EQ(s.fit.bValid, cases[i].bPlane);
        if (s.bPlane)
        {
            EXPECT_EQ(s.plane[0], 10.8); // the segment's own plane, not a refit
        }
    }
    ASSERT_EQ(saver.Close(), 0);
    app->EndFrame();
}

TEST_F(SaveRunTest, ConvexLabelsAreThePixelTrianglesSegments)
{
    const std::unique_ptr<CQEXApp> app = StartFrame(kStrmPlanar);
    ASSERT_TRUE(app);
    ASSERT_GT(app->stats.convex, 0);

    CQEXSaver saver;
    ASSERT_EQ(saver.Open(SaveDir(), false, kWidth, kHeight), 0);
    saver.MakeConvexLabels(app->VS, app->stats.mode);
    const std::vector<CQEX2DRegion2*>& map = app->VS.Detector.triangleMap;
    // The rasterised scan areas are the triangle map (the path of frames whose map holds segments).
    const CQEX2DRegion2* const* pRaster = saver.RasteriseTriangles(app->VS.AImage.RegionClass);
    int nMismatch = 0;
    int nLabelled = 0;
    for (std::size_t p = 0; p < map.size(); ++p)
    {
        const CQEX2DRegion2* t = map[p];
        nMismatch += pRaster[p] != t;
        const int expected = t && !(t->flags & QEX_TRIANGLE_INVALID) ? t->iLabel + 1 : 0;
        const int label =
            saver.convexLabels.at<std::uint16_t>(static_cast<int>(p / kWidth), static_cast<int>(p % kWidth));
        ASSERT_EQ(label, expected) << "pixel " << p;
        EXPECT_LE(label, app->stats.convex);
        nLabelled += label > 0;
    }
    EXPECT_EQ(nMismatch, 0);
    EXPECT_GT(nLabelled, kWidth * kHeight / 2);
    EXPECT_EQ(saver.Close(), 0);
    app->EndFrame();
}

TEST_F(SaveRunTest, ConvexLabelsOfMergedFramesComeFromTheTrianglesScanAreas)
{
    // After hierarchical merging the triangle map holds the planar segments; a pixel's triangle is
    // then the one its point was given when the mesh was finished (with the program's compact
    // records, once the records are completed).
    const std::unique_ptr<CQEXApp> app = StartFrame(kStrmWer);
    ASSERT_TRUE(app);
    ASSERT_GT(app->stats.convex, 0);
    CQEXPlanarSurfaceDetector& detector = app->VS.Detector;
    int nSegmentEntries = 0;
    for (const CQEX2DRegion2* e : detector.triangleMap)
        nSegmentEntries += e && e->pClass == &app->VS.AImage.SurfaceClass;
    ASSERT_GT(nSegmentEntries, 0);

    CQEXSaver saver;
    ASSERT_EQ(saver.Open(SaveDir(), false, kWidth, kHeight), 0);
    saver.MakeConvexLabels(app->VS, app->stats.mode);
    detector.CompletePoints();
    int nChecked = 0;
    for (int i = 0; i < detector.nPoints; ++i)
    {
        const QEXDepthPoint& p = detector.pointArray[static_cast<std::size_t>(i)];
        // A corner point of the triangulation stands in the map for the measured point of its pixel.
        if (detector.pointMap[static_cast<std::size_t>(p.iPix)] != &p)
            continue;
        const CQEX2DRegion2* t = p.pTriangle;
        const int expected = t && !(t->flags & QEX_TRIANGLE_INVALID) ? t->iLabel + 1 : 0;
        ASSERT_EQ(saver.convexLabels.at<std::uint16_t>(p.v, p.u), expected) << p.u << ", " << p.v;
        ++nChecked;
    }
    EXPECT_GT(nChecked, kWidth * kHeight / 2);
    EXPECT_EQ(saver.Close(), 0);
    app->EndFrame();
}

TEST_F(SaveRunTest, ConvexLabelsOfMergedFramesReadTheKeptTriangleMap)
{
    // The merging keeps the map's triangles before its pixel lists overwrite it; the labels read
    // from them must be those of the triangles' scan areas, and a detector without the kept map
    // (its flag off) must give the same image.
    const std::unique_ptr<CQEXApp> app = StartFrame(kStrmWer);
    ASSERT_TRUE(app);
    CQEXPlanarSurfaceDetector& detector = app->VS.Detector;
    ASSERT_TRUE(detector.bTriangleMapKept);

    CQEXSaver saver;
    ASSERT_EQ(saver.Open(SaveDir(), false, kWidth, kHeight), 0);
    const CQEX2DRegion2* const* pRaster = saver.RasteriseTriangles(app->VS.AImage.RegionClass);
    int nMismatch = 0;
    for (std::size_t p = 0; p < detector.keptTriangleMap.size(); ++p)
        nMismatch += pRaster[p] != detector.keptTriangleMap[p];
    EXPECT_EQ(nMismatch, 0);

    saver.MakeConvexLabels(app->VS, app->stats.mode);
    const cv::Mat fromKept = saver.convexLabels.clone();
    EXPECT_GT(cv::countNonZero(fromKept), kWidth * kHeight / 2);
    detector.bTriangleMapKept = false;
    saver.MakeConvexLabels(app->VS, app->stats.mode);
    EXPECT_EQ(cv::countNonZero(fromKept != saver.convexLabels), 0);
    EXPECT_EQ(saver.Close(), 0);
    app->EndFrame();
}

TEST_F(SaveRunTest, MeshPlyIsWellFormedAndFacesTheCamera)
{
    ASSERT_EQ(Run(kStrmPlanar, SaveDir(), false, 1), 0) << err;
    const CsvFile frames = ReadCsv(SaveDir() + "/frames.csv");
    ASSERT_EQ(frames.rows.size(), 1u);
    const int nTriangles = std::stoi(frames.rows[0][3]);
    const int nValid = std::stoi(frames.rows[0][4]);
    const int nConvex = std::stoi(frames.rows[0][5]);
    const int nPlanar = std::stoi(frames.rows[0][6]);

    std::ifstream in(FrameFile(SaveDir(), 0, "-mesh.ply"));
    ASSERT_TRUE(in);
    std::vector<std::string> header;
    std::string line;
    while (std::getline(in, line) && line != "end_header")
        if (line.rfind("comment", 0) != 0)
            header.push_back(line);
    ASSERT_EQ(line, "end_header");
    ASSERT_EQ(header.size(), 17u);
    EXPECT_EQ(header[0], "ply");
    EXPECT_EQ(header[1], "format ascii 1.0");
    const std::vector<std::string> properties = {
        "property int u",   "property int v",   "property int d",
        "property float x", "property float y", "property float z",
    };
    int nVertices = -1;
    ASSERT_EQ(std::sscanf(header[2].c_str(), "element vertex %d", &nVertices), 1);
    for (std::size_t i = 0; i < properties.size(); ++i)
        EXPECT_EQ(header[3 + i], properties[i]);
    EXPECT_EQ(header[9], "element face " + std::to_string(nTriangles));
    EXPECT_EQ(header[10], "property list uchar int vertex_indices");
    EXPECT_EQ(header[11], "property uchar valid");
    EXPECT_EQ(header[12], "property int convex");
    EXPECT_EQ(header[13], "property int planar");
    EXPECT_EQ(header[14], "property uchar red");
    EXPECT_EQ(header[15], "property uchar green");
    EXPECT_EQ(header[16], "property uchar blue");

    ASSERT_GT(nVertices, 3);
    std::vector<std::array<double, 3>> xyz;
    for (int i = 0; i < nVertices; ++i)
    {
        int u, v, d;
        double x, y, z;
        ASSERT_TRUE(std::getline(in, line));
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %lf %lf %lf", &u, &v, &d, &x, &y, &z), 6) << line;
        EXPECT_TRUE(u >= 0 && u < kWidth && v >= 0 && v < kHeight) << line;
        ASSERT_TRUE(d >= 0 && d < QEX_NO_DEPTH) << line;
        // The Kinect model: z is the depth of disparity d (printed to the micrometre).
        EXPECT_NEAR(z, SynthDepth(d), 0.01 + 1e-6 * z) << line;
        xyz.push_back({x, y, z});
    }
    int nValidFaces = 0;
    int nFacingAway = 0;
    for (int i = 0; i < nTriangles; ++i)
    {
        int count, a, b, c, valid, convex, planar, red, green, blue;
        ASSERT_TRUE(std::getline(in, line));
        char rest = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %d %d %d %d %d %d %d %c", &count, &a, &b, &c, &valid,
                              &convex, &planar, &red, &green, &blue, &rest),
                  10)
            << line;
        // The window's colour of the face's planar segment, grey for none.
        const cv::Vec3b colour = planar >= 0 ? PlanarSegmentColour(planar) : cv::Vec3b(128, 128, 128);
        EXPECT_EQ(cv::Vec3b(static_cast<unsigned char>(blue), static_cast<unsigned char>(green),
                            static_cast<unsigned char>(red)),
                  colour)
            << line;
        EXPECT_EQ(count, 3);
        for (int index : {a, b, c})
            ASSERT_TRUE(index >= 0 && index < nVertices) << line;
        EXPECT_TRUE(valid == 0 || valid == 1) << line;
        nValidFaces += valid;
        EXPECT_TRUE(convex >= -1 && convex < nConvex) << line;
        if (!valid)
        {
            EXPECT_EQ(convex, -1) << line;
        }
        EXPECT_TRUE(planar >= -1 && planar < nPlanar) << line;
        // Right-hand normal of (a, b, c) against the direction to the face.
        const auto& A = xyz[static_cast<std::size_t>(a)];
        const auto& B = xyz[static_cast<std::size_t>(b)];
        const auto& C = xyz[static_cast<std::size_t>(c)];
        const double e1[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
        const double e2[3] = {C[0] - A[0], C[1] - A[1], C[2] - A[2]};
        const double nrm[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                               e1[0] * e2[1] - e1[1] * e2[0]};
        nFacingAway += nrm[0] * A[0] + nrm[1] * A[1] + nrm[2] * A[2] > 0;
    }
    EXPECT_EQ(nValidFaces, nValid);
    EXPECT_EQ(nFacingAway, 0);
    EXPECT_FALSE(std::getline(in, line)) << "after the last face: " << line;
}

TEST_F(SaveRunTest, PaintShowsTheLabelledSegmentsInTheView)
{
    // With --paint the view is the unpainted one but for the pixels of planar segments, which show
    // the segment colours (less the boundary drawing on top of them).
    for (const ModeCase& mode : kModes)
    {
        if (mode.mode != QEX_FRAME_STRM)
            continue;
        SCOPED_TRACE(mode.name);
        const std::string plain = SaveDir() + "-plain-" + std::to_string(&mode - kModes);
        const std::string painted = SaveDir() + "-painted-" + std::to_string(&mode - kModes);
        bPaint = false;
        ASSERT_EQ(Run(mode.lines, plain, false, 1), 0) << err;
        bPaint = true;
        ASSERT_EQ(Run(mode.lines, painted, false, 1), 0) << err;
        const cv::Mat before = cv::imread(FrameFile(plain, 0, "-view.png"), cv::IMREAD_COLOR);
        const cv::Mat after = cv::imread(FrameFile(painted, 0, "-view.png"), cv::IMREAD_COLOR);
        const cv::Mat labels = cv::imread(FrameFile(painted, 0, "-planes.png"), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(after.size(), cv::Size(kWidth, kHeight));
        ASSERT_EQ(labels.size(), after.size());
        int nLabelled = 0;
        int nLabelledChanged = 0;
        int nOtherChanged = 0;
        // Below the text lines, whose frame time differs from run to run and which cover what is
        // under them.
        for (int v = 48; v < kHeight; ++v)
            for (int u = 0; u < kWidth; ++u)
            {
                const bool bChanged = before.at<cv::Vec3b>(v, u) != after.at<cv::Vec3b>(v, u);
                const bool bLabelled = labels.at<std::uint16_t>(v, u) > 0;
                nLabelled += bLabelled;
                nLabelledChanged += bLabelled && bChanged;
                nOtherChanged += !bLabelled && bChanged;
            }
        EXPECT_EQ(nOtherChanged, 0);
        EXPECT_GT(nLabelled, kWidth * kHeight / 4);
        EXPECT_GT(nLabelledChanged, nLabelled * 9 / 10);
    }
}

TEST_F(SaveRunTest, WithoutTheKinectModelThe3DColumnsAreEmpty)
{
    methodLine.clear();
    ASSERT_EQ(Run(kStrmPlanar, SaveDir(), false, 1), 0) << err;
    const CsvFile planes = ReadCsv(FrameFile(SaveDir(), 0, "-planes.csv"));
    ASSERT_FALSE(planes.rows.empty());
    for (const std::vector<std::string>& row : planes.rows)
    {
        ASSERT_EQ(row.size(), 11u);
        for (std::size_t i = 6; i < 11; ++i)
            EXPECT_TRUE(row[i].empty()) << row[0] << ": " << row[i];
    }
    EXPECT_FALSE(planes.rows[0][3].empty());
    std::ifstream ply(FrameFile(SaveDir(), 0, "-mesh.ply"));
    std::string line;
    while (std::getline(ply, line) && line != "end_header")
    {
    }
    ASSERT_TRUE(std::getline(ply, line));
    int u, v, d;
    double x, y, z;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %lf %lf %lf", &u, &v, &d, &x, &y, &z), 6) << line;
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    EXPECT_EQ(z, 0.0);
}

TEST_F(SaveRunTest, ExistingResultsAreKeptWithoutForce)
{
    ASSERT_EQ(Run(kStrmPlanar, SaveDir(), false, 1), 0) << err;
    std::ifstream first(SaveDir() + "/frames.csv");
    const std::string before((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());

    EXPECT_EQ(Run(kStrmPlanar, SaveDir(), false, 2), 1);
    EXPECT_NE(err.find(SaveDir()), std::string::npos) << err;
    EXPECT_NE(err.find("--force"), std::string::npos) << err;
    EXPECT_EQ(CountFrameLines(out->Lines()), 0);
    std::ifstream again(SaveDir() + "/frames.csv");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), before);
    EXPECT_FALSE(fs::exists(FrameFile(SaveDir(), 1, "-view.png")));

    EXPECT_EQ(Run(kStrmPlanar, SaveDir(), true, 2), 0) << err;
    EXPECT_EQ(ReadCsv(SaveDir() + "/frames.csv").rows.size(), 2u);
}

TEST_F(SaveRunTest, ForceReplacesTheEarlierRunsResultsOnly)
{
    ASSERT_EQ(Run(kStrmPlanar, SaveDir(), false, 3), 0) << err;
    const std::string notes = SaveDir() + "/notes.txt";
    const std::string depthLike = SaveDir() + "/00001-D.txt";
    std::ofstream(notes) << "kept\n";
    std::ofstream(depthLike) << "kept\n";

    ASSERT_EQ(Run(kStrmPlanar, SaveDir(), true, 1), 0) << err;
    EXPECT_EQ(ReadCsv(SaveDir() + "/frames.csv").rows.size(), 1u);
    EXPECT_TRUE(fs::exists(FrameFile(SaveDir(), 0, "-view.png")));
    for (const char* suffix : {"-view.png", "-convex.png", "-planes.png", "-planes.csv", "-mesh.ply"})
    {
        EXPECT_FALSE(fs::exists(FrameFile(SaveDir(), 1, suffix))) << suffix;
        EXPECT_FALSE(fs::exists(FrameFile(SaveDir(), 2, suffix))) << suffix;
    }
    EXPECT_TRUE(fs::exists(notes));
    EXPECT_TRUE(fs::exists(depthLike));
}

TEST_F(SaveRunTest, UnusableFolderStopsBeforeAnyFrame)
{
    const std::string file = work.Write("a-file", "not a folder\n");
    struct Case
    {
        const char* name;
        std::string dir;
    };
    const Case cases[] = {
        {"a file stands where the folder should be", file},
        {"the folder would lie inside a file", file + "/results"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(kStrmPlanar, c.dir), 1);
        EXPECT_NE(err.find("\"" + c.dir + "\""), std::string::npos) << err;
        EXPECT_EQ(CountFrameLines(out->Lines()), 0);
    }
}

TEST_F(SaveRunTest, FileThatCannotBeWrittenEndsTheRunWithExitCodeOne)
{
    // A folder in the place of frame 1's view: frame 0 is saved, frame 1 fails, the run ends there.
    fs::create_directories(FrameFile(SaveDir(), 1, "-view.png"));
    EXPECT_EQ(Run(kStrmPlanar, SaveDir()), 1);
    EXPECT_NE(err.find(FrameFile(SaveDir(), 1, "-view.png")), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(FrameFile(SaveDir(), 0, "-mesh.ply")));
    EXPECT_EQ(CountFrameLines(out->Lines()), 2);
    EXPECT_FALSE(fs::exists(FrameFile(SaveDir(), 2, "-view.png")));
}

TEST(SaveRealData, HeadlessRunWritesEveryFileAtTheWorkingSize)
{
    const char* const frames[] = {"depth_0000.png", "depth_0001.png", "depth_0002.png"};
    SEGMIRA_REQUIRE_DATA("kinect-oni/depth-png/depth_0000.png");
    segmira_test::TempDir dir;
    std::vector<std::string> images;
    for (const char* f : frames)
        images.push_back((segmira_test::SharedData() / "kinect-oni/depth-png" / f).string());
    std::ostringstream log;
    ASSERT_EQ(ImportSequence(dir.File("frames"), images, QEXImportOptions{}, log), 3) << log.str();

    int code = -1;
    Capture out;
    const std::string saveDir = dir.File("saved");
    {
        InFolder here(dir.File("frames"));
        QEXAppOptions options;
        options.bHeadless = true;
        options.saveDir = saveDir;
        CQEXApp app(options);
        app.pOut = out.File();
        testing::internal::CaptureStderr();
        code = app.Run();
        testing::internal::GetCapturedStderr();
    }
    ASSERT_EQ(code, 0);
    EXPECT_EQ(CountFrameLines(out.Lines()), 3);
    const CsvFile table = ReadCsv(saveDir + "/frames.csv");
    EXPECT_EQ(table.header, kFramesHeader);
    ASSERT_EQ(table.rows.size(), 3u);
    for (int k = 0; k < 3; ++k)
    {
        SCOPED_TRACE(k);
        EXPECT_EQ(cv::imread(FrameFile(saveDir, k, "-view.png"), cv::IMREAD_UNCHANGED).size(),
                  cv::Size(kWidth, kHeight));
        for (const char* suffix : {"-convex.png", "-planes.png"})
        {
            const cv::Mat labels = cv::imread(FrameFile(saveDir, k, suffix), cv::IMREAD_UNCHANGED);
            EXPECT_EQ(labels.type(), CV_16UC1) << suffix;
            EXPECT_EQ(labels.size(), cv::Size(kWidth, kHeight)) << suffix;
        }
        EXPECT_EQ(ReadCsv(FrameFile(saveDir, k, "-planes.csv")).header, kPlanesHeader);
        EXPECT_EQ(ReadCsv(FrameFile(saveDir, k, "-planes.csv")).rows.size(),
                  static_cast<std::size_t>(std::stoi(table.rows[static_cast<std::size_t>(k)][6])));
        EXPECT_TRUE(fs::exists(FrameFile(saveDir, k, "-mesh.ply")));
    }
}
