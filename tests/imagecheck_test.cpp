#include "qexdepthfile.h"
#include "qeximagecheck.h"
#include "qeximport.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <string>

namespace
{
std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int x : b)
        s.push_back(static_cast<char>(x));
    return s;
}

// A PNG signature and IHDR declaring w x h; the rest of the file is missing.
std::string PngHeader(unsigned w, unsigned h)
{
    std::string s = Bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'});
    for (unsigned v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8)
            s.push_back(static_cast<char>((v >> shift) & 0xFF));
    s += Bytes({16, 0, 0, 0, 0});
    return s;
}

std::string BmpHeader(int w, int h)
{
    std::string s(54, '\0');
    s[0] = 'B';
    s[1] = 'M';
    for (int i = 0; i < 4; ++i)
    {
        s[18 + i] = static_cast<char>((static_cast<unsigned>(w) >> (8 * i)) & 0xFF);
        s[22 + i] = static_cast<char>((static_cast<unsigned>(h) >> (8 * i)) & 0xFF);
    }
    return s;
}
} // namespace

TEST(ImageHeaderSize, DeclaredSizesAreReadAndJudged)
{
    segmira_test::TempDir dir;
    struct Case
    {
        const char* name;
        std::string content;
        bool known;
        long long w, h;
        bool acceptable;
    };
    const Case cases[] = {
        {"small.png", PngHeader(320, 240), true, 320, 240, true},
        {"huge.png", PngHeader(65535, 65535), true, 65535, 65535, false},
        {"zero.png", PngHeader(0, 10), true, 0, 10, false},
        {"topdown.bmp", BmpHeader(320, -240), true, 320, 240, true},
        {"huge.bmp", BmpHeader(100000, 100000), true, 100000, 100000, false},
        {"comment.pgm", "P5\n# made by hand\n640 480\n65535\n", true, 640, 480, true},
        {"huge.pgm", "P5 99999999 99999999 255\n", true, 99999999, 99999999, false},
        {"other.tif", "II*\0", false, 0, 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string path = dir.Write(c.name, c.content);
        long long w = 0, h = 0;
        EXPECT_EQ(ReadImageHeaderSize(path, w, h), c.known);
        if (c.known)
        {
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
        }
        std::string error;
        EXPECT_EQ(ImageHeaderSizeAcceptable(path, QEX_MAX_IMAGE_PIXELS, error), c.acceptable);
        if (!c.acceptable)
        {
            EXPECT_NE(error.find(c.name), std::string::npos) << error;
        }
    }
}

TEST(ImageHeaderSize, HugeDeclaredImageIsRefusedByBothReaders)
{
    segmira_test::TempDir dir;
    std::string png = dir.Write("huge.png", PngHeader(60000, 60000));
    std::vector<short> out;
    int w = 0, h = 0;
    std::string error;
    EXPECT_FALSE(ImportDepthFile(png, 1000.0, false, out, w, h, error));
    EXPECT_NE(error.find("60000 x 60000"), std::string::npos) << error;

    dir.Write("00000-D.bmp", BmpHeader(60000, 60000));
    QEXDepthImage image;
    EXPECT_EQ(LoadDepthImage(dir.File("00000-D.txt").c_str(), image), 0);
    EXPECT_EQ(image.pData, nullptr);
}
