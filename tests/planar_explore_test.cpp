/*
 * Measures the planar segmentation on synthetic frames, range scans and depth images and prints
 * the figures for a person to compare. The assertions stop a test when its input cannot be loaded;
 * coverage, plane residuals and times are not checked against limits. The coverage tests load a
 * scene into a DetectorFixture, run the detector and hold its labels against the true planes. The
 * timing tests call RunSTRM first, because the single stages work on the triangles and the
 * triangle map it leaves in the fixture. Those stages build on each other: merge tree, segments,
 * pixel lists, then polygons.
 */
#include <map>
#include <opencv2/core.hpp>
#include "detector_fixture.h"
#include "planar_support.h"
#include "qexsynth.h"
#include "qeximport.h"
#include "testutil.h"
#include "mesh/qexplanar.h"
#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
using namespace segmira_test;
// Runs the detector on the depth already loaded in f and prints one line: triangle and segment
// counts, the time, then id, covered fraction and pixel count per true plane. The clock covers
// RunSTRM alone, not the comparison with the truth.
static void Report(const char* name, DetectorFixture& f, const std::vector<int>& truth, unsigned flags)
{
    auto t0 = std::chrono::steady_clock::now();
    f.RunSTRM(flags);
    auto t1 = std::chrono::steady_clock::now();
    std::vector<int> seg = PlanarLabelsOf(f);
    // A fiftieth of the image, the size limit handed to CoverPlanes: 320 * 240 / 50 = 1536 pixels,
    // the number Floor writes out.
    int minPix = f.Width()*f.Height()/50;
    auto cov = CoverPlanes(truth, seg, minPix);
    printf("%s flags %x tris %d segs %d time %.1f ms:", name, flags, f.image.RegionClass.Chain.count, f.image.SurfaceClass.Chain.count,
           std::chrono::duration<double, std::milli>(t1-t0).count());
    for (auto& c : cov) printf(" %d:%.2f(%d)", c.id, c.Fraction(), c.nPixels);
    printf("\n");
}
TEST(PlanarExplore, Synth)
{
    CQEXSynthScene scene; BuildSampleScene(scene);
    QEXSynthIntrinsics cam;
    // Frames 0, 3, 6 and 9. k selects the pose and is also passed to Render.
    for (int k = 0; k < 10; k += 3) {
        QEXSynthFrame frame; scene.Render(cam, SamplePose(k, true), SampleSensor(), k, frame);
        DetectorFixture f(320, 240);
        f.LoadDepth(frame.depth.data(), 320, 240);
        std::vector<int> truth(frame.labels.begin(), frame.labels.end());
        // Each flag set adds one bit to the one before, so neighbouring output lines for a frame
        // show what that bit changes.
        for (unsigned fl : {0x400000u|0x800000u, 0x400000u|0x800000u|0x1000000u, 0x400000u|0x800000u|0x1000000u|0x2000000u})
            Report(("synth" + std::to_string(k)).c_str(), f, truth, fl);
    }
}
TEST(PlanarExplore, Abw)
{
    // A scene that fails to load ends the test there, and the scenes after it are not reported.
    for (int i = 0; i < 30; ++i) {
        PlaneScene s; std::string err;
        std::string base = (SharedData() / "segcomp-abw" / ("abw.test." + std::to_string(i))).string();
        ASSERT_TRUE(LoadAbwScene(base + ".range", base + ".gt-seg", i, s, err)) << err;
        DetectorFixture f(s.width, s.height);
        f.LoadDepth(s.depth, s.width, s.height);
        for (unsigned fl : {0x400000u|0x800000u, 0x400000u|0x800000u|0x1000000u})
            Report(("abw" + std::to_string(i)).c_str(), f, s.truth, fl);
    }
}
TEST(PlanarExplore, Nyu)
{
    // The ids are strings because their leading zeros are part of the file names; the same id
    // picks the depth image and its true planes.
    for (const char* id : {"0002", "0015", "0019", "0024"}) {
        PlaneScene s; std::string err;
        auto d = (SharedData() / "nyu-planes/depth8" / (std::string("nyu_") + id + "_depth8.png")).string();
        auto g = (SharedData() / "nyu-planes/plane_gt" / (std::string("nyu_") + id + "_planes.png")).string();
        ASSERT_TRUE(LoadNyuScene(d, g, s, err)) << err;
        DetectorFixture f(s.width, s.height);
        f.LoadDepth(s.depth, s.width, s.height);
        for (unsigned fl : {0x400000u|0x800000u, 0x400000u|0x800000u|0x1000000u})
            Report((std::string("nyu") + id).c_str(), f, s.truth, fl);
    }
}
#include "mesh/qexmerge.h"
TEST(PlanarExplore, Timing)
{
    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i) { char b[64]; snprintf(b, 64, "kinect-oni/depth-png/depth_%04d.png", i); files.push_back((SharedData()/b).string()); }
    // The order of a directory_iterator is unspecified, so the output lines of these files may
    // come in a different order on another machine.
    for (auto& p : std::filesystem::directory_iterator(SharedData()/"rgbd-formats/redwood/depth")) files.push_back(p.path().string());
    DetectorFixture f(320, 240);
    for (auto& file : files) {
        std::string err; ASSERT_TRUE(f.LoadDepthFile(file, err)) << err;
        f.RunSTRM(QEX_PSD_MODE_STRM);
        // The smallest of five times is kept per step, as other load on the machine can only make
        // a pass slower.
        double best[3] = {1e9, 1e9, 1e9}; int n[3] = {};
        for (int rep = 0; rep < 5; ++rep) {
            auto t0 = std::chrono::steady_clock::now();
            n[0] = GroupPlanarTriangles(f.detector, &f.image.RegionClass, &f.image.SurfaceClass, &f.mem);
            auto t1 = std::chrono::steady_clock::now();
            // Runs on the state GroupPlanarTriangles has just left, and writes to the same
            // SurfaceClass. Its count is therefore taken from the return value.
            n[1] = MergePlanarSegments(f.detector, &f.image.RegionClass, &f.image.FaceClass, &f.image.SurfaceClass, &f.mem, 0);
            auto t2 = std::chrono::steady_clock::now();
            best[0] = std::min(best[0], std::chrono::duration<double, std::milli>(t1-t0).count());
            best[1] = std::min(best[1], std::chrono::duration<double, std::milli>(t2-t1).count());
            // restore triangle map for next rep
            f.RunSTRM(QEX_PSD_MODE_STRM);
        }
        printf("%s tris %d planar %d segs %.3f ms  wer %d segs %.3f ms\n", file.c_str() + file.rfind('/')+1, f.image.RegionClass.Chain.count, n[0], best[0], n[1], best[1]);
    }
}
// Repeats one step 300 times on a single image and prints nothing, which gives an external
// profiler enough samples of that step. The RunSTRM call before the loop provides the triangles.
TEST(PlanarExplore, Profile)
{
    DetectorFixture f(320, 240);
    std::string err; ASSERT_TRUE(f.LoadDepthFile((SharedData()/"kinect-oni/depth-png/depth_0000.png").string(), err)) << err;
    f.RunSTRM(QEX_PSD_MODE_STRM);
    const char* mode = getenv("PLANAR_MODE");
    for (int rep = 0; rep < 300; ++rep) {
        // PLANAR_MODE starting with w selects the merging; unset, empty or anything else selects
        // the grouping.
        if (mode && mode[0] == 'w') MergePlanarSegments(f.detector, &f.image.RegionClass, &f.image.FaceClass, &f.image.SurfaceClass, &f.mem, 0);
        else GroupPlanarTriangles(f.detector, &f.image.RegionClass, &f.image.SurfaceClass, &f.mem);
        // Empties this pool after each pass, so that what 300 passes take from it does not add up.
        f.mem2.Clear();
    }
}
static long gCalls = 0;
// Returns exactly what PlaneCost returns, so BuildMergeTree makes the same tree as with PlaneCost
// itself. The counter runs on for the whole process, and Count is the one test that uses it, for a
// single tree.
static int CountingCost(const QEXMoments& m, int c) { ++gCalls; return PlaneCost(m, c); }
TEST(PlanarExplore, Count)
{
    DetectorFixture f(320, 240);
    std::string err; ASSERT_TRUE(f.LoadDepthFile((SharedData()/"kinect-oni/depth-png/depth_0000.png").string(), err)) << err;
    f.RunSTRM(QEX_PSD_MODE_STRM);
    auto t0 = std::chrono::steady_clock::now();
    // This time includes the counting of the calls; Steps times the same stage with the plain
    // PlaneCost.
    int n = BuildMergeTree(f.detector, &f.image.RegionClass, CopyMoments, SumMoments, CountingCost);
    auto t1 = std::chrono::steady_clock::now();
    int s = ExtractMergeSegments(f.detector, &f.image.RegionClass, &f.image.SurfaceClass);
    auto t2 = std::chrono::steady_clock::now();
    BuildSegmentPixelLists(f.detector, &f.image.RegionClass, &f.image.SurfaceClass, &f.mem);
    auto t3 = std::chrono::steady_clock::now();
    // nNodes holds leaves and merges together, so the difference is the leaves: 1900 nodes with
    // 900 merges would print 1000 leaves.
    printf("merges %d leaves %d cost calls %ld segs %d  tree %.3f extract %.3f pix %.3f\n", n, f.detector.nNodes - n, gCalls, s,
      std::chrono::duration<double, std::milli>(t1-t0).count(), std::chrono::duration<double, std::milli>(t2-t1).count(), std::chrono::duration<double, std::milli>(t3-t2).count());
}
#include "detector/qexpoolmark.h"
TEST(PlanarExplore, Steps)
{
    DetectorFixture f(320, 240);
    std::string err; ASSERT_TRUE(f.LoadDepthFile((SharedData()/"kinect-oni/depth-png/depth_0000.png").string(), err)) << err;
    f.RunSTRM(QEX_PSD_MODE_STRM);
    // Copies the pointers, not the triangles. Putting it back at the start of a pass restores
    // which triangle a pixel belongs to, but not changes made inside the triangles.
    std::vector<CQEX2DRegion2*> snap = f.detector.triangleMap;
    double best[5] = {1e9,1e9,1e9,1e9,1e9};
    // 200 passes unless PLANAR_REPS is set. A value that atoi reads as zero or less runs no pass,
    // and the starting 1e9 is printed.
    const int nReps = getenv("PLANAR_REPS") ? atoi(getenv("PLANAR_REPS")) : 200;
    for (int rep = 0; rep < nReps; ++rep) {
        f.detector.triangleMap = snap;
        // Set before t0 and destroyed after t5, so neither its constructor nor its destructor
        // falls into a timed interval.
        CQEXMemMark mark(&f.mem);
        auto t0 = std::chrono::steady_clock::now();
        GroupPlanarTriangles(f.detector, &f.image.RegionClass, &f.image.SurfaceClass, &f.mem);
        auto t1 = std::chrono::steady_clock::now();
        BuildMergeTree(f.detector, &f.image.RegionClass, CopyMoments, SumMoments, PlaneCost);
        auto t2 = std::chrono::steady_clock::now();
        ExtractMergeSegments(f.detector, &f.image.RegionClass, &f.image.SurfaceClass);
        auto t3 = std::chrono::steady_clock::now();
        BuildSegmentPixelLists(f.detector, &f.image.RegionClass, &f.image.SurfaceClass, &f.mem);
        auto t4 = std::chrono::steady_clock::now();
        RecollectValidTrianglePoints(f.detector, &f.image.RegionClass);
        BuildPolygons(f.detector, &f.image.RegionClass, &f.image.FaceClass, &f.image.SurfaceClass, &f.mem);
        auto t5 = std::chrono::steady_clock::now();
        auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
        // The minima are taken stage by stage and may come from different passes, so the five
        // printed times can add up to less than any single pass took.
        best[0] = std::min(best[0], ms(t0,t1)); best[1] = std::min(best[1], ms(t1,t2)); best[2] = std::min(best[2], ms(t2,t3));
        best[3] = std::min(best[3], ms(t3,t4)); best[4] = std::min(best[4], ms(t4,t5));
    }
    printf("group %.3f tree %.3f extract %.3f pixels %.3f polygons %.3f\n", best[0], best[1], best[2], best[3], best[4]);
}
// Shows whether poor coverage of the floor comes from the data or from the detector: it fits a
// least-squares plane to the pixels labelled 1, prints how far they lie off it, and then prints
// the coverage the detector reaches on the same frame.
TEST(PlanarExplore, Floor)
{
    CQEXSynthScene scene; BuildSampleScene(scene);
    for (int k : {0, 3, 9}) for (double noise : {0.0, 0.5}) {
        // Sigma 0 shows the residuals that the rest of the rendering leaves; 0.5 shows how much
        // the noise adds.
        QEXSynthSensor sensor = SampleSensor(); sensor.noiseSigma = noise;
        QEXSynthFrame frame; scene.Render(QEXSynthIntrinsics{}, SamplePose(k, true), sensor, k, frame);
        // LS plane of floor pixels
        double A[9] = {}, b[3] = {}; int n = 0;
        std::vector<double> us, vs, ds;
        for (int v = 0; v < 240; ++v) for (int u = 0; u < 320; ++u) { int p = v*320+u; if (frame.labels[p] != 1) continue; us.push_back(u); vs.push_back(v); ds.push_back(frame.depth[p]); }
        n = us.size();
        cv::Mat M(n, 3, CV_64F), y(n, 1, CV_64F);
        for (int i = 0; i < n; ++i) { M.at<double>(i,0)=us[i]; M.at<double>(i,1)=vs[i]; M.at<double>(i,2)=1; y.at<double>(i)=ds[i]; }
        // There are n equations for three unknowns in d = x0 * u + x1 * v + x2. The default LU
        // method needs a square matrix, while SVD gives the least-squares solution.
        cv::Mat x; cv::solve(M, y, x, cv::DECOMP_SVD);
        // Residuals are measured along the depth, not at right angles to the plane. Residuals of
        // 1, -1, 2 and 0 give a maximum of 2 and an rms of sqrt(6 / 4) = 1.22.
        double maxr = 0, ss = 0; for (int i = 0; i < n; ++i) { double r = ds[i] - (x.at<double>(0)*us[i]+x.at<double>(1)*vs[i]+x.at<double>(2)); maxr = std::max(maxr, std::fabs(r)); ss += r*r; }
        (void)A; (void)b;
        DetectorFixture f(320, 240); f.LoadDepth(frame.depth.data(), 320, 240);
        // 0xc00000 is 0x400000 | 0x800000, the first flag set of Synth, so the coverage can be
        // compared with the lines printed there.
        f.RunSTRM(0xc00000);
        std::vector<int> truth(frame.labels.begin(), frame.labels.end());
        auto cov = CoverPlanes(truth, PlanarLabelsOf(f), 1536);
        printf("frame %d noise %.1f floor n %d maxres %.2f rms %.2f  cov floor %.2f; d range %g..%g\n", k, noise, n, maxr, std::sqrt(ss/n), cov[0].Fraction(), *std::min_element(ds.begin(), ds.end()), *std::max_element(ds.begin(), ds.end()));
    }
}
TEST(PlanarExplore, FloorSegments)
{
    CQEXSynthScene scene; BuildSampleScene(scene);
    QEXSynthSensor sensor = SampleSensor(); sensor.noiseSigma = 0;
    QEXSynthFrame frame; scene.Render(QEXSynthIntrinsics{}, SamplePose(0, true), sensor, 0, frame);
    DetectorFixture f(320, 240); f.LoadDepth(frame.depth.data(), 320, 240);
    f.RunSTRM(0xc00000);
    std::vector<int> seg = PlanarLabelsOf(f);
    std::map<int,int> h; int nNone = 0, nInvalid = 0;
    // Counts floor pixels per segment label. A pixel without a segment goes to nNone, and also to
    // nInvalid if it has a triangle with flag 0x10 set, so the second count is part of the first.
    // The map may hold null, hence the test before flags is read.
    for (int p = 0; p < 320*240; ++p) if (frame.labels[p] == 1) { if (seg[p] >= 0) h[seg[p]]++; else { nNone++; auto t = f.detector.triangleMap[p]; if (t && (t->flags & 0x10)) nInvalid++; } }
    printf("floor: none %d (invalid tri %d)\n", nNone, nInvalid);
    for (auto [s, n] : h) if (n > 100) {
        // The histogram knows labels and not segments, so the chain is searched for the record
        // with that iLabel.
        const CQEX2DRegion2* S = nullptr; for (auto* el = f.image.SurfaceClass.Chain.pFirst; el; el = el->pNext) if (((CQEX2DRegion2*)el->pRecord)->iLabel == s) S = (CQEX2DRegion2*)el->pRecord;
        // The range is half open, so ppEnd - ppBegin is the number of triangles printed as ntri.
        // Reading ppBegin[0] relies on the segment having at least one.
        auto r = ObjectRange(S, 1); auto* seed = (CQEX2DRegion2*)r.ppBegin[0];
        printf(" seg %d: %d px, seed area2 %d N %d %d %d lenN %d ntri %ld\n", s, n, seed->area2, S->N[0], S->N[1], S->N[2], S->lenN, (long)(r.ppEnd - r.ppBegin));
    }
}
// Fits a plane to the pixels of each sufficiently large true plane, as Floor does for one, and
// prints rms and largest residual. This tells how flat the reference planes are in the depth data,
// whatever the detector makes of them.
static void Planarity(const PlaneScene& s)
{
    std::map<int, std::vector<int>> px;
    // Pixels with a truth id of 0 or less, or a depth of 2047, stay out of the fit, where a few
    // distant values would tilt the plane and raise every residual.
    for (int p = 0; p < s.width*s.height; ++p) if (s.truth[p] > 0 && s.depth[p] != 2047) px[s.truth[p]].push_back(p);
    printf("%s:", s.name.substr(s.name.rfind('/')+1).c_str());
    for (auto& [id, v] : px) { if ((int)v.size() < s.width*s.height/50) continue;
        int n = v.size(); cv::Mat M(n, 3, CV_64F), y(n, 1, CV_64F);
        // Turns the pixel index back into column and row: with a width of 320, pixel 1000 is
        // column 40, row 3.
        for (int i = 0; i < n; ++i) { M.at<double>(i,0)=v[i]%s.width; M.at<double>(i,1)=v[i]/s.width; M.at<double>(i,2)=1; y.at<double>(i)=s.depth[v[i]]; }
        // The norm is the root of the summed squares, so dividing it by sqrt(n) gives the rms.
        cv::Mat x; cv::solve(M, y, x, cv::DECOMP_SVD); cv::Mat r = M*x - y; double rms = cv::norm(r)/std::sqrt(n);
        double mx = 0; for (int i = 0; i < n; ++i) mx = std::max(mx, std::fabs(r.at<double>(i)));
        printf(" %d:rms %.2f p99? max %.1f", id, rms, mx);
    }
    printf("\n");
}
// Uses a few of the scenes of Abw and Nyu, so the residuals can be read next to the coverage
// reported there.
TEST(PlanarExplore, Planarity)
{
    for (int i : {0, 1, 5}) { PlaneScene s; std::string err;
        std::string base = (SharedData() / "segcomp-abw" / ("abw.test." + std::to_string(i))).string();
        LoadAbwScene(base + ".range", base + ".gt-seg", i, s, err); Planarity(s); }
    for (const char* id : {"0002", "0015"}) { PlaneScene s; std::string err;
        auto d = (SharedData() / "nyu-planes/depth8" / (std::string("nyu_") + id + "_depth8.png")).string();
        auto g = (SharedData() / "nyu-planes/plane_gt" / (std::string("nyu_") + id + "_planes.png")).string();
        LoadNyuScene(d, g, s, err); Planarity(s); }
}
