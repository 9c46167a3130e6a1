/*
 * Checks the CQEXKinect capture class and its free conversion helpers, first on small hand-made
 * frames and then on a stored OpenNI2 recording. The helper tests pass in raw arrays with a chosen
 * stride and need no device. The recording tests open the file, call Grab in a loop and compare
 * the disparities with depth PNGs sent through the same table lookup. Most of them open unpaced,
 * so that the n-th Grab belongs to the n-th PNG. Each test builds its own CQEXKinect, whose
 * destructor must release the device before a later test can rely on a fresh start.
 */
#include "camera/qexkinect.h"

#include "testutil.h"

#include <OniCAPI.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace
{
constexpr const char* kRecording = "kinect-oni/test.oni";
// Must agree with the recording itself and with the PNG files, which are numbered from depth_0000
// to depth_0011.
constexpr int kRecordingFrames = 12;

// A depth image whose values the test owns.
struct DepthBuffer
{
    // A fill other than 0 lets a test prove that a refused Grab wrote nothing.
    DepthBuffer(int width, int height, short fill = 0)
        : values(static_cast<std::size_t>(width) * height, fill)
    {
        // The image only points into values, so a copied DepthBuffer would still point at the
        // storage of the one it was copied from. Resizing values could leave pData dangling as
        // well.
        image.pData = values.data();
        image.width = width;
        image.height = height;
    }
    std::vector<short> values;
    QEXDepthImage image;
};

std::string RecordingPath()
{
    return (segmira_test::SharedData() / kRecording).string();
}

// The depth PNG of recording frame `i` (0-based), converted as Grab does: every second pixel of every
// second row, mirrored left to right, millimetres to disparities.
std::vector<short> ExpectedFromPng(int i, int W, int H)
{
    char name[64];
    std::snprintf(name, sizeof name, "kinect-oni/depth-png/depth_%04d.png", i);
    // IMREAD_UNCHANGED keeps the 16-bit millimetres; the default mode would convert them to 8-bit
    // colour. A file that can't be read gives an empty Mat, which the size check below turns into
    // an empty result.
    const cv::Mat png = cv::imread((segmira_test::SharedData() / name).string(), cv::IMREAD_UNCHANGED);
    std::vector<short> expected;
    if (png.type() != CV_16UC1 || png.cols != 2 * W || png.rows != 2 * H)
        return expected;
    expected.resize(static_cast<std::size_t>(W) * H);
    // With W = 320, output column 0 reads PNG column 638 and output column 319 reads column 0. Odd
    // rows and odd columns are never read.
    for (int v = 0; v < H; ++v)
        for (int u = 0; u < W; ++u)
            expected[static_cast<std::size_t>(v) * W + u] =
                KinectDisparityFromMM(png.at<std::uint16_t>(2 * v, 2 * W - 2 - 2 * u));
    return expected;
}

int CountDifferences(const std::vector<short>& a, const std::vector<short>& b)
{
    // A size mismatch gives -1 rather than a count, so a caller that expects 0 also fails when
    // ExpectedFromPng returned an empty vector.
    if (a.size() != b.size())
        return -1;
    int n = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        n += a[i] != b[i];
    return n;
}

// True when OpenNI2 lists a device other than its synthetic test device.
bool SensorConnected()
{
    oniInitialize(ONI_API_VERSION);
    OniDeviceInfo* pList = nullptr;
    int n = 0;
    bool found = false;
    // If the list can't be read, the answer stays false and the tests that depend on it run
    // instead of being skipped.
    if (oniGetDeviceList(&pList, &n) == ONI_STATUS_OK)
    {
        for (int i = 0; i < n; ++i)
            found = found || std::strcmp(pList[i].vendor, "Table Tennis") != 0;
        // The vendor strings belong to the list, so they have to be compared before it is
        // released.
        oniReleaseDeviceList(pList);
    }
    return found;
}
} // namespace

TEST(KinectTable, MMToDisparityMatchesKnownDepths)
{
    // Disparity grows with depth but ever more slowly: 400 to 1000 mm spans 502 steps, while 4000
    // to 32767 mm spans only 77. Very near depths give negative values, and 0 mm, meaning no
    // measurement, gives 2047, well above the largest real value listed here.
    const struct
    {
        int z;
        short d;
    } cases[] = {{0, 2047}, {305, -1}, {306, 1}, {400, 241}, {1000, 743}, {4000, 1005}, {32767, 1082}};
    // The table is filled by the constructor; no Open is needed to read it.
    CQEXKinect kinect;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.z);
        EXPECT_EQ(kinect.MMToDisparity[c.z], c.d);
    }
}

