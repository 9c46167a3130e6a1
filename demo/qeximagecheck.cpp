/*
 * Loads an image file into memory, tells its format from its bytes and checks the size its header
 * declares before OpenCV decodes it. ReadCheckedImage runs the whole path: file bytes, signature,
 * accepted formats, header size, pixel limit, decoding. The first step that fails writes the error
 * text and ends the path. Checks and decoding work on the same buffer, so a file changed on disk
 * in between cannot give the decoder other data than was checked.
 */
#include "qeximagecheck.h"

#include "camera/qexstereovision.h"

#include <opencv2/imgcodecs.hpp>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace
{
// Each byte is widened to unsigned before shifting; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t BigEndian32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The result is signed because a BMP height may be negative; the TIFF reader casts it back to
// unsigned.
std::int32_t LittleEndian32(const unsigned char* p)
{
    return static_cast<std::int32_t>(std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                                     (std::uint32_t(p[3]) << 24));
}

// The length is passed in because some signatures contain zero bytes, where strlen would stop. It
// is compared with n first, so memcmp stays inside the buffer.
bool StartsWith(const unsigned char* p, std::size_t n, const char* signature, std::size_t length)
{
    return n >= length && std::memcmp(p, signature, length) == 0;
}

// The next decimal number of a PNM header, skipping white space and "#" comments.
bool NextPnmNumber(const unsigned char* p, std::size_t n, std::size_t& i, long long& value)
{
    for (;;)
    {
        while (i < n && std::isspace(p[i]))
            ++i;
        if (i < n && p[i] == '#')
        {
            // Stops on the newline itself, which the next round skips as white space; several
            // comment lines in a row are handled this way.
            while (i < n && p[i] != '\n')
                ++i;
            continue;
        }
        break;
    }
    if (i >= n || !std::isdigit(p[i]))
        return false;
    value = 0;
    // Stops taking digits once the value reaches 2^40, so even an endless run of digits stays
    // below about 1.1e13 and cannot overflow.
    while (i < n && std::isdigit(p[i]) && value < (1LL << 40))
        value = value * 10 + (p[i++] - '0');
    return true;
}

// ImageWidth and ImageLength of the first image directory of a classic TIFF file.
bool TiffHeaderSize(const unsigned char* p, std::size_t n, long long& width, long long& height)
{
    if (n < 8)
        return false;
    const bool bLittle = p[0] == 'I';
    auto u16 = [&](std::size_t at) -> unsigned
    { return bLittle ? p[at] | (p[at + 1] << 8) : (p[at] << 8) | p[at + 1]; };
    auto u32 = [&](std::size_t at) -> std::uint32_t
    { return bLittle ? static_cast<std::uint32_t>(LittleEndian32(p + at)) : BigEndian32(p + at); };
    const std::size_t directory = u32(4);
    // The offset comes from the file. It is compared with n first so that the unsigned subtraction
    // cannot wrap around.
    if (directory > n || n - directory < 2)
        return false;
    const unsigned nEntries = u16(directory);
    // Checks that the whole table of 12-byte entries lies in the buffer, so the loop needs no
    // bounds tests: with n = 100 and directory = 8, (100 - 8 - 2) / 12 allows 7 entries.
    if ((n - directory - 2) / 12 < nEntries)
        return false;
    constexpr unsigned kImageWidth = 256;
    constexpr unsigned kImageLength = 257;
    constexpr unsigned kShort = 3;
    constexpr unsigned kLong = 4;
    bool bWidth = false;
    bool bHeight = false;
    for (unsigned k = 0; k < nEntries; ++k)
    {
        const std::size_t entry = directory + 2 + 12 * static_cast<std::size_t>(k);
        const unsigned tag = u16(entry);
        const unsigned type = u16(entry + 2);
        if ((tag != kImageWidth && tag != kImageLength) || u32(entry + 4) != 1 || (type != kShort && type != kLong))
            continue;
        // A 16-bit value fills the first two bytes of the four-byte field. Reading all four in a
        // big-endian file would turn 640 into 640 * 65536 = 41943040.
        const long long value = type == kShort ? u16(entry + 8) : u32(entry + 8);
        if (tag == kImageWidth)
        {
            width = value;
            bWidth = true;
        }
        else
        {
            height = value;
            bHeight = true;
        }
    }
    return bWidth && bHeight;
}
} // namespace

