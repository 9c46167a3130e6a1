/*
 * Turns settings and a stereo calibration text, or fixed Kinect figures, into the camera data and
 * depth image that depth acquisition works with. CreateParamList registers the members as
 * settings; LoadCameraFile or SetCameras then fills the two linked cameras, and Init comes last
 * because it takes the working size from the left one. With the Kinect bit set, Init also builds
 * the disparity table and overwrites the left camera's focal lengths and principal point.
 * SetCameras and Init both get their depth intrinsics through WorkingIntrinsics, so they agree for
 * the same settings. Failures return -1, mostly after a message on stderr.
 */
#include "camera/qexstereovision.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

bool IsSaneImageSize(std::int64_t width, std::int64_t height)
{
    // Each side is bounded before the product is formed. Both are then at most 2^24, so the
    // product is at most 2^48 and cannot overflow 64 bits, whatever values the caller passes.
    return width > 0 && height > 0 && width <= QEX_MAX_IMAGE_PIXELS && height <= QEX_MAX_IMAGE_PIXELS &&
           width * height <= QEX_MAX_IMAGE_PIXELS;
}

int ResizeDepthImage(QEXDepthImage& image, int width, int height)
{
    if (!IsSaneImageSize(width, height))
        return -1;
    // The old and new pixel counts decide whether the array can stay: going from 320 x 240 to 240
    // x 320 keeps it, since both hold 76800 values, and only the sizes change.
    const std::int64_t nPix = static_cast<std::int64_t>(width) * height;
    const std::int64_t nOld = static_cast<std::int64_t>(image.width) * image.height;
    if (!image.pData || nPix != nOld)
    {
        // The new array is obtained before the old one is freed, so running out of memory leaves
        // the image with its old array and sizes. Values are not carried over to the new array.
        short* pNew = static_cast<short*>(std::malloc(static_cast<std::size_t>(nPix) * sizeof(short)));
        if (!pNew)
            return -1;
        std::free(image.pData);
        image.pData = pNew;
    }
    image.width = width;
    image.height = height;
    return 0;
}

void ReleaseDepthImage(QEXDepthImage& image)
{
    // Works on an image that holds nothing, since free accepts null. The null pointer left behind
    // makes a second call harmless and forces the next ResizeDepthImage to allocate.
    std::free(image.pData);
    image.pData = nullptr;
    image.width = 0;
    image.height = 0;
}

// Releases what the object owns: the depth array and the two text settings. The cameras belong to
// the vision system and are left alone, and DepthTable and DepthToRGB point into the object
// itself, so they must not be freed.
CQEXStereoVision::~CQEXStereoVision()
{
    ReleaseDepthImage(DepthImage);
    std::free(CameraFileName);
    // The parameter list was given the addresses of both text pointers, so each is nulled once
    // freed and before the list is cleared.
    CameraFileName = nullptr;
    std::free(KinectIntrinsics);
    KinectIntrinsics = nullptr;
    paramList.Clear();
}

// Hands the list the addresses of this object's members, so the object must stay where it is while
// the list is in use.
void CQEXStereoVision::CreateParamList(CQEXMem* pMem0)
{
    paramList.pMem = pMem0;
    paramList.Init();
    paramList.AddParam("StereoVision.CameraFileName", QEX_PARAM_STRING, &CameraFileName);
    // The options are separate bits that can be combined. The default Method of 5 is QEX_SVS_WARP
    // with QEX_OPENCV, so Init leaves the Kinect model out unless bit 8 is set.
    QEXParameter* pMethod = paramList.AddParam("StereoVision.Method", QEX_PARAM_FLAGS, &Method);
    paramList.AddOption(pMethod, "SVS", QEX_SVS);
    paramList.AddOption(pMethod, "OPENCV", QEX_OPENCV);
    paramList.AddOption(pMethod, "KINECT", QEX_KINECT);
    paramList.AddOption(pMethod, "SVS_WARP", QEX_SVS_WARP);
    paramList.AddParam("StereoVision.DisparityRange", QEX_PARAM_INT, &DisparityRange);
    paramList.AddParam("StereoVision.WindowSize", QEX_PARAM_INT, &WindowSize);
    paramList.AddParam("StereoVision.ConfidenceThr", QEX_PARAM_INT, &ConfidenceThr);
    paramList.AddParam("StereoVision.Kinect.Scale", QEX_PARAM_INT, &KinectScale);
    paramList.AddParam("StereoVision.Kinect.Intrinsics", QEX_PARAM_STRING, &KinectIntrinsics);
}

