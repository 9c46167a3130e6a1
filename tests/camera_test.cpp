// Stereo calibration file reading into the two cameras.
#include "camera/qexstereovision.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Each proj block is three rows of four numbers: 100 is the focal length, 160 and 120 the image
// centre, and -750 the right camera's fourth column. The space after "proj" is needed, or the
// block is not recognised.
const char* const kExample = "[left camera]\n"
                             "pwidth 320\n"
                             "pheight 240\n"
                             "proj \n"
                             " 100 0 160 0\n"
                             " 0 100 120 0\n"
                             " 0 0 1 0\n"
                             "[right camera]\n"
                             "pwidth 320\n"
                             "pheight 240\n"
                             "proj \n"
                             " 100 0 160 -750\n"
                             " 0 100 120 0\n"
                             " 0 0 1 0\n";

struct CalibrationTest : testing::Test
{
    // vision holds plain pointers to the two members. They are declared before it, so they are
    // destroyed after it.
    CalibrationTest()
    {
        vision.LeftCamera = &left;
        vision.RightCamera = &right;
    }
    int Load(const std::string& content)
    {
        return vision.LoadCameraFile(dir.Write("calib.txt", content).c_str());
    }

    segmira_test::TempDir dir;
    CQEXCamera left;
    CQEXCamera right;
    CQEXStereoVision vision;
};

TEST_F(CalibrationTest, ExampleFillsBothCameras)
{
    ASSERT_EQ(Load(kExample), 0);
    // Reading the file sets the image sizes but attaches no pixels: pData stays null.
    for (const CQEXCamera* camera : {&left, &right})
    {
        EXPECT_EQ(camera->Width, 320);
        EXPECT_EQ(camera->Height, 240);
        EXPECT_EQ(camera->fu, 100.0);
        EXPECT_EQ(camera->fv, 100.0);
        EXPECT_EQ(camera->uc, 160.0);
        EXPECT_EQ(camera->vc, 120.0);
        EXPECT_EQ(camera->RectifiedImage.width, 320);
        EXPECT_EQ(camera->RectifiedImage.height, 240);
        EXPECT_EQ(camera->InputImage.width, 320);
        EXPECT_EQ(camera->InputImage.flags, 0);
        EXPECT_EQ(camera->RectifiedImage.pData, nullptr);
    }
    // pRect takes the fourth column of the rows, one entry per row, while KRect keeps the left
    // three columns.
    EXPECT_EQ(right.pRect[0], -750.0);
    EXPECT_EQ(right.pRect[1], 0.0);
    EXPECT_EQ(right.pRect[2], 0.0);
    EXPECT_EQ(right.KRect[2][2], 1.0);
}

TEST_F(CalibrationTest, CarriageReturnLineEndsAreRecognised)
{
    std::string crlf;
    for (const char* p = kExample; *p; ++p)
        crlf += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
    ASSERT_EQ(Load(crlf), 0);
    EXPECT_EQ(left.Width, 320);
    EXPECT_EQ(right.pRect[0], -750.0);
}

TEST_F(CalibrationTest, FocalLengthsBothComeFromRowZero)
{
    // The rows give 50 and 70, yet fv becomes 50 like fu. The 70 survives in KRect[1][1] alone, so
    // code that needs the vertical value has to read it there.
    ASSERT_EQ(Load("[left camera]\npwidth 8\npheight 6\nproj \n 50 0 4 0\n 0 70 3 0\n 0 0 1 0\n"), 0);
    EXPECT_EQ(left.fu, 50.0);
    EXPECT_EQ(left.fv, 50.0);
    EXPECT_EQ(left.KRect[1][1], 70.0);
}

TEST_F(CalibrationTest, HeaderWithTrailingSpaceIsNotRecognised)
{
    left.Width = 7;
    left.Height = 5;
    // The space after "[right camera]" hides the header, so the left camera is still current when
    // the proj block arrives and receives its centre column, 2.
    ASSERT_EQ(Load("[left camera]\npwidth 320\npheight 240\n"
                   "[right camera] \npwidth 99\npheight 99\nproj \n 1 0 2 0\n 0 1 3 0\n 0 0 1 0\n"),
              0);
    // The projection block belongs to the left camera, the last header recognised.
    EXPECT_EQ(right.Width, 0);
    EXPECT_EQ(left.uc, 2.0);
}

