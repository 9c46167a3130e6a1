// "3D" segmentation with the main loop's flags (component mode, thinning, adaptive score, refit, hole
// bridging), and once in label mode, on 320 x 240 frames: the recorded Kinect and PrimeSense frames of ../shared/data through
// the import (skipped when absent), and the synthetic sample room made in code. Frames are taken in
// turn; inlierThr carries over from frame to frame as in the program. Only Segment3D is timed.
// Counters: median_ms and max_ms over the timed calls, segments (per frame), points (per frame),
// heap_allocs (per frame, after the first pass over the frames has grown the pools).
#include "alloc_counter.h"
#include "bench_rig.h"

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
constexpr int kHeight = 240;

// The detector on its pools; no Kinect model (the frames come from outside), no parameters, no active
// image, no triangulation.
constexpr segmira_bench::BenchRigOptions kRig{.width = kWidth,
                                              .height = kHeight,
                                              .bKinect = false,
                                              .mem0Size = 0,
                                              .bImage = false,
                                              .bTriangulation = false};

void RunFrames(benchmark::State& state, std::vector<std::vector<short>>& frames, unsigned flags)
{
    if (frames.empty())
    {
        state.SkipWithError("no frame");
        return;
    }
    auto rig = std::make_unique<segmira_bench::BenchRig>(kRig);
    CQEXC2D segmentClass;
    segmentClass.pMem = &rig->mem;
    segmentClass.Init();
    std::vector<QEXDepthImage> images;
    for (std::vector<short>& f : frames)
        images.push_back(QEXDepthImage{f.data(), kWidth, kHeight});

    // One untimed pass grows the pools to their working size.
    for (std::size_t k = 0; k < images.size(); ++k)
    {
        rig->BeginFrame(&images[k]);
        rig->detector.Segment3D(&segmentClass, flags);
    }

    std::vector<double> ms;
    long segments = 0;
    long points = 0;
    std::uint64_t allocs = 0;
    std::size_t k = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        rig->BeginFrame(&images[k]);
        points += rig->detector.nPoints;
        const std::uint64_t before = segmira_bench::HeapAllocations();
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        rig->detector.Segment3D(&segmentClass, flags);
        const auto t1 = std::chrono::steady_clock::now();

        state.PauseTiming();
        allocs += segmira_bench::HeapAllocations() - before;
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        segments += segmentClass.Chain.count;
        benchmark::DoNotOptimize(segmentClass.Chain.pFirst);
        k = (k + 1) % images.size();
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
    state.counters["segments"] = static_cast<double>(segments) / n;
    state.counters["points"] = static_cast<double>(points) / n;
    state.counters["heap_allocs"] = static_cast<double>(allocs) / n;
    state.counters["frames"] = static_cast<double>(images.size());
}

std::vector<std::vector<short>> RecordedFrames()
{
    return segmira_bench::ImportFrames(segmira_bench::DepthFiles(segmira_bench::SharedData(),
                                                                 {"kinect-oni/depth-png", "rgbd-formats/redwood/depth",
                                                                  "openni-frames/depth-png", "openni-frames/tiff"}),
                                       kWidth, kHeight);
}

void BM_Segment3DRecorded(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = RecordedFrames();
    if (segmira_bench::SkipWithoutData(state, frames))
        return;
    RunFrames(state, frames, QEX_PSD_MAIN_LOOP_FLAGS);
}
BENCHMARK(BM_Segment3DRecorded)->Unit(benchmark::kMillisecond);

// The flags a configuration with "INTERNAL_FLAGS" and "3D" gives: label mode over all points, no
// thinning, the count score, no refit. For comparison; the main loop does not run it by default.
void BM_Segment3DRecordedLabelMode(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = RecordedFrames();
    if (segmira_bench::SkipWithoutData(state, frames))
        return;
    RunFrames(state, frames, QEX_PSD_INTERNAL_FLAGS | QEX_PSD_MODE_3D);
}
BENCHMARK(BM_Segment3DRecordedLabelMode)->Unit(benchmark::kMillisecond);

void BM_Segment3DSynthetic(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = segmira_bench::SyntheticFrames(kWidth, 8);
    RunFrames(state, frames, QEX_PSD_MAIN_LOOP_FLAGS);
}
BENCHMARK(BM_Segment3DSynthetic)->Unit(benchmark::kMillisecond);
} // namespace
