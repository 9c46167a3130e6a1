// Depth images given on the command line (--images): the list, its frames, the built-in settings
// without a configuration file, the plausibility warning, the given intrinsics in the metric results,
// the information lines and the progress indicator.
#include "qexapp.h"
#include "qeximport.h"
#include "qexsynth.h"

#include "planar_support.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using segmira_test::Capture;
using segmira_test::LineField;

// A w x h 16-bit image of a tilted plane, depths around `mm` image units.
cv::Mat TiltedPlane(int w, int h, double mm)
{
    // OpenCV takes rows before columns. At 64 x 48 the largest value is mm + 4 * 63 + 2 * 47 = mm
    // + 346, so even 30000 stays within 16 bits.
    cv::Mat image(h, w, CV_16UC1);
    for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u)
            image.at<unsigned short>(v, u) = static_cast<unsigned short>(mm + 4.0 * u + 2.0 * v);
    return image;
}

// Holds the options, the temporary folder and the captured output of one test. GoogleTest makes a
// new fixture for each test, but within a test the options carry over from one Run to the next, so
// a test that runs twice changes only what should differ or resets them.
class ImagesTest : public ::testing::Test
{
  protected:
    // Creates the parent folders first, since imwrite does not. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    std::string Png(const std::string& name, const cv::Mat& image)
    {
        const std::string file = dir.File(name);
        fs::create_directories(fs::path(file).parent_path());
        EXPECT_TRUE(cv::imwrite(file, image));
        return file;
    }

    // Runs headless over `images` with no configuration file in reach; stderr in `err`.
    int Run(const std::vector<std::string>& images, const std::string& extra = "")
    {
        // The options are completed before the app is built from them. An empty `extra` leaves
        // earlier intrinsics in place and does not clear them.
        options.images = images;
        options.bHeadless = true;
        options.configFile = dir.File("Segmira.cfg"); // the default name, absent
        if (!extra.empty())
            options.intrinsics = extra;
        CQEXApp app(options);
        app.pOut = out.File();
        // The capture spans just the run, so `err` holds this run's start-up messages, warnings
        // and skipped frames.
        testing::internal::CaptureStderr();
        const int code = app.Run();
        err = testing::internal::GetCapturedStderr();
        return code;
    }

    // A match at position 0 is a prefix test. The closing summary starts with "frames=", which
    // differs at the sixth character and is therefore left out.
    std::vector<std::string> FrameLines() const
    {
        std::vector<std::string> lines;
        for (const std::string& line : out.Lines())
            if (line.rfind("frame=", 0) == 0)
                lines.push_back(line);
        return lines;
    }

    segmira_test::TempDir dir;
    QEXAppOptions options;
    Capture out;
    std::string err;
};

} // namespace

// b.png is written before a.png, so the expected order can only come from the names. The folder
// must still hold four entries afterwards: the three images and notes.txt.
TEST_F(ImagesTest, FolderFramesRunInNameOrderWithBuiltInSettings)
{
    Png("in/b.png", TiltedPlane(64, 48, 1500));
    Png("in/a.png", TiltedPlane(64, 48, 1000));
    Png("in/c.tiff", TiltedPlane(64, 48, 2000));
    dir.Write("in/notes.txt", "not an image");
    ASSERT_EQ(Run({dir.File("in")}), 0) << err;
    EXPECT_NE(err.find("no configuration file \"" + dir.File("Segmira.cfg") +
                       "\"; built-in settings: STRM with PLANAR, the Kinect model at 32 x 24"),
              std::string::npos)
        << err;
    const std::vector<std::string> lines = FrameLines();
    ASSERT_EQ(lines.size(), 3u);
    const char* names[] = {"in/a.png", "in/b.png", "in/c.tiff"};
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(LineField(lines[i], "source"), dir.File(names[i]));
        // Half of 64 x 48 in each direction is 32 x 24, hence 768 points per frame.
        EXPECT_EQ(LineField(lines[i], "points"), std::to_string(32 * 24));
        EXPECT_NE(LineField(lines[i], "triangles"), "0");
    }
    EXPECT_EQ(out.Lines().back().rfind("frames=3 ", 0), 0u);
    // Nothing is written beside the images.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("in")), fs::directory_iterator()), 4);
}

