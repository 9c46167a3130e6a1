/*
 * Turns the command line into a run over depth frames: it picks the input, detects planar surfaces
 * in each frame, and shows, saves or prints the results. RunSegmira settles window or headless
 * mode and installs the signal handlers, then CQEXApp runs Startup, repeated RunFrame calls (or a
 * batch) and Finish. Within a frame, Acquire fills the depth image, Process fills the active image
 * and stats, and EndFrame steps the input and clears the frame pool, so drawing and saving must
 * happen before it. Stopping is signalled through g_bStop, bStopped and exitCode, which the loop
 * checks between steps.
 */
#include "qexapp.h"

#include "mesh/QEXSegmentation.h"
#include "mesh/qexboundary.h"
#include "qexdepthfile.h"
#include "qeximport.h"
#include "qexbatch.h"
#include "qexplanar_draw.h"
#include "qexprogress.h"
#include "qexsave.h"
#include "qexsegment3d_draw.h"
#include "version.h"

#include "config/qexshipped.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// Set by SIGINT and SIGTERM: the loop ends after the current frame, cleanly.
volatile std::sig_atomic_t g_bStop = 0;

// Setting a volatile sig_atomic_t is one of the few things a signal handler may do, so files,
// windows and the heap are left to the frame loop, which polls the flag.
extern "C" void OnStopSignal(int)
{
    g_bStop = 1;
}

// SEGMIRA_MEM_REPORT set (to anything but "0"): every line of a run without window also gives the
// resident memory and the pools' heap requests so far, for long-run checks (tools/soak.sh).
bool MemReportWanted()
{
    // The environment is read once, at the first call; a later change of the variable has no
    // effect. Initialisation of a local static is thread-safe, so several threads may ask at the
    // same time.
    static const bool bWanted = []
    {
        const char* value = std::getenv("SEGMIRA_MEM_REPORT");
        return value && *value && std::strcmp(value, "0") != 0;
    }();
    return bWanted;
}

// Resident memory of the process in KiB (/proc/self/statm, read without the heap); -1 when unknown.
long ResidentKiB()
{
    const int fd = ::open("/proc/self/statm", O_RDONLY);
    if (fd < 0)
        return -1;
    char text[128];
    // One byte of the buffer is kept back for the terminator written below, which sscanf needs.
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    long pages = 0;
    long residentPages = 0;
    if (std::sscanf(text, "%ld %ld", &pages, &residentPages) != 2)
        return -1;
    // The second field counts resident pages. With pages of 4096 bytes, 300 pages become 300 * 4 =
    // 1200 KiB.
    return residentPages * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Pool of the result figure, bytes.
constexpr int kFigurePoolSize = 1000000;

// The information line under the frame time: baseline, line distance (pixels), font scale, colour
// (blue, green, red: yellow).
constexpr int kInfoBaseline = 32;
constexpr int kInfoLineHeight = 14;
constexpr double kInfoScale = 0.4;
const cv::Scalar kInfoColour(0, 255, 255);

// Shortest time between two updates of the progress indicator: at most 10 per second.
constexpr std::chrono::milliseconds kProgressInterval(100);

// Sensor reads that may fail in a row before the run gives up.
constexpr int kMaxGrabFailures = 10;

// Drawing of the mesh: convex-segment boundaries, or every triangle edge (red, green, blue).
constexpr unsigned char kBoundaryColour[3] = {255, 0, 255};
constexpr unsigned char kMeshColour[3] = {0, 255, 0};

// Processor time of the calling thread in clock ticks: with --jobs every detector has a thread of its
// own, and each frame is charged its own thread's time.
std::clock_t ThreadClock()
{
    timespec t = {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Both parts are brought to ticks before adding. With 1000000 ticks per second, 2 s and
    // 5000000 ns give 2000000 + 5000 = 2005000 ticks; what is left below one tick is cut off.
    return static_cast<std::clock_t>(t.tv_sec * static_cast<long long>(CLOCKS_PER_SEC) +
                                     t.tv_nsec / (1000000000LL / CLOCKS_PER_SEC));
}

double TicksToMs(std::clock_t ticks)
{
    return static_cast<double>(ticks) * 1000.0 / CLOCKS_PER_SEC;
}

// Whether an X display of the form ":N[.S]" or "unix:N[.S]" accepts connections on its local socket
// (the file socket or the abstract one of the same name). Other forms (host names, Wayland) are taken
// as reachable: the window system then reports for itself.
bool DisplayReachable(const char* display)
{
    const char* p = display;
    // Skips the four letters but not the colon, so "unix:0" goes on as ":0" and both forms share
    // the parsing below.
    if (std::strncmp(p, "unix:", 5) == 0)
        p += 4;
    if (*p != ':')
        return true;
    char* end = nullptr;
    // Parsing stops at the first character that is no digit, so ":1.0" yields display 1 and the
    // screen number is ignored. An end still at p + 1 means there were no digits.
    const long n = std::strtol(p + 1, &end, 10);
    if (end == p + 1 || n < 0)
        return true;
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/.X11-unix/X%ld", n);
    for (int bAbstract = 0; bAbstract < 2; ++bAbstract)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Failing to create a socket says nothing about the display, so the answer stays
        // "reachable" and the decision is left to the window system.
        if (fd < 0)
            return true;
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const std::size_t length = std::strlen(path);
        // On the second pass the path is copied one byte further on. The zeroed first byte left in
        // front of it is what marks an abstract socket name on Linux.
        std::memcpy(address.sun_path + bAbstract, path, length);
        // An abstract name is delimited by this size rather than by a terminator, so the exact
        // length matters: a trailing zero would become part of the name. For display 0 the path
        // has 17 characters, which with the 2-byte family field and the leading zero makes 20.
        const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bAbstract + length);
        const bool bConnected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
        ::close(fd);
        if (bConnected)
            return true;
    }
    return false;
}

void FillNoDepth(QEXDepthImage& image)
{
    // The width is widened before multiplying, so the pixel count is computed in std::size_t
    // rather than in int.
    std::fill(image.pData, image.pData + static_cast<std::size_t>(image.width) * image.height, QEX_NO_DEPTH);
}