namespace
{
// Formatted reading of the calibration file with the semantics of the stdio scanners (one character
// of push-back), while counting lines for the messages.
class CalibrationReader
{
  public:
    explicit CalibrationReader(std::FILE* file) : file(file) {}

    // Like fgets with a 200-byte buffer: at most 199 characters, up to and including a line feed.
    bool ReadLine(char* buffer, int size)
    {
        // One byte is kept for the terminator. A line longer than the buffer is returned in pieces
        // over several calls, and only its last piece ends with the line feed.
        int n = 0;
        while (n < size - 1)
        {
            const int c = Get();
            if (c == EOF)
                break;
            buffer[n++] = static_cast<char>(c);
            if (c == '\n')
                break;
        }
        buffer[n] = '\0';
        // An empty result means the end of the file, because even a blank line yields its line
        // feed.
        return n > 0;
    }

    void SkipSpace()
    {
        int c;
        do
            c = Get();
        while (c != EOF && std::isspace(c));
        Unget(c);
    }

    // A white-space character of the pattern skips any white space; others must match one by one.
    bool Match(const char* pattern)
    {
        for (const char* p = pattern; *p; ++p)
        {
            if (std::isspace(static_cast<unsigned char>(*p)))
            {
                SkipSpace();
                continue;
            }
            const int c = Get();
            if (c != static_cast<unsigned char>(*p))
            {
                // Only the character that failed goes back; those matched before it stay consumed.
                // Matching "pwidth" against "pheight" uses up the p and leaves "height".
                Unget(c);
                return false;
            }
        }
        return true;
    }

    // "%d": white space, an optional sign, digits. Values beyond the int range saturate.
    bool ReadInt(int& value)
    {
        SkipSpace();
        int c = Get();
        bool negative = false;
        if (c == '+' || c == '-')
        {
            negative = c == '-';
            c = Get();
        }
        if (c == EOF || !std::isdigit(c))
        {
            Unget(c);
            return false;
        }
        long long v = 0;
        while (c != EOF && std::isdigit(c))
        {
            // Once v exceeds INT_MAX further digits are read but no longer added, so v stays below
            // about 2.2e10 and cannot overflow. For "30000000000" it stops at 3000000000 and the
            // result is clamped to 2147483647.
            if (v <= INT_MAX)
                v = v * 10 + (c - '0');
            c = Get();
        }
        Unget(c);
        if (negative)
            v = -v;
        value = static_cast<int>(v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : v));
        return true;
    }

    // " %lf": white space, then the longest run of number characters, converted by strtod.
    bool ReadDouble(double& value)
    {
        SkipSpace();
        char token[64];
        int n = 0;
        int c = Get();
        while (c != EOF && n < static_cast<int>(sizeof(token)) - 1 &&
               (std::isdigit(c) || std::strchr("+-.eE", c) != nullptr))
        {
            token[n++] = static_cast<char>(c);
            c = Get();
        }
        Unget(c);
        token[n] = '\0';
        char* end = nullptr;
        const double v = std::strtod(token, &end);
        // With no number converted, value is left alone, which is how a matrix entry keeps its
        // earlier figure.
        if (end == token)
            return false;
        value = v;
        return true;
    }

    int Line() const { return line; }

  private:
    int Get()
    {
        const int c = std::fgetc(file);
        if (c == '\n')
            ++line;
        return c;
    }
    // Gives back the character that ended a scan. Every call follows a fresh Get, so the single
    // push-back that ungetc guarantees is enough.
    void Unget(int c)
    {
        if (c == EOF)
            return;
        // Get has already counted this line feed and will count it again, so the count is taken
        // back here; otherwise messages would name too high a line.
        if (c == '\n')
            --line;
        std::ungetc(c, file);
    }

    std::FILE* file;
    int line = 1; // line of the next character
};

// A header or "proj " line: the text followed by "\n" or "\r\n", nothing else.
bool IsLine(const char* line, const char* text)
{
    const std::size_t n = std::strlen(text);
    if (std::strncmp(line, text, n) != 0)
        return false;
    // The line end is required, so a matching text with anything after it, or one that ends the
    // file without a line feed, is not recognised.
    return std::strcmp(line + n, "\n") == 0 || std::strcmp(line + n, "\r\n") == 0;
}

// Copies the camera's size into both of its image headers and clears their flags. No pixel storage
// is touched, and the size is taken as it stands, checked or not.
void SetImageSize(CQEXCamera& camera)
{
    camera.InputImage.width = camera.Width;
    camera.InputImage.height = camera.Height;
    camera.InputImage.flags = 0;
    camera.RectifiedImage.width = camera.Width;
    camera.RectifiedImage.height = camera.Height;
    camera.RectifiedImage.flags = 0;
}
} // namespace

