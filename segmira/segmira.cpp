/*
 * Turns depth images into labelled planes, convex segments and, on request, a mesh. Building a
 * Detector checks the settings, feeds configuration text to three parameter lists and links
 * cameras, pools and work areas by address, so the order of the constructor's steps matters.
 * Process checks an image, converts it to disparities in stereo.DepthImage and hands over to Run,
 * which segments it and fills one Result owned by the detector. The returned reference therefore
 * shows the newest frame and must be copied to outlive the next call. Refused settings or input
 * throw std::invalid_argument.
 */
#include "segmira/segmira.h"

#include "camera/qexcamera.h"
#include "camera/qexdepthunits.h"
#include "camera/qexmath.h"
#include "camera/qexstereovision.h"
#include "config/qexconfigcheck.h"
#include "config/qexparameterlist.h"
#include "config/qexshipped.h"
#include "detector/qexframe.h"
#include "detector/qexframeexport.h"
#include "detector/qexplanarsurfacedetector.h"
#include "mem/qexmem.h"
#include "mesh/QEXSegmentation.h"
#include "mesh/qexboundary.h"
#include "mesh/qexmesh.h"
#include "object/qexaimage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace segmira
{
namespace
{
// Pool of the parameter records, bytes.
constexpr int kParamPoolSize = 1 << 18;

// Block size of the per-frame and the scratch pool: bytes per working pixel, within the bounds. The
// largest single request of a frame (merge nodes and moments of every triangle, candidate lists) stays
// below 64 bytes per pixel even for a mesh of one triangle per pixel; only the touched part of a block
// becomes resident.
constexpr std::int64_t kPoolBytesPerPixel = 256;
constexpr std::int64_t kMinPoolSize = 4 << 20;
// Reached at 4194304 working pixels. Being 2^30, it also keeps the clamped size within int, which
// the casts in the constructor rely on.
constexpr std::int64_t kMaxPoolSize = 1 << 30;

// Width of the Kinect's own depth geometry, pixels.
constexpr int kKinectWidth = 640;

// Smallest working image the detector accepts, pixels per side.
constexpr int kMinWorkingSide = 8;

// Disparities of the Kinect model run 0..2046; a segmentation threshold beyond them means nothing.
constexpr int kMaxThreshold = 2047;

// Planes reserved at start-up; a frame with more grows the lists once.
constexpr std::size_t kReservedPlanes = 1024;

[[noreturn]] void Fail(const std::string& message)
{
    throw std::invalid_argument("segmira: " + message);
}

bool Finite(double x)
{
    return std::isfinite(x);
}

// Returns the milliseconds since start and moves start to now, so successive calls time adjoining
// stretches. A caller that still needs the first moment copies it beforehand, as Run does.
double MsSince(std::chrono::steady_clock::time_point& start)
{
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - start).count();
    start = now;
    return ms;
}

// "fx,fy,cx,cy" with every digit a double needs, as the intrinsics key reads them back.
std::string IntrinsicsText(const QEXCameraIntrinsics& c)
{
    // A double printed with %.17g takes at most 24 characters, so four of them, three commas and
    // the terminator need 100 of the 128.
    char text[128];
    std::snprintf(text, sizeof text, "%.17g,%.17g,%.17g,%.17g", c.fu, c.fv, c.uc, c.vc);
    return text;
}
} // namespace

// The same text that the constructor applies when Settings::segmentation is empty, so passing it
// in explicitly selects the same segmentation.
const char* ShippedSegmentation()
{
    return QEX_SHIPPED_SEGMENTATION;
}

// The members point at one another (stereo at the cameras and pools, detector at stereo, image and
// triangulation), hence no copying. Moving a Detector moves just the pointer to this object and
// leaves those addresses valid.
struct Detector::Impl
{
    explicit Impl(const Settings& s);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl()
    {
        image.Clear();
        // Members are destroyed in reverse order, so triangulation goes before detector, which
        // must not be left pointing at it.
        detector.pTriangulator = nullptr;
    }