void PrintUsage(std::FILE* out)
{
    std::fputs("Usage: segmira [options]\n"
               "\n"
               "Finds planar surfaces in depth images and shows them. Frames come from depth images\n"
               "(--images), an OpenNI2 depth sensor, or the numbered depth image files named by\n"
               "\"VS.ImageFileName\".\n"
               "\n"
               "Options:\n"
               "  --images PATH...  these depth images in order: 16-bit PNG or TIFF (millimetres), raw\n"
               "                  Kinect disparity PGM; a folder stands for its depth images in name\n"
               "                  order, a quoted pattern (\"depth/*.png\") for its matches; halved\n"
               "                  (640 x 480 to 320 x 240) like segmira-import does\n"
               "  --scale S       image units per metre of 16-bit images (default 1000; 5000 for TUM)\n"
               "  --full          with --images: keep the images' size\n"
               "  --intrinsics fx,fy,cx,cy\n"
               "                  the depth camera in pixels of the input image (default: the Kinect's)\n"
               "  --config FILE   configuration file instead of \"Segmira.cfg\"; without one, --images\n"
               "                  and --sensor use built-in settings (STRM with PLANAR)\n"
               "  --headless      no window: process the frames one after the other, print one line\n"
               "                  per frame and a summary line on stdout\n"
               "  --frames N      stop after N frames\n"
               "  --sensor URI    open this device URI or OpenNI2 recording (\".oni\" file)\n"
               "  --save DIR      write every processed frame's results into DIR (created when\n"
               "                  missing): frames.csv, and per frame n (00000, 00001, ...)\n"
               "                  n-view.png, n-convex.png, n-planes.png, n-planes.csv, n-mesh.ply\n"
               "  --force         with --save: overwrite results already in DIR\n"
               "  --jobs N        headless over a file sequence or --images: N frames at\n"
               "                  once, one detector and thread each; output in frame\n"
               "                  order as with one job\n"
               "  --paint         paint the planar segments from the first frame on (key p), also in\n"
               "                  the saved n-view.png\n"
               "  --help          show this text\n"
               "  --version       show the version\n"
               "\n"
               "Keys in the window \"Segmira\":\n"
               "  b    background: depth, colour, grey (with a sensor)\n"
               "  c    continuous running on or off\n"
               "  m    all triangle edges or the convex-segment boundaries\n"
               "  p    planar segments (STRM \"PLANAR\") painted in their own colours, or not\n"
               "  i    the information line (frame, source, mode, segments) on or off\n"
               "  z    zoom 2x or 1x\n"
               "  Esc  end (closing the window too)\n"
               "Any other key moves on to the next frame.\n",
               out);
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; null when absent.
const char* OptionValue(int argc, char** argv, int& i, const char* name, bool& bMissing)
{
    // Matching the name is not enough: the character after it must be '=' or the end, so that a
    // longer word starting with the same letters is not taken for this option. The value returned
    // points into argv, and an empty one ("--name=") is returned as an empty string, not as null.
    const std::size_t n = std::strlen(name);
    if (std::strncmp(argv[i], name, n) != 0)
        return nullptr;
    if (argv[i][n] == '=')
        return argv[i] + n + 1;
    if (argv[i][n] != '\0')
        return nullptr;
    if (i + 1 >= argc)
    {
        // Null is returned here as for an option that does not match, so the caller's chain of
        // tests runs on to its end, where the flag selects the "needs a value" message.
        bMissing = true;
        return nullptr;
    }
    // Advancing the caller's index consumes the value, so the loop does not read it again as an
    // option.
    return argv[++i];
}
} // namespace