// The unreadable file comes first, so the working size has to be taken from a.png, the first image
// that can be read: 64 x 48 halves to 32 x 24. The 32 x 24 image halves to 16 x 12 and is refused
// for its size.
TEST_F(ImagesTest, UnreadableAndOtherSizedImagesAreSkippedWithAMessage)
{
    const std::string eight = dir.File("b.png");
    // Same dimensions as a.png, so that only the 8-bit type can be the reason for skipping it.
    ASSERT_TRUE(cv::imwrite(eight, cv::Mat(48, 64, CV_8UC1, cv::Scalar(9))));
    const std::vector<std::string> images = {dir.File("missing.png"), Png("a.png", TiltedPlane(64, 48, 1000)),
                                             eight, Png("c.png", TiltedPlane(32, 24, 1000)),
                                             Png("d.png", TiltedPlane(64, 48, 1200))};
    ASSERT_EQ(Run(images), 0) << err;
    EXPECT_NE(err.find("\"" + dir.File("missing.png") + "\" cannot be opened; skipped"), std::string::npos) << err;
    EXPECT_NE(err.find("\"" + eight + "\" is not a 16-bit single-channel depth image; frame skipped"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\"" + dir.File("c.png") + "\" is 16 x 12, not the working size 32 x 24; frame skipped"),
              std::string::npos)
        << err;
    const std::vector<std::string> lines = FrameLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(LineField(lines[0], "source"), dir.File("a.png"));
    EXPECT_EQ(LineField(lines[1], "source"), dir.File("d.png"));
    // d.png is the fifth name in the list but the second frame: skipped images use up no frame
    // number.
    EXPECT_EQ(LineField(lines[1], "frame"), "1");
}

// The patterns reach the program unexpanded because no shell is involved. One without a match is
// reported but does not stop the run while another supplies images.
TEST_F(ImagesTest, PatternsAreExpandedAndNoMatchIsReported)
{
    Png("p/x1.png", TiltedPlane(64, 48, 1000));
    Png("p/x2.png", TiltedPlane(64, 48, 1000));
    ASSERT_EQ(Run({dir.File("p/x*.png"), dir.File("p/none*.png")}), 0) << err;
    EXPECT_EQ(FrameLines().size(), 2u);
    EXPECT_NE(err.find("\"" + dir.File("p/none*.png") + "\" matches no file"), std::string::npos) << err;
}

// With nothing to show the run ends with code 1 and leaves the output stream empty, with no
// summary line either.
TEST_F(ImagesTest, NoReadableImageStopsTheStartUp)
{
    EXPECT_EQ(Run({dir.File("none.png")}), 1);
    EXPECT_NE(err.find("none of the images given with --images can be read"), std::string::npos) << err;
    EXPECT_TRUE(out.Lines().empty());
}

TEST_F(ImagesTest, ImplausibleMedianDepthIsWarnedOnceNamingTheScale)
{
    // 30000 units read as millimetres put the scene 30 m away: TUM's 5000 units per metre make it 6 m.
    const std::vector<std::string> images = {Png("t0.png", TiltedPlane(64, 48, 30000)),
                                             Png("t1.png", TiltedPlane(64, 48, 30000))};
    ASSERT_EQ(Run(images), 0);
    // The tilt puts the median near 30170 units, about 30.17 m, so the text compared stops at the
    // decimal point.
    const std::string warning = "warning: the median depth of \"" + images[0] + "\" is 30.";
    // An ASSERT, because the next line adds 1 to the position found; npos + 1 would wrap to 0 and
    // search from the start again.
    ASSERT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << err;
    EXPECT_NE(err.find("--scale S (image units per metre, 5000 for TUM)"), std::string::npos) << err;

    // At 5000 units per metre the same images have a median of about 6 m, which is plausible, so
    // no warning may appear.
    options.unitsPerMetre = 5000.0;
    ASSERT_EQ(Run(images), 0);
    EXPECT_EQ(err.find("warning"), std::string::npos) << err;
}

TEST_F(ImagesTest, WithoutConfigurationFileOnlyImagesOrASensorRun)
{
    options.bHeadless = true;
    options.configFile = dir.File("Segmira.cfg");
    {
        // The inner scope destroys this app before the options change and a second app is built
        // from them.
        CQEXApp app(options);
        testing::internal::CaptureStderr();
        EXPECT_EQ(app.Startup(), 1);
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_NE(text.find("cannot be read; run in its folder, or give --config FILE, --images PATH... or "
                            "--sensor URI"),
                  std::string::npos)
            << text;
    }
    // A file named with --config must be there, whatever the input.
    options.bConfigGiven = true;
    options.images = {Png("a.png", TiltedPlane(64, 48, 1000))};
    CQEXApp app(options);
    testing::internal::CaptureStderr();
    EXPECT_EQ(app.Startup(), 1);
    const std::string text = testing::internal::GetCapturedStderr();
    // The line feed right after "cannot be read" shows that the hint about the other options is
    // left out when the file was named explicitly.
    EXPECT_NE(text.find("configuration file \"" + dir.File("Segmira.cfg") + "\" cannot be read\n"),
              std::string::npos)
        << text;
}

