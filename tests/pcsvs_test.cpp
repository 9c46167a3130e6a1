/*
 * Starts the whole vision system from small configuration texts and checks what arrives in its
 * public fields: pool sizes, file names, thresholds, camera geometry and the links between
 * components. Most tests go through the fixture, which writes a calibration file and a
 * configuration into a temporary folder, then calls CreateParamList and Init in that order.
 * SettingsText and the camera size have to be set before Init, as it is Init that takes them up.
 * Tests that run several cases build a new system and folder per case, so no setting carries over.
 * The failure tests also read stderr, because the message has to name the file at fault.
 */
#include "qexpcsvs.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Both cameras 32 x 24 pixels, focal length 100, principal point at the centre.
const char* const kCalibration = "[left camera]\n"
                                 "pwidth 32\n"
                                 "pheight 24\n"
                                 "proj \n"
                                 " 100 0 16 0\n"
                                 " 0 100 12 0\n"
                                 " 0 0 1 0\n"
                                 "[right camera]\n"
                                 "pwidth 32\n"
                                 "pheight 24\n"
                                 "proj \n"
                                 " 100 0 16 -750\n"
                                 " 0 100 12 0\n"
                                 " 0 0 1 0\n";

// Pool sizes small enough for a test, unless the lines given set them.
const char* const kSmallPools = "VS.Mem0Size: 2000000\n"
                                "VS.MemSize: 2000000\n"
                                "VS.Mem2Size: 2000000\n"
                                "VS.MCMemSize: 1048576\n";

class VisionSystemTest : public ::testing::Test
{
  protected:
    // A configuration of the given lines, the calibration file and small pools; Init's result.
    int Start(const std::string& lines, bool bSmallPools = true)
    {
        // The calibration file must exist before Init runs, and its full path goes into the
        // configuration, so the tests do not depend on the working directory.
        const std::string calib = dir.Write("cameras.calib", kCalibration);
        // The given lines come after the small pools, so a test that sets pool sizes itself passes
        // false and leaves no key in the text twice.
        const std::string text = (bSmallPools ? std::string(kSmallPools) : std::string()) + lines +
                                 "StereoVision.CameraFileName: " + calib + "\nend\n";
        // Kept in a member, so the pointer handed to Init stays valid after Start returns.
        config = dir.Write("Segmira.cfg", text);
        vs.CreateParamList();
        return vs.Init(config.c_str());
    }

    // Declared before the system, hence destroyed after it: the folder outlives everything that
    // was started from its files.
    segmira_test::TempDir dir;
    std::string config;
    CQEXPCSVS vs;
};
} // namespace

TEST_F(VisionSystemTest, PoolSizesComeFromTheFile)
{
    // Four different sizes, so that two keys mixed up with each other would show. The one
    // VS.MCMemSize value is expected in both MCMem pools.
    ASSERT_EQ(
        Start("VS.Mem0Size: 3000000\nVS.MemSize: 4000000\nVS.Mem2Size: 5000000\nVS.MCMemSize: 1500000\n",
              false),
        0);
    EXPECT_EQ(vs.Mem0.blockSize, 3000000);
    EXPECT_EQ(vs.Mem.blockSize, 4000000);
    EXPECT_EQ(vs.Mem2.blockSize, 5000000);
    EXPECT_EQ(vs.MCMem[0].blockSize, 1500000);
    EXPECT_EQ(vs.MCMem[1].blockSize, 1500000);
    EXPECT_EQ(vs.iMCMem, 0);
}

TEST_F(VisionSystemTest, ImageFileNameStaysNullWithoutItsKey)
{
    ASSERT_EQ(Start(""), 0);
    EXPECT_EQ(vs.ImageFileName, nullptr);
}

TEST_F(VisionSystemTest, ImageFileNameIsTakenRelativeToTheConfigurationFolder)
{
    // Nothing creates this image file, so Init has to succeed without it; the test is about the
    // path alone.
    ASSERT_EQ(Start("VS.ImageFileName: depth/00000-D.txt\n"), 0);
    // Must stop the test on null, since building a std::string from a null pointer in the next
    // check is undefined.
    ASSERT_NE(vs.ImageFileName, nullptr);
    EXPECT_EQ(std::string(vs.ImageFileName), dir.File("depth/00000-D.txt"));
}