TEST_F(CalibrationTest, ProjWithoutSpaceIsNotRecognised)
{
    // The load succeeds although no projection was read: a zero return promises a size for the
    // left camera, not a focal length.
    ASSERT_EQ(Load("[left camera]\npwidth 320\npheight 240\nproj\n 100 0 160 0\n 0 100 120 0\n 0 0 1 0\n"),
              0);
    EXPECT_EQ(left.Width, 320);
    EXPECT_EQ(left.fu, 0.0);
}

TEST_F(CalibrationTest, RightCameraFirstEndsReadingAtItsBlock)
{
    // Reading stops after the right camera's proj block, before the left header is reached. The
    // right camera keeps what was read, 10 by 20 with focal length 5, even though the load fails.
    ASSERT_EQ(
        Load(std::string("[right camera]\npwidth 10\npheight 20\nproj \n 5 0 6 -1\n 0 5 7 0\n 0 0 1 0\n") +
             "[left camera]\npwidth 320\npheight 240\n"),
        -1); // the left camera never gets a size
    EXPECT_EQ(right.Width, 10);
    EXPECT_EQ(right.fu, 5.0);
    EXPECT_EQ(left.Width, 0);
}

TEST_F(CalibrationTest, ItemsAfterHeaderTolerateSpacesBetweenThem)
{
    // Between the items any run of spaces and line ends will do, even between a keyword and its
    // number.
    ASSERT_EQ(Load("[left camera]\npwidth\n 320   pheight\n\n240 \n"), 0);
    EXPECT_EQ(left.Width, 320);
    EXPECT_EQ(left.Height, 240);
}

TEST_F(CalibrationTest, BlankLineAfterHeaderLeavesSizeUnread)
{
    // Directly after the header the reader is stricter: one blank line there and the size is
    // missed, which makes the file unusable.
    EXPECT_NE(Load("[left camera]\n\npwidth 320\npheight 240\n"), 0);
    EXPECT_EQ(left.Width, 0);
}

struct RefusedFile
{
    const char* name;
    const char* content;
};

TEST_F(CalibrationTest, UnusableFilesAreRefused)
{
    // 5000 x 4000 is 20000000 pixels, above the limit of 16777216, though each side alone is an
    // ordinary number. The first row has a good left camera after the stray block and is refused
    // all the same.
    const RefusedFile cases[] = {
        {"proj before any header",
         "proj \n 1 0 2 0\n 0 1 3 0\n 0 0 1 0\n[left camera]\npwidth 320\npheight 240\n"},
        {"left camera without size", "[right camera]\npwidth 320\npheight 240\n"},
        {"zero width", "[left camera]\npwidth 0\npheight 240\n"},
        {"negative height", "[left camera]\npwidth 320\npheight -2\n"},
        {"above 16777216 pixels", "[left camera]\npwidth 5000\npheight 4000\n"},
        {"width beyond int", "[left camera]\npwidth 99999999999\npheight 2\n"},
        {"empty file", ""},
    };
    for (const RefusedFile& c : cases)
    {
        SCOPED_TRACE(c.name);
        // GoogleTest allows one stderr capture at a time, so each case must end its own before the
        // next begins. The cameras are shared by all rows, so a new row must be refused whatever
        // the earlier ones left in them.
        testing::internal::CaptureStderr();
        EXPECT_NE(Load(c.content), 0);
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find("calib.txt"), std::string::npos) << message;
    }
}

TEST_F(CalibrationTest, MissingFileIsRefusedWithItsName)
{
    testing::internal::CaptureStderr();
    EXPECT_NE(vision.LoadCameraFile(dir.File("absent.txt").c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("absent.txt"), std::string::npos);
}

TEST_F(CalibrationTest, ProjBlockBeforeHeaderNamesItsLine)
{
    testing::internal::CaptureStderr();
    EXPECT_NE(Load("% calibration\nproj \n"), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("line 2"), std::string::npos);
}

TEST_F(CalibrationTest, UnreadableNumberKeepsEarlierValue)
{
    // Numbers are stored as they are read: 100 arrives before the "x" stops the row, and uc stays
    // at the 0 of a new camera. The load still returns 0, so success does not mean that the whole
    // matrix was read.
    ASSERT_EQ(Load("[left camera]\npwidth 320\npheight 240\nproj \n 100 0 x 0\n"), 0);
    EXPECT_EQ(left.KRect[0][0], 100.0);
    EXPECT_EQ(left.uc, 0.0);
}
} // namespace
