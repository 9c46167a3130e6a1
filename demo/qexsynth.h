// Synthetic depth scenes: convex solids (a room seen from inside, boxes, ramps) ray-cast through the
// Kinect depth camera into Kinect disparities, with a ground-truth plane id per pixel and every plane's
// equation in the camera frame of each frame. The bundled sample and the tests are made with it.
//
// Frames and units: millimetres; the camera frame has x to the right, y down, z forward. Pixel (u, v)
// (integer coordinates, no half-pixel shift) looks along r = ((u - uc)/fu, (v - vc)/fv, 1), so a hit at
// t·r has depth z = t, and the program's back-projection X = (u - uc)·Z/fu, Y = (v - vc)·Z/fv with
// Z = 123.6·tan(d/2842.5 + 1.1863) lands on the plane the pixel was rendered from, up to the disparity
// quantisation. The world frame has the same axes as an untilted camera at its origin: y points down,
// so a floor 900 mm below that camera is the plane y = 900.
//
// A plane is held as n·P + dist = 0 with n the unit normal on its visible side (the outside of a box,
// the inside of a room) and dist in millimetres; dist > 0 when the camera is on that side, and then it
// is the camera's distance to the plane. A floor 900 mm below an untilted camera is n = (0, -1, 0),
// dist = 900.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Kinect disparity of a depth z in mm: trunc(2842.5·(atan(z/123.6) - 1.1863)), and 2047 (no depth)
// outside [minDepth, maxDepth] or when the value would leave 0 ... 2046. `offset` (disparity units) is
// added before the truncation; the sensor noise uses it.
short SynthDisparity(double z, double minDepth = 400.0, double maxDepth = 8000.0, double offset = 0.0);

// Depth in mm of a disparity 0 ... 2046: the inverse of the conversion above.
double SynthDepth(int d);

// Depth camera at the working resolution: the Kinect depth intrinsics reduced by the scale 2.
struct QEXSynthIntrinsics
{
    int width = 320;
    int height = 240;
    double fu = 292.350972988502;
    double fv = 292.8516645040831;
    double uc = 159.2798226882478;
    double vc = 128.07250772235253;
};

// Camera-to-world transformation: a camera point P is the world point R·P + c (R row by row, c in mm).
struct QEXSynthPose
{
    double R[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double c[3] = {0, 0, 0};
};

// Pitch turns the optical axis down (towards +y) by `pitchDeg`, then yaw turns it to the right (towards
// +x) by `yawDeg` about the world's vertical axis; the camera sits at `centre`.
QEXSynthPose SynthPose(double pitchDeg, double yawDeg, const double centre[3]);

// What the simulated sensor adds to the exact rendering. The defaults render exact disparities.
struct QEXSynthSensor
{
    double noiseSigma = 0.0;      // standard deviation of a Gaussian disparity offset, disparity units
    bool bShadow = false;         // no depth where the projector cannot see the surface point
    double projectorX = 75.0;     // projector position on the camera's x axis, mm (to the right)
    double maxIncidenceDeg = 0.0; // no depth where the viewing ray meets the surface more obliquely; 0 = off
    double dropoutRate = 0.0;     // fraction of the remaining pixels that lose their depth at random
    double minDepth = 400.0;      // nearest depth the sensor measures, mm
    double maxDepth = 8000.0;     // farthest depth the sensor measures, mm
    std::uint64_t seed = 1;       // with the frame number, fixes every random draw of a frame
};

struct QEXSynthPlane
{
    int id = 0;       // label value of the plane's pixels, 1 upwards in the order of creation
    std::string name; // e.g. "floor", "box-left.top"
    double n[3] = {0, 0, 0};
    double dist = 0;
};

struct QEXSynthFrame
{
    int width = 0;
    int height = 0;
    std::vector<std::int16_t> depth;   // Kinect disparities, row by row, 2047 = no depth
    std::vector<std::uint16_t> labels; // plane id per pixel, 0 where the depth is 2047
    // Every plane of the scene in this frame's camera frame, planes[i].id = i + 1.
    std::vector<QEXSynthPlane> planes;
    std::vector<int> nPlanePixels; // labelled pixels per plane, same order as `planes`
};

// A scene of convex solids. Each solid is the intersection of half-spaces n·P + d <= 0 (world frame,
// n the outward unit normal); one face is one plane of the ground truth, whether it is seen or not.
class CQEXSynthScene
{
  public:
    virtual ~CQEXSynthScene() = default;

