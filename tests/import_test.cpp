// Importing depth images of common formats as a sequence the program reads.
#include "qexdepthfile.h"
#include "qeximport.h"

#include "testutil.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
struct DisparityCase
{
    double z;
    short d;
};

TEST(Import, MillimetresToDisparityMatchesTheSensorConversion)
{
    // Zero and negative depths give 2047, the mark for no depth. The relation is far from linear:
    // from 305 to 306 mm the disparity changes by 2, but from 4000 to 32767 mm only by 77. Very
    // near depths give negative values, so the type has to be signed.
    const DisparityCase cases[] = {{0, 2047},     {-5, 2047}, {400, 241}, {1000, 743}, {4000, 1005},
                                   {32767, 1082}, {305, -1},  {306, 1},   {1, -3349}};
    for (const DisparityCase& c : cases)
    {
        SCOPED_TRACE(c.z);
        EXPECT_EQ(MillimetresToDisparity(c.z), c.d);
    }
}

// A 4 x 2 millimetre image: row 0 = 0 400 1000 4000, row 1 = 1000 1000 400 0.
cv::Mat DrawnMillimetres(double unitsPerMm = 1.0)
{
    cv::Mat depth(2, 4, CV_16UC1);
    // Listed row by row: index i goes to row i / 4 and column i % 4. With 5 units per millimetre
    // the largest sample is 20000, still within 16 bits.
    const int mm[8] = {0, 400, 1000, 4000, 1000, 1000, 400, 0};
    for (int i = 0; i < 8; ++i)
        depth.at<unsigned short>(i / 4, i % 4) = static_cast<unsigned short>(mm[i] * unitsPerMm);
    return depth;
}

// Import writes to the shared members, so a test reads its results there and can also preset them
// to see whether a failed call changes them.
struct ImportTest : testing::Test
{
    bool Import(const std::string& file, double unitsPerMetre, bool full)
    {
        return ImportDepthFile(file, unitsPerMetre, full, values, w, h, error);
    }
    // Writes two bytes per sample whatever `maxValue` says, which lets a test declare an 8-bit
    // file. The comment line in the header also checks that the reader skips it.
    std::string WritePgm(const std::string& name, int width, int height, const std::vector<unsigned>& samples,
                         bool bLittle, int maxValue = 65535)
    {
        std::string content = "P5\n# recorded\n" + std::to_string(width) + " " + std::to_string(height) +
                              "\n" + std::to_string(maxValue) + "\n";
        for (unsigned s : samples)
        {
            const char hi = static_cast<char>(s >> 8);
            const char lo = static_cast<char>(s & 0xFF);
            // The PGM format puts the high byte first; the little-endian variant is what some
            // recorders write instead.
            content += bLittle ? std::string{lo, hi} : std::string{hi, lo};
        }
        return dir.Write(name, content);
    }

    segmira_test::TempDir dir;
    std::vector<short> values;
    int w = 0;
    int h = 0;
    std::string error;
};

// Each depth maps to the disparity in the conversion table: 400 to 241, 1000 to 743, 4000 to 1005
// and the unmeasured 0 to 2047.
TEST_F(ImportTest, FullSizePngKeepsEveryPixel)
{
    ASSERT_TRUE(cv::imwrite(dir.File("d.png"), DrawnMillimetres()));
    ASSERT_TRUE(Import(dir.File("d.png"), QEX_IMPORT_MILLIMETRES, true)) << error;
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(values, (std::vector<short>{2047, 241, 743, 1005, 743, 743, 241, 2047}));
}