// The first matching test wins. Each one checks n before it touches p, so an empty buffer, even
// with a null pointer, gives QEX_IMAGE_UNKNOWN.
QEXImageFormat DetectImageFormat(const unsigned char* p, std::size_t n)
{
    if (StartsWith(p, n, "\x89PNG\r\n\x1A\n", 8))
        return QEX_IMAGE_PNG;
    if (StartsWith(p, n, "BM", 2))
        return QEX_IMAGE_BMP;
    // The PNM decoder wants white space right after the magic number.
    if (n >= 3 && p[0] == 'P' && std::isspace(p[2]))
    {
        switch (p[1])
        {
        case '1':
        case '4':
            return QEX_IMAGE_PBM;
        case '2':
            return QEX_IMAGE_PGM_TEXT;
        case '5':
            return QEX_IMAGE_PGM;
        case '3':
        case '6':
            return QEX_IMAGE_PPM;
        case '7':
            return QEX_IMAGE_PAM;
        default:
            break;
        }
    }
    if (n >= 2 && p[0] == 'P' && (p[1] == 'f' || p[1] == 'F'))
        return QEX_IMAGE_PFM;
    if (StartsWith(p, n, "II*\0", 4) || StartsWith(p, n, "MM\0*", 4))
        return QEX_IMAGE_TIFF;
    // Kept apart from classic TIFF because its directory has another layout, which TiffHeaderSize
    // does not read.
    if (StartsWith(p, n, "II+\0", 4) || StartsWith(p, n, "MM\0+", 4))
        return QEX_IMAGE_BIGTIFF;
    if (StartsWith(p, n, "\xFF\xD8\xFF", 3))
        return QEX_IMAGE_JPEG;
    if (StartsWith(p, n, "\0\0\0\x0CjP  \r\n\x87\n", 12) || StartsWith(p, n, "\xFF\x4F\xFF\x51", 4))
        return QEX_IMAGE_JPEG2000;
    if (StartsWith(p, n, "\x76\x2F\x31\x01", 4))
        return QEX_IMAGE_OPENEXR;
    // The mark follows a 128-byte preamble of free content, so a preamble that begins with one of
    // the signatures tested above is reported as that format.
    if (n >= 132 && std::memcmp(p + 128, "DICM", 4) == 0)
        return QEX_IMAGE_DICOM;
    if (StartsWith(p, n, "GIF8", 4))
        return QEX_IMAGE_GIF;
    if (n >= 12 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBP", 4) == 0)
        return QEX_IMAGE_WEBP;
    if (StartsWith(p, n, "#?RADIANCE", 10) || StartsWith(p, n, "#?RGBE", 6))
        return QEX_IMAGE_HDR;
    if (StartsWith(p, n, "\x59\xA6\x6A\x95", 4))
        return QEX_IMAGE_SUN_RASTER;
    return QEX_IMAGE_UNKNOWN;
}

const char* ImageFormatName(QEXImageFormat format)
{
    switch (format)
    {
    case QEX_IMAGE_PNG:
        return "PNG";
    case QEX_IMAGE_BMP:
        return "BMP";
    case QEX_IMAGE_PBM:
        return "PBM";
    case QEX_IMAGE_PGM_TEXT:
        return "text PGM (P2)";
    case QEX_IMAGE_PGM:
        return "binary PGM";
    case QEX_IMAGE_PPM:
        return "PPM";
    case QEX_IMAGE_PAM:
        return "PAM";
    case QEX_IMAGE_TIFF:
        return "TIFF";
    case QEX_IMAGE_BIGTIFF:
        return "BigTIFF";
    case QEX_IMAGE_JPEG:
        return "JPEG";
    case QEX_IMAGE_JPEG2000:
        return "JPEG 2000";
    case QEX_IMAGE_OPENEXR:
        return "OpenEXR";
    case QEX_IMAGE_DICOM:
        return "DICOM";
    case QEX_IMAGE_GIF:
        return "GIF";
    case QEX_IMAGE_WEBP:
        return "WebP";
    case QEX_IMAGE_HDR:
        return "Radiance HDR";
    case QEX_IMAGE_SUN_RASTER:
        return "Sun raster";
    case QEX_IMAGE_PFM:
        return "PFM";
    default:
        return "unknown";
    }
}

std::string ImageFormatList(unsigned formats)
{
    std::vector<const char*> names;
    for (int f = QEX_IMAGE_UNKNOWN + 1; f < QEX_IMAGE_FORMAT_COUNT; ++f)
        if (formats & QEXImageFormatBit(static_cast<QEXImageFormat>(f)))
            names.push_back(ImageFormatName(static_cast<QEXImageFormat>(f)));
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        // The last name is joined by "or", earlier ones by commas: three names give "A, B or C",
        // two give "A or B".
        if (i > 0)
            list += i + 1 == names.size() ? " or " : ", ";
        list += names[i];
    }
    return list;
}

