// Segmira: planar surfaces in depth images, as a library.
//
//   segmira::Settings settings;                  // 640 x 480 millimetres, the shipped segmentation
//   segmira::Detector detector(settings);        // everything built once
//   const segmira::Result& r = detector.Process(depth, 640, 480);
//   for (const segmira::Plane& p : r.planes) ... // p.normal, p.distance, p.rms (mm)
//
// In:  one depth image per call: 16-bit millimetres (or other units per metre), 16-bit raw Kinect
//      11-bit disparities, or 32-bit float metres; row-major, a pointer and a row stride.
// Out: the per-pixel label image of the planar segments, one record per plane, the convex segment
//      labels, the mesh on request, the time of each step. Everything is in the working image
//      (the input, or the input halved) and valid until the next call.
//
// Working size: with WorkingSize::Half the label images are (width + 1) / 2 x (height + 1) / 2, NOT
// the input's shape, and Result::width/height say so. Working pixel (u, v) is input pixel (2u, 2v);
// for a label per input pixel, take labels[(v / 2) * Result::width + u / 2] (the library makes no
// image of the input's shape). Pixel counts and (u, v) plane coefficients are in working pixels too.
//
// Conventions: pixel (u, v) is column u, row v, at index v * width + u. The camera frame has x to
// the right, y down, z forward, in millimetres; a plane is n . P + distance = 0 with the unit normal
// n pointing towards the camera. Disparity d (the detector's depth unit) relates to depth z in mm by
// d = trunc(2842.5 (atan(z / 123.6) - 1.1863)); 2047 means no depth.
//
// Threads: a Detector is one frame pipeline with its own memory; use one per thread. Detectors share
// nothing, so any number may run in one process. Errors (settings, input size, unit) throw
// std::invalid_argument with a message naming the value; the library never prints (warnings of the
// engine come with the frame, Result::warnings).
//
// Memory: the work areas are sized from the working size when the detector is built and grow only
// when a frame needs more than any before it; once grown, Process makes no heap allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#define SEGMIRA_API
#else
#define SEGMIRA_API __attribute__((visibility("default")))
#endif

namespace segmira
{
// What the values of a depth image mean.
enum class DepthUnit
{
    Millimetres, // 16-bit depth, Settings::unitsPerMetre per metre (1000: millimetres); 0 = no depth
    Metres,      // 32-bit float depth in metres; 0, negative and NaN = no depth
    Disparity,   // 16-bit raw Kinect 11-bit disparity; 2047 and above = no depth
};

// The image the detector works on: the input as it is, or halved (every second pixel of every
// second row, starting at (0, 0): (width + 1) / 2 x (height + 1) / 2).
enum class WorkingSize
{
    Full,
    Half,
};

// The segmentation configuration the program ships with, as "key: value" lines.
SEGMIRA_API const char* ShippedSegmentation();

struct Settings
{
    // Size of the input images, pixels.
    int width = 640;
    int height = 480;
    // Pinhole intrinsics of the input image, pixels: u = cx + fx X / Z, v = cy + fy Y / Z. All 0: the
    // Kinect depth camera of 640 x 480 scaled to the working width.
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    DepthUnit unit = DepthUnit::Millimetres;
    double unitsPerMetre = 1000.0; // DepthUnit::Millimetres only: 1000 mm, 5000 for TUM recordings
    WorkingSize workingSize = WorkingSize::Full;
    // The segmentation as configuration lines ("PSD.SegmentationType: STRM\n..."); empty: the
    // shipped segmentation (ShippedSegmentation()).
    std::string segmentation;
    // Any configuration key of the detector by name, applied in order after the segmentation lines,
    // with the value text of the configuration file ("PSD.STRM.uvdTol", "4"). Keys of the program
    // alone (pool sizes "VS.*", image files, the calibration file) are refused.
    std::vector<std::pair<std::string, std::string>> config;
    bool mesh = false; // fill Result::mesh

