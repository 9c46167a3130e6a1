// The program: options, start-up, the frame loop and its display, the end.
//
// One pass per frame: acquire the depth image (sensor or depth image file), time the processing
// (clear the active image, create the points, segment, convex segmentation of the mesh), mark the
// convex-segment boundaries, then show the result and wait for a key; keys that only change the
// display show the same frame again. Without a window (--headless) each frame prints one line on
// stdout instead, and the run ends with a summary line.
//
// The frame time is the processor clock over the timed steps, in milliseconds.
#pragma once

#include "detector/qexframe.h"
#include "qexgui.h"
#include "qexpcsvs.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CQEXSaver;
class CQEXBatch;
class CQEXProgress;

// Command-line options. Without any, the program runs as it always did: "Segmira.cfg", a window,
// frames until Esc.
struct QEXAppOptions
{
    std::string configFile = "Segmira.cfg";
    bool bHeadless = false; // no window, no key waits; one line per frame on stdout
    long maxFrames = 0;     // stop after this many processed frames; 0 = no limit
    std::string sensorUri;  // device URI or recording file name; empty = any connected device
    std::string saveDir;    // --save: folder that receives every processed frame's results; empty = none
    bool bForce = false;    // --force: results already in saveDir may be overwritten
    bool bConfigGiven = false; // --config named the file: it must be readable
    // --images: depth image files, folders and patterns (qeximport.h, ExpandImageArguments), in order.
    std::vector<std::string> images;
    double unitsPerMetre = 1000.0; // --scale: image units per metre of 16-bit depth images
    bool bFull = false;            // --full: images keep their size (default: halved)
    std::string intrinsics;        // --intrinsics "fx,fy,cx,cy" of the input images; empty = the Kinect's
    int jobs = 1;           // --jobs: frames of a file sequence processed at once, one detector each
    bool bLane = false;     // one of the further detectors of --jobs: no sensor, no saving
    bool bPaint = false;    // --paint: planar segments painted from the first frame on (key p)
};

// Numbered depth image files: the name's last characters are the pattern, whose first five are the
// frame number; numbers beyond the limit are not looked for.
constexpr const char* QEX_SEQUENCE_PATTERN = "00000-D.txt";
constexpr int QEX_SEQUENCE_LIMIT = 10000;

// Largest --jobs.
constexpr int QEX_MAX_JOBS = 64;

// Reads the options. Returns -1 when the program is to run; otherwise the exit code (0 after --help
// or --version, 2 after a usage error, with a message on `err`).
int ParseAppOptions(int argc, char** argv, QEXAppOptions& options, std::FILE* out, std::FILE* err);

// The keys of the result window.
constexpr int QEX_KEY_ESC = 27;
constexpr int QEX_KEY_BACKGROUND = 'b';
constexpr int QEX_KEY_CONTINUOUS = 'c';
constexpr int QEX_KEY_MESH = 'm';
constexpr int QEX_KEY_ZOOM = 'z';
constexpr int QEX_KEY_PLANAR = 'p';
constexpr int QEX_KEY_INFO = 'i';

// The one-line progress indicator of a run without window on a terminal: "frame N/T  F fps  S s left"
// (without "/T" and the time left when the total is unknown, 0). `seconds` is the wall-clock time
// since the first frame began.
std::string FormatProgress(long done, long total, double seconds);

// What one frame produced; counts that its mode does not produce are 0.
struct QEXFrameStats
{
    long frame = 0;          // processed frames before this one
    const char* source = ""; // depth image file name or sensor URI (valid until the frame ends)
    int mode = QEX_FRAME_NONE;
    int points = 0;      // points created
    int triangles = 0;   // mesh triangles
    int valid = 0;       // valid mesh triangles
    int convex = 0;      // convex segments
    int planar = 0;      // planar segments (STRM) or surfaces (REGION/EDGE)
    int segments3d = 0;  // "3D" segments
    double ms = 0.0;     // processor time of the timed steps, milliseconds
    double wallMs = 0.0; // wall-clock time of the same steps, milliseconds
};

class CQEXApp
{
  public:
    explicit CQEXApp(const QEXAppOptions& options);
    ~CQEXApp();
    CQEXApp(const CQEXApp&) = delete;
    CQEXApp& operator=(const CQEXApp&) = delete;

    // Start-up in order: vision system (parameters, Init with the configuration file), GUI, sensor
    // ("Kinect is not available." when none), images, the figure "Segmira", the loop state. Returns
    // 0, or the exit code after a message when the program cannot start.
    int Startup();

    // Start-up, frames until Esc, the closed window, the end of the input or the frame limit, then
    // the end. Returns the exit code.
    int Run();

    // One frame: acquire, process, display (or report), advance the file sequence, clear Mem.
    // Returns false when the loop is to end.
    bool RunFrame();

    // Steps of a frame, public so that tests can drive them one by one.
    // Acquisition: returns false when the frame cannot be processed (a depth image of another size
    // than the working size; the depth image is then reset to the working size without depth).
    bool Acquire();
    // The timed steps and the boundary marking; fills stats.
    void Process();
    // One display pass into the figure's image: background, drawing, frame time.
    void ComposeView();
    // Applies a key; returns true when the same frame is to be shown again.
    bool HandleKey(int key);
    // Advances the file sequence and clears Mem. Returns false when there is no further input
    // (sequence exhausted, recording ended); the sequence has then ended.
    bool EndFrame();
    // End of the run: the figure closed, the images released, the summary of a run without window.
    void Finish();

