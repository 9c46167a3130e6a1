/*
 * Turns a list of depth images into a folder of numbered text frames plus the calibration and
 * configuration files that go with them. RunImport parses the command line, ExpandImageArguments
 * resolves folders and patterns to file names, and ImportSequence loops over those names. Each
 * image goes through ImportDepthFile, which brings PNG, TIFF and PGM input to one form, a
 * row-by-row array of disparities, and WriteDepthText then stores it under the next free number.
 * The calibration and configuration files follow after the last frame, because they need the size
 * that the first imported frame fixed. Failures travel upwards as a false result and an error
 * text; ImportSequence decides whether one costs an image or the whole run.
 */
#include "qeximport.h"

#include "qeximagecheck.h"

#include "camera/qexdepthunits.h"
#include "camera/qexstereovision.h"
#include "config/qexshipped.h"

#include <opencv2/imgcodecs.hpp>

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>

namespace fs = std::filesystem;

namespace
{
constexpr int kMaxFrames = 100000; // five digits
// Disparities from here on lie beyond the conversion's pole: no finite positive depth.
constexpr short kDisparityPole = 1093;

// Names of the image files a folder argument stands for.
bool IsDepthImageName(const std::string& name)
{
    // The last dot counts, so "scan.01.PNG" has the extension "PNG", lowered to "png" below. The
    // cast to unsigned char is needed because std::tolower is undefined for negative char values.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string extension = name.substr(dot + 1);
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == "png" || extension == "tif" || extension == "tiff" || extension == "pgm";
}

// Frame names of a sequence: five digits, "-D.txt".
bool IsFrameName(const std::string& name)
{
    // The length test has to come first: it keeps compare(5, ...) and the digit loop inside the
    // string. Eleven is five digits plus the six characters of "-D.txt".
    if (name.size() != 11 || name.compare(5, 6, "-D.txt") != 0)
        return false;
    for (int i = 0; i < 5; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// Counterpart of IsFrameName: 7 gives "00007-D.txt". From 100000 on the number would take six
// digits and IsFrameName would no longer recognise the file, hence the kMaxFrames limit in
// ImportSequence.
std::string FrameName(int i)
{
    char name[32];
    std::snprintf(name, sizeof(name), "%05d-D.txt", i);
    return name;
}

// PGM header token from bytes[i...]: skips white space and "#" comments up to the line end; i ends
// past the single white-space character that closes the token.
bool ReadPgmToken(const std::vector<unsigned char>& bytes, std::size_t& i, std::string& token)
{
    token.clear();
    const std::size_t n = bytes.size();
    while (i < n)
    {
        if (bytes[i] == '#')
        {
            // Stops on the line feed itself, which the outer loop then skips as white space.
            // Several comment lines in a row are handled the same way.
            while (i < n && bytes[i] != '\n')
                ++i;
        }
        else if (std::isspace(bytes[i]))
            ++i;
        else
            break;
    }
    // A "#" directly after a token ends it and is left for the next call to skip. The limit of 16
    // characters bounds the token on arbitrary input and keeps any number in it within the range
    // of long long.
    while (i < n && !std::isspace(bytes[i]) && bytes[i] != '#' && token.size() < 16)
        token.push_back(static_cast<char>(bytes[i++]));
    // The single white-space character after the last header token belongs to the header.
    if (i < n && std::isspace(bytes[i]))
        ++i;
    // Empty only when the bytes ran out, since the skipping loop otherwise stops at a character
    // that starts a token.
    return !token.empty();
}

// Accepts a token only if strtoll consumed it completely, so "640x" fails. Signs are accepted, so
// callers must check the range themselves.
bool ParseHeaderInt(const std::string& token, long long& value)
{
    char* end = nullptr;
    value = std::strtoll(token.c_str(), &end, 10);
    return end != token.c_str() && *end == '\0';
}

// Disparities of a binary PGM (the file's bytes), full size, in `disparity`.
bool ReadDisparityPgm(const std::string& path, const std::vector<unsigned char>& file,
                      std::vector<short>& disparity, int& w, int& h, std::string& error)
{
    std::size_t i = 0;
    std::string token;
    long long width = 0;
    long long height = 0;
    long long maxValue = 0;
    // The order of the calls is the order of the PGM header: magic, width, height, maximum. Each
    // call moves i on, and after the last one i stands on the first sample byte.
    if (!ReadPgmToken(file, i, token) || token != "P5" || !ReadPgmToken(file, i, token) ||
        !ParseHeaderInt(token, width) || !ReadPgmToken(file, i, token) || !ParseHeaderInt(token, height) ||
        !ReadPgmToken(file, i, token) || !ParseHeaderInt(token, maxValue))
    {
        error = "\"" + path + "\": malformed PGM header";
        return false;
    }
    // PGM stores samples in two bytes only when the maximum exceeds 255. With a smaller one each
    // byte is a sample, and the pairwise reading below would join neighbouring pixels.
    if (maxValue < 256 || maxValue > 65535)
    {
        error = "\"" + path + "\": PGM with maximum " + std::to_string(maxValue) +
                "; expected 16-bit samples of Kinect disparity";
        return false;
    }
    // Must precede the product width * height below, whose factors come straight from the file.
    if (!IsSaneImageSize(width, height))
    {
        error = "\"" + path + "\": PGM size " + std::to_string(width) + " x " + std::to_string(height) +
                " is not usable";
        return false;
    }
    const std::size_t nPix = static_cast<std::size_t>(width * height);
    // Halving the bytes that remain, instead of doubling nPix, avoids an overflow. Bytes after the
    // last sample are ignored.
    if ((file.size() - i) / 2 < nPix)
    {
        error = "\"" + path + "\": PGM data ends before " + std::to_string(nPix) + " samples";
        return false;
    }
    const unsigned char* bytes = file.data() + i;

    // The byte order under which fewer samples exceed the 11-bit range; big-endian on a tie.
    std::size_t nBigOver = 0;
    std::size_t nLittleOver = 0;
    for (std::size_t i = 0; i < nPix; ++i)
    {
        // Example: a disparity of 600 is 0x0258. Stored as 02 58 it reads 600 as big-endian but
        // 0x5802 = 22530 as little-endian, so only nLittleOver grows. The order is decided once
        // for the whole image, not pixel by pixel.
        const unsigned big = (bytes[2 * i] << 8) | bytes[2 * i + 1];
        const unsigned little = (bytes[2 * i + 1] << 8) | bytes[2 * i];
        nBigOver += big > 2047;
        nLittleOver += little > 2047;
    }
    const bool bLittle = nLittleOver < nBigOver;
    disparity.resize(nPix);
    for (std::size_t i = 0; i < nPix; ++i)
    {
        const unsigned hi = bytes[2 * i + (bLittle ? 1 : 0)];
        const unsigned lo = bytes[2 * i + (bLittle ? 0 : 1)];
        const unsigned value = (hi << 8) | lo;
        disparity[i] = ClampDisparity(value);
    }
    w = static_cast<int>(width);
    h = static_cast<int>(height);
    return true;
}

// Median of the non-zero values of every step-th pixel of every step-th row from (0, 0); -1 when
// there is none.
double MedianDepthOfValues(const cv::Mat& depth, int step)
{
    // One counter per 16-bit value gives the median in a single pass without copying or sorting
    // the pixels. The step must be at least 1 or the loops would not advance; ImportDepthFile
    // passes 1 or 2.
    std::vector<long> histogram(65536, 0);
    long nValid = 0;
    for (int v = 0; v < depth.rows; v += step)
    {
        const unsigned short* pRow = depth.ptr<unsigned short>(v);
        for (int u = 0; u < depth.cols; u += step)
            if (pRow[u] != 0)
            {
                ++histogram[pRow[u]];
                ++nValid;
            }
    }
    if (nValid == 0)
        return -1.0;
    long nBelow = 0;
    for (int value = 1; value < 65536; ++value)
    {
        nBelow += histogram[value];
        // The first value with more than half of the pixels at or below it. For 10, 20, 30, 40 the
        // count reaches 2 at 20 (4 > 4 fails) and 3 at 30 (6 > 4), so the result is 30, the upper
        // of the two middle values.
        if (2 * nBelow > nValid)
            return value;
    }
    return 65535.0;
}

// The same for Kinect disparities in millimetres: depth grows with the disparity up to the
// conversion's pole, so the median disparity gives the median depth.
double MedianDepthOfDisparities(const std::vector<short>& disparity, int width, int height, int step)
{
    std::vector<short> valid;
    for (int v = 0; v < height; v += step)
        for (int u = 0; u < width; u += step)
        {
            const short d = disparity[static_cast<std::size_t>(v) * width + u];
            // The angle d / 2842.5 + 1.1863 passes pi / 2 between 1092 and 1093, where the tangent
            // turns negative. The limit also drops 2047, the mark for no depth.
            if (d >= 0 && d < kDisparityPole)
                valid.push_back(d);
        }
    if (valid.empty())
        return -1.0;
    // Index size / 2 picks the upper middle value for an even count, as MedianDepthOfValues does.
    // nth_element puts just that element in its sorted place, which is cheaper than a full sort.
    auto middle = valid.begin() + static_cast<std::ptrdiff_t>(valid.size() / 2);
    std::nth_element(valid.begin(), middle, valid.end());
    // The inverse of the depth-to-disparity conversion: a median disparity of 600 gives
    // tan(1.3974) * 123.6, about 706 mm.
    return std::tan(*middle / 2842.5 + 1.1863) * 123.6;
}

// Replaces any existing file. Binary mode keeps the line ends as "\n" on every platform.
bool WriteText(const std::string& path, const std::string& text, std::string& error)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
    {
        error = "\"" + path + "\" cannot be written";
        return false;
    }
    const bool bWritten = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Closing flushes the buffered rest, so a full disk may show up only here. Both results are
    // stored before they are tested, so that the file is closed even after a short write.
    const bool bClosed = std::fclose(file) == 0;
    if (!bWritten || !bClosed)
    {
        error = "\"" + path + "\": writing failed";
        return false;
    }
    return true;
}
} // namespace

bool ImportDepthFile(const std::string& path, double unitsPerMetre, bool full, std::vector<short>& out,
                     int& w, int& h, std::string& error, double* pMedianMm)
{
    // Written as !(x > 0) so that NaN is refused too; isfinite then catches infinity. A PGM is
    // held to this check as well, although its disparities do not use the scale.
    if (!(unitsPerMetre > 0.0) || !std::isfinite(unitsPerMetre))
    {
        error = "\"" + path + "\": the scale must be a positive number of image units per metre";
        return false;
    }
    if (!fs::is_regular_file(path))
    {
        error = "\"" + path + "\" cannot be opened";
        return false;
    }

    // Full-size disparities first, then the optional halving.
    std::vector<short> disparity;
    int width = 0;
    int height = 0;
    std::vector<unsigned char> bytes;
    QEXImageFormat format = QEX_IMAGE_UNKNOWN;
    if (!ReadImageFileBytes(path, bytes, error) ||
        !CheckImageBytes(path, bytes, QEX_IMPORT_FORMATS, QEX_MAX_IMAGE_PIXELS, format, error))
        return false;
    // PGM takes its own path because its samples are already disparities and their byte order has
    // to be found from the data. The other accepted formats hold depths and need converting.
    if (format == QEX_IMAGE_PGM)
    {
        if (!ReadDisparityPgm(path, bytes, disparity, width, height, error))
            return false;
        // The step equals the halving further down, so the median covers just the pixels that end
        // up in the output.
        if (pMedianMm)
            *pMedianMm = MedianDepthOfDisparities(disparity, width, height, full ? 1 : 2);
    }
    else
    {
        cv::Mat depth;
        try
        {
            // The cv::Mat only wraps the vector's memory, so `bytes` must stay alive and unchanged
            // during the call. The size fits an int because files are limited to 160 MiB. Without
            // IMREAD_ANYDEPTH, OpenCV would reduce 16-bit samples to 8 bits.
            depth = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, bytes.data()),
                                 cv::IMREAD_ANYDEPTH);
        }
        catch (const cv::Exception&)
        {
            // Leaves the image empty, so that an exception and a plain decoding failure end in the
            // same message.
            depth.release();
        }
        if (depth.empty())
        {
            error = "\"" + path + "\" cannot be decoded as " + std::string(ImageFormatName(format));
            return false;
        }
        // An 8-bit image keeps its depth under IMREAD_ANYDEPTH and is turned away here. The
        // unsigned short row access below relies on this check.
        if (depth.type() != CV_16UC1)
        {
            error = "\"" + path + "\" is not a 16-bit single-channel depth image";
            return false;
        }
        if (!IsSaneImageSize(depth.cols, depth.rows))
        {
            error = "\"" + path + "\": size " + std::to_string(depth.cols) + " x " +
                    std::to_string(depth.rows) + " is not usable";
            return false;
        }
        width = depth.cols;
        height = depth.rows;
        // The conversion is computed once per possible sample and then looked up for each pixel.
        // The index is not checked, so the table needs an entry for every 16-bit value.
        std::vector<short> table(QEX_SAMPLE_TABLE_SIZE);
        MakeDisparityTable(unitsPerMetre, table.data());
        disparity.resize(static_cast<std::size_t>(width) * height);
        for (int v = 0; v < height; ++v)
        {
            const unsigned short* pRow = depth.ptr<unsigned short>(v);
            short* pOut = disparity.data() + static_cast<std::size_t>(v) * width;
            for (int u = 0; u < width; ++u)
                pOut[u] = table[pRow[u]];
        }
        if (pMedianMm)
            *pMedianMm = MedianDepthOfValues(depth, full ? 1 : 2) * (1000.0 / unitsPerMetre);
    }

    if (full)
    {
        // The results are first touched from here on, after the last point of failure. The swap
        // hands the buffer over without copying it.
        out.swap(disparity);
        w = width;
        h = height;
        return true;
    }
    w = HalvedSize(width);
    h = HalvedSize(height);
    out.resize(static_cast<std::size_t>(w) * h);
    // The lambda passes samples through unchanged because `disparity` already holds converted
    // values.
    SampleFrame(disparity.data(), width, height, width, 2, out.data(), [](short d) { return d; });
    return true;
}

