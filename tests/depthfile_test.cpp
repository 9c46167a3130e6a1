// Depth image text files, the grey-level stand-in, file sequences and the grey display rendering.
#include "qexdepthfile.h"

#include "testutil.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// A depth image that releases its values.
struct OwnedImage
{
    // The release sits in the destructor so that it also runs when a failed ASSERT_ macro returns
    // early from the test body.
    ~OwnedImage() { ReleaseDepthImage(image); }
    // Copies width * height values as one row-major run, so a test can compare the whole image
    // with a vector. The cast comes before the product, so the multiplication is done in
    // std::size_t rather than int.
    std::vector<short> Values() const
    {
        return std::vector<short>(image.pData,
                                  image.pData + static_cast<std::size_t>(image.width) * image.height);
    }
    QEXDepthImage image;
};

// One file content with the return value, size and pixels expected after loading it. The values
// are compared for failing loads too, because a load that stops among the values still leaves
// pixels behind.
struct TextCase
{
    const char* name;
    const char* content;
    int result;
    int width;
    int height;
    std::vector<short> values;
};

TEST(DepthFile, TextLayouts)
{
    // Values keep their low 16 bits, read as signed: 40000 - 65536 = -25536, 65537 - 65536 = 1,
    // and 1234567890 - 18838 * 65536 = 722. In "1 12x 3" the digits before the letter still count
    // as 12, the load returns 0 and the pixel not yet read becomes 2047.
    const TextCase cases[] = {
        {"free line, values over several lines",
         "a free line\nwidth 4\nheight 2\n1 2\n3\n4 5 6\t7\n\n8\n",
         1,
         4,
         2,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"no leading lines, trailing text ignored",
         "width 2\nheight 1   \n  5 2047 trailing words\n",
         1,
         2,
         1,
         {5, 2047}},
        {"low 16 bits of large values",
         "width 3\nheight 1\n32767 40000 65537\n",
         1,
         3,
         1,
         {32767, -25536, 1}},
        {"negative values", "width 2\nheight 1\n-1 -32768\n", 1, 2, 1, {-1, -32768}},
        {"carriage returns", "% header\r\nwidth 2\r\nheight 1\r\n7 8\r\n", 1, 2, 1, {7, 8}},
        {"plus sign and a long zero-padded value", "width 3\nheight 1\n+5 -0 000000000042\n", 1, 3, 1, {5, 0, 42}},
        {"a value running into a letter", "width 3\nheight 1\n1 12x 3\n", 0, 3, 1, {1, 12, 2047}},
        {"no white space after the last value", "width 2\nheight 1\n3 4", 1, 2, 1, {3, 4}},
        {"a value of ten digits", "width 2\nheight 1\n1234567890 7\n", 1, 2, 1, {722, 7}},
    };
    for (const TextCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new directory and image for each case keep one case's file and pixels from reaching
        // the next.
        segmira_test::TempDir dir;
        OwnedImage owned;
        EXPECT_EQ(LoadDepthImage(dir.Write("00000-D.txt", c.content).c_str(), owned.image), c.result);
        EXPECT_EQ(owned.image.width, c.width);
        EXPECT_EQ(owned.image.height, c.height);
        EXPECT_EQ(owned.Values(), c.values);
    }
}