    // Room seen from inside: the box lo ... hi (world mm), faces "floor" (y = hi[1]), "ceiling",
    // "wall-left", "wall-right", "wall-back" (z = hi[2]) and "wall-front", in this order.
    void AddRoom(const double lo[3], const double hi[3]);
    // Box of half sizes `half` around `centre`, turned by `yawDeg` about the vertical axis; faces
    // "NAME.top" (smaller y), "NAME.bottom", "NAME.left", "NAME.right", "NAME.front", "NAME.back".
    void AddBox(const char* name, const double centre[3], const double half[3], double yawDeg);
    // Wedge standing on the plane y = baseY between x0 and x1: it rises from the line z = z0 at floor
    // level to the height `rise` at z = z1 (> z0). Faces "NAME.slope", "NAME.bottom", "NAME.back",
    // "NAME.left", "NAME.right".
    void AddRamp(const char* name, double x0, double x1, double z0, double z1, double baseY, double rise);

    int PlaneCount() const { return static_cast<int>(faces.size()); }

    // Renders one frame through the camera at `pose`; `frameIndex` only picks the frame's random draws.
    // A pixel whose ray meets no solid has no depth.
    void Render(const QEXSynthIntrinsics& camera, const QEXSynthPose& pose, const QEXSynthSensor& sensor,
                int frameIndex, QEXSynthFrame& frame) const;

  private:
    struct Face
    {
        std::string name;
        double n[3];
        double d;
    };
    struct Solid
    {
        int iFirstFace;
        int nFaces;
        bool bHollow; // seen from inside (the room)
    };
    void AddFace(const std::string& name, double nx, double ny, double nz, double px, double py, double pz);

    std::vector<Face> faces;
    std::vector<Solid> solids;
};

// The sample's room: floor 1100 mm below the first camera position, walls, two boxes, a tall cabinet
// against the back wall and a ramp.
void BuildSampleScene(CQEXSynthScene& scene);

// Camera of the sample's frame `frameIndex`: tilted 20 degrees down; with motion it drifts 12 mm right
// and 15 mm forward and turns 0.6 degrees right per frame.
QEXSynthPose SamplePose(int frameIndex, bool bMotion);

// Sensor of the sample: noise of 0.5 disparity units, projector shadows, no depth beyond 85 degrees
// incidence, 0.2 % random dropouts, seed 1.
QEXSynthSensor SampleSensor();

// File names inside a sample folder.
inline constexpr const char* kSynthConfigFileName = "Segmira.cfg";
inline constexpr const char* kSynthCalibFileName = "kinect-320x240.calib";
inline constexpr const char* kSynthDepthDir = "depth"; // depth/00000-D.txt, depth/00001-D.txt, ...
inline constexpr const char* kSynthTruthDir = "truth"; // truth/00000-L.png, ..., truth/planes.csv
inline constexpr const char* kSynthPlanesFileName = "planes.csv";

// Text of the sample's "Segmira.cfg": STRM with planar grouping on the configured flags, the Kinect model,
// the calibration file and the first depth frame, all relative to the sample folder.
std::string SynthConfigText();

// Stereo calibration file for the working size: both cameras with the depth intrinsics (fu in the first
// row, as the reader takes fu = fv from there); the right camera is the projector, 75 mm to the right.
std::string SynthCalibText(const QEXSynthIntrinsics& camera);

// Writers; each returns 0, or prints one line naming the file and the problem on stderr and returns 1.
// Depth text file: "width W", "height H", then one line of W values per image row.
int WriteSynthDepthFile(const std::string& fileName, const QEXSynthFrame& frame);
// 16-bit single-channel PNG of the labels.
int WriteSynthLabelImage(const std::string& fileName, const QEXSynthFrame& frame);
int WriteSynthText(const std::string& fileName, const std::string& text);
// One CSV line per plane of the frame: frame,id,name,nx,ny,nz,dist_mm,pixels (after a header line
// written when `bHeader`).
std::string SynthPlanesCsv(int frameIndex, const QEXSynthFrame& frame, bool bHeader);

struct QEXSynthSettings
{
    int nFrames = 10;
    bool bMotion = true;
    bool bConfig = false; // also write "Segmira.cfg"
    QEXSynthSensor sensor = SampleSensor();
};

// Renders the sample scene into `outDir` (created when missing): the calibration file, nFrames depth
// files, a label image per frame and the planes CSV, and the configuration when asked. The same
// settings always give the same bytes. Returns 0, or 1 after a message on stderr.
int WriteSynthSample(const std::string& outDir, const QEXSynthSettings& settings);
