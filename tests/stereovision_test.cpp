// Depth acquisition: parameters, the Kinect model and the depth image it sizes.
#include "camera/qexstereovision.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{
// Both cameras have focal length 100 and centre (160, 120). The right one's -750 is -100 * 7.5, a
// shift of 7.5 units along x. The focal length differs clearly from the Kinect's, so the tests can
// tell which source a camera's values came from.
const char* const kCalibration =
    "[left camera]\npwidth 320\npheight 240\nproj \n 100 0 160 0\n 0 100 120 0\n 0 0 1 0\n"
    "[right camera]\npwidth 320\npheight 240\nproj \n 100 0 160 -750\n 0 100 120 0\n"
    " 0 0 1 0\n";

// Start-up in the vision system's order: Method 1, parameters, configuration, cameras, file, Init.
struct StereoVisionTest : testing::Test
{
    // Returns 0 on success, -1 when the camera file fails, otherwise Init's result. Every line in
    // config must end with a newline, because "end" is appended directly after it.
    int StartUp(const std::string& config)
    {
        mem.Create(1 << 16);
        // Set before the parameters are loaded: without a Method line this 1 stays, and with one
        // it shows up in the result next to the option's value.
        vision.Method = 1;
        vision.CreateParamList(&mem);
        const std::string calib = dir.Write("calib.txt", kCalibration);
        // CameraFileName is null until this load fills it, so the camera file can be read only
        // afterwards. The temporary path string lives until the end of the full expression, long
        // enough for the call.
        vision.paramList.Load(
            dir.Write("Segmira.cfg", "StereoVision.CameraFileName: " + calib + "\n" + config + "end\n")
                .c_str());
        vision.LeftCamera = &left;
        vision.RightCamera = &right;
        if (vision.LoadCameraFile(vision.CameraFileName) != 0)
            return -1;
        return vision.Init();
    }

    // Members are destroyed in reverse order: vision goes first, while the pool given to its
    // parameter list and the cameras it points to still exist.
    segmira_test::TempDir dir;
    CQEXMem mem;
    CQEXCamera left;
    CQEXCamera right;
    CQEXStereoVision vision;
};

TEST(StereoVision, ConstructionSetsDefaults)
{
    CQEXStereoVision vision;
    EXPECT_EQ(vision.Method, 5);
    EXPECT_EQ(vision.DisparityRange, 64);
    EXPECT_EQ(vision.WindowSize, 11);
    EXPECT_EQ(vision.ConfidenceThr, 16);
    EXPECT_EQ(vision.MinDisparity, 0);
    EXPECT_EQ(vision.KinectScale, 2);
    EXPECT_EQ(vision.DepthImage.pData, nullptr);
    EXPECT_EQ(vision.DepthImage.width, 0);
    EXPECT_EQ(vision.CameraFileName, nullptr);
    EXPECT_EQ(vision.DepthTable, nullptr);
    EXPECT_EQ(vision.DepthToRGB, nullptr);
}

TEST(StereoVision, ParametersAreRegisteredInOrder)
{
    CQEXMem mem;
    mem.Create(1 << 16);
    CQEXStereoVision vision;
    vision.CreateParamList(&mem);
    const char* keys[] = {"StereoVision.CameraFileName", "StereoVision.Method",
                          "StereoVision.DisparityRange", "StereoVision.WindowSize",
                          "StereoVision.ConfidenceThr",  "StereoVision.Kinect.Scale",
                          "StereoVision.Kinect.Intrinsics"};
    int k = 0;
    // Walks the chain and the key table in step. The assertion inside stops a surplus parameter
    // from reading past the table, and the count after the loop catches a missing one.
    for (QEXChainElement* e = vision.paramList.parameters.pFirst; e; e = e->pNext, ++k)
    {
        ASSERT_LT(k, 7);
        EXPECT_STREQ(static_cast<const QEXParameter*>(e->Record())->name, keys[k]);
    }
    EXPECT_EQ(k, 7);
    const QEXParameter* pMethod = vision.paramList.Find("StereoVision.Method");
    const char* words[] = {"SVS", "OPENCV", "KINECT", "SVS_WARP"};
    // The values are single bits; the start-up tests see them joined with the 1 that StartUp sets.
    const int values[] = {2, 4, 8, 1};
    k = 0;
    for (QEXChainElement* e = pMethod->pOptions->pFirst; e; e = e->pNext, ++k)
    {
        ASSERT_LT(k, 4);
        const QEXOption* o = static_cast<const QEXOption*>(e->Record());
        EXPECT_STREQ(o->word, words[k]);
        EXPECT_EQ(o->value, values[k]);
    }
    EXPECT_EQ(k, 4);
}