// Far more bytes than one read of the file takes, with values and separators of every length, and a
// word after a value past the first read: the values up to it, then the message's outcome.
TEST(DepthFile, LongFilesReadEveryValue)
{
    // These must agree with the numbers written out in the header text below. They give 60000
    // values.
    const int w = 300;
    const int h = 200;
    // The index i % 5 further down relies on there being exactly five entries here. Their
    // different lengths shift where numbers fall in the file, so that numbers and blanks can be
    // cut at the end of a read.
    const char* separators[] = {" ", "\n", "\t", "  \r\n", "                                        "};
    for (const bool bWord : {false, true})
    {
        SCOPED_TRACE(bWord ? "word among the values" : "numbers only");
        std::string text = "width 300\nheight 200\n";
        std::vector<short> expected;
        for (int i = 0; i < w * h; ++i)
        {
            // Spreads the values over -2000 to 68000, which takes in negative numbers and numbers
            // above 32767. For i = 5 it gives 39595 - 2000 = 37595, stored as 37595 - 65536 =
            // -27941. The largest product, 59999 * 7919, still fits in an int.
            const int value = (i * 7919) % 70001 - 2000;
            if (bWord && i == 50000)
            {
                text += "deep";
                // 50000 values are expected as read, and the resize appends 10000 times 2047 for
                // the pixels from the word onwards.
                expected.resize(w * h, 2047);
                break;
            }
            text += std::to_string(value) + separators[i % 5];
            // Masking in unsigned arithmetic gives the low 16 bits of negative values too, for
            // example -2000 becomes 63536 and then -2000 again as a short.
            expected.push_back(static_cast<short>(static_cast<unsigned short>(static_cast<unsigned>(value) & 0xFFFFu)));
        }
        segmira_test::TempDir dir;
        OwnedImage owned;
        EXPECT_EQ(LoadDepthImage(dir.Write("00000-D.txt", text).c_str(), owned.image, nullptr), bWord ? 0 : 1);
        EXPECT_EQ(owned.Values(), expected);
    }
}

// Running out of file is handled differently from meeting a word: the pixels not reached keep
// their old contents instead of becoming 2047.
TEST(DepthFile, TruncatedFileKeepsNewSizeAndValuesReadSoFar)
{
    segmira_test::TempDir dir;
    OwnedImage owned;
    // 2 x 2 and the file's 1 x 4 both hold four values, so the nines written here can show through
    // after the load has changed the size.
    ASSERT_EQ(ResizeDepthImage(owned.image, 2, 2), 0);
    for (int i = 0; i < 4; ++i)
        owned.image.pData[i] = 9;
    EXPECT_EQ(LoadDepthImage(dir.Write("f.txt", "width 1\nheight 4\n1 2\n").c_str(), owned.image), 0);
    EXPECT_EQ(owned.image.width, 1);
    EXPECT_EQ(owned.image.height, 4);
    EXPECT_EQ(owned.Values(), (std::vector<short>{1, 2, 9, 9}));
}

// A header that can't be used must be refused before the image is touched. The 1 x 1 image holding
// 42 would show a changed size or an overwritten pixel.
TEST(DepthFile, UnreadableHeadersLeaveImageUnchanged)
{
    // The last two sizes look harmless if multiplied in 32 bits: 65536 * 65536 wraps to 0 and
    // 2147483647 * 2147483647 wraps to 1, both below the limit of 16777216. The check therefore
    // has to work on the full product.
    const struct
    {
        const char* name;
        const char* content;
    } cases[] = {
        {"no width line", "height 2\n1 2 3 4\n"},
        {"empty file", ""},
        {"width line not beginning with the word", "image width 2\nheight 2\n1 2 3 4\n"},
        {"no height", "width 2\n1 2 3 4\n"},
        {"zero width", "width 0\nheight 2\n"},
        {"negative height", "width 2\nheight -2\n"},
        {"above 16777216 pixels", "width 65536\nheight 65536\n1\n"},
        {"product overflowing 32 bits", "width 2147483647\nheight 2147483647\n1\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        segmira_test::TempDir dir;
        OwnedImage owned;
        ASSERT_EQ(ResizeDepthImage(owned.image, 1, 1), 0);
        owned.image.pData[0] = 42;
        const std::string file = dir.Write("bad-D.txt", c.content);
        // Capturing starts just before the load and ends with GetCapturedStderr, so the file name
        // found there comes from the load's own message.
        testing::internal::CaptureStderr();
        EXPECT_EQ(LoadDepthImage(file.c_str(), owned.image), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("bad-D.txt"), std::string::npos);
        EXPECT_EQ(owned.image.width, 1);
        EXPECT_EQ(owned.image.height, 1);
        EXPECT_EQ(owned.image.pData[0], 42);
    }
}

// Odd widths check that rows are taken through the image's own step.
TEST(DepthFile, GreyImageStandsInForMissingTextFile)
{
    // The loader is given the name of a text file that doesn't exist, while only the .bmp beside
    // it does. BMP rows are padded to four bytes, so widths 5 and 7 have padding and width 4 has
    // none.
    for (int width : {4, 5, 7})
    {
        SCOPED_TRACE(width);
        segmira_test::TempDir dir;
        cv::Mat grey(3, width, CV_8UC1);
        // Each pixel differs from its neighbours, so a shifted row shows up. Pixel (0, 2) gets 10
        // * 2 + 0 + 200 = 220 and must load as 4 * 220 = 880, which no longer fits in a byte.
        for (int v = 0; v < grey.rows; ++v)
            for (int u = 0; u < width; ++u)
                grey.at<unsigned char>(v, u) =
                    static_cast<unsigned char>(10 * v + u + (v == 2 && u == 0 ? 200 : 0));
        ASSERT_TRUE(cv::imwrite(dir.File("00000-D.bmp"), grey));
        OwnedImage owned;
        EXPECT_EQ(LoadDepthImage(dir.File("00000-D.txt").c_str(), owned.image), 1);
        ASSERT_EQ(owned.image.width, width);
        ASSERT_EQ(owned.image.height, 3);
        for (int v = 0; v < 3; ++v)
            for (int u = 0; u < width; ++u)
                EXPECT_EQ(owned.image.pData[v * width + u], 4 * grey.at<unsigned char>(v, u))
                    << u << "," << v;
    }
}

TEST(DepthFile, NeitherFileLeavesImageUnchanged)
{
    segmira_test::TempDir dir;
    OwnedImage owned;
    ASSERT_EQ(ResizeDepthImage(owned.image, 1, 1), 0);
    owned.image.pData[0] = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadDepthImage(dir.File("00000-D.txt").c_str(), owned.image), 0);
    // The message has to name the grey image, so a message that mentions just the text file fails
    // here.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("00000-D.bmp"), std::string::npos);
    EXPECT_EQ(owned.image.pData[0], 5);
}

