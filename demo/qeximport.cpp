#include "qeximport.h"

#include "qeximagecheck.h"

#include "camera/qexdepthunits.h"
#include "camera/qexstereovision.h"
#include "config/qexshipped.h"

#include <opencv2/imgcodecs.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace
{
// Kinect depth intrinsics of the 640 x 480 geometry (the model the program sets up).
constexpr double kFu = 584.701945977004;
constexpr double kUc = 318.5596453764956;
constexpr double kVc = 256.14501544470505;
constexpr double kBaselineMm = 75.0;
constexpr int kMaxFrames = 100000; // five digits

// Frame names of a sequence: five digits, "-D.txt".
bool IsFrameName(const std::string& name)
{
    if (name.size() != 11 || name.compare(5, 6, "-D.txt") != 0)
        return false;
    for (int i = 0; i < 5; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

std::string FrameName(int i)
{
    char name[32];
    std::snprintf(name, sizeof(name), "%05d-D.txt", i);
    return name;
}

// PGM header token: skips white space and "#" comments up to the line end.
bool ReadPgmToken(std::istream& in, std::string& token)
{
    token.clear();
    int c = in.get();
    while (c != EOF)
    {
        if (c == '#')
        {
            while (c != EOF && c != '\n')
                c = in.get();
        }
        else if (std::isspace(c))
            c = in.get();
        else
            break;
    }
    while (c != EOF && !std::isspace(c) && c != '#' && token.size() < 16)
    {
        token.push_back(static_cast<char>(c));
        c = in.get();
    }
    // The single white-space character after the last header token belongs to the header.
    if (c == '#')
        in.unget();
    return !token.empty();
}

bool ParseHeaderInt(const std::string& token, long long& value)
{
    char* end = nullptr;
    value = std::strtoll(token.c_str(), &end, 10);
    return end != token.c_str() && *end == '\0';
}

// Disparities of a binary PGM, full size, in `disparity`.
bool ReadDisparityPgm(const std::string& path, std::vector<short>& disparity, int& w, int& h,
                      std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    std::string token;
    long long width = 0;
    long long height = 0;
    long long maxValue = 0;
    if (!ReadPgmToken(in, token) || token != "P5" || !ReadPgmToken(in, token) ||
        !ParseHeaderInt(token, width) || !ReadPgmToken(in, token) || !ParseHeaderInt(token, height) ||
        !ReadPgmToken(in, token) || !ParseHeaderInt(token, maxValue))
    {
        error = "\"" + path + "\": malformed PGM header";
        return false;
    }
    if (maxValue < 256 || maxValue > 65535)
    {
        error = "\"" + path + "\": PGM with maximum " + std::to_string(maxValue) +
                "; expected 16-bit samples of Kinect disparity";
        return false;
    }
    if (!IsSaneImageSize(width, height))
    {
        error = "\"" + path + "\": PGM size " + std::to_string(width) + " x " + std::to_string(height) +
                " is not usable";
        return false;
    }
    const std::size_t nPix = static_cast<std::size_t>(width * height);
    const std::streamoff start = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (start < 0 || size - start < static_cast<std::streamoff>(2 * nPix))
    {
        error = "\"" + path + "\": PGM data ends before " + std::to_string(nPix) + " samples";
        return false;
    }
    in.seekg(start);
    std::vector<unsigned char> bytes(2 * nPix);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    {
        error = "\"" + path + "\": PGM data cannot be read";
        return false;
    }

    // The byte order under which fewer samples exceed the 11-bit range; big-endian on a tie.
    std::size_t nBigOver = 0;
    std::size_t nLittleOver = 0;
    for (std::size_t i = 0; i < nPix; ++i)
    {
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

bool StartsWithP5(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char magic[2] = {};
    return in.read(magic, 2) && magic[0] == 'P' && magic[1] == '5';
}

bool WriteText(const std::string& path, const std::string& text, std::string& error)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
    {
        error = "\"" + path + "\" cannot be written";
        return false;
    }
    const bool bWritten = std::fwrite(text.data(), 1, text.size(), file) == text.size();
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
                     int& w, int& h, std::string& error)
{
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
    if (StartsWithP5(path))
    {
        if (!ReadDisparityPgm(path, disparity, width, height, error))
            return false;
    }
    else
    {
        if (!ImageHeaderSizeAcceptable(path, QEX_MAX_IMAGE_PIXELS, error))
            return false;
        cv::Mat depth;
        try
        {
            depth = cv::imread(path, cv::IMREAD_ANYDEPTH);
        }
        catch (const cv::Exception&)
        {
            depth.release();
        }
        if (depth.empty())
        {
            error = "\"" + path + "\" cannot be read as an image";
            return false;
        }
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
    }

    if (full)
    {
        out.swap(disparity);
        w = width;
        h = height;
        return true;
    }
    w = HalvedSize(width);
    h = HalvedSize(height);
    out.resize(static_cast<std::size_t>(w) * h);
    SampleFrame(disparity.data(), width, height, width, 2, out.data(), [](short d) { return d; });
    return true;
}

bool WriteDepthText(const std::string& path, const short* pData, int w, int h, std::string& error)
{
    std::string text = "width " + std::to_string(w) + "\nheight " + std::to_string(h) + "\n";
    text.reserve(text.size() + static_cast<std::size_t>(w) * h * 6);
    char number[16];
    for (int v = 0; v < h; ++v)
    {
        for (int u = 0; u < w; ++u)
        {
            const int n = std::snprintf(number, sizeof(number), u + 1 < w ? "%d " : "%d\n",
                                        pData[static_cast<std::size_t>(v) * w + u]);
            text.append(number, static_cast<std::size_t>(n));
        }
    }
    return WriteText(path, text, error);
}

bool WriteCalibrationFile(const std::string& path, int w, int h, int kinectScale, std::string& error)
{
    const double S = kinectScale > 0 ? kinectScale : 1;
    const double f = kFu / S;
    const double uc = kUc / S;
    const double vc = kVc / S;
    std::string text;
    char block[512];
    const char* names[2] = {"[left camera]", "[right camera]"};
    for (int camera = 0; camera < 2; ++camera)
    {
        // The right camera's fourth column is f times the negated baseline (millimetres).
        const double p0 = camera == 0 ? 0.0 : -f * kBaselineMm;
        std::snprintf(block, sizeof(block),
                      "%s\npwidth %d\npheight %d\nproj \n %.9f 0 %.9f %.6f\n 0 %.9f %.9f 0\n 0 0 1 0\n",
                      names[camera], w, h, f, uc, p0, f, vc);
        text += block;
    }
    return WriteText(path, text, error);
}

bool WriteImportConfig(const std::string& path, int kinectScale, std::string& error)
{
    std::string text = "% Written by segmira-import: start the program in this folder.\n";
    text += QEX_SHIPPED_SEGMENTATION;
    text += "StereoVision.Method: KINECT\n";
    text += "StereoVision.Kinect.Scale: " + std::to_string(kinectScale) + "\n";
    text += std::string("StereoVision.CameraFileName: ") + QEX_IMPORT_CAMERA_NAME + "\n";
    text += std::string("VS.ImageFileName: ") + QEX_IMPORT_FIRST_FRAME + "\n";
    text += "end\n";
    return WriteText(path, text, error);
}

int ImportSequence(const std::string& outDir, const std::vector<std::string>& images,
                   const QEXImportOptions& options, std::ostream& log)
{
    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (ec || !fs::is_directory(outDir))
    {
        log << "segmira-import: output folder \"" << outDir << "\" cannot be created\n";
        return -1;
    }
    const fs::path dir(outDir);

    // Everything an earlier import may have left; refused unless forced.
    std::vector<fs::path> earlier;
    for (const char* name : {QEX_IMPORT_CONFIG_NAME, QEX_IMPORT_CAMERA_NAME})
        if (fs::exists(dir / name))
            earlier.push_back(dir / name);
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
    for (const std::string& image : images)
    {
        if (nFrames >= kMaxFrames)
        {
            log << "segmira-import: more than " << kMaxFrames << " images; \"" << image
                << "\" and the rest are skipped\n";
            break;
        }
        int w = 0;
        int h = 0;
        if (!ImportDepthFile(image, options.unitsPerMetre, options.bFull, frame, w, h, error))
        {
            log << "segmira-import: " << error << "; skipped\n";
            continue;
        }
        if (nFrames > 0 && (w != width || h != height))
        {
            log << "segmira-import: \"" << image << "\" gives " << w << " x " << h << ", the sequence is "
                << width << " x " << height << "; skipped\n";
            continue;
        }
        width = w;
        height = h;
        if (!WriteDepthText((dir / FrameName(nFrames)).string(), frame.data(), w, h, error))
        {
            log << "segmira-import: " << error << "\n";
            return -1;
        }
        ++nFrames;
    }
    if (nFrames == 0)
    {
        log << "segmira-import: no image could be imported\n";
        return 0;
    }

    // The Kinect model's 640 x 480 geometry is halved unless the full size is kept.
    const int kinectScale = options.bFull ? 1 : 2;
    if (!WriteCalibrationFile((dir / QEX_IMPORT_CAMERA_NAME).string(), width, height, kinectScale, error) ||
        !WriteImportConfig((dir / QEX_IMPORT_CONFIG_NAME).string(), kinectScale, error))
    {
        log << "segmira-import: " << error << "\n";
        return -1;
    }

    // Frames of an earlier, longer import would otherwise continue the new sequence.
    for (const fs::path& old : earlier)
    {
        const std::string name = old.filename().string();
        if (IsFrameName(name) && std::atoi(name.substr(0, 5).c_str()) >= nFrames)
            fs::remove(old, ec);
    }
    return nFrames;
}

int RunImport(const std::vector<std::string>& args, std::ostream& out, std::ostream& log)
{
    const char* usage = "usage: segmira-import [--scale S] [--full] [--force] OUT_DIR IMAGE...\n"
                        "  --scale S  image units per metre of 16-bit PNG/TIFF depths (default 1000,\n"
                        "             millimetres; 5000 for TUM recordings)\n"
                        "  --full     keep the full size (default: halve 640 x 480 to 320 x 240)\n"
                        "  --force    overwrite the files of an earlier import in OUT_DIR\n";
    QEXImportOptions options;
    std::size_t i = 0;
    for (; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        if (arg == "--")
        {
            ++i;
            break;
        }
        if (arg == "-h" || arg == "--help")
        {
            out << usage;
            return 0;
        }
        if (arg == "--full")
            options.bFull = true;
        else if (arg == "--force")
            options.bForce = true;
        else if (arg == "--scale")
        {
            if (i + 1 >= args.size())
            {
                log << "segmira-import: --scale needs a value\n" << usage;
                return 2;
            }
            const std::string& value = args[++i];
            char* end = nullptr;
            const double scale = std::strtod(value.c_str(), &end);
            if (end == value.c_str() || *end != '\0' || !(scale > 0.0) || !std::isfinite(scale))
            {
                log << "segmira-import: --scale \"" << value << "\" is not a positive number\n";
                return 2;
            }
            options.unitsPerMetre = scale;
        }
        else if (arg.size() > 1 && arg[0] == '-')
        {
            log << "segmira-import: unknown option \"" << arg << "\"\n" << usage;
            return 2;
        }
        else
            break;
    }
    if (args.size() - i < 2)
    {
        log << usage;
        return 2;
    }
    const std::string outDir = args[i];
    const std::vector<std::string> images(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    const int nFrames = ImportSequence(outDir, images, options, log);
    if (nFrames <= 0)
        return 1;
    out << "segmira-import: " << nFrames << " frame" << (nFrames == 1 ? "" : "s") << " written to \""
        << outDir << "\"\n";
    return 0;
}