TEST(KinectTable, DepthsOutsideTheTableHaveNoDepth)
{
    // The table covers 0 to 32767, so -1 and 32768 lie just outside either end, and 65535 is the
    // largest value a 16-bit depth pixel can hold. The helper has to check the range before
    // indexing.
    for (int z : {-1, 32768, 65535})
    {
        SCOPED_TRACE(z);
        EXPECT_EQ(KinectDisparityFromMM(z), QEX_NO_DEPTH);
    }
}

TEST(KinectDisplay, ByteIsHalfTheDisparityAbove600WithinOneByte)
{
    // The byte is (d - 600) / 2 in whole numbers, so 601 still gives 0 and 1111 gives 255. From
    // 1112 on the result would be 256 or more and becomes 0. This is not a wrap-around: 2047 would
    // give 723, whose low byte is 211, yet 0 is expected.
    const struct
    {
        int d;
        int byte;
    } cases[] = {{600, 0},  {601, 0},  {602, 1}, {1110, 255}, {1111, 255},
                 {1112, 0}, {2047, 0}, {598, 0}, {241, 0},    {-17, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.d);
        EXPECT_EQ(KinectDisplayByte(c.d), c.byte);
    }
}

TEST(KinectFactor, WholeFactorOrNone)
{
    // Both axes must shrink by the same whole number. 640 x 480 to 640 x 240 fails because the
    // factors would be 1 and 2, and 640 x 360 to 320 x 240 because 360 / 240 is not whole. A frame
    // smaller than the output, or a zero size on either side, gives 0 without a division by zero.
    const struct
    {
        int frameW, frameH, W, H, factor;
    } cases[] = {{640, 480, 320, 240, 2}, {320, 240, 320, 240, 1}, {1280, 960, 320, 240, 4},
                 {640, 480, 300, 240, 0}, {640, 360, 320, 240, 0}, {160, 120, 320, 240, 0},
                 {640, 480, 640, 240, 0}, {0, 0, 320, 240, 0},     {640, 480, 0, 240, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.frameW << "x" << c.frameH << " -> " << c.W << "x" << c.H);
        EXPECT_EQ(KinectReductionFactor(c.frameW, c.frameH, c.W, c.H), c.factor);
    }
}

// Output 4 x 3 from a frame of factor * 4 x factor * 3 depths (0 = no depth everywhere else):
//
//   factor 2, frame 8 x 6:           column 0 1 2 3 4 5 6 7
//     row 0:  . . . . . . A x        A = 400 mm  -> output (0, 0)
//     row 1:  . . . . . . x .        B = 1000 mm -> output (3, 2)
//     row 4:  B x . . . . . .        x = 4000 mm, must not be sampled
//
// With factor 1 the frame is 4 x 3, A sits at (3, 0) and B at (0, 2). A padded stride (extra
// pixels at the end of each row) must not shift the rows.
TEST(KinectConvertDepth, MirrorsAndSamplesEveryFactorthPixel)
{
    const struct
    {
        int factor;
        int stridePad;
    } cases[] = {{2, 0}, {2, 5}, {1, 0}, {1, 3}};
    const int W = 4, H = 3;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "factor " << c.factor << ", stride pad " << c.stridePad);
        // The depth stride counts 16-bit pixels, not bytes. Factor 2 with a pad of 5 gives a
        // stride of 13, so row 4 starts at element 52.
        const int fw = c.factor * W, fh = c.factor * H, stride = fw + c.stridePad;
        std::vector<std::uint16_t> frame(static_cast<std::size_t>(stride) * fh, 0);
        auto at = [&](int col, int row) -> std::uint16_t&
        { return frame[static_cast<std::size_t>(row) * stride + col]; };
        // Mirroring makes output column 0 read frame column fw - factor, which is 6 for factor 2
        // and 3 for factor 1. The last output pixel reads column 0 of row fh - factor.
        at(fw - c.factor, 0) = 400;
        at(0, fh - c.factor) = 1000;
        // The decoys next to the sampled pixels make sense only for factor 2, since factor 1
        // samples every pixel.
        if (c.factor == 2)
        {
            at(fw - 1, 0) = 4000;
            at(fw - 2, 1) = 4000;
            at(1, fh - 2) = 4000;
        }
        DepthBuffer out(W, H);
        // The temporary CQEXKinect lives until the end of this full expression, so its table stays
        // valid for the whole call. The null last argument leaves out the display image.
        KinectConvertDepth(frame.data(), stride, c.factor, CQEXKinect().MMToDisparity, out.image, nullptr);
        for (int i = 0; i < W * H; ++i)
        {
            // The buffer was filled with 0, which differs from QEX_NO_DEPTH, so an output pixel
            // that was never written fails here too.
            const short expected = i == 0 ? 241 : i == W * H - 1 ? 743 : QEX_NO_DEPTH;
            EXPECT_EQ(out.values[i], expected) << "output pixel " << i;
        }
    }
}