TEST_F(VisionSystemTest, AbsoluteImageFileNameStaysAsItIs)
{
    ASSERT_EQ(Start("VS.ImageFileName: /data/depth/00000-D.txt\n"), 0);
    EXPECT_STREQ(vs.ImageFileName, "/data/depth/00000-D.txt");
}

TEST_F(VisionSystemTest, SettingsTextOverridesTheFile)
{
    // Set before Start, which already runs Init. The threshold is in both sources, 9 in the file
    // and 3 here, and 3 must win; the Kinect scale is in this text alone.
    vs.SettingsText = "Segmentation.Convex.Thr: 3\nStereoVision.Kinect.Scale: 4\n";
    ASSERT_EQ(Start("Segmentation.Convex.Thr: 9\n"), 0);
    EXPECT_EQ(vs.ConvexThr, 3);
    EXPECT_EQ(vs.StereoVision.KinectScale, 4);
}

TEST(VisionSystem, StartsWithoutFileFromSettingsAndCameraSize)
{
    CQEXPCSVS vs;
    vs.CreateParamList();
    vs.SettingsText = "VS.Mem0Size: 4000000\nVS.MemSize: 4000000\nVS.Mem2Size: 4000000\nVS.MCMemSize: 1048576\n"
                      "StereoVision.Method: KINECT\nStereoVision.Kinect.Intrinsics: 525,525,319.5,239.5\n";
    vs.CameraWidth = 320;
    vs.CameraHeight = 240;
    // With no file there is no calibration either, so the image size comes from CameraWidth and
    // CameraHeight and the camera from the intrinsics in the settings text.
    ASSERT_EQ(vs.Init(nullptr), 0);
    EXPECT_EQ(vs.StereoVision.Width, 320);
    EXPECT_EQ(vs.StereoVision.Height, 240);
    // Half the focal length given, 525 / 2 = 262.5, and likewise 319.5 / 2 = 159.75 for the
    // centre: the intrinsics are scaled to the 320 pixel width, the centre without a half-pixel
    // shift. Both values are exact in binary, so comparing with EXPECT_EQ is sound.
    EXPECT_EQ(vs.StereoVision.fu, 262.5);
    EXPECT_EQ(vs.LeftCamera.uc, 159.75);
    // The second camera as a calibration file for this camera gives it: same centre, 75 mm baseline.
    EXPECT_EQ(vs.RightCamera.uc, 159.75);
    EXPECT_EQ(vs.RightCamera.pRect[0], -262.5 * QEX_PROJECTOR_BASELINE_MM);
    EXPECT_EQ(vs.AImage.Width, 320);
}

TEST_F(VisionSystemTest, ConvexThresholdIsSevenUnlessTheFileSetsIt)
{
    struct Case
    {
        const char* lines;
        int expected;
    };
    const Case cases[] = {{"", 7}, {"Segmentation.Convex.Thr: 11\n", 11}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.lines);
        segmira_test::TempDir caseDir;
        CQEXPCSVS system;
        const std::string calib = caseDir.Write("cameras.calib", kCalibration);
        // Unlike the text Start writes, this one has no closing end line, so Init must also accept
        // settings that stop at the end of the file.
        const std::string file =
            caseDir.Write("Segmira.cfg", std::string(kSmallPools) + c.lines +
                                             "StereoVision.CameraFileName: " + calib + "\n");
        system.CreateParamList();
        ASSERT_EQ(system.Init(file.c_str()), 0);
        EXPECT_EQ(system.ConvexThr, c.expected);
    }
}

