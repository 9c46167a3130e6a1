// Image files are judged by their own first bytes before any decoder sees them: the format is told
// from its signature, formats the caller does not read are refused by name, and a header that
// declares a huge size is refused before the decoder allocates room for it. Only then do the bytes go
// to cv::imdecode, whose decoder is chosen by the same signature: OpenCV tries its decoders in a fixed
// order, and for the signatures accepted here (PNG, BMP, PNM, TIFF) no decoder before the right one
// claims the bytes, so no other decoder (DICOM, GDAL, JPEG 2000, OpenEXR, ...) ever sees them.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <vector>

// Formats told apart by their signatures. Bits (1u << format) build the sets a reader accepts.
enum QEXImageFormat
{
    QEX_IMAGE_UNKNOWN = 0,
    QEX_IMAGE_PNG,        // 89 'PNG' CR LF 1A LF
    QEX_IMAGE_TIFF,       // "II*\0" or "MM\0*"
    QEX_IMAGE_BMP,        // "BM"
    QEX_IMAGE_PGM,        // "P5" and white space (binary samples)
    QEX_IMAGE_PGM_TEXT,   // "P2" and white space
    QEX_IMAGE_PBM,        // "P1" / "P4" and white space
    QEX_IMAGE_PPM,        // "P3" / "P6" and white space
    QEX_IMAGE_PAM,        // "P7" and white space
    QEX_IMAGE_BIGTIFF,    // "II+\0" or "MM\0+"
    QEX_IMAGE_JPEG,       // FF D8 FF
    QEX_IMAGE_JPEG2000,   // a JP2 box or a code stream
    QEX_IMAGE_OPENEXR,    // 76 2F 31 01
    QEX_IMAGE_DICOM,      // "DICM" after the 128-byte preamble
    QEX_IMAGE_GIF,        // "GIF8"
    QEX_IMAGE_WEBP,       // "RIFF" .... "WEBP"
    QEX_IMAGE_HDR,        // "#?RADIANCE" / "#?RGBE"
    QEX_IMAGE_SUN_RASTER, // 59 A6 6A 95
    QEX_IMAGE_PFM,        // "Pf" / "PF"
    QEX_IMAGE_FORMAT_COUNT
};

constexpr unsigned QEXImageFormatBit(QEXImageFormat format)
{
    return 1u << static_cast<unsigned>(format);
}

// Largest image file read into memory, bytes: an uncompressed image of QEX_MAX_IMAGE_PIXELS pixels
// of four 16-bit channels with room for its headers.
constexpr std::size_t QEX_MAX_IMAGE_FILE_BYTES = 160u << 20;

// The format whose signature the n bytes at p begin with (QEX_IMAGE_UNKNOWN for none).
QEXImageFormat DetectImageFormat(const unsigned char* p, std::size_t n);

// Short name of a format, as messages give it ("PNG", "binary PGM", "DICOM", ...).
const char* ImageFormatName(QEXImageFormat format);

// The formats of a set as text: "PNG, TIFF or binary PGM".
std::string ImageFormatList(unsigned formats);

// The width and height that the header of a PNG, BMP, PNM or TIFF image declares (TIFF: the first
// image directory's ImageWidth and ImageLength). False for other formats and for a header that
// ends, or a directory that lies, outside the n bytes.
bool ReadImageHeaderSize(const unsigned char* p, std::size_t n, QEXImageFormat format, long long& width,
                         long long& height);

// The whole file in `bytes`. False, with `error` naming the file, when it cannot be read or is larger
// than QEX_MAX_IMAGE_FILE_BYTES (nothing is then read).
bool ReadImageFileBytes(const std::string& path, std::vector<unsigned char>& bytes, std::string& error);

// Judges the bytes of the file `path` for a reader of the formats in `accepted` (QEXImageFormatBit
// values): `format` receives the format found. False, with `error` naming the file and what was
// found, when the format is not one of them, or when its header's size cannot be read or lies
// outside 1 to `maxPixels` pixels.
bool CheckImageBytes(const std::string& path, const std::vector<unsigned char>& bytes, unsigned accepted,
                     long long maxPixels, QEXImageFormat& format, std::string& error);

// Reads, checks (CheckImageBytes with QEX_MAX_IMAGE_PIXELS) and decodes the file with cv::imdecode and
// `imreadFlags`. False, with `error` naming the file, when any step fails (a decoder's exception
// included); `image` is then empty.
bool ReadCheckedImage(const std::string& path, unsigned accepted, int imreadFlags, cv::Mat& image,
                      QEXImageFormat& format, std::string& error);
