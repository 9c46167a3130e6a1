#include "camera/qexkinect.h"

#include "mem/qexmem.h" // QEX_ASAN

#include <OniCProperties.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
// OpenNI2's test driver (libDummyDevice) answers the URIs "Dummy", "Oz" and "PingPong" with a
// synthetic device of this vendor, and once asked for it lists it among the devices, so that a later
// open of "any device" finds it too. Its streams deliver no sensor data, and a process that started
// them crashes when OpenNI2 unloads that driver; it is never taken for a sensor.
constexpr const char* kTestDriverVendor = "Table Tennis";

// Recordings name their file; a missing file gets a clearer message than OpenNI2's.
bool LooksLikeRecording(const char* pUri)
{
    const std::size_t n = std::strlen(pUri);
    if (n < 4)
        return false;
    const char* pExt = pUri + n - 4;
    return pExt[0] == '.' && std::tolower(static_cast<unsigned char>(pExt[1])) == 'o' &&
           std::tolower(static_cast<unsigned char>(pExt[2])) == 'n' &&
           std::tolower(static_cast<unsigned char>(pExt[3])) == 'i';
}

// OpenNI2's last error on one line, without its surrounding tabs and newlines.
void PrintExtendedError()
{
    const char* p = oniGetExtendedError();
    if (p == nullptr)
        return;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    std::size_t n = std::strlen(p);
    while (n > 0 && std::isspace(static_cast<unsigned char>(p[n - 1])))
        --n;
    if (n == 0)
        return;
    std::fputs(" (", stderr);
    for (std::size_t i = 0; i < n; ++i)
        std::fputc(p[i] == '\n' || p[i] == '\t' ? ' ' : p[i], stderr);
    std::fputc(')', stderr);
}

// Creates and starts a stream of `type`; null when either step fails (a created stream that does not
// start is destroyed again).
OniStreamHandle StartStream(OniDeviceHandle device, OniSensorType type)
{
    OniStreamHandle stream = nullptr;
    if (oniDeviceCreateStream(device, type, &stream) != ONI_STATUS_OK || stream == nullptr)
        return nullptr;
    if (oniStreamStart(stream) != ONI_STATUS_OK)
    {
        oniStreamDestroy(stream);
        return nullptr;
    }
    return stream;
}

// True when the frame's rows, `bytesPerPixel` wide, lie inside its data.
bool FrameHoldsRows(const OniFrame& frame, int bytesPerPixel)
{
    if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0)
        return false;
    const std::int64_t rowBytes = static_cast<std::int64_t>(frame.width) * bytesPerPixel;
    if (frame.stride < rowBytes || frame.stride % bytesPerPixel != 0)
        return false;
    return static_cast<std::int64_t>(frame.stride) * (frame.height - 1) + rowBytes <= frame.dataSize;
}
} // namespace

#ifdef QEX_ASAN
// OpenNI2 and its drivers lose some allocations of their own (the drivers stay loaded, see
// CQEXKinect::Open, so the leak checker can name them); they are not this program's leaks. Settings
// given in LSAN_OPTIONS still take precedence.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libOpenNI2.so\nleak:libOniFile.so\nleak:libPS1080.so\nleak:libPSLink.so\n"
           "leak:libDummyDevice.so\n";
}
extern "C" const char* __lsan_default_options()
{
    return "print_suppressions=0";
}
#endif

short KinectDisparityFromMM(int z)
{
    if (z <= 0 || z >= QEX_MM_TO_DISPARITY_SIZE)
        return QEX_NO_DEPTH;
    return static_cast<short>(std::trunc(2842.5 * (std::atan(z / 123.6) - 1.1863)));
}

unsigned char KinectDisplayByte(int d)
{
    const int v = (d - 600) / 2;
    return v >= 0 && v <= 255 ? static_cast<unsigned char>(v) : 0;
}

int KinectReductionFactor(int frameWidth, int frameHeight, int width, int height)
{
    if (frameWidth <= 0 || frameHeight <= 0 || width <= 0 || height <= 0)
        return 0;
    const int k = frameWidth / width;
    return k >= 1 && frameWidth == k * width && frameHeight == k * height ? k : 0;
}