TEST_F(StereoVisionTest, WithoutMethodLineNoKinectModel)
{
    ASSERT_EQ(StartUp(""), 0);
    EXPECT_EQ(vision.Method, 1);
    EXPECT_EQ(vision.DepthTable, nullptr);
    EXPECT_EQ(vision.DepthToRGB, nullptr);
    EXPECT_EQ(left.fu, 100.0); // from the calibration file
    // The size comes from the calibration file's pwidth and pheight, and the depth image is
    // allocated to match even without a Kinect model.
    EXPECT_EQ(vision.Width, 320);
    EXPECT_EQ(vision.Height, 240);
    EXPECT_EQ(vision.DepthImage.width, 320);
    EXPECT_EQ(vision.DepthImage.height, 240);
    EXPECT_NE(vision.DepthImage.pData, nullptr);
}

TEST_F(StereoVisionTest, KinectModelAtDefaultScale)
{
    ASSERT_EQ(StartUp("StereoVision.Method: KINECT\n"), 0);
    // KINECT's 8 together with the 1 from StartUp.
    EXPECT_EQ(vision.Method, 9);
    // Half of the full-size 584.701945977004, since the default scale is 2.
    EXPECT_DOUBLE_EQ(vision.fu, 292.350972988502);
    EXPECT_DOUBLE_EQ(vision.fv, 292.8516645040831);
    EXPECT_DOUBLE_EQ(vision.uc, 159.2798226882478);
    EXPECT_DOUBLE_EQ(vision.vc, 128.07250772235253);
    EXPECT_DOUBLE_EQ(vision.fuRGB, 521.5093270797937 / 2);
    EXPECT_DOUBLE_EQ(vision.vcRGB, 263.39316821976075 / 2);
    // The left camera takes the depth intrinsics; the right one keeps the file's.
    EXPECT_EQ(left.fu, vision.fu);
    EXPECT_EQ(left.fv, vision.fv);
    EXPECT_EQ(left.vc, vision.vc);
    EXPECT_EQ(right.fu, 100.0);
    ASSERT_NE(vision.DepthToRGB, nullptr);
    // The rotation and translation between the cameras do not depend on image size, so they are
    // compared unscaled and exactly.
    EXPECT_EQ(vision.DepthToRGB->R[0][0], 0.9999844833967223);
    EXPECT_EQ(vision.DepthToRGB->R[2][1], -0.009854994831486073);
    EXPECT_EQ(vision.DepthToRGB->t[1], -4.8908757700053104e-05);
}

TEST_F(StereoVisionTest, KinectScaleOneGivesUnscaledIntrinsics)
{
    ASSERT_EQ(StartUp("StereoVision.Method: KINECT\nStereoVision.Kinect.Scale: 1\n"), 0);
    EXPECT_EQ(vision.fu, 584.701945977004);
    EXPECT_EQ(vision.ucRGB, 322.17660535484873);
}

TEST_F(StereoVisionTest, NonPositiveKinectScaleIsRefused)
{
    // Capturing has to start before StartUp, as the message is written during it;
    // GetCapturedStderr ends the capture. The message must name the key, so that a user can find
    // the bad line.
    testing::internal::CaptureStderr();
    EXPECT_NE(StartUp("StereoVision.Method: KINECT\nStereoVision.Kinect.Scale: 0\n"), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("StereoVision.Kinect.Scale"), std::string::npos);
}

TEST_F(StereoVisionTest, GivenIntrinsicsAreReducedToTheWorkingSize)
{
    // Redwood's camera: the halved image keeps every second pixel from (0, 0), so input pixel 2u is
    // working pixel u and the principal point halves without a shift.
    ASSERT_EQ(StartUp("StereoVision.Method: KINECT\nStereoVision.Kinect.Intrinsics: 525,530,319.5,239.5\n"), 0);
    // Halves of 525, 530, 319.5 and 239.5 are exact in binary, so plain equality holds.
    EXPECT_EQ(vision.fu, 262.5);
    EXPECT_EQ(vision.fv, 265.0);
    EXPECT_EQ(vision.uc, 159.75);
    EXPECT_EQ(vision.vc, 119.75);
    EXPECT_EQ(left.fu, 262.5);
    EXPECT_EQ(left.vc, 119.75);
    // The colour camera stays the Kinect's.
    EXPECT_DOUBLE_EQ(vision.fuRGB, 521.5093270797937 / 2);
}

// StereoVisionTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
struct UnusableIntrinsics : StereoVisionTest, testing::WithParamInterface<const char*>
{
};

TEST_P(UnusableIntrinsics, StopTheStartUp)
{
    testing::internal::CaptureStderr();
    EXPECT_NE(StartUp(std::string("StereoVision.Method: KINECT\nStereoVision.Kinect.Intrinsics: ") + GetParam() +
                      "\n"),
              0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("StereoVision.Kinect.Intrinsics"), std::string::npos);
}

// Among the refused texts are too few and too many numbers, a zero focal length, words, a space
// after a comma, and nan, which a plain number parser may accept.
INSTANTIATE_TEST_SUITE_P(StereoVision, UnusableIntrinsics,
                         testing::Values("525,525,319.5", "525,525,319.5,239.5,1", "0,525,319.5,239.5", "a,b,c,d",
                                         "525, 525,319.5,239.5", "525,525,319.5,nan", ""));