// Every pixel has its own depth, 1000 + 100 * v + 10 * u, so the result shows exactly which ones
// were kept. Averaging, mirroring or taking odd columns would give other values.
TEST_F(ImportTest, HalvingTakesEvenColumnsOfEvenRowsUnmirrored)
{
    cv::Mat depth(4, 6, CV_16UC1);
    for (int v = 0; v < 4; ++v)
        for (int u = 0; u < 6; ++u)
            depth.at<unsigned short>(v, u) = static_cast<unsigned short>(1000 + 100 * v + 10 * u);
    ASSERT_TRUE(cv::imwrite(dir.File("d.png"), depth));
    ASSERT_TRUE(Import(dir.File("d.png"), QEX_IMPORT_MILLIMETRES, false)) << error;
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    const std::vector<short> expected = {MillimetresToDisparity(1000), MillimetresToDisparity(1020),
                                         MillimetresToDisparity(1040), MillimetresToDisparity(1200),
                                         MillimetresToDisparity(1220), MillimetresToDisparity(1240)};
    EXPECT_EQ(values, expected);
}

// The sample 2000 at 5000 units per metre is 0.4 m, so the disparities equal those of the
// millimetre image.
TEST_F(ImportTest, ScaleGivesImageUnitsPerMetre)
{
    ASSERT_TRUE(cv::imwrite(dir.File("tum.png"), DrawnMillimetres(5.0)));
    ASSERT_TRUE(Import(dir.File("tum.png"), 5000.0, true)) << error;
    EXPECT_EQ(values, (std::vector<short>{2047, 241, 743, 1005, 743, 743, 241, 2047}));
}

TEST_F(ImportTest, SixteenBitTiffIsRead)
{
    ASSERT_TRUE(cv::imwrite(dir.File("d.tiff"), DrawnMillimetres()));
    ASSERT_TRUE(Import(dir.File("d.tiff"), QEX_IMPORT_MILLIMETRES, true)) << error;
    EXPECT_EQ(values[1], 241);
}

// The samples of a 16-bit PGM are already disparities and are not converted from a depth. Both
// variants have the same header, so only the samples can reveal the byte order: 2047 is 07 FF,
// which read the wrong way round is 65287.
TEST_F(ImportTest, DisparityPgmInEitherByteOrder)
{
    const std::vector<unsigned> samples = {2047, 241, 743, 1005, 600, 2047, 3000, 0};
    for (bool bLittle : {false, true})
    {
        SCOPED_TRACE(bLittle ? "little-endian" : "big-endian");
        ASSERT_TRUE(Import(WritePgm("d.pgm", 4, 2, samples, bLittle), 1.0, true)) << error;
        EXPECT_EQ(w, 4);
        EXPECT_EQ(h, 2);
        // Above 11 bits is no depth.
        EXPECT_EQ(values, (std::vector<short>{2047, 241, 743, 1005, 600, 2047, 2047, 0}));
    }
}