TEST_F(VisionSystemTest, EveryComponentReadsItsOwnKeysFromTheOneFile)
{
    ASSERT_EQ(
        Start("StereoVision.Method: KINECT\nPSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\n"
              "PSD.STRM.uvdTol: 6\n"),
        0);
    // One key value, KINECT, sets two flags. The detector's flags below work the other way round:
    // two separate keys are joined into one word.
    EXPECT_EQ(vs.StereoVision.Method, QEX_SVS_WARP | QEX_KINECT);
    EXPECT_NE(vs.StereoVision.DepthTable, nullptr);
    EXPECT_EQ(vs.Detector.configFlags, QEX_PSD_INTERNAL_FLAGS | QEX_PSD_MODE_STRM);
    EXPECT_EQ(vs.Detector.uvdTol, 6);
}

TEST_F(VisionSystemTest, StartUpWiresTheComponentsToTheWorkingSize)
{
    ASSERT_EQ(Start(""), 0);
    EXPECT_EQ(vs.StereoVision.DepthImage.width, 32);
    EXPECT_EQ(vs.StereoVision.DepthImage.height, 24);
    EXPECT_EQ(vs.AImage.Width, 32);
    EXPECT_EQ(vs.AImage.Height, 24);
    EXPECT_EQ(vs.Detector.width, 32);
    // Compares addresses, not contents: the detector must work on the system's own members, so
    // that both see the same images and pools.
    EXPECT_EQ(vs.Detector.pStereoVision, &vs.StereoVision);
    EXPECT_EQ(vs.Detector.pAImage, &vs.AImage);
    EXPECT_EQ(vs.Detector.pFrameMem, &vs.Mem);
    EXPECT_EQ(vs.Detector.pScratchMem, &vs.Mem2);
    ASSERT_NE(vs.pTimer, nullptr);
    EXPECT_EQ(vs.Detector.pTimer, vs.pTimer.get());
    ASSERT_NE(vs.pTriangulator, nullptr);
    EXPECT_EQ(vs.Detector.pTriangulator, vs.pTriangulator.get());
    EXPECT_EQ(vs.pTriangulator->width, 32);
    EXPECT_EQ(vs.pTriangulator->height, 24);
}

TEST_F(VisionSystemTest, PoolSizeOutOfRangeStopsStartUp)
{
    struct Case
    {
        const char* line;
    };
    // A size too small, a negative one and one too large. 2000000000 still fits a 32-bit int, so
    // the last case tests the range check and not an overflow while reading the number.
    const Case cases[] = {{"VS.MemSize: 12\n"}, {"VS.Mem2Size: -5\n"}, {"VS.MCMemSize: 2000000000\n"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        segmira_test::TempDir caseDir;
        CQEXPCSVS system;
        const std::string file = caseDir.Write("Segmira.cfg", std::string(kSmallPools) + c.line);
        system.CreateParamList();
        testing::internal::CaptureStderr();
        // EXPECT rather than ASSERT, because an early return here would leave stderr captured for
        // the tests that follow.
        EXPECT_NE(system.Init(file.c_str()), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(file), std::string::npos) << err;
    }
}

TEST_F(VisionSystemTest, MissingCalibrationFileStopsStartUp)
{
    const std::string file = dir.Write(
        "Segmira.cfg", std::string(kSmallPools) + "StereoVision.CameraFileName: " + dir.File("absent.calib"));
    vs.CreateParamList();
    testing::internal::CaptureStderr();
    EXPECT_NE(vs.Init(file.c_str()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Looks for the bare file name, so the message may give the path in whatever form it likes.
    EXPECT_NE(err.find("absent.calib"), std::string::npos) << err;
}

TEST_F(VisionSystemTest, MissingConfigurationFileSaysTheDefaultsAreUsed)
{
    const std::string file = dir.File("none.cfg");
    vs.CreateParamList();
    testing::internal::CaptureStderr();
    // The result is deliberately left unchecked: the test covers the message and the default pool
    // size, not whether start-up succeeds without a camera.
    vs.Init(file.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\"" + file + "\" cannot be read; using the default settings"), std::string::npos)
        << err;
    EXPECT_EQ(vs.MemSize, 150000000);
}
