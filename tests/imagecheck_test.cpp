/*
 * Builds small image files byte by byte in memory and checks how they are recognised, measured and
 * refused. Helpers compose PNG, BMP and TIFF headers, which pass first through the detection and
 * header functions directly and then, written to a temporary folder, through the two readers: the
 * importer, which reports through an error string, and the depth loader, which reports on stderr.
 * Almost none of the files holds pixel data, so a correct answer has to come from the leading
 * bytes alone. Captured stderr must be fetched before the next capture starts, which sets the
 * order of the calls around the loader.
 */
#include "qexdepthfile.h"
#include "qeximagecheck.h"
#include "qeximport.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
// Takes ints because values such as 0x89 do not fit a signed char and would be a narrowing error
// in a list of chars. Zero bytes are kept, where a plain string literal would end at the first
// one.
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
    // The four bytes 0 0 0 13 are the big-endian length of the IHDR data: 4 for the width, 4 for
    // the height and the 5 appended below.
    std::string s = Bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'});
    for (unsigned v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8)
            s.push_back(static_cast<char>((v >> shift) & 0xFF));
    // 16 bits per sample, greyscale, then zero for compression, filter and interlace. No checksum
    // follows, so the file ends after 29 bytes.
    s += Bytes({16, 0, 0, 0, 0});
    return s;
}

// 54 bytes are the 14-byte file header and the 40-byte info header. Only the signature, the width
// at offset 18 and the height at offset 22 are filled in; everything else stays zero.
std::string BmpHeader(int w, int h)
{
    std::string s(54, '\0');
    s[0] = 'B';
    s[1] = 'M';
    for (int i = 0; i < 4; ++i)
    {
        // The cast to unsigned keeps the two's complement bits of a negative size, which marks
        // rows stored from the top down: -240 is written as 10 FF FF FF.
        s[18 + i] = static_cast<char>((static_cast<unsigned>(w) >> (8 * i)) & 0xFF);
        s[22 + i] = static_cast<char>((static_cast<unsigned>(h) >> (8 * i)) & 0xFF);
    }
    return s;
}
// A classic TIFF header whose first directory gives ImageWidth and ImageLength (LONG, or SHORT when
// both fit), little- or big-endian.
std::string TiffHeader(unsigned w, unsigned h, bool bLittle = true)
{
    // Expects v below 65536, since only two bytes are kept. Larger values go through u32, which
    // orders the two halves as well as the bytes within them.
    auto u16 = [&](unsigned v)
    {
        return bLittle ? Bytes({int(v & 0xFF), int(v >> 8)}) : Bytes({int(v >> 8), int(v & 0xFF)});
    };
    auto u32 = [&](unsigned v)
    { return bLittle ? u16(v & 0xFFFF) + u16(v >> 16) : u16(v >> 16) + u16(v & 0xFFFF); };
    const bool bShort = w < 65536 && h < 65536;
    // A SHORT fills the first two bytes of the four-byte value field in either byte order, so the
    // padding comes after it: 640 in big-endian is 02 80 00 00.
    auto value = [&](unsigned v) { return bShort ? u16(v) + u16(0) : u32(v); };
    // The length is passed because both signatures contain a zero byte.
    std::string s = bLittle ? std::string("II*\0", 4) : std::string("MM\0*", 4);
    // The directory starts at offset 8, directly behind this header, and has two entries of 12
    // bytes each.
    s += u32(8) + u16(2);
    s += u16(256) + u16(bShort ? 3 : 4) + u32(1) + value(w);
    s += u16(257) + u16(bShort ? 3 : 4) + u32(1) + value(h);
    // A next-directory offset of zero ends the chain. The whole header is 8 + 2 + 24 + 4 = 38
    // bytes.
    s += u32(0);
    return s;
}

std::vector<unsigned char> AsBytes(const std::string& s)
{
    return std::vector<unsigned char>(s.begin(), s.end());
}
} // namespace