TEST_F(ImportTest, UnusableFilesAreRefusedWithTheirName)
{
    ASSERT_TRUE(cv::imwrite(dir.File("eight.png"), cv::Mat(2, 2, CV_8UC1, cv::Scalar(7))));
    // The truncated file has 2 of the 16 bytes that its header calls for. The oversized one
    // declares 10 billion samples and holds none, so it has to be refused by its header.
    const struct
    {
        const char* name;
        std::string file;
    } cases[] = {
        {"missing", dir.File("absent.png")},
        {"8-bit png", dir.File("eight.png")},
        {"not an image", dir.Write("text.png", "hello")},
        {"8-bit pgm", WritePgm("e.pgm", 2, 1, {1, 2}, false, 255)},
        {"truncated pgm", dir.Write("t.pgm", "P5 4 2 65535\n\x01\x02")},
        {"absurd pgm size", dir.Write("a.pgm", "P5 100000 100000 65535\n")},
        {"malformed pgm header", dir.Write("m.pgm", "P5 four two 65535\n")},
        {"folder", dir.path().string()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Recognisable values are set beforehand; after a refusal they must be unchanged, so a
        // caller keeps its previous frame when an import fails.
        values = {1};
        w = 1;
        error.clear();
        EXPECT_FALSE(Import(c.file, QEX_IMPORT_MILLIMETRES, false));
        EXPECT_NE(error.find(fs::path(c.file).filename().string()), std::string::npos) << error;
        EXPECT_EQ(values, std::vector<short>{1});
        EXPECT_EQ(w, 1);
    }
}

// The scale is a divisor in the conversion to metres, so zero and negative values are refused
// before any pixel is converted.
TEST_F(ImportTest, NonPositiveScaleIsRefused)
{
    ASSERT_TRUE(cv::imwrite(dir.File("d.png"), DrawnMillimetres()));
    EXPECT_FALSE(Import(dir.File("d.png"), 0.0, false));
    EXPECT_FALSE(Import(dir.File("d.png"), -1000.0, false));
}

// Runs the import command inside the test process, with its two streams as string buffers. The
// output goes to the subfolder "out", which the fixture does not create, leaving that to the tool.
struct SequenceImportTest : ImportTest
{
    int RunTool(const std::vector<std::string>& args)
    {
        // Emptied before each run, so that checks never see messages of an earlier one.
        out.str("");
        log.str("");
        return RunImport(args, out, log);
    }
    // An empty name gives the folder itself with a trailing separator, and the summary line
    // repeats it in that form.
    std::string Out(const std::string& name) const { return (dir.path() / "out" / name).string(); }
    // A file that cannot be opened reads as an empty string, so the comparison with the expected
    // text fails.
    std::string Read(const std::string& file) const
    {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::ostringstream out;
    std::ostringstream log;
};

TEST_F(SequenceImportTest, WritesFramesCalibrationAndConfiguration)
{
    ASSERT_TRUE(cv::imwrite(dir.File("a.png"), DrawnMillimetres()));
    ASSERT_TRUE(cv::imwrite(dir.File("b.png"), DrawnMillimetres(2.0)));
    // One unreadable image among good ones is logged, but the exit code stays 0.
    ASSERT_EQ(RunTool({"--full", Out(""), dir.File("a.png"), dir.File("absent.png"), dir.File("b.png")}), 0);
    EXPECT_NE(log.str().find("absent.png"), std::string::npos);
    // The unreadable image leaves no gap in the numbering.
    EXPECT_TRUE(fs::exists(Out("00000-D.txt")));
    EXPECT_TRUE(fs::exists(Out("00001-D.txt")));
    EXPECT_FALSE(fs::exists(Out("00002-D.txt")));
    EXPECT_EQ(Read(Out("00000-D.txt")), "width 4\nheight 2\n2047 241 743 1005\n743 743 241 2047\n");

    // Each setting is searched for separately, so their order is free. The line feed before "end"
    // makes sure that it stands on a line of its own.
    const std::string config = Read(Out("Segmira.cfg"));
    for (const char* line : {"PSD.SegmentationType: STRM\n", "PSD.SegmentationType: PLANAR\n",
                             "PSD.Configuration: INTERNAL_FLAGS\n", "StereoVision.Method: KINECT\n",
                             "StereoVision.CameraFileName: Segmira-camera.txt\n",
                             "VS.ImageFileName: 00000-D.txt\n", "StereoVision.Kinect.Scale: 1\n", "\nend\n"})
        EXPECT_NE(config.find(line), std::string::npos) << line;
}

TEST_F(SequenceImportTest, ProgramStartUpReadsTheImport)
{
    ASSERT_TRUE(cv::imwrite(dir.File("a.png"), DrawnMillimetres()));
    // Without --full the 4 x 2 image is halved to 2 x 1, and the configuration has to carry the
    // matching scale of 2.
    ASSERT_EQ(RunTool({Out(""), dir.File("a.png")}), 0) << log.str();

    // Relative names, as the program started in the output folder sees them.
    const fs::path here = fs::current_path();
    // The configuration names the camera file without a folder, so it is found only from the
    // output folder.
    fs::current_path(Out(""));
    CQEXMem mem;
    mem.Create(1 << 16);
    CQEXCamera left;
    CQEXCamera right;
    CQEXStereoVision vision;
    // A method other than the one expected below, so that the 9 cannot simply be this starting
    // value.
    vision.Method = 1;
    vision.CreateParamList(&mem);
    vision.paramList.Load("Segmira.cfg");
    vision.LeftCamera = &left;
    vision.RightCamera = &right;
    // The results are stored and checked only after the old working directory is back. An ASSERT
    // returning earlier would leave the process in a temporary folder.
    const int loaded = vision.LoadCameraFile(vision.CameraFileName);
    // Init needs the camera data, so it runs only after a successful load; -1 marks that it was
    // left out.
    const int initialised = loaded == 0 ? vision.Init() : -1;
    const int read = LoadDepthImage(QEX_IMPORT_FIRST_FRAME, vision.DepthImage);
    fs::current_path(here);

    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(initialised, 0);
    EXPECT_EQ(vision.Method, 9);
    EXPECT_EQ(vision.KinectScale, 2);
    EXPECT_EQ(vision.Width, 2);
    EXPECT_EQ(vision.Height, 1);
    EXPECT_NEAR(right.uc, vision.uc, 1e-6);
    EXPECT_LT(right.pRect[0], 0.0);
    ASSERT_EQ(read, 1);
    // Columns 0 and 2 of row 0 remain after halving: 0 mm gives 2047 and 1000 mm gives 743.
    EXPECT_EQ(vision.DepthImage.pData[0], 2047);
    EXPECT_EQ(vision.DepthImage.pData[1], 743);
}

// The first image fixes the size of the sequence. The 8 x 8 image between two good ones is skipped
// and takes no number, so the frames are 00000 and 00001.
TEST_F(SequenceImportTest, FramesOfAnotherSizeAreSkipped)
{
    ASSERT_TRUE(cv::imwrite(dir.File("a.png"), DrawnMillimetres()));
    ASSERT_TRUE(cv::imwrite(dir.File("big.png"), cv::Mat(8, 8, CV_16UC1, cv::Scalar(1000))));
    ASSERT_EQ(RunTool({Out(""), dir.File("a.png"), dir.File("big.png"), dir.File("a.png")}), 0);
    EXPECT_NE(log.str().find("big.png"), std::string::npos);
    EXPECT_TRUE(fs::exists(Out("00001-D.txt")));
    EXPECT_FALSE(fs::exists(Out("00002-D.txt")));
}

TEST_F(SequenceImportTest, NothingIsOverwrittenWithoutForce)
{
    ASSERT_TRUE(cv::imwrite(dir.File("a.png"), DrawnMillimetres()));
    ASSERT_EQ(RunTool({Out(""), dir.File("a.png"), dir.File("a.png"), dir.File("a.png")}), 0);
    const std::string before = Read(Out("00000-D.txt"));
    // Three times the depth values, so that an overwritten frame would differ from the text read
    // before.
    ASSERT_TRUE(cv::imwrite(dir.File("b.png"), DrawnMillimetres(3.0)));
    EXPECT_EQ(RunTool({Out(""), dir.File("b.png")}), 1);
    EXPECT_NE(log.str().find("--force"), std::string::npos);
    EXPECT_EQ(Read(Out("00000-D.txt")), before);
}

// The new sequence has one frame where the old one had three. Frames 1 and 2 must go as well, or
// the new sequence would run on into old images. Files that are not part of a sequence, such as
// notes.txt, stay.
TEST_F(SequenceImportTest, ForceOverwritesAndEndsTheOldSequence)
{
    ASSERT_TRUE(cv::imwrite(dir.File("a.png"), DrawnMillimetres()));
    ASSERT_EQ(RunTool({Out(""), dir.File("a.png"), dir.File("a.png"), dir.File("a.png")}), 0);
    dir.Write("out/notes.txt", "kept");
    ASSERT_TRUE(cv::imwrite(dir.File("b.png"), DrawnMillimetres(3.0)));
    ASSERT_EQ(RunTool({"--force", Out(""), dir.File("b.png")}), 0) << log.str();
    EXPECT_TRUE(fs::exists(Out("00000-D.txt")));
    EXPECT_FALSE(fs::exists(Out("00001-D.txt")));
    EXPECT_FALSE(fs::exists(Out("00002-D.txt")));
    EXPECT_TRUE(fs::exists(Out("notes.txt")));
}

// The configuration must not be written ahead of the first usable image, or a folder without
// frames would look like a sequence.
TEST_F(SequenceImportTest, NoReadableImageWritesNothing)
{
    EXPECT_EQ(RunTool({Out(""), dir.File("absent.png")}), 1);
    EXPECT_FALSE(fs::exists(Out("Segmira.cfg")));
}

TEST_F(SequenceImportTest, OptionsMayStandAnywhereBeforeTheDoubleDash)
{
    // TUM-like units: 5 per millimetre. Read at 1000 per metre they would give other disparities.
    ASSERT_TRUE(cv::imwrite(dir.File("t.png"), DrawnMillimetres(5.0)));
    const std::string expected = "width 4\nheight 2\n2047 241 743 1005\n743 743 241 2047\n";
    const std::vector<std::vector<std::string>> orders = {
        {"--full", "--scale", "5000", Out(""), dir.File("t.png")},
        {Out(""), "--scale", "5000", dir.File("t.png"), "--full"},
        {Out(""), dir.File("t.png"), "--scale=5000", "--full", "--force"},
    };
    for (const auto& args : orders)
    {
        SCOPED_TRACE(testing::PrintToString(args));
        ASSERT_EQ(RunTool(std::vector<std::string>(args.begin(), args.end())), 0) << log.str();
        EXPECT_EQ(Read(Out("00000-D.txt")), expected);
        // Lets the next order start without existing output, since not all of them pass --force.
        fs::remove_all(Out(""));
    }
    // After "--" an argument that looks like an option is a file name.
    ASSERT_TRUE(cv::imwrite(dir.File("--full.png"), DrawnMillimetres()));
    ASSERT_EQ(RunTool({Out(""), "--", dir.File("--full.png")}), 0) << log.str();
    // --force is needed because the run before has filled the folder. It counts as an option here
    // since it stands before the double dash, while "--full" behind it is looked up as a file and
    // not found.
    ASSERT_EQ(RunTool({"--force", "--", Out(""), "--full"}), 1);
    EXPECT_NE(log.str().find("\"--full\" cannot be opened; skipped"), std::string::npos) << log.str();
}

// b.png is written first to show that the order comes from the names. The text file is passed over
// without being counted as skipped, so the summary has no such part.
TEST_F(SequenceImportTest, FolderArgumentMeansItsDepthImagesInNameOrder)
{
    fs::create_directories(dir.File("in"));
    ASSERT_TRUE(cv::imwrite(dir.File("in/b.png"), DrawnMillimetres(2.0)));
    ASSERT_TRUE(cv::imwrite(dir.File("in/a.png"), DrawnMillimetres()));
    dir.Write("in/readme.txt", "not an image");
    ASSERT_EQ(RunTool({"--full", Out(""), dir.File("in")}), 0) << log.str();
    EXPECT_EQ(Read(Out("00000-D.txt")), "width 4\nheight 2\n2047 241 743 1005\n743 743 241 2047\n");
    EXPECT_TRUE(fs::exists(Out("00001-D.txt")));
    EXPECT_FALSE(fs::exists(Out("00002-D.txt")));
    EXPECT_EQ(out.str(), "segmira-import: 2 frames written to \"" + Out("") + "\"\n");
}

// Two files do not exist, one has 8 bits and one is 8 x 8, which makes 4 skipped. grey8.png has
// the size of a.png, so its type alone decides the reason. One frame also checks the singular.
TEST_F(SequenceImportTest, SummaryLineCountsTheSkippedImagesByReason)
{
    ASSERT_TRUE(cv::imwrite(dir.File("a.png"), DrawnMillimetres()));
    ASSERT_TRUE(cv::imwrite(dir.File("big.png"), cv::Mat(8, 8, CV_16UC1, cv::Scalar(1000))));
    ASSERT_TRUE(cv::imwrite(dir.File("grey8.png"), cv::Mat(2, 4, CV_8UC1, cv::Scalar(7))));
    ASSERT_EQ(RunTool({Out(""), dir.File("a.png"), dir.File("absent.png"), dir.File("big.png"), dir.File("grey8.png"),
                       dir.File("gone.png")}),
              0);
    EXPECT_EQ(out.str(), "segmira-import: 1 frame written to \"" + Out("") +
                             "\"; 4 skipped (2 cannot be opened, 1 not a depth image, 1 of another size)\n");
}

TEST_F(SequenceImportTest, NothingWrittenLeavesNoNewFolder)
{
    // The output folder is nested in another that does not exist either.
    ASSERT_EQ(RunTool({dir.File("new/out"), dir.File("absent.png")}), 1);
    EXPECT_FALSE(fs::exists(dir.File("new/out")));
    EXPECT_NE(log.str().find("segmira-import: no image could be imported; 1 skipped (1 cannot be opened)"),
              std::string::npos)
        << log.str();
    // A folder that was there stays.
    fs::create_directories(Out(""));
    ASSERT_EQ(RunTool({Out(""), dir.File("absent.png")}), 1);
    EXPECT_TRUE(fs::is_directory(Out("")));
}

TEST_F(SequenceImportTest, IntrinsicsGoIntoTheConfigurationAndTheCalibration)
{
    ASSERT_TRUE(cv::imwrite(dir.File("a.png"), DrawnMillimetres()));
    // The configuration keeps the intrinsics as given, for the full image, while the calibration
    // file holds them for the halved one.
    ASSERT_EQ(RunTool({Out(""), dir.File("a.png"), "--intrinsics", "525,530,319.5,239.5"}), 0) << log.str();
    EXPECT_NE(Read(Out("Segmira.cfg")).find("StereoVision.Kinect.Intrinsics: 525,530,319.5,239.5\n"),
              std::string::npos);
    // Halved: 262.5 and 265 pixels, the principal point at (159.75, 119.75).
    const std::string calibration = Read(Out("Segmira-camera.txt"));
    EXPECT_EQ(calibration.rfind("[left camera]\npwidth 2\npheight 1\nproj \n 262.500000000 0 159.750000000 0.000000\n 0 "
                                "265.000000000 119.750000000 0\n",
                                0),
              0u)
        << calibration;
}

TEST_F(SequenceImportTest, ImplausibleFirstFrameIsWarnedNamingTheScale)
{
    // TUM units read as millimetres: 5 times too far, 20 m.
    ASSERT_TRUE(cv::imwrite(dir.File("t.png"), cv::Mat(2, 4, CV_16UC1, cv::Scalar(20000))));
    ASSERT_EQ(RunTool({Out(""), dir.File("t.png"), dir.File("t.png")}), 0);
    const std::string text = log.str();
    const std::string warning = "segmira-import: warning: the median depth of \"" + dir.File("t.png") +
                                "\" is 20.00 m, outside 0.2 to 12 m; if the image units are not millimetres, give "
                                "--scale S (image units per metre, 5000 for TUM)\n";
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    // The same image is given twice, yet the word may occur only once in the log.
    EXPECT_EQ(text.find("warning", text.find("warning") + 1), std::string::npos) << text;
    // At 5000 units per metre 20000 is 4 m, inside the plausible range. --force replaces the
    // frames of the first run.
    ASSERT_EQ(RunTool({"--force", "--scale", "5000", Out(""), dir.File("t.png")}), 0);
    EXPECT_EQ(log.str().find("warning"), std::string::npos) << log.str();
}

// Exit code 2 sets a wrong command line apart from a failed import, which gives 1. The files named
// do not exist, so getting 2 also shows that the arguments are judged before any image is opened.
TEST_F(SequenceImportTest, UsageErrors)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"only-dir"},
        {"--scale"},
        {"d", "i.png", "--scale"},
        {"--scale", "abc", "d", "i.png"},
        {"--scale", "0", "d", "i.png"},
        {"d", "--scale=-1", "i.png"},
        {"--mirror", "d", "i.png"},
        {"d", "i.png", "--mirror"},
        {"--intrinsics", "525,525,319.5", "d", "i.png"},
        {"d", "i.png", "--intrinsics"},
    };
    for (const auto& args : cases)
    {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(RunTool(args), 2);
        EXPECT_NE(log.str().find("segmira-import"), std::string::npos);
    }
}