bool WriteDepthText(const std::string& path, const short* pData, int w, int h, std::string& error)
{
    std::string text = "width " + std::to_string(w) + "\nheight " + std::to_string(h) + "\n";
    // Six characters per pixel is an estimate to avoid repeated growth; longer numbers still fit,
    // as append enlarges the string when needed.
    text.reserve(text.size() + static_cast<std::size_t>(w) * h * 6);
    char number[16];
    for (int v = 0; v < h; ++v)
    {
        for (int u = 0; u < w; ++u)
        {
            // A space separates values and a line feed replaces it after the last one, so a row of
            // 5, 6, 7 becomes "5 6 7\n". Sixteen bytes hold even "-32768" with its separator and
            // terminator.
            const int n = std::snprintf(number, sizeof(number), u + 1 < w ? "%d " : "%d\n",
                                        pData[static_cast<std::size_t>(v) * w + u]);
            text.append(number, static_cast<std::size_t>(n));
        }
    }
    return WriteText(path, text, error);
}

bool WriteCalibrationFile(const std::string& path, int w, int h, const QEXCameraIntrinsics& working,
                          std::string& error)
{
    // Must be in pixels of the w x h frame: ImportSequence reduces the intrinsics by the same
    // factor as the frames before it calls this.
    const double f = working.fu;
    std::string text;
    char block[512];
    const char* names[2] = {"[left camera]", "[right camera]"};
    for (int camera = 0; camera < 2; ++camera)
    {
        // The right camera's fourth column is f times the negated baseline (millimetres). The reader
        // takes both focal lengths from the first row; the Kinect model sets fv apart.
        const double p0 = camera == 0 ? 0.0 : -f * QEX_PROJECTOR_BASELINE_MM;
        // Writes a 3 x 4 projection matrix row by row. The two cameras differ only in their
        // heading and in p0; with f = 300 and a 75 mm baseline the right camera gets -22500.
        std::snprintf(block, sizeof(block),
                      "%s\npwidth %d\npheight %d\nproj \n %.9f 0 %.9f %.6f\n 0 %.9f %.9f 0\n 0 0 1 0\n",
                      names[camera], w, h, f, working.uc, p0, working.fv, working.vc);
        text += block;
    }
    return WriteText(path, text, error);
}