TEST(KinectConvertDepth, DepthsBeyondTheTableBecomeNoDepth)
{
    // Mirroring puts the last depth first: 32767, the last table entry, becomes 1082 in output 0.
    // The other three lie past the table and must not be used as an index.
    std::vector<std::uint16_t> frame = {32768, 65535, 40000, 32767};
    DepthBuffer out(4, 1);
    KinectConvertDepth(frame.data(), 4, 1, CQEXKinect().MMToDisparity, out.image, nullptr);
    EXPECT_EQ(out.values, (std::vector<short>{1082, 2047, 2047, 2047}));
}

TEST(KinectConvertDepth, DisplayImageHoldsTheDisplayByteOfEachValue)
{
    // Mirrored: output (0..2) = 0 mm, 1000 mm (743), 4000 mm (1005).
    std::vector<std::uint16_t> frame = {4000, 1000, 0};
    DepthBuffer out(3, 1);
    // The fill of 99 matches none of the expected bytes, so a pixel left untouched is noticed.
    cv::Mat display(1, 3, CV_8UC1, cv::Scalar(99));
    KinectConvertDepth(frame.data(), 3, 1, CQEXKinect().MMToDisparity, out.image, &display);
    // 0 mm becomes disparity 2047, which lies above the display range and therefore shows as 0.
    EXPECT_EQ(display.at<unsigned char>(0, 0), 0);
    EXPECT_EQ(display.at<unsigned char>(0, 1), 71);  // (743 - 600) / 2
    EXPECT_EQ(display.at<unsigned char>(0, 2), 202); // (1005 - 600) / 2
}

// Frame 8 x 6 of RGB triples, factor 2, output 4 x 3: (6, 0) -> output (0, 0), (0, 4) -> (3, 2).
TEST(KinectConvertColor, MirrorsAndSwapsToBgr)
{
    // Unlike the depth stride, the colour stride counts bytes: 8 pixels of 3 bytes plus 6 bytes of
    // padding make 30.
    const int W = 4, H = 3, factor = 2, fw = 8, fh = 6, stride = fw * 3 + 6;
    std::vector<unsigned char> frame(static_cast<std::size_t>(stride) * fh, 0);
    auto set = [&](int col, int row, unsigned char r, unsigned char g, unsigned char b)
    {
        unsigned char* p = &frame[static_cast<std::size_t>(row) * stride + 3 * col];
        p[0] = r;
        p[1] = g;
        p[2] = b;
    };
    set(6, 0, 10, 20, 30);
    set(7, 0, 200, 200, 200);
    set(0, 4, 40, 50, 60);
    set(1, 4, 200, 200, 200);
    // The fill of 7 shows that black source pixels are really written: the two zero checks below
    // would otherwise see 7.
    cv::Mat bgr(H, W, CV_8UC3, cv::Scalar(7, 7, 7));
    KinectConvertColor(frame.data(), stride, factor, bgr);
    EXPECT_EQ(bgr.at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));
    EXPECT_EQ(bgr.at<cv::Vec3b>(H - 1, W - 1), cv::Vec3b(60, 50, 40));
    // Output column 1 reads frame column 8 - 2 - 2 = 4, which is black. A reader that took column
    // 7 or 1 would pick up the 200s. Note that at() takes the row first, while set takes the
    // column first.
    EXPECT_EQ(bgr.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(bgr.at<cv::Vec3b>(H - 1, W - 2), cv::Vec3b(0, 0, 0));
}