// Gives each sequence test its own directory and helpers for the name buffer that
// NextFileInSequence rewrites in place.
struct SequenceTest : testing::Test
{
    // Returns a writable copy of the full path. The + 1 takes in the terminating zero, which the
    // vector would otherwise lack.
    std::vector<char> Name(const std::string& file) const
    {
        const std::string full = dir.File(file);
        return std::vector<char>(full.c_str(), full.c_str() + full.size() + 1);
    }
    std::string Tail(const std::vector<char>& name) const
    {
        const std::string s(name.data());
        // 11 is the length of "00000-D.txt". The name must be at least that long, or substr
        // throws.
        return s.substr(s.size() - 11);
    }
    segmira_test::TempDir dir;
};

// The search starts after the number in the name, so 00002 is stepped over. When no later file
// exists the call returns 0 and leaves the limit in the name, and a further call from there
// changes nothing.
TEST_F(SequenceTest, SkipsMissingNumbers)
{
    for (const char* f : {"00000-D.txt", "00001-D.txt", "00003-D.txt"})
        dir.Write(f, "width 1\nheight 1\n0\n");
    std::vector<char> name = Name("00000-D.txt");
    EXPECT_EQ(NextFileInSequence(name.data(), "00000-D.txt", 10000), 1);
    EXPECT_EQ(Tail(name), "00001-D.txt");
    EXPECT_EQ(NextFileInSequence(name.data(), "00000-D.txt", 10000), 1);
    EXPECT_EQ(Tail(name), "00003-D.txt");
    EXPECT_EQ(NextFileInSequence(name.data(), "00000-D.txt", 10000), 0);
    EXPECT_EQ(Tail(name), "10000-D.txt");
    EXPECT_EQ(NextFileInSequence(name.data(), "00000-D.txt", 10000), 0);
    EXPECT_EQ(Tail(name), "10000-D.txt");
}

// Unlike LoadDepthImage, the search doesn't accept a .bmp in place of the text file, so it passes
// 00001 and runs to the limit of 20.
TEST_F(SequenceTest, GreyImagesAloneDoNotAdvance)
{
    dir.Write("00001-D.bmp", "not looked at");
    std::vector<char> name = Name("00000-D.txt");
    EXPECT_EQ(NextFileInSequence(name.data(), "00000-D.txt", 20), 0);
    EXPECT_EQ(Tail(name), "00020-D.txt");
}

