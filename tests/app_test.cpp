/*
 * Runs the segmentation application in process over small inputs made on the spot and checks what
 * it prints, draws and reports. Option parsing is tested alone through ParseAppOptions; the other
 * tests write depth files and a configuration into a temporary directory and build a CQEXApp over
 * them. Headless tests either let Run do the whole loop and read the captured output lines, or
 * call Startup, Acquire and Process in that order and then look at the application's state. The
 * window tests replace keySource with a script of keys and record each frame and each wait, so the
 * loop runs without a window.
 */
#include "qexapp.h"
#include "qexdepthfile.h"
#include "qeximport.h"
#include "qexsynth.h"
#include "version.h"

#include "testutil.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using segmira_test::Capture;

// Both cameras have focal length 100 and their principal point at (16, 12), the middle of a 32 x
// 24 image. This size is the working size the depth files have to match, so DepthText(32, 24, ...)
// and this text must change together.
const char* const kCalibration32x24 =
    "[left camera]\npwidth 32\npheight 24\nproj \n 100 0 16 0\n 0 100 12 0\n 0 0 1 0\n"
    "[right camera]\npwidth 32\npheight 24\nproj \n 100 0 16 -750\n 0 100 12 0\n"
    " 0 0 1 0\n";

// Config puts these lines ahead of the test's own. The last one ends in a line break as well, so
// whatever is appended starts a new line.
const char* const kSmallPools = "VS.Mem0Size: 4000000\nVS.MemSize: 4000000\nVS.Mem2Size: 4000000\n"
                                "VS.MCMemSize: 1048576\n";

// A depth image text file of w x h values d(u, v).
std::string DepthText(int w, int h, const std::function<int(int, int)>& d)
{
    // Values go out row by row, u running fastest, after a title line and the two size lines. With
    // w = 2 and h = 1 the values are d(0, 0) and d(1, 0) on one line.
    std::ostringstream text;
    text << "depth image written by a test\nwidth " << w << "\nheight " << h << "\n";
    for (int v = 0; v < h; ++v)
    {
        for (int u = 0; u < w; ++u)
            text << d(u, v) << ' ';
        text << '\n';
    }
    return text.str();
}

// In a 32 x 24 image the values run from 600 at (0, 0) to 600 + 31 + 46 = 677 at (31, 23). They
// stay within 0 to 2046, so each of the 768 pixels counts as a point.
int Slope(int u, int v)
{
    return 600 + u + 2 * v;
}

// A 32 x 24 working size, depth files in `dir`, a headless application.
class AppTest : public ::testing::Test
{
  protected:
    // Writes the calibration file and a configuration that names it, and returns the
    // configuration's path. The calibration key follows `lines` directly, so a non-empty `lines`
    // has to end in a line break or two keys would run together. A second call in the same test
    // writes to the same two file names.
    std::string Config(const std::string& lines)
    {
        const std::string calib = dir.Write("cameras.calib", kCalibration32x24);
        return dir.Write("Segmira.cfg", std::string(kSmallPools) + lines +
                                            "StereoVision.CameraFileName: " + calib + "\nend\n");
    }
    void WriteFrames(std::initializer_list<int> numbers)
    {
        // The numbers may leave gaps, which is how the tests build sequences with a missing file;
        // 3 gives "00003-D.txt".
        for (int n : numbers)
        {
            char name[32];
            std::snprintf(name, sizeof name, "%05d-D.txt", n);
            dir.Write(name, DepthText(32, 24, Slope));
        }
    }
    std::string FirstFrame() const { return dir.File("00000-D.txt"); }

    // Runs the application headless over the configuration; returns its exit code.
    int RunHeadless(const std::string& config, long maxFrames = 0)
    {
        // With maxFrames at 0, the same value the parser leaves when --frames is absent, the run
        // goes on to the end of its input. The output stream has to be set before Run, since the
        // frame and summary lines are read back from `out` afterwards.
        QEXAppOptions options;
        options.configFile = config;
        options.bHeadless = true;
        options.maxFrames = maxFrames;
        CQEXApp app(options);
        app.pOut = out.File();
        return app.Run();
    }

    segmira_test::TempDir dir;
    Capture out;
};

// The tests use regex_match, which has to cover the whole line, so an added, missing or reordered
// field fails. Times vary from run to run, so only their form with three decimals is fixed.
const std::regex
    kFrameLine(R"(frame=(\d+) source=(\S+) points=(\d+) triangles=(\d+) valid=(\d+) convex=(\d+) )"
               R"(planar=(\d+) segments3d=(\d+) ms=\d+\.\d{3})");
