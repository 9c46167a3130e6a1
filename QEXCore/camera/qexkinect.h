// Kinect capture through OpenNI2's C interface: opens a depth sensor with a colour camera (or an
// OpenNI2 recording, a ".oni" file, which OpenNI2 plays back as a device), and turns each frame into
// the working-size depth image of Kinect disparities, a BGR colour image and a grey image.
//
// Frame geometry: the sensor frame is k times the working size W x H in each direction (k = 2 for the
// Kinect's 640 x 480 and the default 320 x 240, k = 1 for a 320 x 240 stream). Output pixel (j, i),
// column j to the right and row i downwards, comes from sensor pixel (k * (W - 1 - j), k * i): every
// k-th column of every k-th row, mirrored left to right.
//
// Units: sensor depths are millimetres (0 = no depth); output values are Kinect disparities
// d = trunc(2842.5 * (atan(z / 123.6) - 1.1863)), 2047 = no depth (the depth table of
// CQEXStereoVision is the inverse).
#pragma once

#include "camera/qexstereovision.h"

#include <OniCAPI.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

// Entries of MMToDisparity: depths 0 .. 32767 mm.
constexpr int QEX_MM_TO_DISPARITY_SIZE = 32768;

// Kinect disparity of a depth z in millimetres: 2047 (no depth) for z = 0 and for depths outside the
// table (z < 0 or z >= 32768); otherwise trunc(2842.5 * (atan(z / 123.6) - 1.1863)), which is
// negative up to 305 mm, 241 at 400 mm, 743 at 1000 mm and 1082 at 32767 mm.
short KinectDisparityFromMM(int z);

// Display byte of a disparity: (d - 600) / 2 (truncated toward zero) when that lies in 0 .. 255,
// otherwise 0. So 600 and 601 give 0, 1110 and 1111 give 255, 1112 and above give 0.
unsigned char KinectDisplayByte(int d);

// The whole factor k >= 1 with frameWidth = k * width and frameHeight = k * height, or 0 when there
// is none (or a size is not positive).
int KinectReductionFactor(int frameWidth, int frameHeight, int width, int height);

// Depth conversion of one frame of 16-bit millimetre depths into `out` (its width x height values):
// out[i * width + j] = pMMToDisparity[z] for z = the frame pixel (factor * (width - 1 - j),
// factor * i), and 2047 for z >= 32768. frameStride is the frame's row length in pixels. When
// pDisplay is given it must be CV_8UC1 of the output size; it receives KinectDisplayByte of each value.
// The frame must hold at least factor * width columns and factor * height rows. One table lookup
// per output pixel, no allocation.
void KinectConvertDepth(const std::uint16_t* pFrame, int frameStride, int factor, const short* pMMToDisparity,
                        QEXDepthImage& out, cv::Mat* pDisplay);

// Colour conversion of one frame of RGB triples into `bgr` (CV_8UC3, its rows x cols): pixel (l, k)
// receives the frame pixel (factor * (cols - 1 - l), factor * k) with its bytes in the order blue,
// green, red. frameStride is the frame's row length in bytes. The frame must hold at least
// factor * cols columns and factor * rows rows. Bytes are moved, nothing is allocated.
void KinectConvertColor(const unsigned char* pRGB, int frameStride, int factor, cv::Mat& bgr);

// Flags of Open.
enum QEXKinectOpenFlags : unsigned
{
    // A recording is played in OpenNI2's manual mode: each read delivers the next recorded frame at
    // once, none is skipped, the recorded timestamps do not pace the reads (headless runs). Without it
    // a recording plays at its recorded rate, and frames that are not read in time are skipped.
    QEX_KINECT_UNPACED = 1,
};

// Results of Grab.
enum QEXKinectGrabResult
{
    QEX_GRAB_OK = 0,               // the depth output holds the new frame
    QEX_GRAB_NOT_OPEN = 1,         // Open has not succeeded; nothing read
    QEX_GRAB_END_OF_RECORDING = 2, // the recording's last frame was delivered (or skipped) before;
                                   // the depth output keeps its content
    QEX_GRAB_NO_FRAME = 3,         // no depth frame in time, a failed read, or a frame unlike the opened
                                   // mode; the depth output keeps its content
    QEX_GRAB_BAD_OUTPUT = 4,       // depth output missing or not of the working size; nothing read
};