bool ReadImageHeaderSize(const unsigned char* p, std::size_t n, QEXImageFormat format, long long& width,
                         long long& height)
{
    switch (format)
    {
    case QEX_IMAGE_PNG:
        // The 8-byte signature and the first chunk's length and type fill bytes 0 to 15; width and
        // height follow at 16 and 20.
        if (n < 24)
            return false;
        width = BigEndian32(p + 16);
        height = BigEndian32(p + 20);
        return true;
    case QEX_IMAGE_BMP:
        if (n < 26)
            return false;
        width = LittleEndian32(p + 18);
        height = LittleEndian32(p + 22);
        // Already widened to long long, so even -2147483648 can be negated. A negative width is
        // left as it is and refused by CheckImageBytes.
        if (height < 0)
            height = -static_cast<long long>(height); // top-down bitmap
        return true;
    case QEX_IMAGE_PBM:
    case QEX_IMAGE_PGM_TEXT:
    case QEX_IMAGE_PGM:
    case QEX_IMAGE_PPM:
    {
        std::size_t i = 2;
        return NextPnmNumber(p, n, i, width) && NextPnmNumber(p, n, i, height);
    }
    case QEX_IMAGE_TIFF:
        return TiffHeaderSize(p, n, width, height);
    // Formats without a size reader end here, so CheckImageBytes refuses them even when the caller
    // accepts them.
    default:
        return false;
    }
}

bool ReadImageFileBytes(const std::string& path, std::vector<unsigned char>& bytes, std::string& error)
{
    std::error_code ec;
    // Measured before opening, so an oversized file is refused without allocating memory for it.
    // The error_code overload reports a missing file without throwing.
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec)
    {
        error = "\"" + path + "\" cannot be opened";
        return false;
    }
    if (size > QEX_MAX_IMAGE_FILE_BYTES)
    {
        error = "\"" + path + "\" has " + std::to_string(size) + " bytes, more than the " +
                std::to_string(QEX_MAX_IMAGE_FILE_BYTES) + " that an image of at most " +
                std::to_string(QEX_MAX_IMAGE_PIXELS) + " pixels needs";
        return false;
    }
    std::FILE* pFile = std::fopen(path.c_str(), "rb");
    if (!pFile)
    {
        error = "\"" + path + "\" cannot be opened";
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    const std::size_t nRead = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), pFile);
    const bool bError = std::ferror(pFile) != 0;
    std::fclose(pFile);
    if (bError)
    {
        error = "\"" + path + "\" cannot be read";
        return false;
    }
    // A file that changed size since it was measured is taken as it was read.
    bytes.resize(nRead);
    return true;
}

bool CheckImageBytes(const std::string& path, const std::vector<unsigned char>& bytes, unsigned accepted,
                     long long maxPixels, QEXImageFormat& format, std::string& error)
{
    // Set before any test, so the caller learns the detected format even when the file is refused.
    format = DetectImageFormat(bytes.data(), bytes.size());
    const std::string name = "\"" + path + "\"";
    if (bytes.empty())
    {
        error = name + " is empty";
        return false;
    }
    if (format == QEX_IMAGE_UNKNOWN)
    {
        error = name + " is not an image of a known format (expected " + ImageFormatList(accepted) + ")";
        return false;
    }
    if (!(accepted & QEXImageFormatBit(format)))
    {
        error = name + " is a " + ImageFormatName(format) + " file; expected " + ImageFormatList(accepted);
        return false;
    }
    long long width = 0;
    long long height = 0;
    if (!ReadImageHeaderSize(bytes.data(), bytes.size(), format, width, height))
    {
        error = name + ": " + ImageFormatName(format) + " header without a readable image size";
        return false;
    }
    // Both sides are compared with the limit before they are multiplied. A PNG header can declare
    // 4294967295 x 4294967295, whose product, about 1.8e19, would overflow long long.
    if (width <= 0 || height <= 0 || width > maxPixels || height > maxPixels || width * height > maxPixels)
    {
        error = name + " declares an image of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels, outside 1 to " + std::to_string(maxPixels) + " pixels";
        return false;
    }
    return true;
}

bool ReadCheckedImage(const std::string& path, unsigned accepted, int imreadFlags, cv::Mat& image,
                      QEXImageFormat& format, std::string& error)
{
    // Cleared first, so every failure leaves the image empty; the format stays unknown when the
    // file could not be read.
    image.release();
    format = QEX_IMAGE_UNKNOWN;
    std::vector<unsigned char> bytes;
    if (!ReadImageFileBytes(path, bytes, error) ||
        !CheckImageBytes(path, bytes, accepted, QEX_MAX_IMAGE_PIXELS, format, error))
        return false;
    try
    {
        // The Mat is only a header over the bytes, which must stay in place until decoding
        // returns.
        image = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, bytes.data()), imreadFlags);
    }
    catch (const cv::Exception&)
    {
        // A decoder may throw or return an empty image; both end in the same error message below.
        image.release();
    }
    if (image.empty())
    {
        error = "\"" + path + "\" cannot be decoded as " + std::string(ImageFormatName(format));
        return false;
    }
    return true;
}