bool WriteImportConfig(const std::string& path, int kinectScale, const std::string& intrinsics,
                       std::string& error)
{
    std::string text = "% Written by segmira-import: start the program in this folder.\n";
    text += QEX_SHIPPED_SEGMENTATION;
    text += "StereoVision.Method: KINECT\n";
    // The scale and the intrinsics belong together: the intrinsics are stored as given, for the
    // input image, whereas the calibration file holds the reduced ones.
    text += "StereoVision.Kinect.Scale: " + std::to_string(kinectScale) + "\n";
    if (!intrinsics.empty())
        text += "StereoVision.Kinect.Intrinsics: " + intrinsics + "\n";
    text += std::string("StereoVision.CameraFileName: ") + QEX_IMPORT_CAMERA_NAME + "\n";
    text += std::string("VS.ImageFileName: ") + QEX_IMPORT_FIRST_FRAME + "\n";
    text += "end\n";
    return WriteText(path, text, error);
}

std::vector<std::string> ExpandImageArguments(const std::vector<std::string>& args, const char* program,
                                              std::ostream& log)
{
    std::vector<std::string> files;
    for (const std::string& arg : args)
    {
        // The overloads taking an error code are used so that an unreadable path does not throw
        // and end the whole expansion.
        std::error_code ec;
        if (fs::is_directory(arg, ec))
        {
            std::vector<std::string> found;
            for (const fs::directory_entry& entry : fs::directory_iterator(arg, ec))
                if (entry.is_regular_file(ec) && IsDepthImageName(entry.path().filename().string()))
                    found.push_back(entry.path().string());
            // Directory iteration has no defined order, and the order of this list becomes the
            // frame numbering. The comparison is by character, so "10.png" comes before "2.png";
            // numbers padded with zeros keep their sequence.
            std::sort(found.begin(), found.end());
            if (found.empty())
                log << program << ": folder \"" << arg << "\" holds no depth image (.png, .tif, .tiff, .pgm)\n";
            files.insert(files.end(), found.begin(), found.end());
            continue;
        }
        // Existence is tested first, so a real file called "a[1].png" is taken literally and not
        // as a pattern.
        if (!fs::exists(arg, ec) && arg.find_first_of("*?[") != std::string::npos)
        {
            // Cleared so that globfree can be called on the failure path too. Without GLOB_NOSORT,
            // glob returns its matches sorted.
            glob_t matches = {};
            if (::glob(arg.c_str(), 0, nullptr, &matches) == 0)
            {
                for (std::size_t i = 0; i < matches.gl_pathc; ++i)
                    if (fs::is_regular_file(matches.gl_pathv[i], ec))
                        files.emplace_back(matches.gl_pathv[i]);
            }
            else
                log << program << ": \"" << arg << "\" matches no file\n";
            ::globfree(&matches);
            continue;
        }
        files.push_back(arg);
    }
    return files;
}