    // Called once per processed frame after its steps (the clock stopped, the boundaries marked) and,
    // with a window, after its first display pass; also without a window when bComposeHeadless is set.
    std::function<void(CQEXApp&, const QEXFrameStats&)> onFrame;
    // Keys of a run with a window, instead of the window's own (null): called where the loop waits,
    // with the wait in milliseconds (0 = until a key). Set before Startup, it also keeps every window
    // closed, so tests drive the window loop without a display.
    std::function<int(CQEXApp&, int)> keySource;

    QEXAppOptions options;
    CQEXPCSVS VS;
    CQEXGUI GUI;
    bool bSensor = false; // the sensor is open
    cv::Mat colourImage;  // sensor colour frame, BGR, w x h
    cv::Mat greyImage;    // its grey version
    cv::Mat displayImage; // background at normal size
    cv::Mat zoomedImage;  // background at twice the size
    CQEXFigure* pFigure = nullptr;
    int displayMode = 0;      // background: 0 depth, 1 colour, 2 grey
    bool bContinuous = false; // frames follow without waiting for a key
    bool bMeshView = false;   // all triangle edges instead of the segment boundaries
    bool bPlanarView = false; // planar segments painted in their own colours under the edges
    bool bInfoLine = true;    // the text line under the frame time: frame, source, mode, segments
    int zoom = 1;             // 1 or 2
    std::clock_t elapsed = 0; // processor-clock ticks of the frame's timed steps
    int key = -1;             // last key read
    bool bRedisplay = false;
    bool bComposeHeadless = false; // compose the view of every frame also without a window
    QEXFrameStats stats;           // the current frame
    std::FILE* pOut = stdout;      // per-frame and summary lines of a run without window
    // Progress indicator of a run without window; null = none. When it is stderr, the messages of
    // the run pass through the indicator while it is active (qexprogress.h).
    std::FILE* pProgress = nullptr;
    std::vector<double> frameMs;   // frame times of the run, for the summary
    // Wall clock at the end of start-up: the summary's wall time and frame rate run from it.
    std::chrono::steady_clock::time_point runStart;
    // When the last frame of a batch of jobs was done, before its detectors are taken down (whose
    // memory a one-job run also gives back only after the summary); unset otherwise.
    std::chrono::steady_clock::time_point runEnd;
    // With --save: writes every processed frame's files (qexsave.h).
    std::unique_ptr<CQEXSaver> pSaver;

    // The input has no frame after the current one (the file sequence or image list has ended, or
    // the recording). The window then keeps that frame on screen; keys still redraw it, none
    // processes it again.
    bool AtEndOfInput();

  private:
    friend class CQEXBatch;
    void Report() const;
    // Start-up of --images: the list expanded and the first frame that can be read in imageFrame;
    // returns 0, or the exit code after a message.
    int StartImages();
    // The configuration: the file, or the built-in settings with --images or --sensor when there is
    // none; returns 0, or the exit code after a message.
    int StartVisionSystem();
    // The current image of --images into the depth image; false after a message when it cannot be
    // read or has another size than the working size.
    bool LoadImageFrame();
    // The progress indicator after a frame, at most every 100 ms; bFinal clears it at the end.
    void UpdateProgress(bool bFinal);
    // The information lines of ComposeView.
    void DrawInfoLines();
    // Zoom 1 or 2 and the image the figure draws into.
    void SetZoom(int factor);
    // Whether the input holds a frame after the current one, looked up without reading it.
    bool InputHasNextFrame();
    // The input has no frame after the current one: said once on stderr, continuous running ends.
    void ReportEndOfSequence();
    // With --save, the files of the frame just processed; false (exit code 1, the loop ends) when
    // they could not be written.
    bool SaveFrame();
    int nGrabFailures = 0; // failed sensor reads in a row
    bool bFrameSkipped = false;
    // The input has no frame after the current one: set when the end is reached (in the window before
    // the last frame is shown, see AtEndOfInput).
    bool bSequenceEnded = false;
    std::vector<char> nextName;          // room for looking up the file after the current one
    std::vector<std::string> imageFiles; // --images, expanded
    std::size_t iImage = 0;              // current entry of imageFiles
    std::vector<short> imageFrame;       // disparities of an image file as read
    int imageWidth = 0;                  // its size
    int imageHeight = 0;
    bool bImageFrameReady = false; // imageFrame holds the current entry already (the first, read at start-up)
    long nInputFrames = 0;         // frames taken from the input, processed or skipped
    std::chrono::steady_clock::time_point progressStart;
    std::chrono::steady_clock::time_point progressShown;
    std::unique_ptr<CQEXProgress> pProgressLine; // from the first update to the end of the run
    bool bStopped = false;       // the loop must end (input exhausted, sensor failure, signal)
    int exitCode = 0;
    std::string sensorName; // source of sensor frames
};

// True once SIGINT or SIGTERM asked the run to end after the current frame.
bool QEXStopRequested();

// Runs the program with the given options; returns its exit code.
int RunSegmira(const QEXAppOptions& options);
