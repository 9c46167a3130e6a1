// The public library as its users call it: settings checked with clear messages, the depth units and
// the halving giving the same frame, planes of a known scene at the right place for the given
// intrinsics, detectors in threads, the mesh on request, and a library that never prints. That its
// results are the program's, to the bit, is shown by the install test (tests/e2e/install.sh).
#include "plane_scene.h"

#include "camera/qexdepthunits.h"

#include <segmira/segmira.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using segmira_test::PinholeIntrinsics;
using segmira_test::PinholeScene;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// fx and fy differ and the principal point lies off the centre (160, 120), so swapped axes would
// change the planes.
constexpr PinholeIntrinsics kCamera = {290.0, 292.0, 161.0, 118.0};

// Scales the four intrinsics by the width alone, which fits sizes that keep the 4:3 shape: 640 x
// 480 gives fx 580, fy 584, cx 322, cy 236.
segmira::Settings SceneSettings(int width = kWidth, int height = kHeight)
{
    segmira::Settings s;
    s.width = width;
    s.height = height;
    s.fx = kCamera.fx * width / kWidth;
    s.fy = kCamera.fy * width / kWidth;
    s.cx = kCamera.cx * width / kWidth;
    s.cy = kCamera.cy * width / kWidth;
    return s;
}

std::vector<std::uint16_t> RoomMm()
{
    return PinholeScene::Room().RenderMillimetres(kWidth, kHeight, kCamera);
}

// The message of the std::invalid_argument that `f` throws; empty when it throws none.
std::string ErrorOf(const std::function<void()>& f)
{
    // An exception of another type passes through and fails the test.
    try
    {
        f();
    }
    catch (const std::invalid_argument& e)
    {
        return e.what();
    }
    return "";
}

// Compares floating-point fields for equality too, with no tolerance, so both runs must arrive at
// the same bits of arithmetic. The ASSERTs end this helper, not the test that called it.
void ExpectSameResults(const segmira::Result& a, const segmira::Result& b)
{
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(a.convexLabels, b.convexLabels);
    // Guards the loop, which indexes both lists with the same i.
    ASSERT_EQ(a.planes.size(), b.planes.size());
    for (std::size_t i = 0; i < a.planes.size(); ++i)
    {
        SCOPED_TRACE("plane " + std::to_string(i));
        EXPECT_EQ(a.planes[i].pixels, b.planes[i].pixels);
        EXPECT_EQ(a.planes[i].a, b.planes[i].a);
        EXPECT_EQ(a.planes[i].distance, b.planes[i].distance);
        EXPECT_EQ(a.planes[i].normal[2], b.planes[i].normal[2]);
    }
}