std::string DepthPlausibilityWarning(double medianMm, const std::string& source, const char* hint)
{
    // A negative median means that no pixel had a depth, so there is nothing to judge. Example: a
    // scene 3 m away stored at 5000 units per metre has samples near 15000; read as millimetres
    // that is 15 m, above the limit of 12 m, and the warning appears.
    if (medianMm < 0.0 || (medianMm >= QEX_PLAUSIBLE_MIN_MM && medianMm <= QEX_PLAUSIBLE_MAX_MM))
        return {};
    char figures[96];
    std::snprintf(figures, sizeof figures, " is %.2f m, outside %.1f to %.0f m; ", medianMm / 1000.0,
                  QEX_PLAUSIBLE_MIN_MM / 1000.0, QEX_PLAUSIBLE_MAX_MM / 1000.0);
    return "the median depth of \"" + source + "\"" + figures + hint;
}

int ImportSequence(const std::string& outDir, const std::vector<std::string>& images,
                   const QEXImportOptions& options, std::ostream& log, QEXImportSkips* pSkips)
{
    // All checks that can refuse the import come before the first write: intrinsics, output
    // folder, earlier files. Stale frames are deleted last, once the new sequence is complete.
    QEXImportSkips skips;
    QEXCameraIntrinsics input = KinectDepthIntrinsics();
    if (!options.intrinsics.empty() && !ParseIntrinsics(options.intrinsics.c_str(), input))
    {
        log << "segmira-import: --intrinsics \"" << options.intrinsics
            << "\" is not fx,fy,cx,cy (four numbers, fx and fy positive)\n";
        return -1;
    }
    std::error_code ec;
    // Has to be asked before create_directories, after which the folder exists in either case.
    const bool bCreated = !fs::exists(outDir, ec);
    fs::create_directories(outDir, ec);
    if (ec || !fs::is_directory(outDir))
    {
        log << "segmira-import: output folder \"" << outDir << "\" cannot be created\n";
        return -1;
    }
    const fs::path dir(outDir);
    // A folder this call made holds nothing of value when no frame could be written.
    const auto removeIfCreated = [&]
    {
        // fs::remove deletes a directory only when it is empty, so files inside it are never lost.
        if (bCreated)
            fs::remove(dir, ec);
    };

    // Everything an earlier import may have left; refused unless forced.
    std::vector<fs::path> earlier;
    for (const char* name : {QEX_IMPORT_CONFIG_NAME, QEX_IMPORT_CAMERA_NAME})
        if (fs::exists(dir / name))
            earlier.push_back(dir / name);
    // The list must be taken before any frame is written, or the new frames would count as earlier
    // ones. It serves twice: for the refusal below and for the clean-up at the end.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec))
        if (IsFrameName(entry.path().filename().string()))
            earlier.push_back(entry.path());
    if (!earlier.empty() && !options.bForce)
    {
        log << "segmira-import: \"" << earlier.front().string()
            << "\" already exists; nothing written (use --force to overwrite)\n";
        return -1;
    }

    int nFrames = 0;
    int width = 0;
    int height = 0;
    std::vector<short> frame;
    std::string error;
    for (std::size_t iImage = 0; iImage < images.size(); ++iImage)
    {
        const std::string& image = images[iImage];
        if (nFrames >= kMaxFrames)
        {
            log << "segmira-import: more than " << kMaxFrames << " images; \"" << image
                << "\" and the rest are skipped\n";
            // Counts the current image as well: with 100005 usable images the loop stops at index
            // 100000 and reports 5.
            skips.nBeyond = static_cast<int>(images.size() - iImage);
            break;
        }
        int w = 0;
        int h = 0;
        double medianMm = -1.0;
        // The median is requested until one frame has been written, so the plausibility check
        // concerns the first image that is really imported, not a skipped one before it.
        if (!ImportDepthFile(image, options.unitsPerMetre, options.bFull, frame, w, h, error,
                             nFrames == 0 ? &medianMm : nullptr))
        {
            log << "segmira-import: " << error << "; skipped\n";
            // ImportDepthFile reports both cases as false; whether the path exists tells a missing
            // file from an unusable one.
            ++(fs::exists(image, ec) ? skips.nUnusable : skips.nMissing);
            continue;
        }
        // The single calibration file describes one frame size, so later images must match the
        // first imported one. Sizes are compared after the optional halving.
        if (nFrames > 0 && (w != width || h != height))
        {
            log << "segmira-import: \"" << image << "\" gives " << w << " x " << h << ", the sequence is "
                << width << " x " << height << "; skipped\n";
            ++skips.nOtherSize;
            continue;
        }
        width = w;
        height = h;
        if (nFrames == 0)
        {
            const std::string warning = DepthPlausibilityWarning(medianMm, image, QEX_SCALE_HINT);
            if (!warning.empty())
                log << "segmira-import: warning: " << warning << "\n";
        }
        // A failed write ends the import, unlike an unreadable image, which costs only itself.
        if (!WriteDepthText((dir / FrameName(nFrames)).string(), frame.data(), w, h, error))
        {
            log << "segmira-import: " << error << "\n";
            return -1;
        }
        // Advances only after a successful write, so skipped images leave no gap in the numbering.
        ++nFrames;
    }
    // Set only once the loop is over; after an earlier return of -1 the caller's counts are
    // unchanged.
    if (pSkips)
        *pSkips = skips;
    if (nFrames == 0)
    {
        removeIfCreated();
        return 0;
    }

    // The input geometry is halved unless the full size is kept.
    const int kinectScale = options.bFull ? 1 : 2;
    if (!WriteCalibrationFile((dir / QEX_IMPORT_CAMERA_NAME).string(), width, height,
                              ReducedIntrinsics(input, kinectScale), error) ||
        !WriteImportConfig((dir / QEX_IMPORT_CONFIG_NAME).string(), kinectScale, options.intrinsics, error))
    {
        log << "segmira-import: " << error << "\n";
        return -1;
    }

    // Frames of an earlier, longer import would otherwise continue the new sequence.
    for (const fs::path& old : earlier)
    {
        const std::string name = old.filename().string();
        // The name test is needed because `earlier` also lists the configuration and calibration
        // files, whose names are not numbers. Example: after ten old frames and four new ones,
        // 00004 to 00009 are removed, while 00000 to 00003 have been overwritten.
        if (IsFrameName(name) && std::atoi(name.substr(0, 5).c_str()) >= nFrames)
            fs::remove(old, ec);
    }
    return nFrames;
}