const std::regex
    kSummaryLine(R"(frames=(\d+) median_ms=\d+\.\d{3} max_ms=\d+\.\d{3} wall_s=\d+\.\d{3} fps=\d+\.\d{2})");

// Field `name` of a per-frame line.
std::string Field(const std::string& line, const std::string& name)
{
    // The blank put before the key keeps "frame" from matching inside a longer word. The first
    // field has no blank before it, so a key not found that way is tried at position 0. In
    // "frame=0 source=a points=5", "points" is found after its blank and gives "5", while "frame"
    // takes the second way and gives "0".
    const std::string key = name + "=";
    std::size_t at = line.rfind(" " + key);
    at = at == std::string::npos ? (line.rfind(key, 0) == 0 ? 0 : std::string::npos) : at + 1;
    if (at == std::string::npos)
        return "";
    const std::size_t begin = at + key.size();
    // The value ends at the next blank. For the last field find returns npos, and the large count
    // that results is cut by substr to the end of the line. A value must not contain a blank
    // itself.
    return line.substr(begin, line.find(' ', begin) - begin);
}
} // namespace

TEST(AppOptions, ParsesEachOption)
{
    struct Case
    {
        std::vector<const char*> args;
        // The parser's result: -1 means carry on and run, 0 means the request was answered (help,
        // version), and 2 means the command line was wrong.
        int expected;
        // Left null where the options do not matter because the program would not go on to run.
        std::function<void(const QEXAppOptions&)> check;
    };
    const Case cases[] = {
        {{},
         -1,
         [](const QEXAppOptions& o)
         {
             EXPECT_EQ(o.configFile, "Segmira.cfg");
             EXPECT_FALSE(o.bHeadless);
             EXPECT_EQ(o.maxFrames, 0);
             EXPECT_TRUE(o.sensorUri.empty());
         }},
        {{"--headless"}, -1, [](const QEXAppOptions& o) { EXPECT_TRUE(o.bHeadless); }},
        {{"--config", "a.cfg"}, -1, [](const QEXAppOptions& o) { EXPECT_EQ(o.configFile, "a.cfg"); }},
        {{"--config=b.cfg"}, -1, [](const QEXAppOptions& o) { EXPECT_EQ(o.configFile, "b.cfg"); }},
        {{"--frames", "3"}, -1, [](const QEXAppOptions& o) { EXPECT_EQ(o.maxFrames, 3); }},
        {{"--sensor", "rec.oni"}, -1, [](const QEXAppOptions& o) { EXPECT_EQ(o.sensorUri, "rec.oni"); }},
        {{"--config", "a.cfg"}, -1, [](const QEXAppOptions& o) { EXPECT_TRUE(o.bConfigGiven); }},
        {{"--images", "a.png", "dir", "*.png", "--headless"},
         -1,
         [](const QEXAppOptions& o)
         {
             // One --images takes the arguments after it up to the next option. The pattern
             // "*.png" is stored as written, so parsing does not expand it.
             EXPECT_EQ(o.images, (std::vector<std::string>{"a.png", "dir", "*.png"}));
             EXPECT_TRUE(o.bHeadless);
             EXPECT_FALSE(o.bConfigGiven);
         }},
        {{"--images=a.png", "b.png", "--images", "c.png"},
         -1,
         [](const QEXAppOptions& o) { EXPECT_EQ(o.images, (std::vector<std::string>{"a.png", "b.png", "c.png"})); }},
        {{"--images", "t.png", "--scale", "5000", "--full", "--intrinsics", "525,525,319.5,239.5"},
         -1,
         [](const QEXAppOptions& o)
         {
             // --scale and --full are accepted here because --images is present; the cases further
             // down expect 2 for either of them alone.
             EXPECT_EQ(o.unitsPerMetre, 5000.0);
             EXPECT_TRUE(o.bFull);
             EXPECT_EQ(o.intrinsics, "525,525,319.5,239.5");
         }},
        {{"--sensor", "r.oni", "--intrinsics=525,525,319.5,239.5"},
         -1,
         [](const QEXAppOptions& o) { EXPECT_EQ(o.intrinsics, "525,525,319.5,239.5"); }},
        {{"--images"}, 2, nullptr},
        {{"--images", "--headless"}, 2, nullptr},
        {{"--images", "a.png", "--sensor", "r.oni"}, 2, nullptr},
        {{"--scale", "5000"}, 2, nullptr},
        {{"--full"}, 2, nullptr},
        {{"--images", "a.png", "--scale", "0"}, 2, nullptr},
        {{"--images", "a.png", "--scale", "5k"}, 2, nullptr},
        {{"--intrinsics", "525,525,319.5"}, 2, nullptr},
        {{"--intrinsics", "-525,525,319.5,239.5"}, 2, nullptr},
        {{"--frames", "0"}, 2, nullptr},
        {{"--frames", "2x"}, 2, nullptr},
        {{"--frames"}, 2, nullptr},
        {{"--config="}, 2, nullptr},
        {{"--colour"}, 2, nullptr},
        {{"extra"}, 2, nullptr},
        {{"--help"}, 0, nullptr},
        {{"--version"}, 0, nullptr},
    };
    for (const Case& c : cases)
    {
        // As in main, the first entry is the program name and does not count as an option. The
        // vector gets no closing null pointer, so the parser has to go by the count.
        std::vector<char*> argv = {const_cast<char*>("segmira")};
        std::string trace;
        for (const char* a : c.args)
        {
            argv.push_back(const_cast<char*>(a));
            trace += std::string(a) + " ";
        }
        SCOPED_TRACE(trace);
        // Fresh options for each case, so nothing set by an earlier command line can satisfy a
        // later check.
        QEXAppOptions options;
        Capture out, err;
        EXPECT_EQ(
            ParseAppOptions(static_cast<int>(argv.size()), argv.data(), options, out.File(), err.File()),
            c.expected);
        // A wrong command line must also say something on the error stream, not just return 2.
        if (c.expected == 2)
        {
            EXPECT_FALSE(err.Lines().empty());
        }
        // Calling an empty std::function throws, so the cases without a check are passed over.
        if (c.check)
            c.check(options);
    }
}