// The focal lengths must be positive, but the principal point may be negative, as -3 shows.
// Exponents are read too: 2e2 gives 200. Null, a trailing comma and a focal length of -1 are
// refused.
TEST(Intrinsics, ParseReadsFourNumbers)
{
    QEXCameraIntrinsics k;
    ASSERT_TRUE(ParseIntrinsics("525,525.5,-3,2e2", k));
    EXPECT_EQ(k.fu, 525.0);
    EXPECT_EQ(k.fv, 525.5);
    EXPECT_EQ(k.uc, -3.0);
    EXPECT_EQ(k.vc, 200.0);
    EXPECT_FALSE(ParseIntrinsics(nullptr, k));
    EXPECT_FALSE(ParseIntrinsics("1,1,1,", k));
    EXPECT_FALSE(ParseIntrinsics("-1,1,1,1", k));
    EXPECT_EQ(k.fu, 525.0); // unchanged after a refusal
}

TEST_F(StereoVisionTest, DepthTableInvertsTheDisparity)
{
    ASSERT_EQ(StartUp("StereoVision.Method: KINECT\n"), 0);
    ASSERT_NE(vision.DepthTable, nullptr);
    EXPECT_NEAR(vision.DepthTable[0], 305.46, 0.01);
    EXPECT_NEAR(vision.DepthTable[1000], 3779.24, 0.01);
    EXPECT_GT(vision.DepthTable[1092], 377000.0);
    // Entry 1092 must exceed every entry before it, and the next one is negative: the depth passes
    // through infinity between disparities 1092 and 1093. The loop does not check that the table
    // rises steadily.
    for (int d = 0; d < 1092; ++d)
        ASSERT_LT(vision.DepthTable[d], vision.DepthTable[1092]) << d;
    EXPECT_LT(vision.DepthTable[1093], 0.0);
}

TEST_F(StereoVisionTest, OtherKeysAreStored)
{
    ASSERT_EQ(
        StartUp("StereoVision.DisparityRange: 48\nStereoVision.WindowSize: 9\nStereoVision.ConfidenceThr: 3\n"
                "StereoVision.Method: SVS\n"),
        0);
    EXPECT_EQ(vision.DisparityRange, 48);
    EXPECT_EQ(vision.WindowSize, 9);
    EXPECT_EQ(vision.ConfidenceThr, 3);
    // SVS is 2, joined with the 1 from StartUp.
    EXPECT_EQ(vision.Method, 3);
}

TEST_F(StereoVisionTest, PointAtPrincipalPointLiesOnTheAxis)
{
    ASSERT_EQ(StartUp("StereoVision.Method: KINECT\n"), 0);
    double P[3];
    vision.GetPoint3D(vision.uc, vision.vc, 800, P);
    EXPECT_EQ(P[0], 0.0);
    EXPECT_EQ(P[1], 0.0);
    EXPECT_EQ(P[2], vision.DepthTable[800]);
    // One focal length off the principal point is a 45 degree ray, so the sideways offset equals
    // the depth: +Z in x, and -Z in y for the smaller v.
    vision.GetPoint3D(vision.uc + vision.fu, vision.vc - vision.fv, 800, P);
    EXPECT_DOUBLE_EQ(P[0], P[2]);
    EXPECT_DOUBLE_EQ(P[1], -P[2]);
}

TEST(DepthImage, ResizeReplacesOnlyOnPixelCountChange)
{
    QEXDepthImage image;
    ASSERT_EQ(ResizeDepthImage(image, 4, 2), 0);
    short* pFirst = image.pData;
    // 4 x 2 and 2 x 4 both hold 8 pixels, so the buffer is kept and only width and height change.
    // A pointer taken earlier stays valid in this case alone.
    ASSERT_EQ(ResizeDepthImage(image, 2, 4), 0);
    EXPECT_EQ(image.pData, pFirst);
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 4);
    ReleaseDepthImage(image);
    EXPECT_EQ(image.pData, nullptr);
}

TEST(DepthImage, ResizeRefusesAbsurdSizes)
{
    QEXDepthImage image;
    ASSERT_EQ(ResizeDepthImage(image, 3, 3), 0);
    // 4097 x 4096 is just over the largest accepted size. The last two would wrap in 32-bit
    // arithmetic: 65536 * 65536 to 0 and 2147483647 * 2 to -2, so a check on a wrapped product
    // could miss them.
    const struct
    {
        int w, h;
    } cases[] = {{0, 5}, {5, 0}, {-1, 5}, {4097, 4096}, {65536, 65536}, {2147483647, 2}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        EXPECT_NE(ResizeDepthImage(image, c.w, c.h), 0);
        // A refusal leaves the former 3 x 3 size in place.
        EXPECT_EQ(image.width, 3);
        EXPECT_EQ(image.height, 3);
    }
    // The limit is inclusive: 4096 * 4096 = 16777216 pixels are still accepted.
    EXPECT_EQ(ResizeDepthImage(image, 4096, 4096), 0);
    ReleaseDepthImage(image);
}
} // namespace