    void CheckSettings() const;
    void ApplyLine(const std::string& key, const std::string& value, const char* origin);
    void ApplyLines(const std::string& text, const char* origin);
    void CheckValues() const;
    template <class T> void CheckInput(const T* depth, int w, int h, std::ptrdiff_t rowStrideBytes,
                                       bool bUnitFits, const char* what) const;
    const Result& Run(std::chrono::steady_clock::time_point start);

    Settings settings;
    int step = 1; // 2 when the input is halved
    int width = 0; // working size
    int height = 0;
    CQEXMem mem0;
    CQEXMem mem;
    CQEXMem mem2;
    CQEXCamera left;
    CQEXCamera right;
    CQEXStereoVision stereo;
    CQEXAImage image;
    CQEXPlanarSurfaceDetector detector;
    QEXTriangulation triangulation;
    CQEXParameterList ownList; // the keys of the vision system that the library honours
    int convexThr = 7;         // "Segmentation.Convex.Thr", (u, v, d) units
    CQEXFrameExport frameExport;
    std::vector<short> sampleTable; // DepthUnit::Millimetres: disparity of every 16-bit value
    Result result;
};

Detector::Impl::Impl(const Settings& s) : settings(s)
{
    CheckSettings();
    step = settings.workingSize == WorkingSize::Half ? 2 : 1;
    width = step == 2 ? HalvedSize(settings.width) : settings.width;
    height = step == 2 ? HalvedSize(settings.height) : settings.height;
    // Judged after the halving: a 9 x 9 input passes at full size, but halved it is 5 x 5 and
    // refused.
    if (width < kMinWorkingSide || height < kMinWorkingSide)
        Fail("the working image is " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels; it needs at least " + std::to_string(kMinWorkingSide) + " on each side");

    // The square-root table is the same for every detector: filled once, before any detector reads it.
    static std::once_flag tablesFilled;
    // Detectors may be built in several threads at once; call_once makes the others wait until the
    // table is complete.
    std::call_once(tablesFilled, [] { InitTables(); });
    // Counted in 64 bits, because from 8388608 pixels on the byte count passes the int range. A
    // 320 x 240 image gets 76800 * 256 = 19660800 bytes.
    const std::int64_t nPixels = static_cast<std::int64_t>(width) * height;
    const std::int64_t poolSize = std::clamp(nPixels * kPoolBytesPerPixel, kMinPoolSize, kMaxPoolSize);
    mem0.Create(kParamPoolSize);
    mem.Create(static_cast<int>(poolSize));
    mem2.Create(static_cast<int>(poolSize));

    left.SetImageSize(width, height);
    right.SetImageSize(width, height);
    stereo.Method = QEX_SVS_WARP | QEX_KINECT;
    stereo.LeftCamera = &left;
    stereo.RightCamera = &right;
    stereo.pMem = &mem;
    stereo.pMem2 = &mem2;
    // The lists must be filled before ApplyLines below, which refuses a key that none of them
    // knows.
    stereo.CreateParamList(&mem0);

    detector.CreateParamList(&mem0);
    // Compact point records unless the configuration says otherwise: the results read no record
    // field that they leave out.
    detector.compactPoints = 1;
    // The library prints nothing: the engine's warnings are collected and handed out with the frame.
    detector.messages.pFile = nullptr;
    ownList.pMem = &mem0;
    ownList.Init();
    // Registers the address of convexThr, so a configured value lands in the field that
    // CheckValues and Run read.
    ownList.AddParam("Segmentation.Convex.Thr", QEX_PARAM_INT, &convexThr);

    // Segmentation first, then intrinsics and scale, then the caller's keys, so that a key such as
    // StereoVision.Kinect.Intrinsics can replace what the settings gave.
    ApplyLines(settings.segmentation.empty() ? std::string(QEX_SHIPPED_SEGMENTATION) : settings.segmentation,
               "segmentation");
    // The camera: the intrinsics of the input image (given, or the Kinect's scaled to the input
    // width), reduced by the halving to the working image.
    QEXCameraIntrinsics input{settings.fx, settings.fy, settings.cx, settings.cy};
    // After CheckSettings a zero fx means that all four are zero. The width alone sets the scale,
    // for the vertical values too: a 320 pixel wide input multiplies all four by 320 / 640 = 0.5.
    if (settings.fx == 0.0)
    {
        const QEXCameraIntrinsics kinect = KinectDepthIntrinsics();
        const double toInput = settings.width / static_cast<double>(kKinectWidth);
        input = QEXCameraIntrinsics{kinect.fu * toInput, kinect.fv * toInput, kinect.uc * toInput, kinect.vc * toInput};
    }
    ApplyLine("StereoVision.Kinect.Intrinsics", IntrinsicsText(input), "intrinsics");
    ApplyLine("StereoVision.Kinect.Scale", std::to_string(step), "working size");
    for (const auto& [key, value] : settings.config)
    {
        // SampleFrame reduces by step, so a scale given here could disagree with the image the
        // engine is fed.
        if (key == "StereoVision.Kinect.Scale")
            Fail("configuration key \"" + key + "\": the library takes the reduction from the working size");
        ApplyLine(key, value, "configuration key");
    }
    // After the last key, so that the final values are judged and not those an earlier line set.
    CheckValues();

    if (stereo.Init() != 0)
        Fail("the camera model cannot be set up");
    // No second camera: the "3D" planes' conversion constant is then the configured disparity offset.
    right.uc = left.uc;

    image.Mem = &mem;
    image.Mem2 = &mem2;
    image.pLeftCamera = &left;
    image.pRightCamera = &right;
    image.Init();

    detector.pStereoVision = &stereo;
    detector.pAImage = &image;
    detector.pFrameMem = &mem;
    detector.pScratchMem = &mem2;
    // The configuration is fixed from here on: only the work areas of the mode it selects.
    detector.Init(detector.ModeFor(QEX_PSD_MAIN_LOOP_FLAGS));
    triangulation.width = width;
    triangulation.height = height;
    triangulation.Init();
    detector.pTriangulator = &triangulation;

    frameExport.Init(width, height, settings.mesh);
    frameExport.segments.reserve(kReservedPlanes);
    // Looking a disparity up by its raw value saves a conversion per pixel. For the other units
    // the table stays empty and is not read.
    if (settings.unit == DepthUnit::Millimetres)
    {
        sampleTable.resize(QEX_SAMPLE_TABLE_SIZE);
        MakeDisparityTable(settings.unitsPerMetre, sampleTable.data());
    }

    result.width = width;
    result.height = height;
    result.planes.reserve(kReservedPlanes);
    result.warnings.reserve(CQEXMessages::kCapacity);
}

void Detector::Impl::CheckSettings() const
{
    const Settings& s = settings;
    if (!IsSaneImageSize(s.width, s.height))
        Fail("image size " + std::to_string(s.width) + " x " + std::to_string(s.height) +
             " is not usable (positive, at most " + std::to_string(QEX_MAX_IMAGE_PIXELS) + " pixels)");
    // An enum class can still hold a cast number; past this point anything but Half would pass for
    // Full.
    if (s.workingSize != WorkingSize::Full && s.workingSize != WorkingSize::Half)
        Fail("unknown working size");
    if (s.unit != DepthUnit::Millimetres && s.unit != DepthUnit::Metres && s.unit != DepthUnit::Disparity)
        Fail("unknown depth unit");
    // Negated because NaN > 0.0 is false, which refuses NaN as well. The other units do not use
    // unitsPerMetre, so it goes unchecked for them.
    if (s.unit == DepthUnit::Millimetres && !(s.unitsPerMetre > 0.0 && Finite(s.unitsPerMetre)))
        Fail("unitsPerMetre must be a positive number, not " + std::to_string(s.unitsPerMetre));
    // One value other than zero counts as an attempt to give intrinsics, NaN included, as it
    // differs from 0.0. With fy alone at zero the caller gets an error, not a silent change to the
    // Kinect model.
    const bool bAnyIntrinsic = s.fx != 0.0 || s.fy != 0.0 || s.cx != 0.0 || s.cy != 0.0;
    if (bAnyIntrinsic)
    {
        if (!(s.fx > 0.0 && Finite(s.fx)) || !(s.fy > 0.0 && Finite(s.fy)))
            Fail("the focal lengths fx and fy must be positive numbers of pixels (fx " + std::to_string(s.fx) +
                 ", fy " + std::to_string(s.fy) + "); give all four intrinsics, or none for the Kinect model");
        if (!Finite(s.cx) || !Finite(s.cy))
            Fail("the principal point cx, cy must be finite numbers of pixels");
    }
}

// Checks one key and value against the three parameter lists and then stores it. A refusal comes
// before the first SetParam, so a bad line changes nothing.
void Detector::Impl::ApplyLine(const std::string& key, const std::string& value, const char* origin)
{
    CQEXParameterList* lists[] = {&stereo.paramList, &detector.paramList, &ownList};
    if (key == "StereoVision.CameraFileName")
        Fail(std::string(origin) + " \"" + key +
             "\": the library reads no calibration file; give the intrinsics fx, fy, cx, cy instead");
    const std::string problem = ConfigValueProblem(key.c_str(), value.c_str(), lists, 3);
    if (!problem.empty())
        Fail(std::string(origin) + ": " + problem +
             (key.rfind("VS.", 0) == 0 ? " (the \"VS.\" keys belong to the program)" : ""));
    for (CQEXParameterList* pList : lists)
        pList->SetParam(key.c_str(), value.c_str());
}

// Applies the lines in their order, so repeated keys reach the lists in sequence. Blank lines and
// comments are passed over.
void Detector::Impl::ApplyLines(const std::string& text, const char* origin)
{
    std::size_t begin = 0;
    while (begin < text.size())
    {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        bool bComment = false;
        char* pValue = nullptr;
        if (!SplitConfigLine(line.data(), bComment, pValue))
            break;
        if (bComment || line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        if (!pValue)
            Fail(std::string(origin) + ": \"" + line + "\" is not \"key: value\"");
        // c_str() takes the key up to the first null character in the buffer, not the whole line.
        ApplyLine(std::string(line.c_str()), pValue, origin);
    }
}

// Both bounds are allowed values: a MinTriangleFillPerc of 100 passes, 150 is refused.
void Detector::Impl::CheckValues() const
{
    struct Range
    {
        const char* key;
        int value;
        int min;
        int max;
    };
    const Range ranges[] = {
        {"Segmentation.Convex.Thr", convexThr, 0, kMaxThreshold},
        {"PSD.STRM.uvdTol", detector.uvdTol, 0, kMaxThreshold},
        {"PSD.STRM.MinTriangleFillPerc", detector.minTriangleFillPerc, 0, 100},
        {"StereoVision.DisparityRange", stereo.DisparityRange, 1, kMaxThreshold},
    };
    for (const Range& r : ranges)
        if (r.value < r.min || r.value > r.max)
            Fail("configuration key \"" + std::string(r.key) + "\" is " + std::to_string(r.value) +
                 "; it must lie between " + std::to_string(r.min) + " and " + std::to_string(r.max));
}

// Throws at the first mismatch, before a pixel is read. bUnitFits comes from the Process overload,
// which knows the type of its values.
template <class T>
void Detector::Impl::CheckInput(const T* depth, int w, int h, std::ptrdiff_t rowStrideBytes, bool bUnitFits,
                                const char* what) const
{
    if (!bUnitFits)
        Fail(std::string("a depth image of ") + what + " does not fit the depth unit of the settings (" +
             (settings.unit == DepthUnit::Metres ? "metres, 32-bit float" : "16-bit values") + ")");
    if (!depth)
        Fail("no depth image (null pointer)");
    if (w != settings.width || h != settings.height)
        Fail("depth image of " + std::to_string(w) + " x " + std::to_string(h) + "; the detector was built for " +
             std::to_string(settings.width) + " x " + std::to_string(settings.height));
    // The casts keep the comparison signed; against a plain sizeof a negative stride would become
    // a huge unsigned number and pass. For 320 16-bit values the minimum is 640: 654 passes, 638
    // and 641 are refused, 0 stands for rows without padding.
    const std::ptrdiff_t minStride = static_cast<std::ptrdiff_t>(w) * static_cast<std::ptrdiff_t>(sizeof(T));
    if (rowStrideBytes != 0 &&
        (rowStrideBytes < minStride || rowStrideBytes % static_cast<std::ptrdiff_t>(sizeof(T)) != 0))
        Fail("row stride of " + std::to_string(rowStrideBytes) + " bytes; it must be 0 or a multiple of " +
             std::to_string(sizeof(T)) + " of at least " + std::to_string(minStride));
}

// Expects the frame's disparities in stereo.DepthImage, where Process has put them. start is the
// moment Process began, so times.input covers the checks and the conversion.
const Result& Detector::Impl::Run(std::chrono::steady_clock::time_point start)
{
    const std::chrono::steady_clock::time_point frameStart = start;
    Times& times = result.times;
    times.input = MsSince(start);

    mem.Clear();
    const QEXFrameSteps steps = RunFrameSteps(detector, image, &stereo.DepthImage, &mem, &mem2, convexThr, true);
    times.points = steps.pointsMs;
    times.segment = steps.segmentMs;
    // RunFrameSteps reports its own times; without this restart they would be counted a second
    // time in times.convex.
    start = std::chrono::steady_clock::now();
    if (steps.mode == QEX_FRAME_STRM)
        MarkMeshSegmentBoundaries(detector, &image.RegionClass, &mem2);
    times.convex = steps.convexMs + MsSince(start);

    result.points = detector.nPoints;
    result.convexSegments = steps.convex;
    // The label images are made in the export's images and handed to the result without a copy;
    // the export takes them back for the next frame (one image of each per detector).
    if (!result.convexLabels.empty())
    {
        // Not reached on the first frame, when result holds no images yet. Later the swaps return
        // the buffers for the two calls below.
        frameExport.convexLabels.swap(result.convexLabels);
        frameExport.planeLabels.swap(result.labels);
    }
    frameExport.MakeConvexLabels(detector, image.RegionClass, steps.mode);
    frameExport.MakePlanarSegments(detector, image, stereo, steps.mode);
    frameExport.convexLabels.swap(result.convexLabels);
    frameExport.planeLabels.swap(result.labels);

    result.planes.clear();
    for (const QEXSegmentRow& row : frameExport.segments)
    {
        Plane& p = result.planes.emplace_back();
        p.index = static_cast<int>(result.planes.size()) - 1;
        p.pixels = row.nPix;
        p.points = row.nPts;
        // The numbers are copied whatever the flags say, so a reader looks at hasImagePlane before
        // a, b, c and at has3D before the normal, centroid, distance and rms.
        p.hasImagePlane = row.bPlane;
        p.a = row.plane[0];
        p.b = row.plane[1];
        p.c = row.plane[2];
        p.has3D = row.fit.bValid;
        for (int i = 0; i < 3; ++i)
        {
            p.normal[i] = row.fit.n[i];
            p.centroid[i] = row.fit.centroid[i];
        }
        p.distance = row.fit.dist;
        p.rms = row.fit.rms;
    }

    Mesh& mesh = result.mesh;
    // Emptied on each frame, so a frame without a mesh does not show an older one's.
    mesh.vertices.clear();
    mesh.triangles.clear();
    if (settings.mesh && steps.mode == QEX_FRAME_STRM)
    {
        frameExport.MakeMesh(image.RegionClass, image.SurfaceClass);
        // The order is kept, since the faces name their vertices by position in this list.
        for (int p : frameExport.meshVertexPix)
        {
            const QEXMeshVertex v = MeshVertexAt(detector, stereo.DepthImage, p);
            mesh.vertices.push_back(MeshVertex{v.u, v.v, v.d, v.P[0], v.P[1], v.P[2]});
        }
        for (const QEXMeshFace& f : frameExport.meshFaces)
        {
            MeshTriangle& t = mesh.triangles.emplace_back();
            for (int k = 0; k < 3; ++k)
                t.vertex[k] = f.vertex[k];
            t.valid = f.bValid;
            t.convex = f.convex;
            t.planar = f.planar;
        }
    }
    // Warnings of this frame (and, with the first frame, of the construction).
    result.warnings.assign(detector.messages.Text(), detector.messages.Size());
    result.droppedWarnings = detector.messages.Dropped();
    // Text and count have been copied above; clearing earlier would lose them.
    detector.messages.Clear();
    times.results = MsSince(start);
    // MsSince has just set start to now, so the difference from frameStart is the whole frame.
    times.total = std::chrono::duration<double, std::milli>(start - frameStart).count();
    return result;
}

Detector::Detector(const Settings& settings) : pImpl(std::make_unique<Impl>(settings)) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Detector::~Detector() = default;
// Leaves the source without an Impl: it may be destroyed or assigned to, but its other methods
// would follow a null pointer.
Detector::Detector(Detector&& other) noexcept = default;
Detector& Detector::operator=(Detector&& other) noexcept = default;

// A refused image throws before DepthImage or result is touched, so the detector stays usable and
// the last result readable.
const Result& Detector::Process(const std::uint16_t* depth, int w, int h, std::ptrdiff_t rowStrideBytes)
{
    Impl& d = *pImpl;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    d.CheckInput(depth, w, h, rowStrideBytes, d.settings.unit != DepthUnit::Metres, "16-bit values");
    // The stride arrives in bytes, SampleFrame counts in values: 654 bytes become 327, and 0
    // becomes w.
    const std::ptrdiff_t stride = rowStrideBytes ? rowStrideBytes / static_cast<std::ptrdiff_t>(sizeof(*depth)) : w;
    if (d.settings.unit == DepthUnit::Disparity)
        SampleFrame(depth, w, h, stride, d.step, d.stereo.DepthImage.pData,
                    [](std::uint16_t value) { return ClampDisparity(value); });
    else
        SampleFrame(depth, w, h, stride, d.step, d.stereo.DepthImage.pData,
                    [table = d.sampleTable.data()](std::uint16_t value) { return table[value]; });
    return d.Run(start);
}

// Works without a table, since a float cannot index one: 1.5f becomes 1500.0 millimetres and then
// a disparity. unitsPerMetre plays no part here.
const Result& Detector::Process(const float* depth, int w, int h, std::ptrdiff_t rowStrideBytes)
{
    Impl& d = *pImpl;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    d.CheckInput(depth, w, h, rowStrideBytes, d.settings.unit == DepthUnit::Metres, "32-bit floats");
    const std::ptrdiff_t stride = rowStrideBytes ? rowStrideBytes / static_cast<std::ptrdiff_t>(sizeof(*depth)) : w;
    SampleFrame(depth, w, h, stride, d.step, d.stereo.DepthImage.pData,
                [](float metres) { return MillimetresToDisparity(static_cast<double>(metres) * 1000.0); });
    return d.Run(start);
}

// The settings as given: with the Kinect model fx, fy, cx and cy still read 0.
const Settings& Detector::GetSettings() const
{
    return pImpl->settings;
}

int Detector::WorkingWidth() const
{
    return pImpl->width;
}

int Detector::WorkingHeight() const
{
    return pImpl->height;
}
} // namespace segmira