TEST(AppOptions, HelpListsTheOptionsAndKeys)
{
    char arg0[] = "segmira";
    char arg1[] = "--help";
    char* argv[] = {arg0, arg1};
    QEXAppOptions options;
    Capture out, err;
    ASSERT_EQ(ParseAppOptions(2, argv, options, out.File(), err.File()), 0);
    std::string text;
    for (const std::string& line : out.Lines())
        text += line + "\n";
    // The key "i" is looked for with two blanks on each side, since the bare letter would be found
    // inside many other words of the text.
    for (const char* word : {"--config", "--headless", "--frames", "--sensor", "--images", "--scale", "--full",
                             "--intrinsics", "--version", "Esc", "  i  "})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

TEST(AppOptions, VersionNamesTheProgram)
{
    char arg0[] = "segmira";
    char arg1[] = "--version";
    char* argv[] = {arg0, arg1};
    QEXAppOptions options;
    Capture out, err;
    ASSERT_EQ(ParseAppOptions(2, argv, options, out.File(), err.File()), 0);
    // Exactly one line, so a script can read the version without searching for it.
    ASSERT_EQ(out.Lines().size(), 1u);
    EXPECT_EQ(out.Lines()[0], std::string("segmira ") + SegmiraVersion());
}

TEST_F(AppTest, HeadlessRunPrintsOneLinePerFileOfTheSequence)
{
    // File 00002 is missing on purpose: the sequence has to step over the gap from 00001 to 00003.
    WriteFrames({0, 1, 3});
    ASSERT_EQ(RunHeadless(Config("VS.ImageFileName: " + FirstFrame() + "\n")), 0);
    const std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 4u);
    const char* files[] = {"00000-D.txt", "00001-D.txt", "00003-D.txt"};
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(std::regex_match(lines[i], kFrameLine));
        // The frame number counts processed frames from 0 and does not follow the file name, so
        // 00003-D.txt is frame 2.
        EXPECT_EQ(Field(lines[i], "frame"), std::to_string(i));
        EXPECT_EQ(Field(lines[i], "source"), dir.File(files[i]));
        EXPECT_EQ(Field(lines[i], "points"), std::to_string(32 * 24));
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[3], m, kSummaryLine)) << lines[3];
    EXPECT_EQ(m[1], "3");
}

TEST_F(AppTest, PointsCountTheValidPixels)
{
    // Valid: 0 <= d <= 2046; the left half has no depth, one pixel is negative.
    dir.Write("00000-D.txt",
              DepthText(32, 24, [](int u, int v) { return u < 16 ? 2047 : (u == 20 && v == 3 ? -4 : 700); }));
    ASSERT_EQ(RunHeadless(Config("VS.ImageFileName: " + FirstFrame() + "\n")), 0);
    const std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The right half has 16 * 24 = 384 pixels. The one at (20, 3) holds -4 and drops out, which
    // leaves 383.
    EXPECT_EQ(Field(lines[0], "points"), std::to_string(16 * 24 - 1));
}