// Real recordings: every accepted format becomes disparities within the sensor's range.
struct RealCase
{
    const char* file;
    double unitsPerMetre;
};

TEST(ImportRealData, RecordingsBecomeHalvedDisparityFrames)
{
    const RealCase cases[] = {
        {"kinect-oni/depth-png/depth_0000.png", 1000.0},
        {"rgbd-formats/redwood/depth/00000.png", 1000.0},
        {"rgbd-formats/formats/TUM_depth.png", 5000.0},
        {"rgbd-formats/formats/NYU_depth.pgm", 1.0},
        {"openni-frames/tiff/frame_20121214T142255.814212_depth.tiff", 1000.0},
    };
    SEGMIRA_REQUIRE_DATA("rgbd-formats/formats/NYU_depth.pgm");
    for (const RealCase& c : cases)
    {
        SCOPED_TRACE(c.file);
        const fs::path path = segmira_test::SharedData() / c.file;
        // Each recording is optional on its own; those present are still checked.
        if (!fs::exists(path))
            continue;
        std::vector<short> values;
        int w = 0;
        int h = 0;
        std::string error;
        ASSERT_TRUE(ImportDepthFile(path.string(), c.unitsPerMetre, false, values, w, h, error)) << error;
        // Full frames of 640 x 480 are expected to arrive at half size.
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
        ASSERT_EQ(values.size(), 320u * 240u);
        std::size_t nValid = 0;
        for (short d : values)
        {
            if (d == 2047)
                continue;
            ++nValid;
            // 0.3 m .. 32.8 m.
            ASSERT_GE(d, -10);
            // 1082 is the disparity of 32767 mm in the conversion table above.
            ASSERT_LE(d, 1082);
        }
        // More than half of the 76800 pixels must have a depth, so a frame read as nearly all
        // empty does not pass.
        EXPECT_GT(nValid, values.size() / 2);
    }
}