// Seven characters can't hold the eleven of the pattern, so the call must return 0 without writing
// to the buffer.
TEST_F(SequenceTest, NameShorterThanPatternIsUnchanged)
{
    char name[] = "1-D.txt";
    EXPECT_EQ(NextFileInSequence(name, "00000-D.txt", 10000), 0);
    EXPECT_STREQ(name, "1-D.txt");
}

// The number field has five characters. Counting on from 99999 towards the limit would need a
// sixth and overwrite the "-", so the name stops at 99999.
TEST_F(SequenceTest, LimitBeyondFiveDigitsWritesOnlyFiveDigits)
{
    std::vector<char> name = Name("99998-D.txt");
    EXPECT_EQ(NextFileInSequence(name.data(), "00000-D.txt", 1000000), 0);
    EXPECT_EQ(Tail(name), "99999-D.txt");
}

struct DisplayCase
{
    short value;
    unsigned char grey;
};

// The smallest and largest valid values, here 500 and 1000, map to 64 and 255 with integer
// division: 750 gives 250 * 191 / 500 + 64 = 95 + 64 = 159. Negative values, 2047 and 3000 show as
// 0 and don't widen the range.
TEST(DepthDisplay, ValidValuesSpanGreyLevels64To255)
{
    // Width 5: three bytes a pixel, rows must not be padded or shifted.
    const short values[] = {500, 1000, 750, 2047, -3, 3000, 501, 999, 600, 0};
    const DisplayCase expected[] = {{500, 64}, {1000, 255}, {750, 159}, {2047, 0}, {-3, 0},
                                    {3000, 0}, {501, 64},   {999, 254}, {600, 102}};
    std::vector<short> data(values, values + 10);
    data[9] = 700;
    // The image borrows the vector's memory, so it isn't wrapped in an OwnedImage, whose
    // destructor would release it a second time.
    QEXDepthImage image{data.data(), 5, 2};
    cv::Mat display;
    DepthToDisplay(image, display);
    ASSERT_EQ(display.type(), CV_8UC3);
    ASSERT_EQ(display.cols, 5);
    ASSERT_EQ(display.rows, 2);
    for (int i = 0; i < 9; ++i)
    {
        SCOPED_TRACE(expected[i].value);
        const cv::Vec3b pixel = display.at<cv::Vec3b>(i / 5, i % 5);
        EXPECT_EQ(pixel[0], expected[i].grey);
        EXPECT_EQ(pixel[1], expected[i].grey);
        EXPECT_EQ(pixel[2], expected[i].grey);
    }
    // The tenth pixel, set to 700 above, gives 200 * 191 / 500 + 64 = 140. It is the last of the
    // second row, where a row shift would show.
    EXPECT_EQ(display.at<cv::Vec3b>(1, 4)[0], (700 - 500) * 191 / 500 + 64);
}

// With one distinct valid value the range is 800 - 800 = 0, which can't serve as the divisor. Such
// pixels take the lowest valid grey, still distinct from the black of 2047.
TEST(DepthDisplay, EqualValidValuesShowAs64)
{
    std::vector<short> data = {800, 2047, 800};
    QEXDepthImage image{data.data(), 3, 1};
    cv::Mat display;
    DepthToDisplay(image, display);
    EXPECT_EQ(display.at<cv::Vec3b>(0, 0)[0], 64);
    EXPECT_EQ(display.at<cv::Vec3b>(0, 1)[0], 0);
    EXPECT_EQ(display.at<cv::Vec3b>(0, 2)[2], 64);
}

TEST(DepthDisplay, NoValidValueIsAllBlack)
{
    std::vector<short> data = {2047, -1};
    QEXDepthImage image{data.data(), 2, 1};
    cv::Mat display;
    DepthToDisplay(image, display);
    // countNonZero accepts one channel only, so reshape(1) lays the three colour bytes out as
    // separate elements.
    EXPECT_EQ(cv::countNonZero(display.reshape(1)), 0);
}
} // namespace
