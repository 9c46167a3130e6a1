// Point creation plus the STRM adaptive triangulation per frame, at 320 x 240 and 640 x 480: the
// synthetic sample room made in code (sensor noise, shadows and dropouts of the sample), and the
// recorded frames of ../shared/data (kinect-oni, redwood, openni-frames; skipped when absent), one
// frame per iteration, in turn. Every frame is run once before timing, so the pools have grown.
// Counters: median_ms (median time of one frame), strm_ms (median time of SegmentSTRM alone),
// strm_cpu_ms (the same in the thread's processor time, which a shared core's other work does not
// lengthen), setup_ms, refine_ms and collect_ms (medians of its steps' times, QEXStrmTimes), triangles and valid (per frame), vertices, heap_allocs (heap allocations per frame),
// evaluations and scanned_px (the refinement's triangle scans and their pixels per frame: figures of
// its work that a shared machine's load does not change),
// frames (distinct frames cycled through).
#include "alloc_counter.h"
#include "bench_rig.h"
#include "mesh/qexstrm.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>


namespace
{
using segmira_bench::Median;
using segmira_bench::ThreadCpuMs;

void RunFrames(benchmark::State& state, const std::vector<std::vector<short>>& frames, int w, int h)
{
    auto rig = std::make_unique<segmira_bench::BenchRig>(
        segmira_bench::BenchRigOptions{.width = w, .height = h, .mem2Size = 16 << 20});
    if (!rig->Ok() || frames.empty())
    {
        state.SkipWithError("no frame or no depth acquisition");
        return;
    }
    for (const std::vector<short>& f : frames)
        rig->Triangulate(f);

    // The timings themselves are not to count as the frames' allocations.
    std::vector<double> times, strmTimes, strmCpuTimes, setupTimes, refineTimes, collectTimes;
    for (std::vector<double>* v : {&times, &strmTimes, &strmCpuTimes, &setupTimes, &refineTimes, &collectTimes})
        v->reserve(1 << 16);
    long triangles = 0;
    long valid = 0;
    long vertices = 0;
    long long evaluations = 0;
    long long scannedPixels = 0;
    std::size_t k = 0;
    const std::uint64_t allocsBefore = segmira_bench::HeapAllocations();
    for (auto _ : state)
    {
        const auto t0 = std::chrono::steady_clock::now();
        rig->LoadDepth(frames[k]);
        rig->BeginFrame(&rig->stereo.DepthImage);
        const auto tStrm = std::chrono::steady_clock::now();
        const double cpu0 = ThreadCpuMs();
        rig->detector.SegmentSTRM(&rig->image.RegionClass, &rig->image.FaceClass, &rig->image.SurfaceClass,
                                  &rig->mem, QEX_PSD_MODE_STRM);
        const double cpu1 = ThreadCpuMs();
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::ClobberMemory();
        state.PauseTiming();
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        strmTimes.push_back(std::chrono::duration<double, std::milli>(t1 - tStrm).count());
        strmCpuTimes.push_back(cpu1 - cpu0);
        setupTimes.push_back(rig->detector.strmTimes.setup);
        refineTimes.push_back(rig->detector.strmTimes.refine);
        collectTimes.push_back(rig->detector.strmTimes.collect);
        triangles += rig->image.RegionClass.Chain.count;
        valid += rig->ValidTriangles();
        vertices += rig->triangulation.nVertices;
        evaluations += rig->detector.strmTimes.evaluations;
        scannedPixels += rig->detector.strmTimes.scannedPixels;
        k = (k + 1) % frames.size();
        state.ResumeTiming();
    }
    const std::uint64_t allocs = segmira_bench::HeapAllocations() - allocsBefore;
    const double iterations = static_cast<double>(state.iterations());
    state.counters["median_ms"] = Median(times);
    state.counters["strm_ms"] = Median(strmTimes);
    state.counters["strm_cpu_ms"] = Median(strmCpuTimes);
    state.counters["setup_ms"] = Median(setupTimes);
    state.counters["refine_ms"] = Median(refineTimes);
    state.counters["collect_ms"] = Median(collectTimes);
    state.counters["triangles"] = static_cast<double>(triangles) / iterations;
    state.counters["valid"] = static_cast<double>(valid) / iterations;
    state.counters["vertices"] = static_cast<double>(vertices) / iterations;
    state.counters["evaluations"] = static_cast<double>(evaluations) / iterations;
    state.counters["scanned_px"] = static_cast<double>(scannedPixels) / iterations;
    state.counters["heap_allocs"] = static_cast<double>(allocs) / iterations;
    state.counters["frames"] = static_cast<double>(frames.size());
}

std::vector<std::vector<short>> RecordedFrames(const char* folder, int w, std::string& error)
{
    std::vector<std::vector<short>> frames = segmira_bench::ImportFrames(
        segmira_bench::DepthFiles(segmira_bench::SharedData(), {folder}), w, w * 3 / 4);
    if (frames.empty())
        error = "real data not found: " + (segmira_bench::SharedData() / folder).string();
    return frames;
}

void BM_StrmSynthetic(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    RunFrames(state, segmira_bench::SyntheticFrames(w, 6), w, w * 3 / 4);
}
BENCHMARK(BM_StrmSynthetic)->Arg(320)->Arg(640)->ArgName("width")->Unit(benchmark::kMillisecond);

template <const char* Folder> void BM_StrmRecorded(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    std::string error;
    const std::vector<std::vector<short>> frames = RecordedFrames(Folder, w, error);
    if (frames.empty())
    {
        state.SkipWithError(error.c_str());
        return;
    }
    RunFrames(state, frames, w, w * 3 / 4);
}

// The same frames with the vector scan of the triangulation switched off (one pixel at a time).
void BM_StrmRecordedScalarScan(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    std::string error;
    const std::vector<std::vector<short>> frames = RecordedFrames("kinect-oni/depth-png", w, error);
    if (frames.empty())
    {
        state.SkipWithError(error.c_str());
        return;
    }
    SetStrmVectorScan(false);
    RunFrames(state, frames, w, w * 3 / 4);
    SetStrmVectorScan(true);
}
BENCHMARK(BM_StrmRecordedScalarScan)->Arg(320)->Arg(640)->ArgName("width")->Unit(benchmark::kMillisecond);

constexpr char kKinectOni[] = "kinect-oni/depth-png";
constexpr char kRedwood[] = "rgbd-formats/redwood/depth";
constexpr char kOpenni[] = "openni-frames/depth-png";
BENCHMARK_TEMPLATE(BM_StrmRecorded, kKinectOni)->Arg(320)->Arg(640)->ArgName("width")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_StrmRecorded, kRedwood)->Arg(320)->Arg(640)->ArgName("width")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_StrmRecorded, kOpenni)->Arg(320)->Arg(640)->ArgName("width")->Unit(benchmark::kMillisecond);
} // namespace