// Runs the built program as a separate process and compares what the loader reads from its output
// with a direct import of the same recording.
TEST(ImportRealData, ToolImportsARecordingTheLoaderReads)
{
    SEGMIRA_REQUIRE_DATA("kinect-oni/depth-png/depth_0001.png");
    const fs::path tool = segmira_test::BinaryDir() / "tools" / "segmira-import";
    if (!fs::exists(tool))
        GTEST_SKIP() << "segmira-import not built: " << tool.string();
    segmira_test::TempDir dir;
    const fs::path png = segmira_test::SharedData() / "kinect-oni" / "depth-png";
    // The single quotes keep paths with spaces together, and 2>&1 adds the messages to the output
    // printed on failure.
    const std::string command = "'" + tool.string() + "' '" + dir.File("seq") + "' '" +
                                (png / "depth_0000.png").string() + "' '" +
                                (png / "depth_0001.png").string() + "' 2>&1";
    std::string output;
    ASSERT_EQ(segmira_test::Run(command, &output), 0) << output;

    std::vector<short> expected;
    int w = 0;
    int h = 0;
    std::string error;
    ASSERT_TRUE(ImportDepthFile((png / "depth_0001.png").string(), QEX_IMPORT_MILLIMETRES, false, expected, w,
                                h, error));
    // The second recording becomes frame 00001, so this also checks the numbering.
    QEXDepthImage image;
    ASSERT_EQ(LoadDepthImage((dir.path() / "seq" / "00001-D.txt").string().c_str(), image), 1);
    EXPECT_EQ(image.width, w);
    EXPECT_EQ(image.height, h);
    EXPECT_EQ(std::vector<short>(image.pData, image.pData + w * h), expected);
    // The loaded buffer belongs to the caller and is not freed until this call.
    ReleaseDepthImage(image);
}
} // namespace
