#include "qexapp.h"

#include "mesh/QEXSegmentation.h"
#include "qexdepthfile.h"
#include "qexplanar_draw.h"
#include "qexsave.h"
#include "qexsegment3d_draw.h"
#include "version.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// Set by SIGINT and SIGTERM: the loop ends after the current frame, cleanly.
volatile std::sig_atomic_t g_bStop = 0;

extern "C" void OnStopSignal(int)
{
    g_bStop = 1;
}

// SEGMIRA_MEM_REPORT set (to anything but "0"): every line of a run without window also gives the
// resident memory and the pools' heap requests so far, for long-run checks (tools/soak.sh).
bool MemReportWanted()
{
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
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    long pages = 0;
    long residentPages = 0;
    if (std::sscanf(text, "%ld %ld", &pages, &residentPages) != 2)
        return -1;
    return residentPages * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Pattern and limit of the numbered depth image files.
constexpr const char* kSequencePattern = "00000-D.txt";
constexpr int kSequenceLimit = 10000;

// Pool of the result figure, bytes.
constexpr int kFigurePoolSize = 1000000;

// Sensor reads that may fail in a row before the run gives up.
constexpr int kMaxGrabFailures = 10;

// Drawing of the mesh: convex-segment boundaries, or every triangle edge (red, green, blue).
constexpr unsigned char kBoundaryColour[3] = {255, 0, 255};
constexpr unsigned char kMeshColour[3] = {0, 255, 0};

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
    if (std::strncmp(p, "unix:", 5) == 0)
        p += 4;
    if (*p != ':')
        return true;
    char* end = nullptr;
    const long n = std::strtol(p + 1, &end, 10);
    if (end == p + 1 || n < 0)
        return true;
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/.X11-unix/X%ld", n);
    for (int bAbstract = 0; bAbstract < 2; ++bAbstract)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0)
            return true;
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const std::size_t length = std::strlen(path);
        std::memcpy(address.sun_path + bAbstract, path, length);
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
    std::fill(image.pData, image.pData + static_cast<std::size_t>(image.width) * image.height, QEX_NO_DEPTH);
}

void PrintUsage(std::FILE* out)
{
    std::fputs("Usage: segmira [options]\n"
               "\n"
               "Finds planar surfaces in depth images and shows them. Frames come from an OpenNI2 depth\n"
               "sensor, or else from the numbered depth image files named by \"VS.ImageFileName\".\n"
               "\n"
               "Options:\n"
               "  --config FILE   configuration file instead of \"Segmira.cfg\"\n"
               "  --headless      no window: process the frames one after the other, print one line\n"
               "                  per frame and a summary line on stdout\n"
               "  --frames N      stop after N frames\n"
               "  --sensor URI    open this device URI or OpenNI2 recording (\".oni\" file)\n"
               "  --save DIR      write every processed frame's results into DIR (created when\n"
               "                  missing): frames.csv, and per frame n (00000, 00001, ...)\n"
               "                  n-view.png, n-convex.png, n-planes.png, n-planes.csv, n-mesh.ply\n"
               "  --force         with --save: overwrite results already in DIR\n"
               "  --help          show this text\n"
               "  --version       show the version\n"
               "\n"
               "Keys in the window \"Segmira\":\n"
               "  b    background: depth, colour, grey (with a sensor)\n"
               "  c    continuous running on or off\n"
               "  m    all triangle edges or the convex-segment boundaries\n"
               "  p    planar segments (STRM \"PLANAR\") painted in their own colours, or not\n"
               "  z    zoom 2x or 1x\n"
               "  Esc  end (closing the window too)\n"
               "Any other key moves on to the next frame.\n",
               out);
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; null when absent.
const char* OptionValue(int argc, char** argv, int& i, const char* name, bool& bMissing)
{
    const std::size_t n = std::strlen(name);
    if (std::strncmp(argv[i], name, n) != 0)
        return nullptr;
    if (argv[i][n] == '=')
        return argv[i] + n + 1;
    if (argv[i][n] != '\0')
        return nullptr;
    if (i + 1 >= argc)
    {
        bMissing = true;
        return nullptr;
    }
    return argv[++i];
}
} // namespace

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
            if (end == value || *end != '\0' || n < 1)
            {
                std::fprintf(err, "segmira: --frames needs a whole number of at least 1, not \"%s\"\n",
                             value);
                return 2;
            }
            options.maxFrames = n;
            continue;
        }
        if (bMissing)
            std::fprintf(err, "segmira: option %s needs a value\n", arg);
        else
            std::fprintf(err, "segmira: unknown argument \"%s\"\n", arg);
        std::fprintf(err, "Try 'segmira --help'.\n");
        return 2;
    }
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
    return -1;
}