TEST_F(AppTest, FramesOptionEndsTheRunEarly)
{
    WriteFrames({0, 1, 2, 3});
    // Four files are there but the limit is 2, so the output is two frame lines and the summary.
    ASSERT_EQ(RunHeadless(Config("VS.ImageFileName: " + FirstFrame() + "\n"), 2), 0);
    const std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 3u);
    // rfind with position 0 tests only the start of the line. The blank after the 2 keeps a count
    // such as 20 from passing.
    EXPECT_EQ(lines[2].rfind("frames=2 ", 0), 0u) << lines[2];
}

TEST_F(AppTest, DepthImageOfAnotherSizeIsSkippedWithAMessage)
{
    WriteFrames({0, 2});
    // The file of the wrong size lies between two good ones, so the test shows that the run goes
    // on after the skip and does not end there.
    const std::string odd = dir.Write("00001-D.txt", DepthText(16, 8, Slope));
    testing::internal::CaptureStderr();
    ASSERT_EQ(RunHeadless(Config("VS.ImageFileName: " + FirstFrame() + "\n")), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\"" + odd + "\" is 16 x 8, not the working size 32 x 24; frame skipped"),
              std::string::npos)
        << err;
    const std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Field(lines[0], "source"), dir.File("00000-D.txt"));
    EXPECT_EQ(Field(lines[1], "source"), dir.File("00002-D.txt"));
    EXPECT_EQ(Field(lines[1], "points"), std::to_string(32 * 24));
    // The skipped file gets no frame line and is not counted: three files give "frames=2".
    EXPECT_EQ(lines[2].rfind("frames=2 ", 0), 0u);
}

TEST_F(AppTest, WithoutImageFileNameOneEmptyFrameIsProcessed)
{
    // With no image file there is still one pass through the loop, which prints a frame line with
    // 0 points and then the summary.
    ASSERT_EQ(RunHeadless(Config("")), 0);
    const std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Field(lines[0], "points"), "0");
}

TEST_F(AppTest, MissingCalibrationEndsWithExitCodeOne)
{
    const std::string config = dir.Write(
        "Segmira.cfg", std::string(kSmallPools) + "StereoVision.CameraFileName: " + dir.File("none.calib"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunHeadless(config), 1);
    testing::internal::GetCapturedStderr();
    // Start-up fails before the first frame, and the summary line is left out too.
    EXPECT_TRUE(out.Lines().empty());
}

namespace
{
// An application started headless on one 32 x 24 frame, for the key and display tests.
class AppKeysTest : public AppTest
{
  protected:
    // Leaves the application with one processed frame that has not been ended, so a key or
    // ComposeView acts on that frame. Startup has to succeed before Acquire, and Acquire before
    // Process. A failed ASSERT in SetUp keeps the test body from running on a half-started
    // application.
    void SetUp() override
    {
        WriteFrames({0});
        options.configFile = Config("VS.ImageFileName: " + FirstFrame() + "\n");
        options.bHeadless = true;
        pApp = std::make_unique<CQEXApp>(options);
        testing::internal::CaptureStderr();
        ASSERT_EQ(pApp->Startup(), 0);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(pApp->Acquire());
        pApp->Process();
    }
    QEXAppOptions options;
    std::unique_ptr<CQEXApp> pApp;
};
} // namespace

TEST_F(AppKeysTest, BackgroundKeyWithoutSensorKeepsTheDepthView)
{
    // HandleKey returns true when the same frame is to be shown again and false when the loop may
    // move on. Here the key changes nothing, so there is nothing to show again.
    EXPECT_FALSE(pApp->HandleKey('b'));
    EXPECT_EQ(pApp->displayMode, 0);
}

TEST_F(AppKeysTest, MeshKeyTogglesTheViewAndShowsTheFrameAgain)
{
    EXPECT_TRUE(pApp->HandleKey('m'));
    EXPECT_TRUE(pApp->bMeshView);
    EXPECT_TRUE(pApp->HandleKey('m'));
    EXPECT_FALSE(pApp->bMeshView);
}

TEST_F(AppKeysTest, ZoomKeyTwiceReturnsToTheDisplayImage)
{
    EXPECT_TRUE(pApp->HandleKey('z'));
    EXPECT_EQ(pApp->zoom, 2);
    // Comparing the data pointers shows which image the figure refers to. A cv::Mat assignment
    // shares the pixels, so equal pointers mean the same buffer, not merely equal contents.
    EXPECT_EQ(pApp->pFigure->image.data, pApp->zoomedImage.data);
    EXPECT_TRUE(pApp->HandleKey('z'));
    EXPECT_EQ(pApp->zoom, 1);
    EXPECT_EQ(pApp->pFigure->image.data, pApp->displayImage.data);
}

TEST_F(AppKeysTest, ContinuousKeySwitchedOffShowsTheSameFrameAgain)
{
    ASSERT_FALSE(pApp->bContinuous);
    // The two directions answer differently: switching continuous running on lets the loop move
    // on, and switching it off keeps the present frame on view.
    EXPECT_FALSE(pApp->HandleKey('c'));
    EXPECT_TRUE(pApp->bContinuous);
    EXPECT_TRUE(pApp->HandleKey('c'));
    EXPECT_FALSE(pApp->bContinuous);
}

TEST_F(AppKeysTest, OtherKeysMoveOnToTheNextFrame)
{
    // -1 is what OpenCV's key wait returns when no key came, and 27 is Esc. None of these asks for
    // a redraw, and the checks after the loop show that they leave zoom and mesh view alone.
    for (int key : {-1, 27, int('x'), int(' '), int('B')})
    {
        SCOPED_TRACE(key);
        EXPECT_FALSE(pApp->HandleKey(key));
    }
    EXPECT_EQ(pApp->zoom, 1);
    EXPECT_FALSE(pApp->bMeshView);
}

TEST_F(AppKeysTest, ZoomedImageIsComputedAtEitherZoom)
{
    // The frame time alone: the information lines would cover the whole 32 x 24 frame.
    pApp->bInfoLine = false;
    // No zoom key was pressed, so this composes at zoom 1, and the zoomed image must be filled all
    // the same.
    pApp->ComposeView();
    cv::Mat expected;
    cv::resize(pApp->displayImage, expected, pApp->zoomedImage.size(), 0, 0, cv::INTER_NEAREST);
    // The text lies in the image shown, which is the display image at zoom 1; compare below it.
    const cv::Rect below(0, 40, expected.cols, expected.rows - 40);
    // The infinity norm is the largest absolute difference over pixels and channels, so 0 means
    // the two areas are equal. The zoomed image needs more than 40 rows for the area to exist: 24
    // rows doubled to 48 leave 8 to compare.
    EXPECT_EQ(cv::norm(pApp->zoomedImage(below), expected(below), cv::NORM_INF), 0.0);
}

TEST_F(AppKeysTest, FrameTimeIsWrittenInBlueOnTheFirstLine)
{
    pApp->ComposeView();
    const cv::Mat& image = pApp->pFigure->image;
    // OpenCV stores blue first, so (255, 0, 0) is pure blue. `lowest` starts at -1 and would pass
    // the limit check if nothing were drawn, which is why the count is tested as well.
    int nBlue = 0;
    int lowest = -1;
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c)
            if (image.at<cv::Vec3b>(r, c) == cv::Vec3b(255, 0, 0))
            {
                ++nBlue;
                lowest = std::max(lowest, r);
            }
    EXPECT_GT(nBlue, 0);
    EXPECT_LE(lowest, 16 + 1); // baseline at y = 16, thickness 2
}

