// Depth acquisition: owns the depth image every frame is written into, links the two cameras filled
// from the stereo calibration file, and holds the Kinect sensor model (intrinsics at the working
// resolution, depth-to-colour pose, disparity-to-depth table). Settings under "StereoVision.".
//
// Depth values are Kinect disparities d = trunc(2842.5 * (atan(z / 123.6) - 1.1863)) for a depth z
// in millimetres; 2047 = no depth; larger d is farther away.
#pragma once

#include "camera/qex3dpose.h"
#include "camera/qexcamera.h"
#include "config/qexparameterlist.h"
#include "mem/qexmem.h"

#include <cstdint>

// The depth image: width * height signed 16-bit disparities, row by row, pixel (u, v) at v*width + u.
// pData is allocated by ResizeDepthImage and released by ReleaseDepthImage (the owner calls it).
struct QEXDepthImage
{
    short* pData = nullptr;
    int width = 0;
    int height = 0;
};

// Largest image accepted from a file or a calibration (pixels); larger sizes are refused.
constexpr std::int64_t QEX_MAX_IMAGE_PIXELS = 16777216;

// True when width and height are positive and their product is at most QEX_MAX_IMAGE_PIXELS.
bool IsSaneImageSize(std::int64_t width, std::int64_t height);

// Gives the image room for width * height values (content undefined) and sets its size; the array is
// replaced only when the pixel count changes. Returns 0, or -1 (image unchanged) for a size that
// IsSaneImageSize refuses or when memory runs out.
int ResizeDepthImage(QEXDepthImage& image, int width, int height);

// Releases the values and sets the size to 0 x 0.
void ReleaseDepthImage(QEXDepthImage& image);

// Bits of "StereoVision.Method".
enum QEXStereoMethod
{
    QEX_SVS_WARP = 1, // cameras filled from the calibration file; always on
    QEX_SVS = 2,
    QEX_OPENCV = 4,
    QEX_KINECT = 8, // Kinect sensor model set up by Init
};

// Pinhole intrinsics of a depth camera, pixels (see qexcamera.h): focal lengths fu, fv and the
// principal point (uc, vc), pixel (0, 0) being the centre of the first pixel.
struct QEXCameraIntrinsics
{
    double fu = 0.0;
    double fv = 0.0;
    double uc = 0.0;
    double vc = 0.0;
};

// The Kinect depth camera in its sensor's 640 x 480 geometry.
QEXCameraIntrinsics KinectDepthIntrinsics();

// Reads "fx,fy,cx,cy" (four numbers, commas between them, no spaces) into `out`. False, `out`
// unchanged, unless all four are finite numbers and fx and fy positive.
bool ParseIntrinsics(const char* text, QEXCameraIntrinsics& out);

// The intrinsics of an image reduced by `scale` (>= 1) by keeping every scale-th pixel of every
// scale-th row from (0, 0): working pixel u is input pixel scale * u, so every figure is divided by
// the scale (no half-pixel shift).
QEXCameraIntrinsics ReducedIntrinsics(const QEXCameraIntrinsics& input, int scale);

// Distance of the Kinect's projector to the right of its depth camera, millimetres: the second camera
// of the stereo pair.
constexpr double QEX_PROJECTOR_BASELINE_MM = 75.0;

// Entries of DepthTable: disparities 0..2046.
constexpr int QEX_DEPTH_TABLE_SIZE = 2047;
constexpr short QEX_NO_DEPTH = 2047;

class CQEXStereoVision
{
  public:
    CQEXStereoVision() = default;
    virtual ~CQEXStereoVision();

    CQEXStereoVision(const CQEXStereoVision&) = delete;
    CQEXStereoVision& operator=(const CQEXStereoVision&) = delete;

    // Gives the list the pool and registers the seven "StereoVision." keys.
    void CreateParamList(CQEXMem* pMem0);

    // Fills LeftCamera and RightCamera from the stereo calibration file. Returns 0 when done; non-zero,
    // after a message on stderr naming the file, when the file cannot be opened, a projection block
    // comes before any camera header, or the left camera has no usable working size.
    int LoadCameraFile(const char* fileName);

    // In place of LoadCameraFile, for a depth camera alone: both cameras width x height with the depth
    // intrinsics Init sets up (KinectIntrinsics or the Kinect's, reduced by KinectScale), the right one
    // QEX_PROJECTOR_BASELINE_MM to the right, as a calibration file for that camera gives them.
    // Returns 0; non-zero, after a message on stderr, for an unusable size, scale or intrinsics.
    int SetCameras(int width, int height);

    // Start-up after LoadCameraFile: the Kinect model when Method has QEX_KINECT (depth intrinsics
    // from KinectIntrinsics when set, else the Kinect's, reduced by KinectScale), then the working
    // size from the left camera and the depth image array. Returns 0; non-zero, after a message on
    // stderr, for an unusable scale, intrinsics or left camera size (nothing allocated then).
    int Init();

    // Depth-camera point in millimetres (x right, y down, z forward) of pixel (u, v) with disparity d.
    // Only with the Kinect model and 0 <= d <= 2046; unchecked.
    void GetPoint3D(double u, double v, int d, double P[3]) const
    {
        const double Z = DepthTable[d];
        P[0] = (u - uc) * Z / fu;
        P[1] = (v - vc) * Z / fv;
        P[2] = Z;
    }

    int Method = 5;
    CQEXMem* pMem = nullptr;           // the vision system's per-frame pool; unused here
    CQEXMem* pMem2 = nullptr;          // its scratch pool; unused here
    QEXDepthImage DepthImage;          // owned
    CQEXCamera* LeftCamera = nullptr;  // owned by the vision system
    CQEXCamera* RightCamera = nullptr; // owned by the vision system
    int Width = 0;                     // working image size, copied from the left camera
    int Height = 0;
    int DisparityRange = 64;
    int WindowSize = 11;            // stored, read by nothing
    int ConfidenceThr = 16;         // stored, read by nothing
    int MinDisparity = 0;           // disparity offset between the rectified images
    char* CameraFileName = nullptr; // std::malloc copy made by the parameter list; owned
    CQEXParameterList paramList;
    // Kinect depth camera intrinsics at the working resolution (pixels).
    double fu = 0.0;
    double fv = 0.0;
    double uc = 0.0;
    double vc = 0.0;
    // Kinect colour camera intrinsics at the working resolution (pixels).
    double fuRGB = 0.0;
    double fvRGB = 0.0;
    double ucRGB = 0.0;
    double vcRGB = 0.0;
    double* DepthTable = nullptr;     // millimetres per disparity 0..2046; Kinect model only
    CQEX3DPose* DepthToRGB = nullptr; // colour camera relative to the depth camera; Kinect model only
    int KinectScale = 2;              // reduction of the sensor's 640 x 480 geometry to the working size
    // "StereoVision.Kinect.Intrinsics": "fx,fy,cx,cy" of the depth camera in pixels of the input image
    // (before the reduction by KinectScale); null for the Kinect's own. std::malloc copy; owned.
    char* KinectIntrinsics = nullptr;

  private:
    // The depth intrinsics at the working size; false after a message when they are unusable.
    bool WorkingIntrinsics(QEXCameraIntrinsics& working) const;

    // Storage behind DepthTable and DepthToRGB.
    double depthTableStore[QEX_DEPTH_TABLE_SIZE] = {};
    CQEX3DPose depthToRGBStore;
};