CQEXApp::CQEXApp(const QEXAppOptions& appOptions) : options(appOptions) {}

CQEXApp::~CQEXApp() = default;

int CQEXApp::Startup()
{
    VS.CreateParamList();
    if (VS.Init(options.configFile.c_str()) != 0)
        return 1;

    GUI.pMem = &VS.Mem0;
    GUI.pMem2 = &VS.Mem;
    GUI.bWindows = options.bHeadless ? 0 : 1;
    GUI.pStopFlag = &g_bStop;
    GUI.Init();

    QEXDepthImage& depth = VS.StereoVision.DepthImage;
    // Defined content before the first frame: without input the frame shows no depth.
    FillNoDepth(depth);
    const int w = depth.width;
    const int h = depth.height;

    const char* pUri = options.sensorUri.empty() ? nullptr : options.sensorUri.c_str();
    bSensor = VS.Kinect.Open(pUri, w, h, options.bHeadless ? QEX_KINECT_UNPACED : 0u);
    if (!bSensor)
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
            GUI.Message("Kinect is not available.", 400, 100, cv::Scalar(0, 128, 255), 1);
    }
    else
    {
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
    pFigure->image = displayImage;
    pFigure->lineHeight = 16;
    InitFont(pFigure->font, cv::FONT_HERSHEY_SIMPLEX, 0.5, 0.5, 0.0, 2, 8);

    displayMode = 0;
    bContinuous = bSensor;
    bMeshView = false;
    zoom = 1;
    // Room for the frame times of a typical run; longer runs grow it now and then.
    frameMs.reserve(
        static_cast<std::size_t>(options.maxFrames > 0 ? std::min(options.maxFrames, 65536L) : 4096));

    // Last, so that a folder that cannot take the results stops the run before any frame, and no
    // earlier start-up failure leaves a folder behind.
    if (!options.saveDir.empty())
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
    return 0;
}

bool CQEXApp::Acquire()
{
    stats = QEXFrameStats{};
    stats.frame = static_cast<long>(frameMs.size());
    QEXDepthImage& depth = VS.StereoVision.DepthImage;
    const int w = VS.AImage.Width;
    const int h = VS.AImage.Height;

    if (bSensor)
    {
        stats.source = sensorName.c_str();
        const int result = VS.Kinect.Grab(&depth, &colourImage, nullptr, &greyImage);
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
        ResizeDepthImage(depth, w, h);
        FillNoDepth(depth);
        VS.AImage.Clear();
        elapsed = 0;
        return false;
    }
    return true;
}