TEST(Kinect, GrabBeforeOpenReadsNothing)
{
    CQEXKinect kinect;
    DepthBuffer depth(320, 240, 5);
    EXPECT_EQ(kinect.Grab(&depth.image, nullptr, nullptr, nullptr), QEX_GRAB_NOT_OPEN);
    EXPECT_EQ(depth.values[0], 5);
    kinect.SetRegistration(true); // ignored while closed
    EXPECT_EQ(kinect.bOpen, 0u);
}

TEST(Kinect, OpenWithoutDeviceFails)
{
    // Open without a name accepts any real device, so an attached sensor would make the expected
    // failure untrue.
    if (SensorConnected())
        GTEST_SKIP() << "a depth sensor is connected";
    CQEXKinect kinect;
    EXPECT_FALSE(kinect.Open());
    EXPECT_EQ(kinect.bOpen, 0u);
    EXPECT_EQ(kinect.Device, nullptr);
}

// OpenNI2's test driver opens "Dummy" as a synthetic device; it is refused before any stream starts.
TEST(Kinect, OpenRefusesTheTestDriversSyntheticDevice)
{
    CQEXKinect kinect;
    EXPECT_FALSE(kinect.Open("Dummy"));
    EXPECT_EQ(kinect.bOpen, 0u);
    EXPECT_EQ(kinect.Device, nullptr);
    EXPECT_EQ(kinect.DepthStream, nullptr);
    // Listed from now on, it is not taken for "any device" either.
    CQEXKinect any;
    // Only this second half depends on the machine: with a real sensor attached, Open may rightly
    // succeed.
    if (!SensorConnected())
    {
        EXPECT_FALSE(any.Open());
    }
}

TEST(Kinect, OpenOfMissingRecordingFails)
{
    segmira_test::TempDir dir;
    CQEXKinect kinect;
    EXPECT_FALSE(kinect.Open(dir.File("absent.oni").c_str()));
    EXPECT_EQ(kinect.bOpen, 0u);
}

TEST(KinectRecording, WorkingSizeDecidesTheFactorAtOpen)
{
    SEGMIRA_REQUIRE_DATA(kRecording);
    // The recording's frames are 640 x 480, so 160 x 120 gives factor 4, while 300 x 240 has no
    // whole factor and must be refused at Open rather than at the first Grab.
    const struct
    {
        int W, H;
        bool opens;
        int factor;
    } cases[] = {{320, 240, true, 2}, {640, 480, true, 1}, {160, 120, true, 4}, {300, 240, false, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.W << "x" << c.H);
        CQEXKinect kinect;
        EXPECT_EQ(kinect.Open(RecordingPath().c_str(), c.W, c.H, QEX_KINECT_UNPACED), c.opens);
        EXPECT_EQ(kinect.bOpen, c.opens ? 1u : 0u);
        if (!c.opens)
        {
            // A refused Open must leave no handle behind, including those for anything it had
            // opened before it found the size unusable.
            EXPECT_EQ(kinect.Device, nullptr);
            EXPECT_EQ(kinect.DepthStream, nullptr);
            EXPECT_EQ(kinect.ColorStream, nullptr);
            continue;
        }
        EXPECT_EQ(kinect.DepthFactor, c.factor);
        DepthBuffer depth(c.W, c.H);
        EXPECT_EQ(kinect.Grab(&depth.image, nullptr, nullptr, nullptr), QEX_GRAB_OK);
    }
}