int CQEXStereoVision::LoadCameraFile(const char* fileName)
{
    if (!fileName)
    {
        std::fprintf(stderr,
                     "Segmira: no stereo calibration file given (key \"StereoVision.CameraFileName\")\n");
        return -1;
    }
    if (!LeftCamera || !RightCamera)
    {
        std::fprintf(stderr, "Segmira: calibration file \"%s\": no cameras to fill\n", fileName);
        return -1;
    }
    std::FILE* file = std::fopen(fileName, "r");
    if (!file)
    {
        std::fprintf(stderr, "Segmira: calibration file \"%s\" cannot be opened\n", fileName);
        return -1;
    }

    CalibrationReader reader(file);
    CQEXCamera* pCamera = nullptr;
    bool bLeftSize = false;
    int result = 0;
    char line[200];
    for (;;)
    {
        // Taken before the read, so that messages name the header or "proj" line itself and not
        // the place the scan has reached.
        const int lineNo = reader.Line();
        if (!reader.ReadLine(line, sizeof(line)))
            break;
        const bool bLeft = IsLine(line, "[left camera]");
        if (bLeft || IsLine(line, "[right camera]"))
        {
            pCamera = bLeft ? LeftCamera : RightCamera;
            // "pwidth %d \n" then "pheight %d \n"; an item that does not read keeps the camera's
            // earlier value, and its trailing white space is then not skipped.
            const bool bWidth = reader.Match("pwidth") && reader.ReadInt(pCamera->Width);
            if (bWidth)
                reader.SkipSpace();
            const bool bHeight = reader.Match("pheight") && reader.ReadInt(pCamera->Height);
            if (bHeight)
                reader.SkipSpace();
            // A size counts as given only if both numbers were read. For the left camera one
            // complete size anywhere in the scan is enough; without one the load fails after the
            // loop, while the right camera only gets a warning.
            const bool bSize = bWidth && bHeight;
            SetImageSize(*pCamera);
            if (bLeft)
                bLeftSize = bLeftSize || bSize;
            else if (!bSize)
                std::fprintf(
                    stderr,
                    "Segmira: calibration file \"%s\", line %d: no \"pwidth N\" and \"pheight N\" after the "
                    "right camera header; its size stays %d x %d\n",
                    fileName, lineNo, pCamera->Width, pCamera->Height);
            continue;
        }
        if (!IsLine(line, "proj "))
            continue;
        if (!pCamera)
        {
            std::fprintf(
                stderr,
                "Segmira: calibration file \"%s\", line %d: \"proj\" block before any camera header\n",
                fileName, lineNo);
            // Leaves the loop instead of returning, so that the file is closed below.
            result = -1;
            break;
        }
        int nNumbers = 0;
        for (int i = 0; i < 3; ++i)
        {
            // The block is a 3 x 4 matrix, row by row: three numbers of each row go to KRect and
            // the fourth to pRect. The line end after the last number is later read as a line that
            // matches nothing.
            for (int j = 0; j < 3; ++j)
                nNumbers += reader.ReadDouble(pCamera->KRect[i][j]) ? 1 : 0;
            nNumbers += reader.ReadDouble(pCamera->pRect[i]) ? 1 : 0;
        }
        // Not fatal: the Kinect model replaces the left camera's intrinsics, and the numbers that are
        // missing keep their earlier values.
        if (nNumbers < 12)
            std::fprintf(
                stderr,
                "Segmira: calibration file \"%s\", line %d: the %s camera's \"proj\" block has %d of its 12 "
                "numbers; the others keep their earlier values\n",
                fileName, lineNo, pCamera == LeftCamera ? "left" : "right", nNumbers);
        // Both focal lengths come from row 0; KRect[1][1] is not used.
        pCamera->fv = pCamera->KRect[0][0];
        pCamera->fu = pCamera->fv;
        pCamera->uc = pCamera->KRect[0][2];
        pCamera->vc = pCamera->KRect[1][2];
        // The right camera's block ends the scan, so the left camera's section has to come before
        // it in the file.
        if (pCamera == RightCamera)
            break;
    }
    std::fclose(file);
    if (result != 0)
        return result;

    if (!bLeftSize)
    {
        std::fprintf(stderr,
                     "Segmira: calibration file \"%s\": no \"pwidth\"/\"pheight\" for the left camera\n",
                     fileName);
        return -1;
    }
    // The numbers were stored as read, so a zero, negative or huge size is caught only here. The
    // right camera's size is not tested.
    if (!IsSaneImageSize(LeftCamera->Width, LeftCamera->Height))
    {
        std::fprintf(
            stderr,
            "Segmira: calibration file \"%s\": left camera size %d x %d is not usable (positive, at most "
            "%lld pixels)\n",
            fileName, LeftCamera->Width, LeftCamera->Height, static_cast<long long>(QEX_MAX_IMAGE_PIXELS));
        return -1;
    }
    return 0;
}