namespace
{
// "; 3 skipped (1 cannot be opened, 2 not a depth image)", or nothing when none was.
std::string SkipSummary(const QEXImportSkips& skips)
{
    const std::pair<int, const char*> kinds[] = {{skips.nMissing, "cannot be opened"},
                                                 {skips.nUnusable, "not a depth image"},
                                                 {skips.nOtherSize, "of another size"},
                                                 {skips.nBeyond, "beyond frame 99999"}};
    int nTotal = 0;
    std::string reasons;
    for (const auto& [n, reason] : kinds)
    {
        if (n == 0)
            continue;
        nTotal += n;
        reasons += (reasons.empty() ? "" : ", ") + std::to_string(n) + " " + reason;
    }
    return nTotal == 0 ? std::string() : "; " + std::to_string(nTotal) + " skipped (" + reasons + ")";
}

// The value of "--name VALUE" or "--name=VALUE" at args[i]; false when args[i] is another argument.
bool OptionValue(const std::vector<std::string>& args, std::size_t& i, const char* name, std::string& value,
                 bool& bMissing)
{
    const std::string& arg = args[i];
    const std::size_t n = std::strlen(name);
    // Only a prefix test so far: "--scaled" passes it for "--scale" but fails the length
    // comparison below and ends up as an unknown option.
    if (arg.compare(0, n, name) != 0)
        return false;
    if (arg.size() > n && arg[n] == '=')
    {
        // "--scale=" yields an empty value without setting bMissing; the caller's parsing has to
        // reject it.
        value = arg.substr(n + 1);
        return true;
    }
    if (arg.size() != n)
        return false;
    if (i + 1 >= args.size())
    {
        // Returns true although there is no value: the option was recognised, and bMissing lets
        // the caller report it as incomplete instead of unknown.
        bMissing = true;
        return true;
    }
    // Moves the caller's index too, so that its loop does not take the value for another argument.
    // The value is taken even if it starts with "-".
    value = args[++i];
    return true;
}
} // namespace