TEST(KinectRecording, TwelveFramesMatchTheDepthPngs)
{
    SEGMIRA_REQUIRE_DATA(kRecording);
    // Only the last PNG is looked up here; a gap among the earlier ones shows up at the empty
    // check inside the loop.
    SEGMIRA_REQUIRE_DATA("kinect-oni/depth-png/depth_0011.png");
    CQEXKinect kinect;
    ASSERT_TRUE(kinect.Open(RecordingPath().c_str(), 320, 240, QEX_KINECT_UNPACED));
    EXPECT_EQ(kinect.bOpen, 1u);
    EXPECT_TRUE(kinect.bRecording);
    EXPECT_EQ(kinect.nRecordingFrames, kRecordingFrames);
    DepthBuffer depth(320, 240);
    for (int f = 0; f < kRecordingFrames; ++f)
    {
        SCOPED_TRACE(testing::Message() << "frame " << f);
        // The flag must still be false before the twelfth Grab and true right after it. The end is
        // thus known along with the last frame, not only once a further Grab fails.
        EXPECT_FALSE(kinect.bEndOfRecording);
        // Stops the test on failure, because depth would still hold the previous frame and the
        // comparison would mean nothing.
        ASSERT_EQ(kinect.Grab(&depth.image, nullptr, nullptr, nullptr), QEX_GRAB_OK);
        const std::vector<short> expected = ExpectedFromPng(f, 320, 240);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(CountDifferences(depth.values, expected), 0);
    }
    EXPECT_EQ(kinect.nFramesGrabbed, kRecordingFrames);
    EXPECT_TRUE(kinect.bEndOfRecording);
    EXPECT_EQ(kinect.Grab(&depth.image, nullptr, nullptr, nullptr), QEX_GRAB_END_OF_RECORDING);
}