void KinectConvertDepth(const std::uint16_t* pFrame, int frameStride, int factor, const short* pMMToDisparity,
                        QEXDepthImage& out, cv::Mat* pDisplay)
{
    const int W = out.width;
    const int H = out.height;
    assert(pDisplay == nullptr ||
           (pDisplay->type() == CV_8UC1 && pDisplay->cols == W && pDisplay->rows == H));
    for (int i = 0; i < H; ++i)
    {
        const std::uint16_t* pRow = pFrame + static_cast<std::ptrdiff_t>(factor) * i * frameStride;
        short* pDst = out.pData + static_cast<std::ptrdiff_t>(i) * W;
        // The rightmost sampled column of the sensor row feeds output column 0.
        for (int j = 0, col = factor * (W - 1); j < W; ++j, col -= factor)
        {
            const int z = pRow[col];
            pDst[j] = z < QEX_MM_TO_DISPARITY_SIZE ? pMMToDisparity[z] : QEX_NO_DEPTH;
        }
        if (pDisplay != nullptr)
        {
            unsigned char* pByte = pDisplay->ptr<unsigned char>(i);
            for (int j = 0; j < W; ++j)
                pByte[j] = KinectDisplayByte(pDst[j]);
        }
    }
}

void KinectConvertColor(const unsigned char* pRGB, int frameStride, int factor, cv::Mat& bgr)
{
    assert(bgr.type() == CV_8UC3);
    const int W = bgr.cols;
    for (int k = 0; k < bgr.rows; ++k)
    {
        const unsigned char* pRow = pRGB + static_cast<std::ptrdiff_t>(factor) * k * frameStride;
        unsigned char* pDst = bgr.ptr<unsigned char>(k);
        for (int l = 0, col = 3 * factor * (W - 1); l < W; ++l, col -= 3 * factor, pDst += 3)
        {
            pDst[0] = pRow[col + 2];
            pDst[1] = pRow[col + 1];
            pDst[2] = pRow[col];
        }
    }
}

CQEXKinect::CQEXKinect() : mmToDisparityStore(QEX_MM_TO_DISPARITY_SIZE)
{
    for (int z = 0; z < QEX_MM_TO_DISPARITY_SIZE; ++z)
        mmToDisparityStore[z] = KinectDisparityFromMM(z);
    MMToDisparity = mmToDisparityStore.data();
}

CQEXKinect::~CQEXKinect()
{
    Release();
}

// Both streams are stopped before either is destroyed, so that neither receives frames while the
// other goes.
void CQEXKinect::Release()
{
    if (DepthStream != nullptr)
        oniStreamStop(DepthStream);
    if (ColorStream != nullptr)
        oniStreamStop(ColorStream);
    if (DepthStream != nullptr)
        oniStreamDestroy(DepthStream);
    if (ColorStream != nullptr)
        oniStreamDestroy(ColorStream);
    if (Device != nullptr)
        oniDeviceClose(Device);
    DepthStream = nullptr;
    ColorStream = nullptr;
    Device = nullptr;
    bOpen &= ~1u;
}