TEST_F(AppTest, EndOfFrameAdvancesTheSequenceAndClearsMem)
{
    WriteFrames({0, 2});
    QEXAppOptions options;
    options.configFile = Config("VS.ImageFileName: " + FirstFrame() + "\n");
    options.bHeadless = true;
    CQEXApp app(options);
    testing::internal::CaptureStderr();
    ASSERT_EQ(app.Startup(), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(app.Acquire());
    app.Process();
    // The address just behind the first block's header, where the free space of an empty pool
    // begins. It is taken before EndFrame, which has to bring pFree back to it, so nothing may
    // keep a pointer into Mem from one frame to the next.
    const char* pFirstFree = reinterpret_cast<const char*>(app.VS.Mem.pFirst + 1);
    EXPECT_TRUE(app.EndFrame());
    // Making a std::string compares the text of the names, not their pointers. The next file after
    // 00000 is 00002, as 00001 does not exist.
    EXPECT_EQ(std::string(app.VS.ImageFileName), dir.File("00002-D.txt"));
    EXPECT_EQ(app.VS.Mem.pFree, pFirstFree);
    EXPECT_FALSE(app.EndFrame()); // no file after 00002: a run without window ends
}

namespace
{
// A frame of the synthetic sample scene at 320 x 240, run through the given mode lines.
class AppSampleTest : public ::testing::Test
{
  protected:
    // Only writes the sample files. The application is built by Start, because each test chooses
    // its own mode lines.
    void SetUp() override
    {
        QEXSynthSettings settings;
        settings.nFrames = 1;
        testing::internal::CaptureStderr();
        ASSERT_EQ(WriteSynthSample(dir.path().string(), settings), 0);
        testing::internal::GetCapturedStderr();
    }

    // Has to be called before pApp is used, since the pointer is null until then. `modeLines` is
    // either empty or ends in a line break, because "end" follows it directly.
    void Start(const std::string& modeLines)
    {
        const std::string config = dir.Write(
            "run.cfg", "VS.ImageFileName: " + dir.File(std::string(kSynthDepthDir) + "/00000-D.txt") +
                           "\nStereoVision.CameraFileName: " + dir.File(kSynthCalibFileName) +
                           "\nStereoVision.Method: KINECT\n" + modeLines + "end\n");
        options.configFile = config;
        options.bHeadless = true;
        pApp = std::make_unique<CQEXApp>(options);
        testing::internal::CaptureStderr();
        ASSERT_EQ(pApp->Startup(), 0);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(pApp->Acquire());
        pApp->Process();
    }

    // Pixels of the view in the given blue, green, red colour.
    int CountColour(cv::Vec3b bgr)
    {
        // Composes the view anew on each call, so a key handled between two calls shows in the
        // second count. Only exact colour matches count; blended shades at the edge of a line do
        // not.
        pApp->ComposeView();
        int n = 0;
        const cv::Mat& image = pApp->pFigure->image;
        for (int r = 0; r < image.rows; ++r)
            for (int c = 0; c < image.cols; ++c)
                n += image.at<cv::Vec3b>(r, c) == bgr;
        return n;
    }

    // Members are destroyed in reverse order, so the application goes before the directory that
    // holds its files.
    segmira_test::TempDir dir;
    QEXAppOptions options;
    std::unique_ptr<CQEXApp> pApp;
};

// The segmentation type is given twice on purpose: it is a set of flags, and the two lines
// together switch on both STRM and PLANAR.
const char* const kStrmPlanar = "PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\n"
                                "PSD.SegmentationType: PLANAR\n";
} // namespace

TEST_F(AppSampleTest, StrmFrameCountsTheMeshAndItsSegments)
{
    Start(kStrmPlanar);
    const QEXFrameStats& s = pApp->stats;
    EXPECT_EQ(s.mode, QEX_FRAME_STRM);
    EXPECT_GT(s.points, 320 * 240 / 2);
    EXPECT_GT(s.triangles, 0);
    EXPECT_GT(s.valid, 0);
    // Valid triangles are a part of all mesh triangles, so their number can equal the total but
    // not exceed it.
    EXPECT_LE(s.valid, s.triangles);
    EXPECT_GT(s.convex, 0);
    EXPECT_GT(s.planar, 0);
    EXPECT_EQ(s.segments3d, 0);
}

TEST_F(AppSampleTest, StrmViewDrawsBoundariesOrTheWholeMesh)
{
    Start(kStrmPlanar);
    const cv::Vec3b magenta(255, 0, 255), green(0, 255, 0);
    // Magenta marks the segment boundaries and green the whole mesh. The view shows one or the
    // other, so each count is checked for being zero in the view where it does not belong.
    const int nBoundary = CountColour(magenta);
    EXPECT_GT(nBoundary, 0);
    EXPECT_EQ(CountColour(green), 0);
    pApp->HandleKey('m');
    EXPECT_EQ(CountColour(magenta), 0);
    EXPECT_GT(CountColour(green), 0);
}

TEST_F(AppSampleTest, MainLoopFlagsRunThe3DMode)
{
    // Without mode lines the built-in main loop flags apply and lead to the 3D mode, where the
    // mesh counts stay 0 and only segments3d is filled.
    Start("");
    const QEXFrameStats& s = pApp->stats;
    EXPECT_EQ(s.mode, QEX_FRAME_3D);
    EXPECT_EQ(s.triangles, 0);
    EXPECT_EQ(s.valid, 0);
    EXPECT_EQ(s.convex, 0);
    EXPECT_EQ(s.planar, 0);
    EXPECT_GT(s.segments3d, 0);
}

TEST_F(AppSampleTest, View3DPaintsTheSegmentsOverTheBackground)
{
    Start("");
    ASSERT_GT(pApp->stats.segments3d, 0);
    pApp->ComposeView();
    cv::Mat background;
    // Builds the plain depth view from the same depth image, so whatever differs from the figure
    // was painted over it.
    DepthToDisplay(pApp->VS.StereoVision.DepthImage, background);
    cv::Mat diff;
    // Differences are kept per channel. reshape(1) turns each row of 320 pixels into 960 single
    // values, as countNonZero takes one channel only, so one pixel can count up to three times.
    // The limit is 76800 / 4 = 19200 values.
    cv::absdiff(pApp->pFigure->image, background, diff);
    // Far more pixels than the frame time's text changes.
    EXPECT_GT(cv::countNonZero(diff.reshape(1)), 320 * 240 / 4);
}

namespace
{
// One wait of the window loop for a key.
struct KeyWait
{
    // A delay of 0 means waiting without limit until a key comes, as with OpenCV's waitKey.
    int delayMs;
    bool bEnded; // the sequence had ended
};

// Runs "with a window" whose keys come from a script (Esc once it is used up); no window opens.
class WindowLoopTest : public AppTest
{
  protected:
    // The first key comes after `firstKeyMs` milliseconds, as from a person looking at the frame.
    int RunWithKeys(QEXAppOptions options, std::vector<int> keys, int firstKeyMs = 0)
    {
        app = std::make_unique<CQEXApp>(options);
        std::size_t next = 0;
        // The function object keeps its own copy of the keys and of the position `next`, and
        // `mutable` lets it advance that position from call to call.
        app->keySource = [this, keys, next, firstKeyMs](CQEXApp& a, int delayMs) mutable
        {
            if (next == 0 && firstKeyMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(firstKeyMs));
            // Noted before the key is returned, so `waits` also holds the closing Esc and has one
            // entry more than a script that is used up.
            waits.push_back({delayMs, a.AtEndOfInput()});
            // Esc after the last scripted key makes the loop end, so a test cannot hang on a wait
            // that nobody answers.
            return next < keys.size() ? keys[next++] : QEX_KEY_ESC;
        };
        // Called for processed frames, not for redraws, so `sources` shows whether a key led to a
        // new frame or only to a new view.
        app->onFrame = [this](CQEXApp& a, const QEXFrameStats& s)
        {
            sources.emplace_back(s.source);
            recordingFrames.push_back(a.VS.Kinect.iRecordingFrame);
        };
        testing::internal::CaptureStderr();
        const int code = app->Run();
        err = testing::internal::GetCapturedStderr();
        return code;
    }
    // Occurrences of `text` in stderr.
    int CountInErr(const std::string& text) const
    {
        int n = 0;
        for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1))
            ++n;
        return n;
    }

    // Outlives RunWithKeys, so the tests can look at the state in which the loop left the
    // application.
    std::unique_ptr<CQEXApp> app;
    std::vector<KeyWait> waits;
    std::vector<std::string> sources;
    std::vector<int> recordingFrames;
    std::string err;
};
} // namespace