class CQEXKinect
{
  public:
    // Not open; builds MMToDisparity. Touches no device and does not initialise OpenNI2.
    CQEXKinect();
    // Stops and destroys the streams that hold handles, then closes the device if it is open.
    virtual ~CQEXKinect();

    CQEXKinect(const CQEXKinect&) = delete;
    CQEXKinect& operator=(const CQEXKinect&) = delete;

    // Opens the device named by pUri (an OpenNI2 device URI or a recording's file name; null = any
    // device), enables depth/colour frame synchronisation and starts the depth and colour streams in
    // their default modes. width x height is the working size (the depth image's size); the depth
    // stream's mode must be 1 mm depth at a whole multiple of it. Grab delivers each frame of a
    // recording at most once and ends it after its last frame.
    // Returns true and sets bit 0 of bOpen when ready. Returns false, with everything released and
    // bOpen unchanged, when no device opens, the device is OpenNI2's synthetic test device, a stream
    // does not start, or the depth mode does not fit; a message on stderr names the device and the
    // problem, except when no URI was given and no device is present. OpenNI2 stays initialised.
    // While already open, returns true and changes nothing.
    bool Open(const char* pUri = nullptr, int width = 320, int height = 240, unsigned flags = 0);

    // Reads one frame: the depth frame into pDepth (Width x Height), with pDepthDisplay (if given)
    // its display bytes; then, if pColor is given, the colour frame into pColor as BGR and, if pGrey is
    // given, its grey conversion into pGrey. The images are given the working size and type (CV_8UC3,
    // CV_8UC1) when they do not have it already. A colour frame that is missing, not RGB or smaller
    // than the working size leaves pColor and pGrey as they were (bColorUpdated false). Waits at most
    // ReadTimeoutMs for each frame. Failures other than QEX_GRAB_NOT_OPEN and
    // QEX_GRAB_END_OF_RECORDING write one line on stderr. Returns a QEXKinectGrabResult.
    int Grab(QEXDepthImage* pDepth, cv::Mat* pColor, cv::Mat* pDepthDisplay, cv::Mat* pGrey);

    // Image registration of depth to colour on (true) or off; the read-back value is not used.
    // Does nothing while bit 0 of bOpen is clear.
    void SetRegistration(bool on);

    unsigned bOpen = 0;               // bit 0: both streams run
    OniDeviceHandle Device = nullptr; // open device, or null
    OniStreamHandle DepthStream = nullptr;
    OniStreamHandle ColorStream = nullptr;
    short* MMToDisparity = nullptr; // QEX_MM_TO_DISPARITY_SIZE entries, millimetres -> disparity

    int Width = 0; // working size given to Open
    int Height = 0;
    int DepthFactor = 0;      // sensor depth frame = DepthFactor x the working size
    int ReadTimeoutMs = 2000; // longest wait for one frame

    // Playback of a recording. The main loop ends a run after processing the frame whose Grab set
    // bEndOfRecording; a further Grab returns QEX_GRAB_END_OF_RECORDING at once. Played at its
    // recorded pace, a recording may skip its last frame; then the Grab that finds the player
    // starting over returns QEX_GRAB_END_OF_RECORDING (and sets bEndOfRecording) instead.
    bool bRecording = false;      // the device is a recording
    int nRecordingFrames = 0;     // depth frames in the recording (0 when unknown or live)
    int iRecordingFrame = 0;      // the recording's index of the last depth frame read (from 1)
    bool bEndOfRecording = false; // the recording has no frame left
    int nFramesGrabbed = 0;       // depth frames converted since Open
    bool bColorUpdated = false;   // the last Grab wrote the colour (and grey) image

  private:
    // Stops and destroys the streams, closes the device, clears the handles.
    void Release();
    // Checks the depth stream's mode against the working size and sets DepthFactor; false after a
    // message when it does not fit.
    bool AcceptDepthMode(const char* pName);
    // Waits for and reads one frame of `stream`; null after a message on failure (name: "depth" or
    // "colour").
    OniFrame* ReadFrame(OniStreamHandle stream, const char* pName);

    std::vector<short> mmToDisparityStore;
};