TEST(ImageFormat, SignaturesNameTheFormat)
{
    // A DICOM file has a 128-byte preamble before its signature, so detection has to look beyond
    // the first bytes.
    std::string dicom(128, '\0');
    dicom += "DICM";
    // Entries with embedded zeros give their length explicitly. The empty entry checks that a
    // length of zero yields the unknown format.
    const struct
    {
        std::string bytes;
        QEXImageFormat format;
    } cases[] = {
        {PngHeader(4, 4), QEX_IMAGE_PNG},
        {BmpHeader(4, 4), QEX_IMAGE_BMP},
        {"P5\n4 4\n65535\n", QEX_IMAGE_PGM},
        {"P2 4 4 255\n", QEX_IMAGE_PGM_TEXT},
        {"P6\n", QEX_IMAGE_PPM},
        {"P4\n", QEX_IMAGE_PBM},
        {"P7\n", QEX_IMAGE_PAM},
        {"P5#", QEX_IMAGE_UNKNOWN}, // the PNM decoder wants white space after the magic number
        {TiffHeader(4, 4), QEX_IMAGE_TIFF},
        {TiffHeader(4, 4, false), QEX_IMAGE_TIFF},
        {std::string("II+\0", 4), QEX_IMAGE_BIGTIFF},
        {"\xFF\xD8\xFF\xE0", QEX_IMAGE_JPEG},
        {std::string("\0\0\0\x0CjP  \r\n\x87\n", 12), QEX_IMAGE_JPEG2000},
        {"\x76\x2F\x31\x01", QEX_IMAGE_OPENEXR},
        {dicom, QEX_IMAGE_DICOM},
        {"GIF89a", QEX_IMAGE_GIF},
        {std::string("RIFF\x10\0\0\0WEBP", 12), QEX_IMAGE_WEBP},
        {"#?RADIANCE\n", QEX_IMAGE_HDR},
        {"PF\n", QEX_IMAGE_PFM},
        {"hello", QEX_IMAGE_UNKNOWN},
        {"", QEX_IMAGE_UNKNOWN},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bytes.substr(0, 12));
        const std::vector<unsigned char> bytes = AsBytes(c.bytes);
        EXPECT_EQ(DetectImageFormat(bytes.data(), bytes.size()), c.format) << ImageFormatName(c.format);
    }
}

// Separates two questions: whether the header states a size at all, and whether that size may be
// decoded. A width of 0 or 100000 x 100000 pixels is read correctly and still refused. The latter
// is 10,000,000,000 pixels, which would wrap to 1,410,065,408 in 32 bits and look far smaller.
TEST(ImageHeaderSize, DeclaredSizesAreReadAndJudged)
{
    struct Case
    {
        const char* name;
        std::string content;
        bool known;
        long long w, h;
        bool acceptable;
    };
    // In no-directory.tif the directory offset is 255 in a file of 8 bytes. In cut-directory.tif
    // the 20 bytes end inside the first entry, which spans offsets 10 to 21, so half of the width
    // field is lost.
    const Case cases[] = {
        {"small.png", PngHeader(320, 240), true, 320, 240, true},
        {"huge.png", PngHeader(65535, 65535), true, 65535, 65535, false},
        {"zero.png", PngHeader(0, 10), true, 0, 10, false},
        {"topdown.bmp", BmpHeader(320, -240), true, 320, 240, true},
        {"huge.bmp", BmpHeader(100000, 100000), true, 100000, 100000, false},
        {"comment.pgm", "P5\n# made by hand\n640 480\n65535\n", true, 640, 480, true},
        {"huge.pgm", "P5 99999999 99999999 255\n", true, 99999999, 99999999, false},
        {"small.tif", TiffHeader(640, 480), true, 640, 480, true},
        {"motorola.tif", TiffHeader(640, 480, false), true, 640, 480, true},
        {"huge.tif", TiffHeader(100000, 100000), true, 100000, 100000, false},
        {"huge-short.tif", TiffHeader(60000, 60000, false), true, 60000, 60000, false},
        {"no-directory.tif", std::string("II*\0\xFF\0\0\0", 8), false, 0, 0, false},
        {"cut-directory.tif", TiffHeader(640, 480).substr(0, 20), false, 0, 0, false},
    };
    // Permits all the formats used in the table, so that a refusal comes from the size or the
    // header and not from the format.
    const unsigned all = QEXImageFormatBit(QEX_IMAGE_PNG) | QEXImageFormatBit(QEX_IMAGE_BMP) |
                         QEXImageFormatBit(QEX_IMAGE_PGM) | QEXImageFormatBit(QEX_IMAGE_TIFF);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> bytes = AsBytes(c.content);
        const QEXImageFormat format = DetectImageFormat(bytes.data(), bytes.size());
        long long w = 0, h = 0;
        EXPECT_EQ(ReadImageHeaderSize(bytes.data(), bytes.size(), format, w, h), c.known);
        // The sizes are compared only where the header could be read.
        if (c.known)
        {
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
        }
        std::string error;
        QEXImageFormat found = QEX_IMAGE_UNKNOWN;
        EXPECT_EQ(CheckImageBytes(c.name, bytes, all, QEX_MAX_IMAGE_PIXELS, found, error), c.acceptable);
        EXPECT_EQ(found, format);
        if (!c.acceptable)
        {
            EXPECT_NE(error.find(c.name), std::string::npos) << error;
        }
    }
}