// Drives the app step by step in the order it needs: Startup, then Acquire and EndFrame for each
// image, then Finish. The end must be known while the last image is still being shown, and
// EndFrame then returns false to end the loop.
TEST_F(ImagesTest, EndOfTheListIsKnownAtItsLastImage)
{
    options.images = {Png("a.png", TiltedPlane(64, 48, 1000)), Png("b.png", TiltedPlane(64, 48, 1000))};
    options.bHeadless = true;
    options.configFile = dir.File("Segmira.cfg");
    CQEXApp app(options);
    testing::internal::CaptureStderr();
    ASSERT_EQ(app.Startup(), 0);
    // Ends the capture; the text itself is not needed.
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(app.Acquire());
    EXPECT_FALSE(app.AtEndOfInput());
    EXPECT_TRUE(app.EndFrame());
    ASSERT_TRUE(app.Acquire());
    EXPECT_TRUE(app.AtEndOfInput());
    EXPECT_FALSE(app.EndFrame());
    app.Finish();
}

TEST(Progress, LineGivesFramesRateAndTimeLeft)
{
    // 10 frames in 2 s are 5 fps, and the remaining 90 take 18 s. A total of 0 means that the
    // length is unknown, so neither total nor time left is printed. With no time elapsed both the
    // rate and the time left are 0, where a plain division would have no finite result.
    const struct
    {
        long done, total;
        double seconds;
        const char* text;
    } cases[] = {
        {10, 100, 2.0, "frame 10/100  5.0 fps  18 s left"},
        {100, 100, 4.0, "frame 100/100  25.0 fps  0 s left"},
        {7, 0, 2.0, "frame 7  3.5 fps"},
        {1, 50, 0.0, "frame 1/50  0.0 fps  0 s left"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatProgress(c.done, c.total, c.seconds), c.text);
    }
}

// The progress stream is separate from the output and from stderr, and each of the three is
// captured on its own, so text that went to the wrong one would show.
TEST_F(ImagesTest, ProgressGoesToItsStreamAndIsClearedAtTheEnd)
{
    options.images = {Png("a.png", TiltedPlane(64, 48, 1000)), Png("b.png", TiltedPlane(64, 48, 1000))};
    options.bHeadless = true;
    options.configFile = dir.File("Segmira.cfg");
    Capture progress;
    CQEXApp app(options);
    app.pOut = out.File();
    app.pProgress = progress.File();
    testing::internal::CaptureStderr();
    ASSERT_EQ(app.Run(), 0);
    const std::string text = testing::internal::GetCapturedStderr();
    // One line rewritten in place: carriage returns, no line feed, cleared at the end.
    const std::vector<std::string> lines = progress.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("\rframe 1/2  ", 0), 0u) << lines[0];
    // "\033[K" clears from the cursor to the end of the line. The last update ends with it, and
    // the carriage return with a second clear then wipes the line.
    const std::string end = " s left\033[K\r\033[K";
    // Without this check a shorter line would wrap the unsigned subtraction below, and substr
    // would throw.
    ASSERT_GE(lines[0].size(), end.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - end.size()), end) << lines[0];
    EXPECT_EQ(text.find("frame 1/2"), std::string::npos) << text;
}

namespace
{
// The sample room seen at 640 x 480 through a camera of other intrinsics than the Kinect's, saved
// as a millimetre PNG.
struct IntrinsicsScene
{
    static constexpr int kMinPixels = 1500; // planes compared, pixels at the working size

    // Renders disparities once and derives both the input and the truth from them: the PNG at full
    // size and the plane labels at half size.
    explicit IntrinsicsScene(const segmira_test::TempDir& dir)
    {
        QEXSynthIntrinsics camera;
        camera.width = 640;
        camera.height = 480;
        camera.fu = 525.0;
        camera.fv = 525.0;
        camera.uc = 319.5;
        camera.vc = 239.5;
        CQEXSynthScene scene;
        BuildSampleScene(scene);
        scene.Render(camera, SamplePose(0, false), QEXSynthSensor{}, 0, frame);
        // Millimetres rounded up, so that the conversion back gives the rendered disparity.
        cv::Mat depth(480, 640, CV_16UC1);
        for (int i = 0; i < 640 * 480; ++i)
        {
            // Pixels without depth become 0 in the PNG, the value that the importer reads as no
            // measurement.
            const int d = frame.depth[static_cast<std::size_t>(i)];
            depth.at<unsigned short>(i / 640, i % 640) =
                d >= QEX_NO_DEPTH ? 0 : static_cast<unsigned short>(std::ceil(SynthDepth(d)));
        }
        png = dir.File("room.png");
        EXPECT_TRUE(cv::imwrite(png, depth));
        // The truth at the working size: every second pixel of every second row from (0, 0).
        for (int v = 0; v < 480; v += 2)
            for (int u = 0; u < 640; u += 2)
                truth.push_back(frame.labels[static_cast<std::size_t>(v) * 640 + u]);
    }