TEST(KinectRecording, ColourAndGreyAreFilledEveryFrame)
{
    SEGMIRA_REQUIRE_DATA(kRecording);
    CQEXKinect kinect;
    ASSERT_TRUE(kinect.Open(RecordingPath().c_str(), 320, 240, QEX_KINECT_UNPACED));
    DepthBuffer depth(320, 240);
    cv::Mat colour(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat grey(240, 320, CV_8UC1, cv::Scalar(0));
    // Remembered to prove at the end that Grab filled the caller's matrix instead of giving it new
    // storage.
    const unsigned char* pColourData = colour.data;
    for (int f = 0; f < kRecordingFrames; ++f)
    {
        SCOPED_TRACE(testing::Message() << "frame " << f);
        ASSERT_EQ(kinect.Grab(&depth.image, &colour, nullptr, &grey), QEX_GRAB_OK);
        EXPECT_TRUE(kinect.bColorUpdated);
        double lo = 0.0, hi = 0.0;
        cv::minMaxLoc(grey, &lo, &hi);
        EXPECT_LT(lo + 50.0, hi); // a real scene, not a constant fill
        // Grey must equal OpenCV's conversion of the colour image from the same Grab, which also
        // shows that the two outputs belong to one frame.
        cv::Mat expectedGrey;
        cv::cvtColor(colour, expectedGrey, cv::COLOR_BGR2GRAY);
        EXPECT_EQ(cv::countNonZero(expectedGrey != grey), 0);
    }
    EXPECT_EQ(colour.data, pColourData); // written in place, not reallocated
}

TEST(KinectRecording, DepthDisplayFollowsTheGrabbedDisparities)
{
    SEGMIRA_REQUIRE_DATA(kRecording);
    CQEXKinect kinect;
    ASSERT_TRUE(kinect.Open(RecordingPath().c_str(), 320, 240, QEX_KINECT_UNPACED));
    DepthBuffer depth(320, 240);
    cv::Mat display; // sized by Grab
    ASSERT_EQ(kinect.Grab(&depth.image, nullptr, &display, nullptr), QEX_GRAB_OK);
    ASSERT_EQ(display.type(), CV_8UC1);
    ASSERT_EQ(display.size(), cv::Size(320, 240));
    // Flat indexing relies on the display rows following each other without gaps, as in a newly
    // allocated cv::Mat.
    int nDifferent = 0;
    for (int i = 0; i < 320 * 240; ++i)
        nDifferent += display.data[i] != KinectDisplayByte(depth.values[i]);
    EXPECT_EQ(nDifferent, 0);
}

TEST(KinectRecording, DepthImageOfAnotherSizeIsRefusedWithoutConsumingAFrame)
{
    SEGMIRA_REQUIRE_DATA(kRecording);
    SEGMIRA_REQUIRE_DATA("kinect-oni/depth-png/depth_0000.png");
    CQEXKinect kinect;
    ASSERT_TRUE(kinect.Open(RecordingPath().c_str(), 320, 240, QEX_KINECT_UNPACED));
    DepthBuffer small(160, 120, 5);
    EXPECT_EQ(kinect.Grab(&small.image, nullptr, nullptr, nullptr), QEX_GRAB_BAD_OUTPUT);
    EXPECT_EQ(small.values[0], 5);
    EXPECT_EQ(kinect.Grab(nullptr, nullptr, nullptr, nullptr), QEX_GRAB_BAD_OUTPUT);
    DepthBuffer depth(320, 240);
    ASSERT_EQ(kinect.Grab(&depth.image, nullptr, nullptr, nullptr), QEX_GRAB_OK);
    // Two Grabs were refused before this one, yet the data is still frame 0: outputs are checked
    // before a frame is read.
    EXPECT_EQ(CountDifferences(depth.values, ExpectedFromPng(0, 320, 240)), 0);
}

TEST(KinectRecording, RegistrationSwitchLeavesCaptureRunning)
{
    SEGMIRA_REQUIRE_DATA(kRecording);
    CQEXKinect kinect;
    ASSERT_TRUE(kinect.Open(RecordingPath().c_str(), 320, 240, QEX_KINECT_UNPACED));
    DepthBuffer depth(320, 240);
    // Only the success of Grab is checked after each switch, not whether the depth values change.
    kinect.SetRegistration(true);
    EXPECT_EQ(kinect.Grab(&depth.image, nullptr, nullptr, nullptr), QEX_GRAB_OK);
    kinect.SetRegistration(false);
    EXPECT_EQ(kinect.Grab(&depth.image, nullptr, nullptr, nullptr), QEX_GRAB_OK);
}

// At the recorded pace, frames that are not read in time are skipped (the reads here are slower
// than the recording's 30 frames per second); every frame still comes at most once, in order, and
// the recording ends after its last frame or when the player starts over.
TEST(KinectRecording, RecordedPaceDeliversEachFrameAtMostOnceAndEnds)
{
    SEGMIRA_REQUIRE_DATA(kRecording);
    CQEXKinect kinect;
    ASSERT_TRUE(kinect.Open(RecordingPath().c_str(), 320, 240, 0));
    DepthBuffer depth(320, 240);
    // iRecordingFrame counts from 1, so 0 lies below any first frame, even if the opening frames
    // were skipped.
    int previous = 0;
    int nGrabs = 0;
    // The second condition allows at most 13 Grabs, so a recording that never reports its end
    // can't hang the test.
    while (!kinect.bEndOfRecording && nGrabs <= kRecordingFrames)
    {
        const int result = kinect.Grab(&depth.image, nullptr, nullptr, nullptr);
        ++nGrabs;
        // Skipping may drop the very last frame. The end then shows up as this result instead of
        // as the flag set along with a good frame.
        if (result == QEX_GRAB_END_OF_RECORDING)
            break;
        ASSERT_EQ(result, QEX_GRAB_OK);
        EXPECT_GT(kinect.iRecordingFrame, previous);
        EXPECT_LE(kinect.iRecordingFrame, kRecordingFrames);
        previous = kinect.iRecordingFrame;
        // One frame lasts about 33 ms at 30 per second, so a 50 ms pause makes the reader fall
        // behind.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(kinect.bEndOfRecording);
    EXPECT_LE(nGrabs, kRecordingFrames + 1);
    EXPECT_EQ(kinect.Grab(&depth.image, nullptr, nullptr, nullptr), QEX_GRAB_END_OF_RECORDING);
}

// Destruction releases the streams and the device: the same recording opens again from its start.
TEST(KinectRecording, ShutsDownCleanlyAndReopens)
{
    SEGMIRA_REQUIRE_DATA(kRecording);
    SEGMIRA_REQUIRE_DATA("kinect-oni/depth-png/depth_0000.png");
    DepthBuffer depth(320, 240);
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // Declared inside the loop so that the destructor runs before the second round opens the
        // file again.
        CQEXKinect kinect;
        ASSERT_TRUE(kinect.Open(RecordingPath().c_str(), 320, 240, QEX_KINECT_UNPACED));
        ASSERT_EQ(kinect.Grab(&depth.image, nullptr, nullptr, nullptr), QEX_GRAB_OK);
        EXPECT_EQ(kinect.iRecordingFrame, 1);
        EXPECT_EQ(CountDifferences(depth.values, ExpectedFromPng(0, 320, 240)), 0);
    }
}