int RunImport(const std::vector<std::string>& args, std::ostream& out, std::ostream& log)
{
    const char* usage =
        "usage: segmira-import [options] OUT_DIR IMAGE...\n"
        "  IMAGE is a depth image file, a folder (its .png, .tif, .tiff and .pgm files in name order)\n"
        "  or a quoted pattern such as \"depth/*.png\"; options may stand anywhere, \"--\" ends them.\n"
        "  --scale S         image units per metre of 16-bit PNG/TIFF depths (default 1000,\n"
        "                    millimetres; 5000 for TUM recordings)\n"
        "  --intrinsics fx,fy,cx,cy\n"
        "                    the depth camera in pixels of the input images (default: the Kinect's)\n"
        "  --full            keep the full size (default: halve 640 x 480 to 320 x 240)\n"
        "  --force           overwrite the files of an earlier import in OUT_DIR\n";
    QEXImportOptions options;
    std::vector<std::string> positional;
    bool bOptionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        // A lone "-" and the empty string count as positional because they are shorter than two
        // characters.
        if (bOptionsEnded || arg.size() < 2 || arg[0] != '-')
        {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--")
        {
            bOptionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help")
        {
            out << usage;
            return 0;
        }
        std::string value;
        bool bMissing = false;
        if (arg == "--full")
            options.bFull = true;
        else if (arg == "--force")
            options.bForce = true;
        else if (OptionValue(args, i, "--scale", value, bMissing))
        {
            char* end = nullptr;
            const double scale = bMissing ? 0.0 : std::strtod(value.c_str(), &end);
            // bMissing must be tested first, since `end` is still null in that case. The whole
            // text has to be a number: "1e3" passes, while "5000x", "nan" and "inf" are refused.
            if (bMissing || end == value.c_str() || *end != '\0' || !(scale > 0.0) || !std::isfinite(scale))
            {
                log << "segmira-import: --scale needs a positive number of image units per metre"
                    << (bMissing ? "" : ", not \"" + value + "\"") << "\n"
                    << usage;
                return 2;
            }
            options.unitsPerMetre = scale;
        }
        else if (OptionValue(args, i, "--intrinsics", value, bMissing))
        {
            // Parsed here only to report a bad value as a usage error before any file is touched.
            // The text itself is passed on, as ImportSequence parses it again and copies it into
            // the configuration.
            QEXCameraIntrinsics intrinsics;
            if (bMissing || !ParseIntrinsics(value.c_str(), intrinsics))
            {
                log << "segmira-import: --intrinsics needs fx,fy,cx,cy (four numbers in pixels, fx and fy "
                       "positive)"
                    << (bMissing ? "" : ", not \"" + value + "\"") << "\n"
                    << usage;
                return 2;
            }
            options.intrinsics = value;
        }
        else
        {
            log << "segmira-import: unknown option \"" << arg << "\"\n" << usage;
            return 2;
        }
    }
    if (positional.size() < 2)
    {
        log << "segmira-import: " << (positional.empty() ? "no output folder" : "no image") << " given\n"
            << usage;
        return 2;
    }
    const std::string outDir = positional.front();
    const std::vector<std::string> images = ExpandImageArguments(
        std::vector<std::string>(positional.begin() + 1, positional.end()), "segmira-import", log);
    QEXImportSkips skips;
    const int nFrames = ImportSequence(outDir, images, options, log, &skips);
    // ImportSequence has already logged the reason, so no summary line is added.
    if (nFrames < 0)
        return 1;
    if (nFrames == 0)
    {
        log << "segmira-import: no image could be imported" << SkipSummary(skips) << "\n";
        return 1;
    }
    out << "segmira-import: " << nFrames << " frame" << (nFrames == 1 ? "" : "s") << " written to \"" << outDir
        << "\"" << SkipSummary(skips) << "\n";
    return 0;
}