// Each case makes one change to settings that are otherwise accepted, so the message can come from
// that change alone.
TEST(SegmiraSettings, RefusedWithAMessageNamingTheValue)
{
    struct Case
    {
        const char* name;
        std::function<void(segmira::Settings&)> change;
        const char* message; // part of the message
    };
    // The cases reach different checks. 9 x 9 is a usable size but halves to 5 x 5, below the
    // minimum of 8. A fill of 150 percent is a whole number, so it gets past ApplyLine and is
    // stopped by CheckValues. The reduction key is refused before ApplyLine sees it.
    const Case cases[] = {
        {"zero width", [](segmira::Settings& s) { s.width = 0; }, "image size 0 x 240"},
        {"huge size", [](segmira::Settings& s) { s.width = s.height = 100000; }, "not usable"},
        {"tiny working image", [](segmira::Settings& s) { s.width = 9, s.height = 9, s.workingSize = segmira::WorkingSize::Half; }, "5 x 5"},
        {"negative focal length", [](segmira::Settings& s) { s.fx = -1.0; }, "focal lengths"},
        {"only some intrinsics", [](segmira::Settings& s) { s.fy = 0.0; }, "give all four"},
        {"NaN principal point", [](segmira::Settings& s) { s.cx = std::nan(""); }, "principal point"},
        {"zero units per metre", [](segmira::Settings& s) { s.unitsPerMetre = 0.0; }, "unitsPerMetre"},
        {"unknown key", [](segmira::Settings& s) { s.Set("PSD.NoSuchKey", "1"); }, "unknown key \"PSD.NoSuchKey\""},
        {"program key", [](segmira::Settings& s) { s.Set("VS.MemSize", "1000"); }, "belong to the program"},
        {"calibration file", [](segmira::Settings& s) { s.Set("StereoVision.CameraFileName", "x.calib"); }, "intrinsics"},
        {"not a number", [](segmira::Settings& s) { s.Set("PSD.STRM.uvdTol", "four"); }, "needs a whole number"},
        {"out of range", [](segmira::Settings& s) { s.Set("PSD.STRM.MinTriangleFillPerc", "150"); }, "between 0 and 100"},
        {"unknown word", [](segmira::Settings& s) { s.Set("PSD.SegmentationType", "BOGUS"); }, "is not a value of"},
        {"reduction key", [](segmira::Settings& s) { s.Set("StereoVision.Kinect.Scale", "3"); }, "working size"},
        {"bad intrinsics key", [](segmira::Settings& s) { s.Set("StereoVision.Kinect.Intrinsics", "290,292"); }, "fx,fy,cx,cy"},
        {"segmentation line", [](segmira::Settings& s) { s.segmentation = "PSD.SegmentationType STRM\n"; }, "is not \"key: value\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        segmira::Settings s = SceneSettings();
        c.change(s);
        // The refusal comes from the constructor. If it accepted the settings, message would be
        // empty and both expectations below would fail.
        const std::string message = ErrorOf([&] { segmira::Detector detector(s); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(message.rfind("segmira: ", 0), 0u) << message;
    }
}

// One detector serves all the cases, so a refusal that damaged it would show in the later calls
// and in the frame at the end.
TEST(SegmiraInput, RefusedWithAMessage)
{
    segmira::Detector detector(SceneSettings());
    const std::vector<std::uint16_t> mm = RoomMm();
    // As many floats as pixels, so the size is right and the type is what gets refused.
    const std::vector<float> metres(mm.size(), 1.0f);
    struct Case
    {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    // A row takes 2 * 320 = 640 bytes: 638 is too short, and 641 is long enough but cuts a 16-bit
    // value in half. The cast in the null case picks the overload, which a bare nullptr would
    // leave ambiguous.
    const Case cases[] = {
        {"other size", [&] { detector.Process(mm.data(), kWidth - 1, kHeight); }, "319 x 240"},
        {"stride below a row", [&] { detector.Process(mm.data(), kWidth, kHeight, 2 * kWidth - 2); }, "row stride"},
        {"stride not whole values", [&] { detector.Process(mm.data(), kWidth, kHeight, 2 * kWidth + 1); }, "multiple of 2"},
        {"null image", [&] { detector.Process(static_cast<const std::uint16_t*>(nullptr), kWidth, kHeight); }, "null"},
        {"float for millimetres", [&] { detector.Process(metres.data(), kWidth, kHeight); }, "does not fit the depth unit"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string message = ErrorOf(c.call);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    // The detector still works after refusing.
    EXPECT_GE(detector.Process(mm.data(), kWidth, kHeight).planes.size(), 3u);
}

// Runs the room once at 320 x 240 and once at 640 x 480 with halving. Both work on 320 x 240
// pixels, so the same pixel count and tolerances hold for both.
TEST(SegmiraDetector, FindsTheScenePlanesWithTheGivenIntrinsics)
{
    for (segmira::WorkingSize size : {segmira::WorkingSize::Full, segmira::WorkingSize::Half})
    {
        SCOPED_TRACE(size == segmira::WorkingSize::Full ? "full" : "half");
        const int scale = size == segmira::WorkingSize::Full ? 1 : 2;
        segmira::Settings settings = SceneSettings(kWidth * scale, kHeight * scale);
        settings.workingSize = size;
        const PinholeIntrinsics camera = {settings.fx, settings.fy, settings.cx, settings.cy};
        const std::vector<std::uint16_t> mm =
            PinholeScene::Room().RenderMillimetres(kWidth * scale, kHeight * scale, camera);
        segmira::Detector detector(settings);
        EXPECT_EQ(detector.WorkingWidth(), kWidth);
        const segmira::Result& r = detector.Process(mm.data(), kWidth * scale, kHeight * scale);
        for (const segmira_test::ScenePlane& truth : PinholeScene::Room().planes)
        {
            // The largest segment on this plane.
            const segmira::Plane* pBest = nullptr;
            // A segment counts when its normal is within about 5.7 degrees of the true one (cosine
            // above 0.995) and its distance within 2 percent, 40 mm at 2000 mm. Of several, the
            // one with the most pixels is taken.
            for (const segmira::Plane& p : r.planes)
            {
                const double dot = p.normal[0] * truth.n[0] + p.normal[1] * truth.n[1] + p.normal[2] * truth.n[2];
                if (p.has3D && dot > 0.995 && std::fabs(p.distance - truth.d) < 0.02 * truth.d &&
                    (!pBest || p.pixels > pBest->pixels))
                    pBest = &p;
            }
            ASSERT_NE(pBest, nullptr) << "no segment on the plane at " << truth.d << " mm";
            EXPECT_GT(pBest->pixels, 2000);
            EXPECT_LT(pBest->rms, 0.01 * truth.d);
            // Put into the plane equation n . c + d = 0 below; what remains is how far the
            // centroid lies off the true plane, for a normal of length 1.
            const double* c = pBest->centroid;
            EXPECT_NEAR(truth.n[0] * c[0] + truth.n[1] * c[1] + truth.n[2] * c[2] + truth.d, 0.0, 0.02 * truth.d);
        }
    }
}

TEST(SegmiraDetector, DepthUnitsAndHalvingGiveTheSameFrame)
{
    const std::vector<std::uint16_t> mm = RoomMm();
    segmira::Detector byMm(SceneSettings());
    // A reference into byMm, valid for the whole test because byMm gets no second frame.
    const segmira::Result& reference = byMm.Process(mm.data(), kWidth, kHeight);
    // Two empty results would be equal as well; this makes the comparisons below mean something.
    ASSERT_GE(reference.planes.size(), 3u);

    // Raw disparities of the same depths.
    segmira::Settings disparitySettings = SceneSettings();
    disparitySettings.unit = segmira::DepthUnit::Disparity;
    std::vector<std::uint16_t> disparity(mm.size());
    // The conversion is done here, so in the detector the values just pass through ClampDisparity.
    for (std::size_t i = 0; i < mm.size(); ++i)
        disparity[i] = static_cast<std::uint16_t>(MillimetresToDisparity(mm[i]));
    segmira::Detector byDisparity(disparitySettings);
    ExpectSameResults(byDisparity.Process(disparity.data(), kWidth, kHeight), reference);

    // Tenths of millimetres, in rows padded to a longer stride.
    segmira::Settings tenthsSettings = SceneSettings();
    tenthsSettings.unitsPerMetre = 10000.0;
    const int stride = kWidth + 7;
    // The 7 spare values at the end of a row hold 65535 and no scene depth, so a reader that
    // ignored the stride would change the result.
    std::vector<std::uint16_t> tenths(static_cast<std::size_t>(stride) * kHeight, 65535);
    // The factor 10 fits 16 bits up to 6553 mm; a deeper scene would wrap in the cast.
    for (int v = 0; v < kHeight; ++v)
        for (int u = 0; u < kWidth; ++u)
            tenths[static_cast<std::size_t>(v) * stride + u] = static_cast<std::uint16_t>(mm[v * kWidth + u] * 10);
    segmira::Detector byTenths(tenthsSettings);
    ExpectSameResults(byTenths.Process(tenths.data(), kWidth, kHeight, stride * 2), reference);

    // The frame twice the size, each pixel a 2 x 2 block, halved.
    segmira::Settings halfSettings = SceneSettings();
    halfSettings.width = 2 * kWidth;
    halfSettings.height = 2 * kHeight;
    halfSettings.workingSize = segmira::WorkingSize::Half;
    std::vector<std::uint16_t> doubled(4 * mm.size());
    // Integer division gives the four pixels of a block one source: columns 4 and 5 of rows 2 and
    // 3 read column 2 of row 1, so it does not matter which of them the halving picks.
    for (int v = 0; v < 2 * kHeight; ++v)
        for (int u = 0; u < 2 * kWidth; ++u)
            doubled[static_cast<std::size_t>(v) * 2 * kWidth + u] = mm[(v / 2) * kWidth + u / 2];
    // Intrinsics of the doubled image that, halved, are the original's.
    segmira::Settings s = halfSettings;
    s.fx = 2 * kCamera.fx;
    s.fy = 2 * kCamera.fy;
    s.cx = 2 * kCamera.cx;
    s.cy = 2 * kCamera.cy;
    segmira::Detector byHalfScaled(s);
    ExpectSameResults(byHalfScaled.Process(doubled.data(), 2 * kWidth, 2 * kHeight), reference);

    // Metres as floats: depths of whole eighths of a millimetre are exact in both.
    segmira::Settings metreSettings = SceneSettings();
    metreSettings.unit = segmira::DepthUnit::Metres;
    std::vector<float> metres(mm.size());
    // Division by 1000 rounds to the nearest float, so a depth can come back slightly off. The
    // plane count below therefore gets a margin of 10 percent, while the number of points must
    // agree.
    for (std::size_t i = 0; i < mm.size(); ++i)
        metres[i] = static_cast<float>(mm[i]) / 1000.0f;
    segmira::Detector byMetres(metreSettings);
    const segmira::Result& m = byMetres.Process(metres.data(), kWidth, kHeight);
    EXPECT_NEAR(static_cast<double>(m.planes.size()), static_cast<double>(reference.planes.size()),
                0.1 * reference.planes.size());
    EXPECT_EQ(m.points, reference.points);
}

TEST(SegmiraDetector, ConfigurationKeysAndSegmentationChangeTheResult)
{
    const std::vector<std::uint16_t> mm = RoomMm();
    segmira::Settings noPlanar = SceneSettings();
    // STRM without PLANAR: convex segments are expected, but no planes.
    noPlanar.segmentation = "PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\n";
    segmira::Detector meshOnly(noPlanar);
    const segmira::Result& r = meshOnly.Process(mm.data(), kWidth, kHeight);
    EXPECT_TRUE(r.planes.empty());
    EXPECT_GT(r.convexSegments, 0);

    // The room is noise-free, where the shipped segmentation's noise-relative tolerance is always the
    // least one: the fixed tolerance of STRM with "PLANAR" shows the key.
    segmira::Settings coarse = SceneSettings();
    // The triangle count is the measure below, and it stays 0 without the mesh.
    coarse.mesh = true;
    coarse.segmentation = "PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\nPSD.SegmentationType: PLANAR\n";
    // Copied before either tolerance is set, so the two differ in that key alone.
    segmira::Settings fine = coarse;
    coarse.Set("PSD.STRM.uvdTol", "40");
    fine.Set("PSD.STRM.uvdTol", "1");
    segmira::Detector coarseDetector(coarse);
    segmira::Detector fineDetector(fine);
    // The wider tolerance has to leave fewer triangles for the same scene.
    EXPECT_LT(coarseDetector.Process(mm.data(), kWidth, kHeight).mesh.triangles.size(),
              fineDetector.Process(mm.data(), kWidth, kHeight).mesh.triangles.size());
}

TEST(SegmiraDetector, MeshOnRequestIndexesItsVerticesAndPlanes)
{
    const std::vector<std::uint16_t> mm = RoomMm();
    segmira::Detector without(SceneSettings());
    EXPECT_TRUE(without.Process(mm.data(), kWidth, kHeight).mesh.triangles.empty());

    segmira::Settings settings = SceneSettings();
    settings.mesh = true;
    segmira::Detector detector(settings);
    const segmira::Result& r = detector.Process(mm.data(), kWidth, kHeight);
    // Without triangles the loop below would check nothing and pass.
    ASSERT_FALSE(r.mesh.triangles.empty());
    int nPlanar = 0;
    for (const segmira::MeshTriangle& t : r.mesh.triangles)
    {
        // The cast turns a negative index into a huge one, so this one comparison covers both ends
        // of the range.
        for (int k = 0; k < 3; ++k)
            ASSERT_LT(static_cast<std::size_t>(t.vertex[k]), r.mesh.vertices.size());
        // Upper bounds alone, because a negative number is allowed for a triangle without a plane
        // or a convex segment.
        ASSERT_LT(t.planar, static_cast<int>(r.planes.size()));
        ASSERT_LT(t.convex, r.convexSegments);
        if (!t.valid)
        {
            EXPECT_EQ(t.convex, -1);
        }
        nPlanar += t.planar >= 0;
    }
    EXPECT_GT(nPlanar, 0);
    for (const segmira::MeshVertex& v : r.mesh.vertices)
    {
        ASSERT_TRUE(v.u >= 0 && v.u < kWidth && v.v >= 0 && v.v < kHeight);
        // The model's disparities run to 2046, so vertices at 2047 or above are left out of the
        // check on z.
        if (v.d < 2047)
        {
            EXPECT_GT(v.z, 0.0);
        }
    }
}

TEST(SegmiraDetector, DetectorsInThreadsGiveTheResultsOfOne)
{
    const std::vector<std::uint16_t> mm = RoomMm();
    segmira::Detector single(SceneSettings());
    const segmira::Result reference = single.Process(mm.data(), kWidth, kHeight);
    constexpr int kThreads = 4;
    // Sized up front: each thread writes its own element, and the vector does not move while they
    // run, so no lock is needed.
    std::vector<segmira::Result> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(
            [&, i]
            {
                segmira::Detector detector(SceneSettings());
                // Three frames, because from the second on the label buffers are reused; the last
                // result is the one kept.
                for (int k = 0; k < 3; ++k)
                    results[static_cast<std::size_t>(i)] = detector.Process(mm.data(), kWidth, kHeight);
            });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
    {
        SCOPED_TRACE("thread " + std::to_string(i));
        ExpectSameResults(results[static_cast<std::size_t>(i)], reference);
    }
}

TEST(SegmiraDetector, MovedDetectorKeepsWorking)
{
    const std::vector<std::uint16_t> mm = RoomMm();
    segmira::Detector first(SceneSettings());
    // Has to be a copy: the move carries the Impl with its Result over, and the next Process would
    // overwrite what a reference shows, comparing the result with itself.
    const segmira::Result reference = first.Process(mm.data(), kWidth, kHeight);
    segmira::Detector moved(std::move(first));
    ExpectSameResults(moved.Process(mm.data(), kWidth, kHeight), reference);
}

// Every segmentation mode, through construction, frames with and without depth, and refused input:
// nothing on stdout or stderr; what the engine would have warned of comes with the frame.
TEST(SegmiraDetector, PrintsNothing)
{
    const char* const segmentations[] = {
        "", // the shipped STRM segmentation
        "PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: STRM\n",
        "PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: REGION\n",
        "PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: EDGE\n",
        "PSD.Configuration: INTERNAL_FLAGS\nPSD.SegmentationType: 3D\n",
    };
    const std::vector<std::uint16_t> mm = RoomMm();
    const std::vector<std::uint16_t> empty(mm.size(), 0);
    for (const char* segmentation : segmentations)
    {
        SCOPED_TRACE(segmentation);
        // Empties the buffers first, or text printed earlier would land in the capture file and
        // count against the library.
        std::fflush(stdout);
        std::fflush(stderr);
        std::FILE* pCapture = std::tmpfile();
        ASSERT_NE(pCapture, nullptr);
        // Keeps the real streams. dup2 below replaces descriptors 1 and 2 themselves, so output
        // that bypasses stdio is captured as well.
        const int savedOut = ::dup(1);
        const int savedErr = ::dup(2);
        ::dup2(::fileno(pCapture), 1);
        ::dup2(::fileno(pCapture), 2);
        std::string warnings;
        {
            // The block ends the detector's life during the capture, so its destructor is covered
            // too.
            segmira::Settings settings = SceneSettings();
            settings.segmentation = segmentation;
            settings.mesh = true;
            segmira::Detector detector(settings);
            warnings += detector.Process(mm.data(), kWidth, kHeight).warnings;
            warnings += detector.Process(empty.data(), kWidth, kHeight).warnings;
            ErrorOf([&] { detector.Process(mm.data(), 1, 1); });
            segmira::Settings bad = settings;
            bad.Set("PSD.NoSuchKey", "1");
            ErrorOf([&] { segmira::Detector refused(bad); });
        }
        // Pushes buffered output into the capture file before the descriptors are switched back;
        // later it would escape the check.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut, 1);
        ::dup2(savedErr, 2);
        ::close(savedOut);
        ::close(savedErr);
        // The offset at the end is the file's length, so 0 means that not a byte was written.
        // Checked after the switch back, so that a failure message is visible.
        std::fseek(pCapture, 0, SEEK_END);
        EXPECT_EQ(std::ftell(pCapture), 0L) << "the library wrote to stdout or stderr";
        std::fclose(pCapture);
        EXPECT_EQ(warnings, "") << "no work list runs full on the scene";
    }
}

TEST(SegmiraSettings, IntrinsicsKeyIsTheIntrinsicsSettings)
{
    const std::vector<std::uint16_t> mm = RoomMm();
    segmira::Settings byKey = SceneSettings();
    // All four at zero select the Kinect model, whose values the key then replaces because
    // configuration keys are applied after the intrinsics.
    byKey.fx = byKey.fy = byKey.cx = byKey.cy = 0.0;
    byKey.Set("StereoVision.Kinect.Intrinsics", "290,292,161,118");
    segmira::Detector fromKey(byKey);
    segmira::Detector fromSettings(SceneSettings());
    ExpectSameResults(fromKey.Process(mm.data(), kWidth, kHeight), fromSettings.Process(mm.data(), kWidth, kHeight));
}

TEST(SegmiraSettings, ShippedSegmentationIsTheDefault)
{
    const std::vector<std::uint16_t> mm = RoomMm();
    segmira::Settings shipped = SceneSettings();
    // Goes in as a text of the caller's own and has to lead to the same frame as the setting left
    // empty.
    shipped.segmentation = segmira::ShippedSegmentation();
    segmira::Detector byDefault(SceneSettings());
    segmira::Detector byText(shipped);
    ExpectSameResults(byDefault.Process(mm.data(), kWidth, kHeight), byText.Process(mm.data(), kWidth, kHeight));
}
} // namespace
