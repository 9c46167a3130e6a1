// Planar segments of the STRM mesh on 320 x 240 frames: the region growing ("PLANAR", also at
// 640 x 480 on the recorded frames) and the hierarchical merging ("PLANAR" with "WER", with and
// without "PSD.ConvexMesh"), timed on their own after the triangulation of each frame. Frames: the recorded Kinect and PrimeSense frames of
// ../shared/data through the import (skipped when absent), and the synthetic sample room made in code;
// taken in turn. Counters: median_ms and max_ms over the timed calls, segments and triangles (per
// frame), heap_allocs (per timed call, after an untimed pass over the frames has grown the pools).
#include "alloc_counter.h"
#include "bench_rig.h"
#include "mesh/qexmerge.h"
#include "mesh/qexplanar.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr int kWidth = 320;

// The objects one frame of STRM of the given size needs: no Kinect model (the frames come from
// outside), refinement buckets of 64 disparities.
constexpr segmira_bench::BenchRigOptions Rig(int width)
{
    return {.width = width, .height = width * 3 / 4, .bKinect = false, .disparityRange = 64};
}

// One frame up to the end of the triangulation, the scratch pool cleared too.
void Triangulate(segmira_bench::BenchRig& rig, QEXDepthImage* pDepth)
{
    rig.mem2.Clear();
    rig.Triangulate(pDepth);
}

// The planar step SegmentSTRM runs after the triangulation for these flags.
int Planar(segmira_bench::BenchRig& rig, unsigned flags)
{
    if (flags & QEX_PSD_STRM_WER)
        return MergePlanarSegments(rig.detector, &rig.image.RegionClass, &rig.image.FaceClass,
                                   &rig.image.SurfaceClass, &rig.mem, flags);
    return GroupPlanarTriangles(rig.detector, &rig.image.RegionClass, &rig.image.SurfaceClass, &rig.mem);
}

void RunFrames(benchmark::State& state, std::vector<std::vector<short>>& frames, unsigned flags,
               int width = kWidth)
{
    if (frames.empty())
    {
        state.SkipWithError("no frame");
        return;
    }
    auto rig = std::make_unique<segmira_bench::BenchRig>(Rig(width));
    std::vector<QEXDepthImage> images;
    for (std::vector<short>& f : frames)
        images.push_back(QEXDepthImage{f.data(), width, Rig(width).height});

    // One untimed pass grows the pools to their working size.
    for (QEXDepthImage& image : images)
    {
        Triangulate(*rig, &image);
        Planar(*rig, flags);
    }

    std::vector<double> ms;
    long segments = 0;
    long triangles = 0;
    std::uint64_t allocs = 0;
    std::size_t k = 0;
    for (auto _ : state)
    {
        Triangulate(*rig, &images[k]);
        triangles += rig->image.RegionClass.Chain.count;
        const std::uint64_t before = segmira_bench::HeapAllocations();
        const auto t0 = std::chrono::steady_clock::now();
        const int n = Planar(*rig, flags);
        const auto t1 = std::chrono::steady_clock::now();
        allocs += segmira_bench::HeapAllocations() - before;
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000.0);
        segments += n;
        benchmark::DoNotOptimize(rig->image.SurfaceClass.Chain.pFirst);
        k = (k + 1) % images.size();
    }
    const double n = static_cast<double>(state.iterations());
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
    state.counters["segments"] = static_cast<double>(segments) / n;
    state.counters["triangles"] = static_cast<double>(triangles) / n;
    state.counters["heap_allocs"] = static_cast<double>(allocs) / n;
    state.counters["frames"] = static_cast<double>(images.size());
}

void Recorded(benchmark::State& state, unsigned flags, int width = kWidth)
{
    std::vector<std::vector<short>> frames = segmira_bench::RecordedFrames(width, Rig(width).height);
    if (segmira_bench::SkipWithoutData(state, frames))
        return;
    RunFrames(state, frames, flags, width);
}

constexpr unsigned kPlanar = QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR;
constexpr unsigned kMerge = kPlanar | QEX_PSD_STRM_WER;
constexpr unsigned kMergePolygons = kMerge | QEX_PSD_CONVEX_MESH;

// Argument: the working width (320 or 640).
void BM_PlanarGroupingRecorded(benchmark::State& state)
{
    Recorded(state, kPlanar, static_cast<int>(state.range(0)));
}
void BM_MergingRecorded(benchmark::State& state)
{
    Recorded(state, kMerge);
}
void BM_MergingPolygonsRecorded(benchmark::State& state)
{
    Recorded(state, kMergePolygons);
}
void BM_PlanarGroupingSynthetic(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = segmira_bench::SyntheticFrames(kWidth, 8);
    RunFrames(state, frames, kPlanar);
}
void BM_MergingSynthetic(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = segmira_bench::SyntheticFrames(kWidth, 8);
    RunFrames(state, frames, kMerge);
}
BENCHMARK(BM_PlanarGroupingRecorded)->Arg(kWidth)->Arg(2 * kWidth)->ArgName("width")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergingRecorded)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergingPolygonsRecorded)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanarGroupingSynthetic)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergingSynthetic)->UseManualTime()->Unit(benchmark::kMillisecond);
} // namespace