TEST_F(WindowLoopTest, FileSequenceEndsOnceAndKeepsTheLastFrameForTheKeys)
{
    WriteFrames({0, 1, 2});
    QEXAppOptions options;
    options.configFile = Config("VS.ImageFileName: " + FirstFrame() + "\n");
    options.saveDir = dir.File("saved");
    // 'c' runs on; past the end 'm', 'z' and 'p' redraw, while ' ', 'x' and 'c' would move on.
    ASSERT_EQ(RunWithKeys(options, {'c', -1, -1, 'm', ' ', 'c', 'x', 'z', 'p', -1}), 0) << err;
    EXPECT_EQ(sources, (std::vector<std::string>{dir.File("00000-D.txt"), dir.File("00001-D.txt"),
                                                 dir.File("00002-D.txt")}));
    EXPECT_EQ(CountInErr("end of the sequence"), 1) << err;
    EXPECT_EQ(CountInErr("\"" + dir.File("00002-D.txt") + "\" is its last file"), 1) << err;
    EXPECT_TRUE(app->AtEndOfInput());
    EXPECT_FALSE(app->bContinuous);
    EXPECT_TRUE(app->bMeshView);
    EXPECT_TRUE(app->bPlanarView);
    EXPECT_EQ(app->zoom, 2);
    // Every key was read: after the end the loop waits for each one without running on.
    ASSERT_EQ(waits.size(), 11u);
    // Ten scripted keys and the closing Esc give eleven waits. From the third wait, index 2, the
    // sequence must already count as ended, and each later wait must have no time limit.
    for (std::size_t i = 2; i < waits.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_TRUE(waits[i].bEnded);
        EXPECT_EQ(waits[i].delayMs, 0);
    }
    std::ifstream frames(dir.File("saved/frames.csv"));
    int nLines = 0;
    for (std::string line; std::getline(frames, line);)
        ++nLines;
    // A header line and one row for each of the three frames. The redraws after the end add no
    // rows. The application still exists here, so Run itself has to have written the rows out.
    EXPECT_EQ(nLines, 1 + 3);
}