    // Appends one configuration key; returns *this.
    Settings& Set(const std::string& key, const std::string& value)
    {
        config.emplace_back(key, value);
        return *this;
    }
};

// One planar segment of a frame.
struct Plane
{
    int index = 0;  // from 0; its pixels have label index + 1 in Result::labels
    int pixels = 0; // pixels with its label
    int points = 0; // of them, the pixels with a measured depth; the fits use these
    // The plane d = a u + b v + c in the working image (u, v pixels, d disparity): the segment's own
    // plane, or the least-squares plane of its points; hasImagePlane false when none can be formed.
    bool hasImagePlane = false;
    double a = 0.0;
    double b = 0.0;
    double c = 0.0;
    // The least-squares 3D plane of its points; has3D false for fewer than three points or points
    // on one line.
    bool has3D = false;
    double normal[3] = {0.0, 0.0, 0.0};   // unit, towards the camera
    double distance = 0.0;                // of the plane from the camera centre, mm
    double centroid[3] = {0.0, 0.0, 0.0}; // mean of the points, mm
    double rms = 0.0;                     // root mean square point distance from the plane, mm
};

// A mesh vertex: the pixel (u, v) of the working image, its disparity d and its point in mm.
struct MeshVertex
{
    int u = 0;
    int v = 0;
    int d = 0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// A mesh triangle: vertex indices ordered so that the right-hand normal points towards the camera.
struct MeshTriangle
{
    int vertex[3] = {0, 0, 0};
    bool valid = false; // usable: enough measured pixels that fit its plane
    int convex = -1;    // convex segment index, -1 for none
    int planar = -1;    // planar segment (Plane::index), -1 for none
};

struct Mesh
{
    std::vector<MeshVertex> vertices;
    std::vector<MeshTriangle> triangles;
};

// Wall-clock time of each step of Process, milliseconds.
struct Times
{
    double input = 0.0;    // depth values converted (and halved)
    double points = 0.0;   // depth points made
    double segment = 0.0;  // mesh and planar segments
    double convex = 0.0;   // convex segments and their boundaries
    double results = 0.0;  // label images, planes, mesh
    double total = 0.0;
};

// The results of one frame; owned by the detector, valid until its next Process.
struct Result
{
    int width = 0; // working size: the input's, or (width + 1) / 2 x (height + 1) / 2 when halved
    int height = 0;
    int points = 0;                     // pixels with a measured depth
    std::vector<std::uint16_t> labels;  // width * height: plane index + 1, 0 for none
    std::vector<Plane> planes;          // index order
    std::vector<std::uint16_t> convexLabels; // width * height: convex segment index + 1, 0 for none
    int convexSegments = 0;
    Mesh mesh; // with Settings::mesh
    Times times;
    // What the engine warned of during this frame (the first frame: and while the detector was
    // built), as lines each ending in '\n' and beginning "Segmira: ", e.g. a work list that ran full;
    // "" for none. The library never prints them. At most about 2 KB of text; droppedWarnings counts
    // the messages beyond that.
    std::string warnings;
    int droppedWarnings = 0;
};

class SEGMIRA_API Detector
{
  public:
    // Checks the settings and builds every work area. Throws std::invalid_argument naming the
    // setting that is out of range or unknown.
    explicit Detector(const Settings& settings);
    ~Detector();
    Detector(Detector&& other) noexcept;
    Detector& operator=(Detector&& other) noexcept;
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;

    // One frame of 16-bit depth (DepthUnit::Millimetres or Disparity): width x height values, row v
    // starting rowStrideBytes after row v - 1 (0: width values). Throws std::invalid_argument when the
    // size is not the settings' size, the stride does not fit, or the unit is Metres. Never copies the
    // input; reads it only during the call.
    const Result& Process(const std::uint16_t* depth, int width, int height, std::ptrdiff_t rowStrideBytes = 0);

    // One frame of float depth in metres (DepthUnit::Metres); otherwise as above.
    const Result& Process(const float* depth, int width, int height, std::ptrdiff_t rowStrideBytes = 0);

    const Settings& GetSettings() const;
    int WorkingWidth() const;
    int WorkingHeight() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> pImpl;
};
} // namespace segmira