// Returns -1 when the program should go on to run, 0 when the help or version text was all that
// was asked for, and 2 for a wrong command line; main exits with any result that is not negative.
// Options are checked one by one in the loop, and rules between options after it, so their order
// on the command line does not matter.
int ParseAppOptions(int argc, char** argv, QEXAppOptions& options, std::FILE* out, std::FILE* err)
{
    for (int i = 1; i < argc; ++i)
    {
        const char* arg = argv[i];
        bool bMissing = false;
        const char* value = nullptr;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)
        {
            PrintUsage(out);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0)
        {
            std::fprintf(out, "segmira %s\n", SegmiraVersion());
            return 0;
        }
        if (std::strcmp(arg, "--headless") == 0)
        {
            options.bHeadless = true;
            continue;
        }
        if (std::strcmp(arg, "--force") == 0)
        {
            options.bForce = true;
            continue;
        }
        if (std::strcmp(arg, "--paint") == 0)
        {
            options.bPaint = true;
            continue;
        }
        if ((value = OptionValue(argc, argv, i, "--save", bMissing)))
        {
            if (!*value)
            {
                std::fprintf(err, "segmira: --save needs a folder name\n");
                return 2;
            }
            options.saveDir = value;
            continue;
        }
        if ((value = OptionValue(argc, argv, i, "--config", bMissing)))
        {
            options.configFile = value;
            options.bConfigGiven = true;
            continue;
        }
        if (std::strcmp(arg, "--images") == 0 || std::strncmp(arg, "--images=", 9) == 0)
        {
            // Every argument up to the next option is a path.
            const std::size_t nBefore = options.images.size();
            // "--images" has eight characters, so position 8 holds either the '=' or the
            // terminator. A path that itself starts with two dashes can only be given behind the
            // '=', because the loop below stops at such arguments.
            if (arg[8] == '=')
                options.images.emplace_back(arg + 9);
            while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
                options.images.emplace_back(argv[++i]);
            // Paths of a repeated --images add to the earlier ones, so the size before this option
            // shows whether it brought any.
            if (options.images.size() == nBefore || options.images.back().empty())
            {
                std::fprintf(err, "segmira: --images needs at least one file, folder or pattern\n");
                return 2;
            }
            continue;
        }
        if (std::strcmp(arg, "--full") == 0)
        {
            options.bFull = true;
            continue;
        }
        if ((value = OptionValue(argc, argv, i, "--scale", bMissing)))
        {
            char* end = nullptr;
            const double scale = std::strtod(value, &end);
            // The negated comparison also refuses NaN, for which "scale <= 0" would be false.
            // Infinity is a valid input to strtod and needs the check of its own.
            if (end == value || *end != '\0' || !(scale > 0.0) || !std::isfinite(scale))
            {
                std::fprintf(err, "segmira: --scale needs a positive number of image units per metre, not \"%s\"\n",
                             value);
                return 2;
            }
            options.unitsPerMetre = scale;
            continue;
        }
        if ((value = OptionValue(argc, argv, i, "--intrinsics", bMissing)))
        {
            QEXCameraIntrinsics intrinsics;
            // The numbers are parsed only to report a mistake early; what is kept is the text,
            // which StartVisionSystem puts into the settings.
            if (!ParseIntrinsics(value, intrinsics))
            {
                std::fprintf(err,
                             "segmira: --intrinsics needs fx,fy,cx,cy (four numbers in pixels of the input "
                             "image, fx and fy positive), not \"%s\"\n",
                             value);
                return 2;
            }
            options.intrinsics = value;
            continue;
        }
        if ((value = OptionValue(argc, argv, i, "--sensor", bMissing)))
        {
            options.sensorUri = value;
            continue;
        }
        if ((value = OptionValue(argc, argv, i, "--frames", bMissing)))
        {
            char* end = nullptr;
            const long n = std::strtol(value, &end, 10);
            // A rest after the digits, as in "12x", makes the value invalid. Zero is refused
            // because a maxFrames of 0 means "no limit" elsewhere in the run.
            if (end == value || *end != '\0' || n < 1)
            {
                std::fprintf(err, "segmira: --frames needs a whole number of at least 1, not \"%s\"\n",
                             value);
                return 2;
            }
            options.maxFrames = n;
            continue;
        }
        if ((value = OptionValue(argc, argv, i, "--jobs", bMissing)))
        {
            char* end = nullptr;
            const long n = std::strtol(value, &end, 10);
            // The upper limit is tested while the value is still a long, so the narrowing to int
            // below cannot change it.
            if (end == value || *end != '\0' || n < 1 || n > QEX_MAX_JOBS)
            {
                std::fprintf(err, "segmira: --jobs needs a whole number from 1 to %d, not \"%s\"\n", QEX_MAX_JOBS,
                             value);
                return 2;
            }
            options.jobs = static_cast<int>(n);
            continue;
        }
        // Reached when no test above accepted the argument, or when one recognised its name but
        // found no value behind it.
        if (bMissing)
            std::fprintf(err, "segmira: option %s needs a value\n", arg);
        else
            std::fprintf(err, "segmira: unknown argument \"%s\"\n", arg);
        std::fprintf(err, "Try 'segmira --help'.\n");
        return 2;
    }
    // Catches an empty value such as "--config="; without the option the default name stands.
    if (options.configFile.empty())
    {
        std::fprintf(err, "segmira: --config needs a file name\n");
        return 2;
    }
    if (options.bForce && options.saveDir.empty())
    {
        std::fprintf(err, "segmira: --force only applies with --save DIR\n");
        return 2;
    }
    if (!options.images.empty() && !options.sensorUri.empty())
    {
        std::fprintf(err, "segmira: --images and --sensor cannot be given together\n");
        return 2;
    }
    // Use of --scale is recognised by its value, so a scale equal to the default is accepted
    // without images as well.
    if (options.images.empty() && (options.bFull || options.unitsPerMetre != QEX_IMPORT_MILLIMETRES))
    {
        std::fprintf(err, "segmira: --scale and --full only apply with --images\n");
        return 2;
    }
    return -1;
}

// Estimates the time left from the average rate so far: 30 of 90 frames in 10 s give 3.0 fps and
// 60 / 3.0 = 20 s left. A total of 0 means that the length is unknown and leaves out both the
// total and the estimate.
std::string FormatProgress(long done, long total, double seconds)
{
    const double fps = seconds > 0.0 ? done / seconds : 0.0;
    char text[96];
    if (total > 0)
    {
        // The count done includes skipped frames while a --frames limit counts processed ones, so
        // it can pass the total; the bound keeps the estimate from going negative.
        const long left = std::max(0L, total - done);
        const double secondsLeft = fps > 0.0 ? left / fps : 0.0;
        std::snprintf(text, sizeof text, "frame %ld/%ld  %.1f fps  %.0f s left", done, total, fps, secondsLeft);
    }
    else
        std::snprintf(text, sizeof text, "frame %ld  %.1f fps", done, fps);
    return text;
}

CQEXApp::CQEXApp(const QEXAppOptions& appOptions) : options(appOptions) {}

CQEXApp::~CQEXApp() = default;

// Runs before the vision system is created, because imageWidth and imageHeight found here become
// its working size. Returns 1 when not a single image can be read.
int CQEXApp::StartImages()
{
    imageFiles = ExpandImageArguments(options.images, "Segmira", std::cerr);
    std::string error;
    // The first image that can be read fixes the working size; those before it are reported.
    double medianMm = -1.0;
    while (iImage < imageFiles.size())
    {
        if (ImportDepthFile(imageFiles[iImage], options.unitsPerMetre, options.bFull, imageFrame, imageWidth,
                            imageHeight, error, &medianMm))
            break;
        std::fprintf(stderr, "Segmira: depth image %s; skipped\n", error.c_str());
        ++iImage;
    }
    if (iImage >= imageFiles.size())
    {
        std::fprintf(stderr, "Segmira: none of the images given with --images can be read\n");
        return 1;
    }
    // The unreadable images at the front are dropped, so index 0 is the image just read and the
    // messages about them are not repeated during the run.
    imageFiles.erase(imageFiles.begin(), imageFiles.begin() + static_cast<std::ptrdiff_t>(iImage));
    iImage = 0;
    // The decoded frame is kept, and LoadImageFrame uses it for the first frame instead of reading
    // the file a second time.
    bImageFrameReady = true;
    const std::string warning =
        DepthPlausibilityWarning(medianMm, imageFiles.front(), QEX_SCALE_HINT);
    if (!warning.empty())
        std::fprintf(stderr, "Segmira: warning: %s\n", warning.c_str());
    return 0;
}