namespace
{
// Kinect 640 x 480 geometry; divided by KinectScale for the working resolution.
constexpr double kDepthFu = 584.701945977004;
constexpr double kDepthFv = 585.7033290081662;
constexpr double kDepthUc = 318.5596453764956;
constexpr double kDepthVc = 256.14501544470505;
constexpr double kColourFu = 521.5093270797937;
constexpr double kColourFv = 522.5624059235697;
constexpr double kColourUc = 322.17660535484873;
constexpr double kColourVc = 263.39316821976075;

constexpr double kDepthToColourR[3][3] = {
    {0.9999844833967223, -0.0026635069214754063, -0.004892718740096223},
    {0.002711563756948254, 0.9999478910462037, 0.009841880625234656},
    {0.00486624986847581, -0.009854994831486073, 0.9999395975203147},
};
constexpr double kDepthToColourT[3] = {0.02654624227962542, -4.8908757700053104e-05, -0.002816652336316925};

// One number of a list: the text up to `end` (a comma or the terminating zero) must all be read.
bool ReadListNumber(const char*& p, char end, double& value)
{
    char* pEnd = nullptr;
    value = std::strtod(p, &pEnd);
    // strtod skips leading white space and accepts "nan" and "inf", so both are refused
    // explicitly. Requiring the exact end character rejects trailing text, and also a fifth
    // number, because the fourth must be followed by the terminating zero.
    if (pEnd == p || *pEnd != end || std::isspace(static_cast<unsigned char>(*p)) || !std::isfinite(value))
        return false;
    // Steps over a comma but stays on the terminating zero, so p never passes the end of the text.
    p = *pEnd ? pEnd + 1 : pEnd;
    return true;
}
} // namespace

QEXCameraIntrinsics KinectDepthIntrinsics()
{
    return QEXCameraIntrinsics{kDepthFu, kDepthFv, kDepthUc, kDepthVc};
}

bool ParseIntrinsics(const char* text, QEXCameraIntrinsics& out)
{
    if (!text)
        return false;
    // The numbers are collected here first, since ReadListNumber writes its result even when it
    // fails; the caller's struct changes only after all checks have passed.
    double values[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i)
        if (!ReadListNumber(p, i < 3 ? ',' : '\0', values[i]))
            return false;
    // Focal lengths are divisors in GetPoint3D, so zero is refused along with negative values. The
    // principal point may be anything finite.
    if (!(values[0] > 0.0) || !(values[1] > 0.0))
        return false;
    out = QEXCameraIntrinsics{values[0], values[1], values[2], values[3]};
    return true;
}

QEXCameraIntrinsics ReducedIntrinsics(const QEXCameraIntrinsics& input, int scale)
{
    // The scale must not be zero; WorkingIntrinsics checks that before calling. With scale 2 the
    // Kinect's fu of about 584.70 becomes 292.35 and its uc of about 318.56 becomes 159.28.
    const double S = static_cast<double>(scale);
    return QEXCameraIntrinsics{input.fu / S, input.fv / S, input.uc / S, input.vc / S};
}

bool CQEXStereoVision::WorkingIntrinsics(QEXCameraIntrinsics& working) const
{
    if (KinectScale <= 0)
    {
        std::fprintf(stderr, "Segmira: \"StereoVision.Kinect.Scale\" must be positive, not %d\n", KinectScale);
        return false;
    }
    QEXCameraIntrinsics input = KinectDepthIntrinsics();
    // A null setting keeps the Kinect's own figures, but a text that does not parse is an error
    // and never falls back to them.
    if (KinectIntrinsics && !ParseIntrinsics(KinectIntrinsics, input))
    {
        std::fprintf(stderr,
                     "Segmira: \"StereoVision.Kinect.Intrinsics\" needs \"fx,fy,cx,cy\" (four numbers, fx and "
                     "fy positive), not \"%.60s\"\n",
                     KinectIntrinsics);
        return false;
    }
    working = ReducedIntrinsics(input, KinectScale);
    return true;
}