// OpenNI2 is initialised here and never shut down by this class: its shutdown unloads the drivers,
// which loses (and so leaks) their allocations, and crashes the process when a stream of the test
// driver had been started. Initialising again on a later Open is harmless (OpenNI2 counts it).
bool CQEXKinect::Open(const char* pUri, int width, int height, unsigned flags)
{
    if ((bOpen & 1) != 0)
        return true;
    const char* pName = pUri != nullptr ? pUri : "any device";
    if (width <= 0 || height <= 0)
    {
        std::fprintf(stderr, "Kinect: '%s' not opened: working size %d x %d is not usable\n", pName, width,
                     height);
        return false;
    }
    if (pUri != nullptr && LooksLikeRecording(pUri))
    {
        std::FILE* pFile = std::fopen(pUri, "rb");
        if (pFile == nullptr)
        {
            std::fprintf(stderr, "Kinect: recording '%s' cannot be read: %s\n", pUri, std::strerror(errno));
            return false;
        }
        std::fclose(pFile);
    }

    bRecording = false;
    oniInitialize(ONI_API_VERSION);
    OniDeviceHandle device = nullptr;
    if (oniDeviceOpen(pUri, &device) != ONI_STATUS_OK || device == nullptr)
    {
        if (pUri != nullptr)
        {
            std::fprintf(stderr, "Kinect: cannot open '%s'", pUri);
            PrintExtendedError();
            std::fputc('\n', stderr);
        }
        return false;
    }
    Device = device;

    OniDeviceInfo info{};
    if (oniDeviceGetInfo(Device, &info) == ONI_STATUS_OK && std::strcmp(info.vendor, kTestDriverVendor) == 0)
    {
        std::fprintf(stderr, "Kinect: '%s' is OpenNI2's synthetic test device, not a sensor\n", info.uri);
        Release();
        return false;
    }

    bRecording = oniDeviceIsPropertySupported(Device, ONI_DEVICE_PROPERTY_PLAYBACK_SPEED) != 0 &&
                 oniDeviceIsPropertySupported(Device, ONI_DEVICE_PROPERTY_PLAYBACK_REPEAT_ENABLED) != 0;
    if (bRecording)
    {
        // Set before the streams start, so that no frame is played under the default settings.
        // OpenNI2's player is left repeating: closing a recording whose player has stopped at its end
        // races with the player's thread and crashes now and then (about one close in twenty), a
        // repeating player closes cleanly. Grab ends the recording itself and never delivers a frame
        // of a second pass.
        const OniBool repeat = TRUE;
        oniDeviceSetProperty(Device, ONI_DEVICE_PROPERTY_PLAYBACK_REPEAT_ENABLED, &repeat, sizeof repeat);
        if ((flags & QEX_KINECT_UNPACED) != 0)
        {
            const float manual = -1.0f; // OpenNI2: a frame is produced when one is read
            oniDeviceSetProperty(Device, ONI_DEVICE_PROPERTY_PLAYBACK_SPEED, &manual, sizeof manual);
        }
    }

    oniDeviceEnableDepthColorSync(Device);
    DepthStream = StartStream(Device, ONI_SENSOR_DEPTH);
    ColorStream = StartStream(Device, ONI_SENSOR_COLOR);
    if (DepthStream == nullptr || ColorStream == nullptr)
    {
        std::fprintf(stderr, "Kinect: '%s' has no running %s stream\n", pName,
                     DepthStream == nullptr ? "depth" : "colour");
        Release();
        return false;
    }

    Width = width;
    Height = height;
    if (!AcceptDepthMode(pName))
    {
        Release();
        return false;
    }

    nRecordingFrames = 0;
    if (bRecording)
    {
        int n = 0;
        int size = sizeof n;
        if (oniStreamGetProperty(DepthStream, ONI_STREAM_PROPERTY_NUMBER_OF_FRAMES, &n, &size) ==
            ONI_STATUS_OK)
            nRecordingFrames = std::max(n, 0);
    }
    iRecordingFrame = 0;
    bEndOfRecording = false;
    nFramesGrabbed = 0;
    bColorUpdated = false;
    bOpen |= 1u;
    return true;
}

bool CQEXKinect::AcceptDepthMode(const char* pName)
{
    OniVideoMode mode{};
    int size = sizeof mode;
    if (oniStreamGetProperty(DepthStream, ONI_STREAM_PROPERTY_VIDEO_MODE, &mode, &size) != ONI_STATUS_OK)
    {
        std::fprintf(stderr, "Kinect: '%s' does not report its depth mode\n", pName);
        return false;
    }
    if (mode.pixelFormat != ONI_PIXEL_FORMAT_DEPTH_1_MM)
    {
        std::fprintf(stderr, "Kinect: '%s' delivers depth in pixel format %d, not in millimetres\n", pName,
                     static_cast<int>(mode.pixelFormat));
        return false;
    }
    DepthFactor = KinectReductionFactor(mode.resolutionX, mode.resolutionY, Width, Height);
    if (DepthFactor == 0)
    {
        std::fprintf(
            stderr,
            "Kinect: '%s' delivers %d x %d depth frames, which do not reduce to the working size %d x %d "
            "by a whole factor\n",
            pName, mode.resolutionX, mode.resolutionY, Width, Height);
        return false;
    }
    return true;
}

OniFrame* CQEXKinect::ReadFrame(OniStreamHandle stream, const char* pName)
{
    int iReady = -1;
    const OniStatus waited = oniWaitForAnyStream(&stream, 1, &iReady, ReadTimeoutMs);
    if (waited != ONI_STATUS_OK)
    {
        if (waited == ONI_STATUS_TIME_OUT)
            std::fprintf(stderr, "Kinect: no %s frame within %d ms\n", pName, ReadTimeoutMs);
        else
            std::fprintf(stderr, "Kinect: waiting for a %s frame failed (OpenNI2 status %d)\n", pName,
                         static_cast<int>(waited));
        return nullptr;
    }
    OniFrame* pFrame = nullptr;
    const OniStatus read = oniStreamReadFrame(stream, &pFrame);
    if (read != ONI_STATUS_OK || pFrame == nullptr)
    {
        std::fprintf(stderr, "Kinect: %s frame could not be read (OpenNI2 status %d)", pName,
                     static_cast<int>(read));
        PrintExtendedError();
        std::fputc('\n', stderr);
        if (pFrame != nullptr)
            oniFrameRelease(pFrame);
        return nullptr;
    }
    return pFrame;
}