int CQEXApp::StartVisionSystem()
{
    const char* configFile = options.configFile.c_str();
    bool bReadable = false;
    // The file is opened only to learn whether it can be read; its contents are left to VS.Init.
    if (std::FILE* f = std::fopen(configFile, "r"))
    {
        std::fclose(f);
        bReadable = true;
    }
    // Built-in settings are used only when the input comes from the command line and no
    // configuration was named. A configuration given with --config must be readable, and a run
    // without images or sensor needs a file to name its input.
    const bool bOwnInput = !imageFiles.empty() || !options.sensorUri.empty();
    if (!bReadable && (options.bConfigGiven || !bOwnInput))
    {
        std::fprintf(stderr, "Segmira: configuration file \"%s\" cannot be read%s\n", configFile,
                     options.bConfigGiven ? "" : "; run in its folder, or give --config FILE, --images PATH... or --sensor URI");
        return 1;
    }

    // The sensor's 640 x 480 geometry halved, or the images' size after the import's halving.
    const int kinectScale = !imageFiles.empty() && options.bFull ? 1 : 2;
    // Without images the scale is 2, which gives 320 x 240. With images the size comes from the
    // first readable one, already halved unless --full was given.
    VS.CameraWidth = imageFiles.empty() ? 640 / kinectScale : imageWidth;
    VS.CameraHeight = imageFiles.empty() ? 480 / kinectScale : imageHeight;
    if (!bReadable)
    {
        // The settings text replaces the missing file: the shipped segmentation settings, then the
        // Kinect model at the scale that fits the working size, 1 for full-size images and 2
        // otherwise.
        VS.SettingsText = QEX_SHIPPED_SEGMENTATION;
        VS.SettingsText += "StereoVision.Method: KINECT\n";
        VS.SettingsText += "StereoVision.Kinect.Scale: " + std::to_string(kinectScale) + "\n";
    }
    // Added whether or not a configuration file is read, so --intrinsics works beside a file too.
    if (!options.intrinsics.empty())
        VS.SettingsText += "StereoVision.Kinect.Intrinsics: " + options.intrinsics + "\n";

    VS.CreateParamList();
    if (VS.Init(bReadable ? configFile : nullptr) != 0)
        return 1;
    if (!bReadable)
        std::fprintf(stderr,
                     "Segmira: no configuration file \"%s\"; built-in settings: STRM with PLANAR, the Kinect "
                     "model at %d x %d with %s%s\n",
                     configFile, VS.StereoVision.Width, VS.StereoVision.Height,
                     options.intrinsics.empty() ? "the Kinect's intrinsics" : "the intrinsics ",
                     options.intrinsics.c_str());
    return 0;
}

// Prepares everything the frame loop relies on and returns 0, or the exit code when the run cannot
// start. The order matters: images fix the size for the vision system, whose depth image in turn
// gives the size of all display images.
int CQEXApp::Startup()
{
    if (!options.images.empty())
        if (int code = StartImages())
            return code;
    if (int code = StartVisionSystem())
        return code;
    if (FrameModeOf(VS.Detector.EffectiveFlags(QEX_PSD_MAIN_LOOP_FLAGS)) == QEX_FRAME_REGION)
        std::fprintf(stderr,
                     "Segmira: configuration \"%s\" selects REGION/EDGE segmentation, which grows planar "
                     "surfaces over a given segmentation of the image into regions; nothing in this program "
                     "makes such regions, so every frame will have 0 planar segments\n",
                     options.configFile.c_str());

    GUI.pMem = &VS.Mem0;
    GUI.pMem2 = &VS.Mem;
    // No windows in headless mode, nor when a key source replaces the keyboard; the figure is
    // still created below and can be composed and saved.
    GUI.bWindows = options.bHeadless || keySource ? 0 : 1;
    GUI.pStopFlag = &g_bStop;
    GUI.Init();

    QEXDepthImage& depth = VS.StereoVision.DepthImage;
    // Defined content before the first frame: without input the frame shows no depth.
    FillNoDepth(depth);
    const int w = depth.width;
    const int h = depth.height;

    const char* pUri = options.sensorUri.empty() ? nullptr : options.sensorUri.c_str();
    // Images given on the command line are the input; no sensor is looked for. A further detector
    // of --jobs reads files only: the first one has looked for the sensor. A recording advances one
    // frame per step of the loop, with a window too: played at its recorded pace it would skip the
    // frames that come while the window waits for a key.
    bSensor = !options.bLane && imageFiles.empty() && VS.Kinect.Open(pUri, w, h, QEX_KINECT_UNPACED);
    if (!bSensor && imageFiles.empty() && !options.bLane)
    {
        // A sensor the user named is required; the default one is optional.
        if (pUri)
        {
            std::fprintf(stderr, "Segmira: sensor \"%s\" cannot be opened\n", pUri);
            return 1;
        }
        if (options.bHeadless)
            std::fprintf(stderr, "Kinect is not available.\n");
        else
            GUI.Message("Kinect is not available.\npress any key", 400, 100, cv::Scalar(0, 128, 255), 1);
    }
    else if (bSensor)
    {
        // The name is stored in a member because stats.source only points to its characters and
        // must stay valid from frame to frame.
        OniDeviceInfo info;
        if (pUri)
            sensorName = pUri;
        else if (oniDeviceGetInfo(VS.Kinect.Device, &info) == ONI_STATUS_OK)
            sensorName = info.uri;
        else
            sensorName = "sensor";
    }

    colourImage = cv::Mat::zeros(h, w, CV_8UC3);
    greyImage = cv::Mat::zeros(h, w, CV_8UC1);
    displayImage = cv::Mat::zeros(h, w, CV_8UC3);
    zoomedImage = cv::Mat::zeros(2 * h, 2 * w, CV_8UC3);

    pFigure = GUI.OpenFigure("Segmira", kFigurePoolSize);
    // Assigning a cv::Mat shares its pixels, so drawing on the figure writes into displayImage and
    // refilling displayImage changes the figure. That lasts as long as the background copies keep
    // this size and type, since OpenCV then reuses the buffer.
    pFigure->image = displayImage;
    pFigure->lineHeight = 16;
    InitFont(pFigure->font, cv::FONT_HERSHEY_SIMPLEX, 0.5, 0.5, 0.0, 2, 8);

    displayMode = 0;
    // A sensor or recording runs on by itself from the start; image files wait for a key after
    // each frame until continuous running is switched on.
    bContinuous = bSensor;
    bMeshView = false;
    bPlanarView = options.bPaint;
    zoom = 1;
    // Scratch copy of the sequence name, terminator included, in which InputHasNextFrame can look
    // ahead without moving the real name.
    if (VS.ImageFileName)
        nextName.assign(std::strlen(VS.ImageFileName) + 1, '\0');
    // Room for the frame times of a typical run; longer runs grow it now and then.
    frameMs.reserve(
        static_cast<std::size_t>(options.maxFrames > 0 ? std::min(options.maxFrames, 65536L) : 4096));

    // Last, so that a folder that cannot take the results stops the run before any frame, and no
    // earlier start-up failure leaves a folder behind.
    if (!options.saveDir.empty() && !options.bLane)
    {
        pSaver = std::make_unique<CQEXSaver>();
        if (pSaver->Open(options.saveDir, options.bForce, w, h) != 0)
        {
            pSaver.reset();
            return 1;
        }
        // The view file is the figure's image, also without a window.
        bComposeHeadless = true;
    }
    // The progress line is meant for a person at a terminal: it is left out when stderr goes to a
    // file or pipe, and for the further detectors of --jobs, which would each write their own.
    if (options.bHeadless && !options.bLane && ::isatty(::fileno(stderr)))
        pProgress = stderr;
    // Taken at the end of start-up, so the wall time and frame rate of the summary leave out
    // loading the configuration and opening the sensor.
    runStart = std::chrono::steady_clock::now();
    return 0;
}