TEST_F(WindowLoopTest, ImageListEndsOnceLikeASequence)
{
    cv::Mat depth(480, 640, CV_16UC1);
    // The depths run from 1500 to 1500 + 639 + 479 = 2618, which fits the 16 bits per pixel that
    // PNG can store.
    for (int v = 0; v < depth.rows; ++v)
        for (int u = 0; u < depth.cols; ++u)
            depth.at<std::uint16_t>(v, u) = static_cast<std::uint16_t>(1500 + u + v);
    QEXAppOptions options;
    for (const char* name : {"a.png", "b.png"})
    {
        ASSERT_TRUE(cv::imwrite(dir.File(name), depth));
        options.images.push_back(dir.File(name));
    }
    options.configFile = dir.File("Segmira.cfg"); // none: the built-in settings
    ASSERT_EQ(RunWithKeys(options, {' ', 'm', ' ', 'x'}), 0) << err;
    EXPECT_EQ(sources.size(), 2u);
    EXPECT_EQ(CountInErr("end of the image list: \"" + dir.File("b.png") + "\" is its last image"), 1) << err;
    EXPECT_TRUE(app->AtEndOfInput());
    // Four scripted keys and the closing Esc.
    EXPECT_EQ(waits.size(), 5u);
}

TEST_F(WindowLoopTest, SavedViewKeepsTheWorkingSizeWhileZoomed)
{
    WriteFrames({0, 1});
    QEXAppOptions options;
    options.configFile = Config("VS.ImageFileName: " + FirstFrame() + "\n");
    options.saveDir = dir.File("saved");
    // 'z' redraws the first frame enlarged, the blank moves on to the second, and the zoom stays
    // at 2 for it. Both saved views are therefore made in a run that is zoomed.
    ASSERT_EQ(RunWithKeys(options, {'z', ' '}), 0) << err;
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(app->zoom, 2);
    for (const char* name : {"saved/00000-view.png", "saved/00001-view.png"})
    {
        SCOPED_TRACE(name);
        // imread returns an empty image for a missing file, so its size of 0 x 0 fails this check
        // as well.
        EXPECT_EQ(cv::imread(dir.File(name), cv::IMREAD_UNCHANGED).size(), cv::Size(32, 24));
    }
}

