// The whole frame as the main loop runs it, on one thread: Clear of the active image, CreatePoints,
// Segment (STRM with planar grouping, chosen by the configuration's flags as an imported sequence
// chooses it), SegmentConvex with "Segmentation.Convex.Thr" 7 and MarkMeshSegmentBoundaries; then, outside
// the timed part, the per-frame pool is cleared as at the end of the loop.
//
// Frames: every real frame of ../shared/data that the import reads (kinect-oni, redwood,
// openni-frames, the TUM and NYU samples; skipped when absent), at 320 x 240 (halved by the import)
// and at the full 640 x 480; and the synthetic sample room (frames 0 to 5 of the sample). The frames
// are taken in turn, one per iteration, after one untimed pass over all of them has grown the pools.
//
// BM_Frame (args width, split):
//   split 0  Segment as the main loop calls it; stage "segment_ms" is the whole of it.
//   split 1  Segment's two steps called one after the other (SegmentSTRM without the planar flag,
//            then GroupPlanarTriangles, which is what Segment does for "STRM" + "PLANAR"), so that
//            "strm_ms" and "planar_ms" show them apart. The warm-up pass checks that both ways give
//            the same planar labels.
// Counters (milliseconds are medians over the iterations): median_ms (the frame), worst_frame_ms
// (the largest of the per-frame medians), clear_ms, points_ms, segment_ms or strm_ms + planar_ms
// (with setup_ms, refine_ms and collect_ms, the steps of strm_ms as QEXStrmTimes gives them),
// convex_ms, boundaries_ms; heap_allocs (heap allocations per frame while timed), warmup_allocs
// (heap allocations of the first pass over the frames), triangles, segments (convex), planar
// (planar segments), frames, load (the machine's one-minute load average at the start).
//
// compact 1: compact point records ("PSD.CompactPoints: 1", as the program and the library run), 0:
// whole ones (BM_FrameReal only).
//
// BM_FrameRatio (arg set: 0 real, 1 synthetic): each iteration runs one scene at 320 x 240 and then
// at 640 x 480; ratio = median 640 time / median 320 time (4 = linear in the pixels).
#include "mesh/QEXSegmentation.h"
#include "mesh/qexboundary.h"
#include "alloc_counter.h"
#include "bench_rig.h"
#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexmesh.h"
#include "mesh/qexplanar.h"
#include "object/qexaimage.h"
#include "qeximport.h"
#include "qexsynth.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using segmira_bench::BenchRig;
using segmira_bench::BenchRigOptions;

constexpr int kConvexThr = 7; // "Segmentation.Convex.Thr" default

// The pools of the vision system with their default sizes ("VS.MemSize", "VS.Mem2Size").
constexpr int kPoolSize = 150000000;

// "PSD.Configuration: INTERNAL_FLAGS", "PSD.SegmentationType: STRM" and "PLANAR", as the import and
// the synthetic sample configure them.
constexpr unsigned kConfigFlags = QEX_PSD_INTERNAL_FLAGS | QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR;

// The vision system's objects around the detector for one working size, configured as the import
// and the synthetic sample configure them.
using FrameRig = BenchRig;

std::unique_ptr<FrameRig> MakeFrameRig(int w, int h, bool bCompact = false)
{
    BenchRigOptions options;
    options.width = w;
    options.height = h;
    options.memSize = kPoolSize;
    options.mem2Size = kPoolSize;
    auto rig = std::make_unique<FrameRig>(options);
    rig->detector.configFlags = kConfigFlags;
    rig->detector.compactPoints = bCompact ? 1 : 0;
    return rig;
}

// Stages of a frame, in order.
enum Stage
{
    kClear,
    kPoints,
    kStrm,   // Segment as a whole when not split
    kPlanar, // only when split
    kConvex,
    kBoundaries,
    kStages
};

struct FrameResult
{
    std::array<double, kStages> ms = {};
    double totalMs = 0.0;
    int nSegments = 0;
    QEXStrmTimes strm = {};  // the triangulation's steps (split only)
};