int CQEXStereoVision::SetCameras(int width, int height)
{
    if (!LeftCamera || !RightCamera)
    {
        std::fprintf(stderr, "Segmira: depth acquisition has no cameras to set\n");
        return -1;
    }
    if (!IsSaneImageSize(width, height))
    {
        std::fprintf(stderr, "Segmira: working image size %d x %d is not usable\n", width, height);
        return -1;
    }
    // Worked out before either camera is written, so an unusable scale or text leaves both cameras
    // as they were.
    QEXCameraIntrinsics working;
    if (!WorkingIntrinsics(working))
        return -1;
    // Both cameras get the same size and matrix and a zero fourth column; only the right one is
    // shifted afterwards.
    for (CQEXCamera* pCamera : {LeftCamera, RightCamera})
    {
        pCamera->Width = width;
        pCamera->Height = height;
        SetImageSize(*pCamera);
        const double K[3][3] = {{working.fu, 0.0, working.uc}, {0.0, working.fv, working.vc}, {0.0, 0.0, 1.0}};
        for (int i = 0; i < 3; ++i)
        {
            for (int j = 0; j < 3; ++j)
                pCamera->KRect[i][j] = K[i][j];
            pCamera->pRect[i] = 0.0;
        }
        // As the calibration reader takes them: both focal lengths from the first row.
        pCamera->fu = working.fu;
        pCamera->fv = working.fu;
        pCamera->uc = working.uc;
        pCamera->vc = working.vc;
    }
    // The fourth column of a projection matrix holds the focal length times the offset, negative
    // for a camera to the right. With the Kinect's own figures at scale 2 this is -292.35 * 75,
    // about -21926. It has to follow the loop, which zeroes pRect.
    RightCamera->pRect[0] = -working.fu * QEX_PROJECTOR_BASELINE_MM;
    return 0;
}

int CQEXStereoVision::Init()
{
    if (!LeftCamera)
    {
        std::fprintf(stderr, "Segmira: depth acquisition has no left camera\n");
        return -1;
    }
    if (Method & QEX_KINECT)
    {
        QEXCameraIntrinsics working;
        if (!WorkingIntrinsics(working))
            return -1;
        fu = working.fu;
        fv = working.fv;
        uc = working.uc;
        vc = working.vc;
        // The colour figures are reduced by the same scale as the depth ones. The intrinsics
        // setting replaces the depth figures only, not these or the pose between the cameras.
        const double S = static_cast<double>(KinectScale);
        fuRGB = kColourFu / S;
        fvRGB = kColourFv / S;
        ucRGB = kColourUc / S;
        vcRGB = kColourVc / S;

        // Points into this object, so there is nothing to allocate or free, and running Init again
        // just rewrites the same storage.
        DepthToRGB = &depthToRGBStore;
        for (int i = 0; i < 3; ++i)
        {
            DepthToRGB->t[i] = kDepthToColourT[i];
            for (int j = 0; j < 3; ++j)
                DepthToRGB->R[i][j] = kDepthToColourR[i][j];
        }

        // Inverse of d = 2842.5 * (atan(z / 123.6) - 1.1863); the pole lies at d = 1092.93, so
        // entries from 1093 on are negative.
        DepthTable = depthTableStore;
        // Entry 0 is tan(1.1863) * 123.6, about 305 mm, and entry 1000 about 3779 mm. The table
        // ends at 2046, so the no-depth value 2047 must be filtered out before a lookup.
        for (int d = 0; d < QEX_DEPTH_TABLE_SIZE; ++d)
            DepthTable[d] = std::tan(d / 2842.5 + 1.1863) * 123.6;

        // Replaces what the calibration file or SetCameras gave the left camera. Its KRect and the
        // whole right camera keep their earlier values.
        LeftCamera->fu = fu;
        LeftCamera->fv = fv;
        LeftCamera->uc = uc;
        LeftCamera->vc = vc;
    }

    if (!IsSaneImageSize(LeftCamera->Width, LeftCamera->Height))
    {
        std::fprintf(stderr, "Segmira: working image size %d x %d is not usable\n", LeftCamera->Width,
                     LeftCamera->Height);
        return -1;
    }
    Width = LeftCamera->Width;
    Height = LeftCamera->Height;
    // Reuses the array when Init runs again with the same pixel count. The contents are undefined
    // until a frame has been written.
    if (ResizeDepthImage(DepthImage, Width, Height) != 0)
    {
        std::fprintf(stderr, "Segmira: no memory for a %d x %d depth image\n", Width, Height);
        return -1;
    }
    return 0;
}