int CQEXKinect::Grab(QEXDepthImage* pDepth, cv::Mat* pColor, cv::Mat* pDepthDisplay, cv::Mat* pGrey)
{
    bColorUpdated = false;
    if ((bOpen & 1) == 0)
        return QEX_GRAB_NOT_OPEN;
    if (bEndOfRecording)
        return QEX_GRAB_END_OF_RECORDING;
    if (pDepth == nullptr || pDepth->pData == nullptr || pDepth->width != Width || pDepth->height != Height)
    {
        std::fprintf(stderr, "Kinect: depth image of %d x %d given for frames of the working size %d x %d\n",
                     pDepth != nullptr ? pDepth->width : 0, pDepth != nullptr ? pDepth->height : 0, Width,
                     Height);
        return QEX_GRAB_BAD_OUTPUT;
    }

    // 1. Depth.
    OniFrame* pFrame = ReadFrame(DepthStream, "depth");
    if (pFrame == nullptr)
    {
        // A recording that delivers nothing more within the wait has ended.
        if (bRecording)
            bEndOfRecording = true;
        return QEX_GRAB_NO_FRAME;
    }
    if (bRecording && iRecordingFrame > 0 && pFrame->frameIndex <= iRecordingFrame)
    {
        // The player has started over (frames that were not read in time are skipped at the recorded
        // pace, the last one among them): the recording ended with the previous frame.
        oniFrameRelease(pFrame);
        bEndOfRecording = true;
        return QEX_GRAB_END_OF_RECORDING;
    }
    if (pFrame->videoMode.pixelFormat != ONI_PIXEL_FORMAT_DEPTH_1_MM ||
        pFrame->width != DepthFactor * Width || pFrame->height != DepthFactor * Height ||
        !FrameHoldsRows(*pFrame, 2))
    {
        std::fprintf(
            stderr,
            "Kinect: depth frame of %d x %d (format %d, stride %d, %d bytes) does not match the opened "
            "mode %d x %d in millimetres\n",
            pFrame->width, pFrame->height, static_cast<int>(pFrame->videoMode.pixelFormat), pFrame->stride,
            pFrame->dataSize, DepthFactor * Width, DepthFactor * Height);
        oniFrameRelease(pFrame);
        return QEX_GRAB_NO_FRAME;
    }
    if (pDepthDisplay != nullptr)
        pDepthDisplay->create(Height, Width, CV_8UC1);
    KinectConvertDepth(static_cast<const std::uint16_t*>(pFrame->data), pFrame->stride / 2, DepthFactor,
                       MMToDisparity, *pDepth, pDepthDisplay);
    ++nFramesGrabbed;
    iRecordingFrame = pFrame->frameIndex;
    oniFrameRelease(pFrame);
    if (nRecordingFrames > 0 && (iRecordingFrame >= nRecordingFrames || nFramesGrabbed >= nRecordingFrames))
        bEndOfRecording = true;

    // 2. Colour, at its own whole factor (the largest that the frame holds).
    if (pColor == nullptr)
        return QEX_GRAB_OK;
    pFrame = ReadFrame(ColorStream, "colour");
    if (pFrame == nullptr)
        return QEX_GRAB_OK;
    const int factor = std::min(pFrame->width / Width, pFrame->height / Height);
    if (pFrame->videoMode.pixelFormat != ONI_PIXEL_FORMAT_RGB888 || factor < 1 || !FrameHoldsRows(*pFrame, 3))
    {
        std::fprintf(
            stderr,
            "Kinect: colour frame of %d x %d (format %d) is not RGB of at least %d x %d; colour kept\n",
            pFrame->width, pFrame->height, static_cast<int>(pFrame->videoMode.pixelFormat), Width, Height);
        oniFrameRelease(pFrame);
        return QEX_GRAB_OK;
    }
    pColor->create(Height, Width, CV_8UC3);
    KinectConvertColor(static_cast<const unsigned char*>(pFrame->data), pFrame->stride, factor, *pColor);
    oniFrameRelease(pFrame);
    if (pGrey != nullptr)
        cv::cvtColor(*pColor, *pGrey, cv::COLOR_BGR2GRAY);
    bColorUpdated = true;
    return QEX_GRAB_OK;
}

void CQEXKinect::SetRegistration(bool on)
{
    if ((bOpen & 1) == 0)
        return;
    const int mode = on ? ONI_IMAGE_REGISTRATION_DEPTH_TO_COLOR : ONI_IMAGE_REGISTRATION_OFF;
    oniDeviceSetProperty(Device, ONI_DEVICE_PROPERTY_IMAGE_REGISTRATION, &mode, sizeof mode);
    int readBack = 0;
    int size = sizeof readBack;
    oniDeviceGetProperty(Device, ONI_DEVICE_PROPERTY_IMAGE_REGISTRATION, &readBack, &size);
}