// Brings the current image into the depth image; false means that it was reported and must be
// skipped. The depth image is untouched on failure.
bool CQEXApp::LoadImageFrame()
{
    const std::string& file = imageFiles[iImage];
    std::string error;
    if (!bImageFrameReady &&
        !ImportDepthFile(file, options.unitsPerMetre, options.bFull, imageFrame, imageWidth, imageHeight, error))
    {
        std::fprintf(stderr, "Segmira: depth image %s; frame skipped\n", error.c_str());
        return false;
    }
    // Cleared once the first frame is used, so that each later call reads its file.
    bImageFrameReady = false;
    QEXDepthImage& depth = VS.StereoVision.DepthImage;
    // The working size was fixed by the first image, but each file is imported with a size of its
    // own. Without this check the copy below could run past the end of the depth image or fill
    // only part of it.
    if (imageWidth != depth.width || imageHeight != depth.height)
    {
        std::fprintf(stderr, "Segmira: depth image \"%s\" is %d x %d, not the working size %d x %d; frame skipped\n",
                     file.c_str(), imageWidth, imageHeight, depth.width, depth.height);
        return false;
    }
    std::copy(imageFrame.begin(), imageFrame.end(), depth.pData);
    return true;
}

// Puts the next input into the depth image and returns true when it is to be processed. False has
// two meanings, told apart by the flags: bStopped ends the run, while bFrameSkipped lets it go on
// with this frame left unprocessed.
bool CQEXApp::Acquire()
{
    stats = QEXFrameStats{};
    // Frames are numbered by the count of processed ones, so a skipped input takes no number and
    // leaves no gap in the output.
    stats.frame = static_cast<long>(frameMs.size());
    QEXDepthImage& depth = VS.StereoVision.DepthImage;
    // The working size is taken from the active image rather than from the depth image, because
    // loading a file can change the latter's size.
    const int w = VS.AImage.Width;
    const int h = VS.AImage.Height;

    if (bSensor)
    {
        stats.source = sensorName.c_str();
        const int result = VS.Kinect.Grab(&depth, &colourImage, nullptr, &greyImage);
        // Any good frame resets the count, so only an unbroken row of failures ends the run. Below
        // the limit a failed read is let through, and the frame is processed with what the depth
        // image then holds.
        if (result == QEX_GRAB_OK)
            nGrabFailures = 0;
        else if (result == QEX_GRAB_END_OF_RECORDING)
        {
            // Nothing new: a run without window has ended already; a window shows the last frame again.
            if (options.bHeadless)
            {
                bStopped = true;
                return false;
            }
        }
        else if (++nGrabFailures >= kMaxGrabFailures)
        {
            std::fprintf(stderr, "Segmira: sensor \"%s\" delivered no frame %d times in a row; stopping\n",
                         sensorName.c_str(), nGrabFailures);
            bStopped = true;
            exitCode = 1;
            return false;
        }
    }
    else if (!imageFiles.empty())
    {
        // Points into the list's string, which stays unchanged while frames run; the index moves
        // on only in EndFrame, after the name has been printed and saved.
        stats.source = imageFiles[iImage].c_str();
        // Past the end of the list the last image stays, as with the file sequence.
        if (!bSequenceEnded && !LoadImageFrame())
        {
            bFrameSkipped = true;
            // Clearing the active image and the time keeps the display of a skipped frame from
            // showing the previous frame's results.
            VS.AImage.Clear();
            elapsed = 0;
            return false;
        }
    }
    else if (VS.ImageFileName)
    {
        stats.source = VS.ImageFileName;
        // Past the end of the sequence the name holds the limit, which names no file: the last image
        // is shown again without a failed read (and its message) on every frame.
        if (!bSequenceEnded)
            LoadDepthImage(VS.ImageFileName, depth);
    }
    else
    {
        stats.source = "-";
    }

    bFrameSkipped = depth.width != w || depth.height != h;
    if (bFrameSkipped)
    {
        // The detector reads working-size arrays; an image of another size never reaches it.
        std::fprintf(stderr,
                     "Segmira: depth image \"%s\" is %d x %d, not the working size %d x %d; frame skipped\n",
                     stats.source, depth.width, depth.height, w, h);
        // Back to the working size and without depth, so that the display code and the next frame
        // find an image of the size they expect.
        ResizeDepthImage(depth, w, h);
        FillNoDepth(depth);
        VS.AImage.Clear();
        elapsed = 0;
        return false;
    }
    return true;
}