double Ms(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// One frame of the main loop on the depth image already loaded; the pool is cleared afterwards.
FrameResult RunFrame(FrameRig& rig, bool bSplit)
{
    CQEXAImage& image = rig.image;
    CQEXPlanarSurfaceDetector& det = rig.detector;
    FrameResult r;
    Clock::time_point t[kStages + 1];
    t[kClear] = Clock::now();
    image.Clear();
    t[kPoints] = Clock::now();
    det.CreatePoints(&rig.stereo.DepthImage, &image, &rig.mem2, false);
    t[kStrm] = Clock::now();
    if (bSplit)
    {
        det.SegmentSTRM(&image.RegionClass, &image.FaceClass, &image.SurfaceClass, &rig.mem,
                        det.EffectiveFlags(QEX_PSD_MAIN_LOOP_FLAGS) & ~QEX_PSD_STRM_PLANAR);
        t[kPlanar] = Clock::now();
        r.strm = det.strmTimes;
        GroupPlanarTriangles(det, &image.RegionClass, &image.SurfaceClass, &rig.mem);
    }
    else
    {
        det.Segment(&image.RegionClass, &image.FaceClass, &image.SurfaceClass, &rig.mem, QEX_PSD_MAIN_LOOP_FLAGS);
        t[kPlanar] = Clock::now();
    }
    t[kConvex] = Clock::now();
    r.nSegments = SegmentConvex(det, &image.RegionClass, &image.FaceClass, kConvexThr, &rig.mem);
    t[kBoundaries] = Clock::now();
    MarkMeshSegmentBoundaries(det, &image.RegionClass, &rig.mem2);
    t[kStages] = Clock::now();
    for (int s = 0; s < kStages; ++s)
        r.ms[s] = Ms(t[s], t[s + 1]);
    r.totalMs = Ms(t[0], t[kStages]);
    return r;
}

// The per-pixel planar labels of the frame just run (before the convex segmentation overwrites the
// triangles' labels it is the planar segment; PlanarSegmentLabels reads the segment link instead).
std::vector<int> PlanarLabels(const FrameRig& rig)
{
    std::vector<int> labels(rig.detector.triangleMap.size());
    PlanarSegmentLabels(rig.detector, rig.image.RegionClass, rig.image.SurfaceClass, labels.data());
    return labels;
}

using segmira_bench::Median;

double LoadAverage()
{
    double load[1] = {0.0};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

// Scenes at one working width: the real frames (in a fixed order), or the synthetic sample room.
std::vector<std::vector<short>> RealFrames(int w)
{
    const std::filesystem::path data = std::filesystem::path(SEGMIRA_SOURCE_DIR) / ".." / "shared" / "data";
    std::vector<std::pair<std::filesystem::path, double>> files;
    for (const char* folder : {"kinect-oni/depth-png", "rgbd-formats/redwood/depth", "openni-frames/depth-png",
                               "openni-frames/tiff"})
    {
        std::vector<std::filesystem::path> found;
        if (std::filesystem::is_directory(data / folder))
            for (const auto& entry : std::filesystem::directory_iterator(data / folder))
                if (entry.path().extension() == ".png" || entry.path().extension() == ".tiff")
                    found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        for (const auto& p : found)
            files.emplace_back(p, QEX_IMPORT_MILLIMETRES);
    }
    files.emplace_back(data / "rgbd-formats/formats/NYU_depth.pgm", QEX_IMPORT_MILLIMETRES);
    files.emplace_back(data / "rgbd-formats/formats/TUM_depth.png", 5000.0);

    std::vector<std::vector<short>> frames;
    for (const auto& [file, units] : files)
    {
        if (!std::filesystem::exists(file))
            continue;
        std::vector<short> depth;
        int fw = 0;
        int fh = 0;
        std::string error;
        if (ImportDepthFile(file.string(), units, w == 640, depth, fw, fh, error) && fw == w && fh == w * 3 / 4)
            frames.push_back(std::move(depth));
    }
    return frames;
}

std::vector<std::vector<short>> SyntheticFrames(int w)
{
    const int h = w * 3 / 4;
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    const double s = w / 320.0;
    QEXSynthIntrinsics camera;
    camera.width = w;
    camera.height = h;
    camera.fu *= s;
    camera.fv *= s;
    camera.uc *= s;
    camera.vc *= s;
    std::vector<std::vector<short>> frames;
    for (int i = 0; i < 6; ++i)
    {
        QEXSynthFrame frame;
        scene.Render(camera, SamplePose(i, true), SampleSensor(), i, frame);
        frames.emplace_back(frame.depth.begin(), frame.depth.end());
    }
    return frames;
}

void RunFrames(benchmark::State& state, const std::vector<std::vector<short>>& frames, int w, bool bSplit,
               bool bCompact = false)
{
    const double load = LoadAverage();
    auto rig = MakeFrameRig(w, w * 3 / 4, bCompact);
    if (!rig->Ok() || frames.empty())
    {
        state.SkipWithError("no frame (real data not found under ../shared/data?) or no depth acquisition");
        return;
    }

    // Warm-up: every frame once, which grows the pools; with the split, each frame also runs through
    // Segment, and both ways must give the same planar labels.
    const std::uint64_t warmupBefore = segmira_bench::HeapAllocations();
    for (const std::vector<short>& f : frames)
    {
        rig->LoadDepth(f);
        if (bSplit)
        {
            rig->image.Clear();
            rig->detector.CreatePoints(&rig->stereo.DepthImage, &rig->image, &rig->mem2, false);
            rig->detector.Segment(&rig->image.RegionClass, &rig->image.FaceClass, &rig->image.SurfaceClass,
                                  &rig->mem, QEX_PSD_MAIN_LOOP_FLAGS);
            const std::vector<int> whole = PlanarLabels(*rig);
            rig->mem.Clear();
            RunFrame(*rig, true);
            if (PlanarLabels(*rig) != whole)
            {
                state.SkipWithError("Segment no longer equals SegmentSTRM + GroupPlanarTriangles; fix the split");
                return;
            }
        }
        else
        {
            RunFrame(*rig, false);
        }
        rig->mem.Clear();
    }
    const std::uint64_t warmupAllocs = segmira_bench::HeapAllocations() - warmupBefore;

    // Room for the timings, taken before the allocations are counted.
    const std::size_t nMax = 1 << 16;
    std::vector<double> total;
    std::array<std::vector<double>, kStages> stages;
    std::array<std::vector<double>, 3> strmSteps;
    std::vector<std::vector<double>> perFrame(frames.size());
    total.reserve(nMax);
    for (auto& s : stages)
        s.reserve(nMax);
    for (auto& s : strmSteps)
        s.reserve(nMax);
    for (auto& p : perFrame)
        p.reserve(nMax / frames.size() + 1);

    double triangles = 0.0;
    double segments = 0.0;
    double planar = 0.0;
    std::uint64_t allocs = 0;
    std::size_t k = 0;
    for (auto _ : state)
    {
        rig->LoadDepth(frames[k]);
        const std::uint64_t before = segmira_bench::HeapAllocations();
        const FrameResult r = RunFrame(*rig, bSplit);
        allocs += segmira_bench::HeapAllocations() - before;
        state.SetIterationTime(r.totalMs * 1e-3);
        if (total.size() < nMax)
        {
            total.push_back(r.totalMs);
            for (int s = 0; s < kStages; ++s)
                stages[s].push_back(r.ms[s]);
            strmSteps[0].push_back(r.strm.setup);
            strmSteps[1].push_back(r.strm.refine);
            strmSteps[2].push_back(r.strm.collect);
            if (perFrame[k].size() < perFrame[k].capacity())
                perFrame[k].push_back(r.totalMs);
        }
        triangles += rig->image.RegionClass.Chain.count;
        segments += r.nSegments;
        planar += rig->image.SurfaceClass.Chain.count;
        const std::uint64_t beforeClear = segmira_bench::HeapAllocations();
        rig->mem.Clear();
        allocs += segmira_bench::HeapAllocations() - beforeClear;
        k = (k + 1) % frames.size();
    }

    const double iterations = static_cast<double>(state.iterations());
    double worst = 0.0;
    for (const auto& p : perFrame)
        worst = std::max(worst, Median(p));
    state.counters["median_ms"] = Median(total);
    state.counters["worst_frame_ms"] = worst;
    state.counters["clear_ms"] = Median(stages[kClear]);
    state.counters["points_ms"] = Median(stages[kPoints]);
    if (bSplit)
    {
        state.counters["strm_ms"] = Median(stages[kStrm]);
        state.counters["planar_ms"] = Median(stages[kPlanar]);
        state.counters["setup_ms"] = Median(strmSteps[0]);
        state.counters["refine_ms"] = Median(strmSteps[1]);
        state.counters["collect_ms"] = Median(strmSteps[2]);
    }
    else
    {
        state.counters["segment_ms"] = Median(stages[kStrm]);
    }
    state.counters["convex_ms"] = Median(stages[kConvex]);
    state.counters["boundaries_ms"] = Median(stages[kBoundaries]);
    state.counters["heap_allocs"] = static_cast<double>(allocs) / iterations;
    state.counters["warmup_allocs"] = static_cast<double>(warmupAllocs);
    state.counters["triangles"] = triangles / iterations;
    state.counters["segments"] = segments / iterations;
    state.counters["planar"] = planar / iterations;
    state.counters["frames"] = static_cast<double>(frames.size());
    state.counters["load"] = load;
}

void BM_FrameReal(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    RunFrames(state, RealFrames(w), w, state.range(1) != 0, state.range(2) != 0);
}
BENCHMARK(BM_FrameReal)
    ->ArgsProduct({{320, 640}, {0, 1}, {0, 1}})
    ->ArgNames({"width", "split", "compact"})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

void BM_FrameSynthetic(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    RunFrames(state, SyntheticFrames(w), w, state.range(1) != 0);
}
BENCHMARK(BM_FrameSynthetic)
    ->ArgsProduct({{320, 640}, {0, 1}})
    ->ArgNames({"width", "split"})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

// The same scenes at both sizes, alternately, so that both see the same machine load.
void BM_FrameRatio(benchmark::State& state)
{
    const double load = LoadAverage();
    const bool bSynthetic = state.range(0) != 0;
    const std::vector<std::vector<short>> small = bSynthetic ? SyntheticFrames(320) : RealFrames(320);
    const std::vector<std::vector<short>> large = bSynthetic ? SyntheticFrames(640) : RealFrames(640);
    auto rigSmall = MakeFrameRig(320, 240);
    auto rigLarge = MakeFrameRig(640, 480);
    if (small.empty() || small.size() != large.size() || !rigSmall->Ok() || !rigLarge->Ok())
    {
        state.SkipWithError("no frames at both sizes (real data not found under ../shared/data?)");
        return;
    }
    for (std::size_t i = 0; i < small.size(); ++i)
    {
        rigSmall->LoadDepth(small[i]);
        RunFrame(*rigSmall, false);
        rigSmall->mem.Clear();
        rigLarge->LoadDepth(large[i]);
        RunFrame(*rigLarge, false);
        rigLarge->mem.Clear();
    }
    std::vector<double> timesSmall;
    std::vector<double> timesLarge;
    timesSmall.reserve(1 << 16);
    timesLarge.reserve(1 << 16);
    std::size_t k = 0;
    for (auto _ : state)
    {
        rigSmall->LoadDepth(small[k]);
        const double a = RunFrame(*rigSmall, false).totalMs;
        rigSmall->mem.Clear();
        rigLarge->LoadDepth(large[k]);
        const double b = RunFrame(*rigLarge, false).totalMs;
        rigLarge->mem.Clear();
        state.SetIterationTime((a + b) * 1e-3);
        if (timesSmall.size() < timesSmall.capacity())
        {
            timesSmall.push_back(a);
            timesLarge.push_back(b);
        }
        k = (k + 1) % small.size();
    }
    const double m320 = Median(timesSmall);
    const double m640 = Median(timesLarge);
    state.counters["median_320_ms"] = m320;
    state.counters["median_640_ms"] = m640;
    state.counters["ratio"] = m320 > 0.0 ? m640 / m320 : 0.0;
    state.counters["load"] = load;
}
BENCHMARK(BM_FrameRatio)->Arg(0)->Arg(1)->ArgName("synthetic")->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
} // namespace