// Each reader refuses the formats it does not read, naming the file and the format found, before
// any decoder sees the bytes.
TEST(ImageFormat, ReadersRefuseOtherFormatsByName)
{
    segmira_test::TempDir dir;
    std::string dicom(128, '\0');
    dicom += "DICM";
    dicom += std::string(64, 'l');
    // A null text leaves that reader out of the case. The names deliberately disagree with some
    // contents, such as DICOM bytes in scan.png, to show that the bytes decide and not the
    // extension.
    const struct
    {
        const char* name;
        std::string content;
        const char* importFound; // text the importer's message holds
        const char* greyFound;   // text the grey stand-in's message holds
    } cases[] = {
        {"scan.png", dicom, "is a DICOM file", "is a DICOM file"},
        {"photo.png", "\xFF\xD8\xFF\xE0 not really", "is a JPEG file", "is a JPEG file"},
        {"depth.bmp", BmpHeader(4, 4), "is a BMP file", nullptr},
        {"depth.tif", TiffHeader(4, 4), nullptr, "is a TIFF file"},
        {"text.pgm", "P2 2 2 65535\n1 2 3 4\n", "is a text PGM (P2) file", nullptr},
        {"random.png", "\x03Plllllll", "not an image of a known format", "not an image of a known format"},
        {"empty.png", "", "is empty", "is empty"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write(c.name, c.content);
        std::vector<short> out;
        int w = 0, h = 0;
        std::string error;
        if (c.importFound)
        {
            EXPECT_FALSE(ImportDepthFile(path, 1000.0, false, out, w, h, error));
            EXPECT_NE(error.find(c.name), std::string::npos) << error;
            EXPECT_NE(error.find(c.importFound), std::string::npos) << error;
        }
        if (c.greyFound)
        {
            // Only the .bmp exists, while the loader is asked for the .txt of the same stem. Its
            // message has to name the .bmp, the file it really looked at.
            dir.Write("00000-D.bmp", c.content);
            QEXDepthImage image;
            testing::internal::CaptureStderr();
            EXPECT_EQ(LoadDepthImage(dir.File("00000-D.txt").c_str(), image), 0);
            const std::string message = testing::internal::GetCapturedStderr();
            EXPECT_NE(message.find("00000-D.bmp"), std::string::npos) << message;
            EXPECT_NE(message.find(c.greyFound), std::string::npos) << message;
            // A failed load leaves no pixel buffer behind, so there is nothing to release.
            EXPECT_EQ(image.pData, nullptr);
        }
    }
}

// A file that begins as a PNG but carries other formats' signatures further in reaches the PNG
// decoder alone, which refuses it: no other decoder is tried.
TEST(ImageFormat, CheckedBytesReachOnlyTheirOwnDecoder)
{
    segmira_test::TempDir dir;
    std::string content = PngHeader(4, 4);
    // Pads the 29 header bytes to 128, so that "DICM" lands at exactly the offset where a DICOM
    // decoder looks for it.
    content.resize(128, 'l');
    content += "DICM";
    content += std::string(64, '\0');
    const std::string path = dir.Write("odd.png", content);
    std::vector<short> out;
    int w = 0, h = 0;
    std::string error;
    EXPECT_FALSE(ImportDepthFile(path, 1000.0, false, out, w, h, error));
    EXPECT_NE(error.find("cannot be decoded as PNG"), std::string::npos) << error;
}

// Inputs that once ended a reader by a signal now end with a message, through both readers.
TEST(ImageFormat, FuzzRegressionInputsEndWithAMessage)
{
    const std::filesystem::path folder = segmira_test::SourceDir() / ".." / "shared" / "fuzz-regressions" / "import";
    if (!std::filesystem::is_directory(folder))
        GTEST_SKIP() << "no fuzz regression inputs in " << folder.string();
    segmira_test::TempDir dir;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An empty input would make substr(1) below throw, because its start would lie past the
        // end.
        ASSERT_FALSE(input.empty());
        // The fuzz target's first byte chooses the extension; the image is the rest.
        const std::string image = input.substr(1);
        // The same bytes under each extension must be refused, whatever the name suggests.
        for (const char* extension : {".bmp", ".png", ".tif", ".pgm"})
        {
            const std::string path = dir.Write(std::string("input") + extension, image);
            std::vector<short> out;
            int w = 0, h = 0;
            std::string error;
            EXPECT_FALSE(ImportDepthFile(path, 1000.0, false, out, w, h, error));
            EXPECT_NE(error.find(path), std::string::npos) << error;
        }
        // The loader gets the bytes both with and without the leading selector byte.
        for (const std::string& content : {input, image})
        {
            dir.Write("00000-D.bmp", content);
            QEXDepthImage image16;
            testing::internal::CaptureStderr();
            EXPECT_EQ(LoadDepthImage(dir.File("00000-D.txt").c_str(), image16), 0);
            EXPECT_NE(testing::internal::GetCapturedStderr().find("00000-D.bmp"), std::string::npos);
        }
    }
}

// The PNG is 29 bytes long but declares 3.6 billion pixels, about 7.2 GB at 16 bits. The size in
// the message shows that the refusal rests on the header and not on a decoder running out of data.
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