// Runs the detection steps on the acquired depth image and gathers the figures of the frame in
// stats. The results stay in the active image, with memory from VS.Mem, until EndFrame.
void CQEXApp::Process()
{
    CQEXAImage& image = VS.AImage;
    CQEXPlanarSurfaceDetector& detector = VS.Detector;

    const auto wallStart = std::chrono::steady_clock::now();
    // Two clocks are read: the thread's processor time becomes ms, the steady clock wallMs. They
    // differ when the thread has to wait for a core or when work is done on other threads.
    const std::clock_t start = ThreadClock();
    const QEXFrameSteps steps =
        RunFrameSteps(detector, image, &VS.StereoVision.DepthImage, &VS.Mem, &VS.Mem2, VS.ConvexThr);
    stats.mode = steps.mode;
    stats.convex = steps.convex;
    // Stopped right after the detection steps, so marking the boundaries and counting the
    // triangles below are not charged to the frame.
    elapsed = ThreadClock() - start;
    stats.wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count();
    stats.ms = TicksToMs(elapsed);
    if (stats.mode == QEX_FRAME_STRM)
        MarkMeshSegmentBoundaries(detector, &image.RegionClass, &VS.Mem2);

    stats.points = detector.nPoints;
    // Which counts have a meaning depends on the mode that ran: the same RegionClass holds
    // triangles after STRM and is counted as 3D segments in 3D mode, so only the matching fields
    // are filled.
    switch (stats.mode)
    {
    case QEX_FRAME_STRM:
        stats.triangles = image.RegionClass.Chain.count;
        for (const QEXPtrChainElement* e = image.RegionClass.Chain.pFirst; e; e = e->pNext)
            stats.valid += !(static_cast<const CQEXObject2*>(e->pRecord)->flags & QEX_TRIANGLE_INVALID);
        stats.planar = image.SurfaceClass.Chain.count;
        break;
    case QEX_FRAME_REGION:
        stats.planar = image.SurfaceClass.Chain.count;
        break;
    case QEX_FRAME_3D:
        stats.segments3d = CountSegments3D(&image.RegionClass);
        break;
    default:
        break;
    }
}

// Redraws the whole view from the current frame: the background first, then the segments, the text
// last so that nothing covers it. It starts from a cleared figure, which is why RunFrame and
// SaveFrame may call it several times for one frame.
void CQEXApp::ComposeView()
{
    pFigure->Clear();
    switch (displayMode)
    {
    case 1:
        colourImage.copyTo(displayImage);
        break;
    case 2:
        // The view has three channels, so the grey image is expanded before coloured lines can be
        // drawn on it.
        cv::cvtColor(greyImage, displayImage, cv::COLOR_GRAY2BGR);
        break;
    default:
        DepthToDisplay(VS.StereoVision.DepthImage, displayImage);
        break;
    }
    // Both sizes are kept current whatever the zoom, so that 'z' never shows a stale background.
    ZoomImage(displayImage, zoomedImage, 2);

    if (stats.mode == QEX_FRAME_STRM)
    {
        // Painted before the edges, which would otherwise disappear under the filled segments.
        if (bPlanarView)
            DrawPlanarSegments(pFigure->image, VS.Detector, VS.AImage.RegionClass, VS.AImage.SurfaceClass);
        if (bMeshView)
            DrawSegments(pFigure, VS.AImage.RegionClass.Chain, VS.AImage.Width, kMeshColour, 1, 0, 0);
        else
            DrawSegments(pFigure, VS.AImage.RegionClass.Chain, VS.AImage.Width, kBoundaryColour, 2,
                         QEX_EDGE_BOUNDARY, QEX_EDGE_BOUNDARY);
    }
    else if (stats.mode == QEX_FRAME_3D)
    {
        DrawSegments3D(pFigure->image, &VS.AImage.RegionClass, zoom);
    }
    GUI.DrawFigure(pFigure, 0, 0, zoom);

    char text[64];
    // A skipped frame shows 0 ms here, since Acquire sets its time to zero.
    std::snprintf(text, sizeof text, "Exec. Time = %4.0f ms", TicksToMs(elapsed));
    const QEXFont& font = pFigure->font;
    cv::putText(pFigure->image, text, cv::Point(0, 1 * pFigure->lineHeight), font.face, font.hscale,
                cv::Scalar(255, 0, 0), font.thickness, font.lineType);
    if (bInfoLine)
        DrawInfoLines();
}

void CQEXApp::DrawInfoLines()
{
    const char* source = stats.source ? stats.source : "-";
    // Only the name behind the last slash is shown, and the formats below cut it at 40 characters,
    // which leaves room in the buffer for the numbers.
    if (const char* slash = std::strrchr(source, '/'))
        source = slash + 1;
    char text[128];
    switch (stats.mode)
    {
    case QEX_FRAME_STRM:
        std::snprintf(text, sizeof text, "frame %ld  %.40s  STRM  %d planar", stats.frame, source, stats.planar);
        break;
    case QEX_FRAME_REGION:
        std::snprintf(text, sizeof text, "frame %ld  %.40s  REGION  %d planar", stats.frame, source, stats.planar);
        break;
    case QEX_FRAME_3D:
        std::snprintf(text, sizeof text, "frame %ld  %.40s  3D  %d segments", stats.frame, source, stats.segments3d);
        break;
    default:
        std::snprintf(text, sizeof text, "frame %ld  %.40s", stats.frame, source);
        break;
    }
    const QEXFont& font = pFigure->font;
    // Yellow on a black rim, readable over any background.
    const auto put = [&](const char* line, int baseline)
    {
        cv::putText(pFigure->image, line, cv::Point(1, baseline), font.face, kInfoScale, cv::Scalar(0, 0, 0), 3,
                    font.lineType);
        cv::putText(pFigure->image, line, cv::Point(1, baseline), font.face, kInfoScale, kInfoColour, 1,
                    font.lineType);
    };
    // The lines sit below the frame time, whose baseline is at 16: this one at 32, the end notice
    // at 32 + 14 = 46.
    put(text, kInfoBaseline);
    if (AtEndOfInput())
        put("end of sequence", kInfoBaseline + kInfoLineHeight);
}

bool CQEXApp::AtEndOfInput()
{
    // An image list and a recording know their end at once; a file sequence is looked ahead of only
    // where the window needs it, so without one its end shows once it has been reached.
    return bSequenceEnded || ((!imageFiles.empty() || bSensor) && !InputHasNextFrame());
}

