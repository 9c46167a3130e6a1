// The mesh pipeline of one frame on recorded 320 x 240 depth frames (../shared/data, halved by the
// import; skipped when absent): points, STRM triangulation, then the convex segmentation of the mesh
// (SegmentConvex with "Segmentation.Convex.Thr" 7, MarkSegmentBoundaries).
//
// BM_ConvexSegmentation times only SegmentConvex + MarkSegmentBoundaries (manual time; points and
// STRM run untimed before each); BM_MeshPipeline times the whole frame. The frames are taken in turn,
// one per iteration, after one untimed pass over all of them has grown the pools.
// Counters: median_ms (median over the iterations), segments and triangles (valid mesh triangles)
// per frame, heap_allocs (heap allocations per frame during the timed part), pool_kb (per-frame pool
// bytes the convex segmentation takes, in KiB).
// Argument scan: 0 = candidates from the heap, 1 = plain scan of the candidate list (same choices).
#include "mesh/QEXSegmentation.h"
#include "alloc_counter.h"
#include "bench_rig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kConvexThr = 7;

// The objects of one frame, with pools of 150 MB blocks.
constexpr segmira_bench::BenchRigOptions kRig{
    .width = kWidth, .height = kHeight, .memSize = 150000000, .mem2Size = 150000000};

int Convex(segmira_bench::BenchRig& rig, const QEXConvexOptions& options)
{
    const int n = SegmentConvex(&rig.image.RegionClass, &rig.image.FaceClass, kConvexThr, kWidth, kHeight,
                                rig.detector.pointMap.data(), &rig.mem, &options);
    MarkSegmentBoundaries(&rig.image.RegionClass);
    return n;
}

// The recorded frames at 320 x 240, read once: the depth PNGs of the three folders in name order, then
// the TUM sample (5000 units per metre).
const std::vector<std::vector<short>>& Frames()
{
    static std::vector<std::vector<short>> frames = []
    {
        const std::filesystem::path data = segmira_bench::SharedData();
        std::vector<std::string> files = segmira_bench::DepthFiles(
            data, {"kinect-oni/depth-png", "rgbd-formats/redwood/depth", "openni-frames/depth-png"});
        std::sort(files.begin(), files.end());
        std::vector<std::vector<short>> out = segmira_bench::ImportFrames(files, kWidth, kHeight);
        const std::filesystem::path tumFile = data / "rgbd-formats/formats/TUM_depth.png";
        if (std::filesystem::exists(tumFile))
        {
            std::vector<std::vector<short>> tum =
                segmira_bench::ImportFrames({tumFile.string()}, kWidth, kHeight, 5000.0);
            out.insert(out.end(), std::make_move_iterator(tum.begin()), std::make_move_iterator(tum.end()));
        }
        return out;
    }();
    return frames;
}

using segmira_bench::Median;

void Report(benchmark::State& state, std::vector<double>& times, double segments, double triangles,
            std::uint64_t allocs)
{
    const double iterations = static_cast<double>(state.iterations());
    state.counters["median_ms"] = Median(times);
    state.counters["segments"] = segments / iterations;
    state.counters["triangles"] = triangles / iterations;
    state.counters["heap_allocs"] = static_cast<double>(allocs) / iterations;
}

void BM_ConvexSegmentation(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = Frames();
    auto rig = std::make_unique<segmira_bench::BenchRig>(kRig);
    if (!rig->Ok() || frames.empty())
    {
        state.SkipWithError("real data not found under ../shared/data, or no depth acquisition");
        return;
    }
    QEXConvexOptions options;
    options.bScanCandidates = state.range(0) != 0;
    for (std::vector<short>& frame : frames)
    {
        rig->Triangulate(frame);
        Convex(*rig, options);
    }

    std::vector<double> times;
    times.reserve(1 << 16);
    double segments = 0.0;
    double triangles = 0.0;
    std::uint64_t allocs = 0;
    double poolBytes = 0.0;
    std::size_t k = 0;
    for (auto _ : state)
    {
        rig->Triangulate(frames[k]);
        triangles += rig->ValidTriangles();
        const char* pPoolBefore = rig->mem.pFree;
        const std::uint64_t before = segmira_bench::HeapAllocations();
        const auto start = std::chrono::steady_clock::now();
        const int n = Convex(*rig, options);
        const auto stop = std::chrono::steady_clock::now();
        allocs += segmira_bench::HeapAllocations() - before;
        poolBytes += static_cast<double>(rig->mem.pFree - pPoolBefore);
        const double seconds = std::chrono::duration<double>(stop - start).count();
        state.SetIterationTime(seconds);
        if (times.size() < times.capacity())
            times.push_back(seconds * 1e3);
        segments += n;
        k = (k + 1) % frames.size();
    }
    Report(state, times, segments, triangles, allocs);
    state.counters["pool_kb"] = poolBytes / 1024.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConvexSegmentation)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("scan")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_MeshPipeline(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = Frames();
    auto rig = std::make_unique<segmira_bench::BenchRig>(kRig);
    if (!rig->Ok() || frames.empty())
    {
        state.SkipWithError("real data not found under ../shared/data, or no depth acquisition");
        return;
    }
    const QEXConvexOptions options;
    for (std::vector<short>& frame : frames)
    {
        rig->Triangulate(frame);
        Convex(*rig, options);
    }

    std::vector<double> times;
    times.reserve(1 << 16);
    double segments = 0.0;
    double triangles = 0.0;
    std::uint64_t allocs = 0;
    std::size_t k = 0;
    for (auto _ : state)
    {
        const std::uint64_t before = segmira_bench::HeapAllocations();
        const auto start = std::chrono::steady_clock::now();
        rig->Triangulate(frames[k]);
        const int n = Convex(*rig, options);
        const auto stop = std::chrono::steady_clock::now();
        allocs += segmira_bench::HeapAllocations() - before;
        if (times.size() < times.capacity())
            times.push_back(std::chrono::duration<double>(stop - start).count() * 1e3);
        triangles += rig->ValidTriangles();
        segments += n;
        k = (k + 1) % frames.size();
    }
    Report(state, times, segments, triangles, allocs);
}
BENCHMARK(BM_MeshPipeline)->Unit(benchmark::kMillisecond);
} // namespace