    // Kept after rendering because the test needs the names and true distances of its planes.
    QEXSynthFrame frame;
    std::string png;
    // Row by row at 320 x 240, the same order in which the test collects the segments, so that the
    // two lists can be compared index by index.
    std::vector<int> truth;
};

// Returns the rows below the heading as text fields, so that row i belongs to segment i. Fields
// are split at every comma, without support for quotes.
std::vector<std::vector<std::string>> ReadRows(const std::string& file)
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line))
    {
        // Starts with one empty field, so an empty column keeps its place: "a,,b" gives three
        // fields.
        std::vector<std::string> fields(1);
        for (char c : line)
        {
            if (c == ',')
                fields.emplace_back();
            else
                fields.back().push_back(c);
        }
        rows.push_back(fields);
    }
    return rows;
}
} // namespace

TEST_F(ImagesTest, GivenIntrinsicsPutThePlanesAtTheirTrueDistance)
{
    // The truth's distances are the camera's; with the Kinect's focal length (584.7 instead of 525)
    // the same pixels are read as a narrower view and the planes come out up to 10 % too near.
    const IntrinsicsScene room(dir);
    const struct
    {
        const char* intrinsics;
        bool bTrue; // all within 1 %
    } cases[] = {{"525,525,319.5,239.5", true}, {"", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.intrinsics);
        // Starts from fresh options, since Run does not clear the intrinsics of the previous case.
        // Each case also saves to its own folder.
        options = QEXAppOptions{};
        options.saveDir = dir.File(std::string("save-") + (c.bTrue ? "given" : "kinect"));
        ASSERT_EQ(Run({room.png}, c.intrinsics), 0) << err;
        // Without IMREAD_UNCHANGED, OpenCV would convert the 16-bit labels to 8-bit colour.
        const cv::Mat labels = cv::imread(options.saveDir + "/00000-planes.png", cv::IMREAD_UNCHANGED);
        ASSERT_EQ(labels.size(), cv::Size(320, 240));
        // Label 0 means no plane and becomes -1; label 1 becomes segment 0 and matches the first
        // row of the table.
        std::vector<int> segments;
        for (int v = 0; v < 240; ++v)
            for (int u = 0; u < 320; ++u)
                segments.push_back(labels.at<unsigned short>(v, u) - 1);
        const std::vector<std::vector<std::string>> rows = ReadRows(options.saveDir + "/00000-planes.csv");
        int nCompared = 0;
        double worst = 0.0;
        for (const segmira_test::PlaneCoverage& p : segmira_test::CoverPlanes(room.truth, segments, room.kMinPixels))
        {
            // Plane ids count from 1, the array from 0.
            const QEXSynthPlane& plane = room.frame.planes[static_cast<std::size_t>(p.id - 1)];
            SCOPED_TRACE(plane.name);
            // A plane that its segment covers by less than 80 % is left out, because its fitted
            // distance would say little about the intrinsics.
            if (p.Fraction() < 0.8)
                continue;
            ASSERT_LT(static_cast<std::size_t>(p.iSegment), rows.size());
            const std::string& distance = rows[static_cast<std::size_t>(p.iSegment)][9];
            ASSERT_FALSE(distance.empty());
            const double error = std::fabs(std::stod(distance) - plane.dist) / plane.dist;
            if (c.bTrue)
            {
                EXPECT_LT(error, 0.01) << distance << " mm, truth " << plane.dist << " mm";
            }
            worst = std::max(worst, error);
            ++nCompared;
        }
        // Without a lower bound the test would pass if every plane had been left out.
        EXPECT_GE(nCompared, 3);
        // Only the worst error is checked here. A plane that squarely faces the camera keeps its
        // distance whatever the focal length, while slanted ones move by up to the ratio 525 /
        // 584.7, about 0.90.
        if (!c.bTrue)
        {
            EXPECT_GT(worst, 0.05);
        }
    }
}