TEST_F(WindowLoopTest, RecordingAdvancesOneFramePerStep)
{
    SEGMIRA_REQUIRE_DATA("kinect-oni/test.oni");
    std::string error;
    const std::string calib = dir.File("kinect.calib");
    ASSERT_TRUE(WriteCalibrationFile(calib, 320, 240, ReducedIntrinsics(KinectDepthIntrinsics(), 2), error)) << error;
    QEXAppOptions options;
    options.configFile = dir.Write("Segmira.cfg", std::string(kSmallPools) +
                                                      "StereoVision.CameraFileName: " + calib +
                                                      "\nStereoVision.Method: KINECT\nPSD.Configuration: "
                                                      "INTERNAL_FLAGS\nPSD.SegmentationType: STRM\nend\n");
    options.sensorUri = (segmira_test::SharedData() / "kinect-oni/test.oni").string();
    // A first key that comes after half a second (15 recorded frames at 30 per second) must not
    // make the recording skip frames.
    std::vector<int> keys(40, -1);
    // Once the 40 keys are used up the script answers Esc, so the recording has to reach its end
    // within those steps for the checks below to hold.
    ASSERT_EQ(RunWithKeys(options, keys, 500), 0) << err;
    const int n = app->VS.Kinect.nRecordingFrames;
    ASSERT_GT(n, 1);
    // Recorded frames count from 1. Comparing the whole list 1, 2, ..., n catches a skipped frame
    // as well as one processed twice.
    std::vector<int> expected(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        expected[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(recordingFrames, expected);
    EXPECT_EQ(CountInErr("end of the recording"), 1) << err;
    EXPECT_TRUE(app->AtEndOfInput());
}

TEST_F(AppTest, RegionModesSayAtStartUpThatNothingGivesThemRegions)
{
    WriteFrames({0});
    const struct
    {
        const char* mode;
        bool bWarned;
    } cases[] = {{"REGION", true}, {"EDGE", true}, {"STRM", false}, {"3D", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        QEXAppOptions options;
        options.configFile = Config("VS.ImageFileName: " + FirstFrame() +
                                    "\nPSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: " + c.mode + "\n");
        options.bHeadless = true;
        CQEXApp app(options);
        testing::internal::CaptureStderr();
        ASSERT_EQ(app.Startup(), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        // Comparing two truth values tests both directions: the message must appear for REGION and
        // EDGE and must be absent for STRM and 3D.
        EXPECT_EQ(err.find("REGION/EDGE segmentation") != std::string::npos, c.bWarned) << err;
        EXPECT_EQ(err.find("0 planar segments") != std::string::npos, c.bWarned) << err;
        // Run is not used here, so the test closes the application itself before the next one
        // starts.
        app.Finish();
    }
}