void CQEXApp::Process()
{
    CQEXAImage& image = VS.AImage;
    CQEXPlanarSurfaceDetector& detector = VS.Detector;

    const auto wallStart = std::chrono::steady_clock::now();
    const std::clock_t start = std::clock();
    const QEXFrameSteps steps =
        RunFrameSteps(detector, image, &VS.StereoVision.DepthImage, &VS.Mem, &VS.Mem2, VS.ConvexThr);
    stats.mode = steps.mode;
    stats.convex = steps.convex;
    elapsed = std::clock() - start;
    stats.wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count();
    stats.ms = TicksToMs(elapsed);
    if (stats.mode == QEX_FRAME_STRM)
        MarkSegmentBoundaries(&image.RegionClass);

    stats.points = detector.nPoints;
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

void CQEXApp::ComposeView()
{
    pFigure->Clear();
    switch (displayMode)
    {
    case 1:
        colourImage.copyTo(displayImage);
        break;
    case 2:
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
    std::snprintf(text, sizeof text, "Exec. Time = %4.0f ms", TicksToMs(elapsed));
    const QEXFont& font = pFigure->font;
    cv::putText(pFigure->image, text, cv::Point(0, 1 * pFigure->lineHeight), font.face, font.hscale,
                cv::Scalar(255, 0, 0), font.thickness, font.lineType);
}

bool CQEXApp::HandleKey(int keyCode)
{
    switch (keyCode)
    {
    case QEX_KEY_BACKGROUND:
        if (bSensor)
            displayMode = (displayMode + 1) % 3;
        VS.Kinect.SetRegistration(displayMode != 0);
        return false;
    case QEX_KEY_CONTINUOUS:
        bContinuous = !bContinuous;
        // Switched off: the same frame stays on screen, waiting for the next key.
        return !bContinuous;
    case QEX_KEY_MESH:
        bMeshView = !bMeshView;
        return true;
    case QEX_KEY_PLANAR:
        bPlanarView = !bPlanarView;
        return true;
    case QEX_KEY_ZOOM:
        if (zoom == 1)
        {
            zoom = 2;
            pFigure->image = zoomedImage;
        }
        else
        {
            zoom = 1;
            pFigure->image = displayImage;
        }
        return true;
    default:
        return false;
    }
}

bool CQEXApp::EndFrame()
{
    bool bMore = true;
    if (VS.ImageFileName)
    {
        const int bAdvanced = NextFileInSequence(VS.ImageFileName, kSequencePattern, kSequenceLimit);
        if (!bAdvanced)
            bSequenceEnded = true;
        if (!bSensor && !bAdvanced)
            bMore = false;
    }
    else if (!bSensor)
    {
        bMore = false;
    }
    if (bSensor && VS.Kinect.bEndOfRecording)
        bMore = false;
    VS.Mem.Clear();
    return bMore;
}

bool CQEXApp::SaveFrame()
{
    if (!pSaver || !pFigure)
        return true;
    if (pSaver->SaveFrame(VS, pFigure->image, stats) == 0)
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
    std::fflush(pOut);
}

bool CQEXApp::RunFrame()
{
    if (g_bStop)
        return false;
    const bool bProcess = Acquire();
    if (bStopped)
        return false;
    if (bProcess)
        Process();

    if (!options.bHeadless)
    {
        bool bFirstPass = true;
        do
        {
            ComposeView();
            GUI.ShowFigure(pFigure);
            if (bFirstPass && bProcess && onFrame)
                onFrame(*this, stats);
            if (bFirstPass && bProcess && !SaveFrame())
                break;
            bFirstPass = false;
            key = GUI.WaitKey(pFigure, bContinuous ? 1 : 0);
            bRedisplay = HandleKey(key);
        } while (bRedisplay && !bContinuous);
    }
    else if (bProcess)
    {
        if (bComposeHeadless)
            ComposeView();
        if (onFrame)
            onFrame(*this, stats);
        SaveFrame();
        Report();
    }
    if (bProcess)
        frameMs.push_back(stats.ms);

    const bool bMore = EndFrame();
    if (key == QEX_KEY_ESC || g_bStop || bStopped)
        return false;
    if (options.maxFrames > 0 && static_cast<long>(frameMs.size()) >= options.maxFrames)
        return false;
    if (!bMore)
    {
        if (options.bHeadless)
            return false;
        // A recording that has ended stays on screen until a key moves on.
        if (bSensor && VS.Kinect.bEndOfRecording)
            bContinuous = false;
    }
    return true;
}

void CQEXApp::Finish()
{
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
            std::vector<double> sorted = frameMs;
            std::sort(sorted.begin(), sorted.end());
            const std::size_t n = sorted.size();
            median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
            maximum = sorted.back();
        }
        std::fprintf(pOut, "frames=%zu median_ms=%.3f max_ms=%.3f\n", frameMs.size(), median, maximum);
        std::fflush(pOut);
    }
}

int CQEXApp::Run()
{
    if (int code = Startup())
        return code;
    while (RunFrame())
    {
    }
    Finish();
    return exitCode;
}

int RunSegmira(const QEXAppOptions& appOptions)
{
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
    g_bStop = 0;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    CQEXApp app(options);
    const int code = app.Run();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return code;
}