// Applies a key to the view settings. True asks RunFrame to show the same frame again, false to
// move on; while running continuously RunFrame moves on in both cases. Esc falls to the default
// branch here and is acted on by the caller.
bool CQEXApp::HandleKey(int keyCode)
{
    switch (keyCode)
    {
    case QEX_KEY_BACKGROUND:
        // Cycles through depth, colour and grey, which only a sensor delivers. Registration is
        // requested for the two camera backgrounds and dropped for depth, and the key moves on to
        // a new frame instead of redrawing.
        if (bSensor)
            displayMode = (displayMode + 1) % 3;
        VS.Kinect.SetRegistration(displayMode != 0);
        return false;
    case QEX_KEY_CONTINUOUS:
        // Past the end there is nothing to run on to: the last frame stays.
        if (bSequenceEnded)
        {
            bContinuous = false;
            return true;
        }
        bContinuous = !bContinuous;
        // Switched off: the same frame stays on screen, waiting for the next key.
        return !bContinuous;
    case QEX_KEY_MESH:
        bMeshView = !bMeshView;
        return true;
    case QEX_KEY_PLANAR:
        bPlanarView = !bPlanarView;
        return true;
    case QEX_KEY_INFO:
        bInfoLine = !bInfoLine;
        return true;
    case QEX_KEY_ZOOM:
        SetZoom(zoom == 1 ? 2 : 1);
        return true;
    default:
        return false;
    }
}

// Only chooses which of the two images the figure draws on; the picture is not redrawn, so a
// ComposeView must follow before it is shown or saved.
void CQEXApp::SetZoom(int factor)
{
    zoom = factor;
    pFigure->image = zoom == 2 ? zoomedImage : displayImage;
}

// Tells whether another input follows, without advancing: the image index and the sequence name
// stay as they are, and EndFrame does the step itself.
bool CQEXApp::InputHasNextFrame()
{
    if (!imageFiles.empty())
        return iImage + 1 < imageFiles.size();
    if (bSensor)
        return !VS.Kinect.bEndOfRecording;
    if (!VS.ImageFileName || nextName.empty())
        return false;
    // Copies the terminator too, since nextName was sized one longer than the name. The copy is
    // stepped to the next file and then thrown away.
    std::memcpy(nextName.data(), VS.ImageFileName, nextName.size());
    return NextFileInSequence(nextName.data(), QEX_SEQUENCE_PATTERN, QEX_SEQUENCE_LIMIT) != 0;
}

// Marks the end and tells the user once: RunFrame calls it only while bSequenceEnded is still
// false. Switching continuous running off makes the window wait for keys on the last frame instead
// of running on.
void CQEXApp::ReportEndOfSequence()
{
    bSequenceEnded = true;
    bContinuous = false;
    if (!imageFiles.empty())
        std::fprintf(stderr,
                     "Segmira: end of the image list: \"%s\" is its last image; the last frame stays in the "
                     "window (Esc ends)\n",
                     imageFiles.back().c_str());
    else if (bSensor)
        std::fprintf(stderr,
                     "Segmira: end of the recording \"%s\" after %d frames; the last frame stays in the window "
                     "(Esc ends)\n",
                     sensorName.c_str(), VS.Kinect.nFramesGrabbed);
    else if (VS.ImageFileName)
        std::fprintf(stderr,
                     "Segmira: end of the sequence: \"%s\" is its last file; the last frame stays in the window "
                     "(Esc ends)\n",
                     VS.ImageFileName);
}

// Steps to the next input and returns whether there is one. It must be the last step of a frame:
// clearing Mem invalidates the detection results that drawing, saving and the onFrame callback
// read.
bool CQEXApp::EndFrame()
{
    bool bMore = false;
    if (!imageFiles.empty())
    {
        bMore = iImage + 1 < imageFiles.size();
        // The index stops at the last image, so it remains valid for the source name after the end
        // of the list.
        if (bMore)
            ++iImage;
    }
    else if (bSensor)
        bMore = !VS.Kinect.bEndOfRecording;
    else if (VS.ImageFileName)
        bMore = NextFileInSequence(VS.ImageFileName, QEX_SEQUENCE_PATTERN, QEX_SEQUENCE_LIMIT) != 0;
    if (!bMore)
        bSequenceEnded = true;
    VS.Mem.Clear();
    return bMore;
}

// Writes the frame's results and returns false on failure, after setting the exit code and
// bStopped. A run without --save counts as success, so callers need not ask first.
bool CQEXApp::SaveFrame()
{
    if (!pSaver || !pFigure)
        return true;
    // The view file has the working size whatever the window's zoom.
    const int shownZoom = zoom;
    if (shownZoom != 1)
    {
        // SetZoom only switches the image, so the view is composed again at working size before
        // saving, and once more at the window's zoom afterwards.
        SetZoom(1);
        ComposeView();
    }
    const int result = pSaver->SaveFrame(VS, pFigure->image, stats);
    if (shownZoom != 1)
    {
        SetZoom(shownZoom);
        ComposeView();
    }
    if (result == 0)
        return true;
    exitCode = 1;
    bStopped = true;
    return false;
}

void CQEXApp::Report() const
{
    std::fprintf(
        pOut, "frame=%ld source=%s points=%d triangles=%d valid=%d convex=%d planar=%d segments3d=%d ms=%.3f",
        stats.frame, stats.source, stats.points, stats.triangles, stats.valid, stats.convex, stats.planar,
        stats.segments3d, stats.ms);
    if (MemReportWanted())
        std::fprintf(pOut, " rss_kb=%ld heap_requests=%ld", ResidentKiB(), CQEXMem::HeapRequests());
    std::fputc('\n', pOut);
    // Flushed line by line, so a program reading the output through a pipe sees each frame as soon
    // as it is done.
    std::fflush(pOut);
}

// Takes one input through acquiring, processing, output and clean-up; returns false when the run
// is to end. In a window the same frame may be shown many times before the function goes on.
bool CQEXApp::RunFrame()
{
    if (g_bStop)
        return false;
    // Progress is timed from the first frame, so the rate does not include the time spent between
    // start-up and the loop.
    if (nInputFrames == 0)
        progressStart = std::chrono::steady_clock::now();
    const bool bProcess = Acquire();
    // Only a stop ends the frame here. A skipped input goes on, is shown in the window and stepped
    // over by EndFrame, but is neither processed, reported nor saved.
    if (bStopped)
        return false;
    ++nInputFrames;
    if (bProcess)
        Process();

    if (!options.bHeadless)
    {
        // The end is known before the frame is shown, so that its display stays for the keys.
        if (!bSequenceEnded && !InputHasNextFrame())
            ReportEndOfSequence();
        bool bFirstPass = true;
        for (;;)
        {
            ComposeView();
            GUI.ShowFigure(pFigure);
            // A redisplay after a key passes through this loop again; the first-pass flag keeps
            // the callback and the saving to one call per frame.
            if (bFirstPass && bProcess && onFrame)
                onFrame(*this, stats);
            if (bFirstPass && bProcess && !SaveFrame())
                break;
            bFirstPass = false;
            key = keySource ? keySource(*this, bContinuous ? 1 : 0) : GUI.WaitKey(pFigure, bContinuous ? 1 : 0);
            // Before the end of input the loop is left unless the key asked for a redisplay and
            // running is not continuous. Pressing m on a waiting frame thus redraws it, while
            // during continuous running the new setting simply shows in the next frame.
            bRedisplay = HandleKey(key);
            if (key == QEX_KEY_ESC || g_bStop || bStopped)
                break;
            // Past the end every key shows the last frame again; only Esc (or closing) ends.
            if (!bSequenceEnded && !(bRedisplay && !bContinuous))
                break;
        }
    }
    else if (bProcess)
    {
        if (bComposeHeadless)
            ComposeView();
        if (onFrame)
            onFrame(*this, stats);
        // The result need not be looked at here: a failure has set bStopped, which ends the run
        // below, after this frame's line has been printed.
        SaveFrame();
        Report();
        UpdateProgress(false);
    }
    // Skipped inputs add no time, so they count neither in the median nor in the frame numbers nor
    // towards the --frames limit.
    if (bProcess)
        frameMs.push_back(stats.ms);

    // Called before the tests for stopping, so the frame pool is cleared on the last frame too.
    const bool bMore = EndFrame();
    if (key == QEX_KEY_ESC || g_bStop || bStopped)
        return false;
    if (options.maxFrames > 0 && static_cast<long>(frameMs.size()) >= options.maxFrames)
        return false;
    return bMore;
}

// Shows or refreshes the progress line, at most once per interval, or removes it when bFinal is
// set. Does nothing in runs where Startup chose no stream for it.
void CQEXApp::UpdateProgress(bool bFinal)
{
    if (!pProgress)
        return;
    if (bFinal)
    {
        // The indicator leaves no trace: the terminal line is cleared, stderr given back.
        pProgressLine.reset();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // A message clears the line; it comes back with the next frame rather than after the interval.
    const bool bCleared = pProgressLine && !pProgressLine->Shown();
    // A start value of zero means that nothing has been shown yet, so the first call is not held
    // back by the interval.
    if (!bCleared && progressShown != std::chrono::steady_clock::time_point{} &&
        now - progressShown < kProgressInterval)
        return;
    progressShown = now;
    long total = static_cast<long>(imageFiles.size());
    // The smaller of list length and limit counts: 100 images with --frames 30 give 30. With
    // neither known the total stays 0, and the line shows no estimate.
    if (options.maxFrames > 0)
        total = total > 0 ? std::min(total, options.maxFrames) : options.maxFrames;
    const double seconds = std::chrono::duration<double>(now - progressStart).count();
    if (!pProgressLine)
        pProgressLine = std::make_unique<CQEXProgress>(pProgress, pProgress == stderr);
    pProgressLine->Show(FormatProgress(nInputFrames, total, seconds));
}

// Closes the run after the last frame. The progress line goes first, so that messages and the
// summary do not land on it, and the saver is closed before the return of exitCode, because an
// error while closing must still reach it.
void CQEXApp::Finish()
{
    UpdateProgress(true);
    if (pSaver && pSaver->Close() != 0)
        exitCode = 1;
    GUI.CloseFigure("Segmira");
    pFigure = nullptr;
    colourImage.release();
    greyImage.release();
    displayImage.release();
    zoomedImage.release();
    if (options.bHeadless)
    {
        double median = 0.0;
        double maximum = 0.0;
        if (!frameMs.empty())
        {
            // Sorted in a copy, which keeps frameMs in frame order.
            std::vector<double> sorted = frameMs;
            std::sort(sorted.begin(), sorted.end());
            const std::size_t n = sorted.size();
            // An even count takes the mean of the two middle values: 4, 6, 10 and 20 ms give (6 +
            // 10) / 2 = 8 ms.
            median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
            maximum = sorted.back();
        }
        // A runEnd that has been set takes precedence over the present moment; its zero value
        // means that it has not.
        const auto end =
            runEnd != std::chrono::steady_clock::time_point{} ? runEnd : std::chrono::steady_clock::now();
        const double wallS = std::chrono::duration<double>(end - runStart).count();
        std::fprintf(pOut, "frames=%zu median_ms=%.3f max_ms=%.3f wall_s=%.3f fps=%.2f\n", frameMs.size(), median,
                     maximum, wallS, wallS > 0.0 ? static_cast<double>(frameMs.size()) / wallS : 0.0);
        std::fflush(pOut);
    }
}

// Returns the exit code of the run. When start-up fails, its code is returned at once, without
// Finish and therefore without a summary line.
int CQEXApp::Run()
{
    if (int code = Startup())
        return code;
    // Several jobs where the batch can give the one-job output; else frame by frame.
    if (options.jobs <= 1 || !CQEXBatch(*this).Run())
    {
        // The frame's work is all done in the condition; the loop ends at the first false.
        while (RunFrame())
        {
        }
    }
    Finish();
    return exitCode;
}

// Gives code outside these functions a way to see the stop flag, which has internal linkage.
bool QEXStopRequested()
{
    return g_bStop != 0;
}

int RunSegmira(const QEXAppOptions& appOptions)
{
    // Worked on as a copy, because a missing display switches the run to headless without changing
    // the caller's options.
    QEXAppOptions options = appOptions;
    if (!options.bHeadless)
    {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display)
        {
            std::fprintf(stderr, "Segmira: no display (DISPLAY is not set); running headless\n");
            options.bHeadless = true;
        }
        else if (!DisplayReachable(display))
        {
            std::fprintf(stderr, "Segmira: display \"%s\" cannot be reached; running headless\n", display);
            options.bHeadless = true;
        }
    }
    // The program reports its own failures; the library's warnings would repeat them.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    // Reset before the handlers are installed: a stop left from an earlier run would end this one
    // at once, and resetting later could lose a signal that has just arrived.
    g_bStop = 0;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    CQEXApp app(options);
    const int code = app.Run();
    // With the default actions back in place, an interrupt after the run ends the process again
    // instead of only setting a flag that no loop reads.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return code;
}
