// Point creation (one record per valid depth pixel with its 3D position and colour pixel) on whole
// frames at 320 x 240 and 640 x 480: the synthetic sample room made in code, and the recorded Kinect
// frames of ../shared/data/kinect-oni/depth-png through the import (skipped when absent).
// Arg compact 1: compact point records ("PSD.CompactPoints: 1" with STRM, as the program and the
// library run), 0: whole ones.
// Counters: ns_per_pixel (time per pixel of the frame; the library prints it with an "s" suffix because
// it is an inverted rate), points (valid pixels per frame), heap_allocs (heap allocations per frame).
#include "alloc_counter.h"
#include "bench_rig.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{
void RunFrames(benchmark::State& state, std::vector<std::vector<short>>& frames, int w, int h, bool bCompact)
{
    // Depth acquisition with the Kinect model at the frame's size, and a detector on it; no pools.
    auto rig = std::make_unique<segmira_bench::BenchRig>(segmira_bench::BenchRigOptions{.width = w,
                                                                                         .height = h,
                                                                                         .mem0Size = 0,
                                                                                         .memSize = 0,
                                                                                         .mem2Size = 0,
                                                                                         .bImage = false,
                                                                                         .bTriangulation = false});
    if (!rig->Ok() || frames.empty())
    {
        state.SkipWithError("no frame or no depth acquisition");
        return;
    }
    // Compact records are made for a configuration that fixes the mode to STRM.
    if (bCompact)
    {
        rig->detector.configFlags = QEX_PSD_INTERNAL_FLAGS | QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR;
        rig->detector.compactPoints = 1;
    }
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::vector<QEXDepthImage> images;
    for (std::vector<short>& f : frames)
        images.push_back(QEXDepthImage{f.data(), w, h});

    long points = 0;
    std::size_t k = 0;
    const std::uint64_t allocsBefore = segmira_bench::HeapAllocations();
    for (auto _ : state)
    {
        rig->detector.CreatePoints(&images[k], nullptr, nullptr, false);
        points += rig->detector.nPoints;
        benchmark::DoNotOptimize(rig->detector.pointArray.data());
        benchmark::ClobberMemory();
        k = (k + 1) % images.size();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ns_per_pixel"] = benchmark::Counter(iterations * static_cast<double>(n) * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["points"] = static_cast<double>(points) / iterations;
    state.counters["heap_allocs"] =
        static_cast<double>(segmira_bench::HeapAllocations() - allocsBefore) / iterations;
    state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
}

void BM_CreatePointsSynthetic(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    const int h = w * 3 / 4;
    std::vector<std::vector<short>> frames = segmira_bench::SyntheticFrames(w, 4);
    RunFrames(state, frames, w, h, state.range(1) != 0);
}
BENCHMARK(BM_CreatePointsSynthetic)
    ->ArgsProduct({{320, 640}, {0, 1}})
    ->ArgNames({"width", "compact"})
    ->Unit(benchmark::kMicrosecond);

void BM_CreatePointsRecorded(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    const char* folder = "kinect-oni/depth-png";
    const std::filesystem::path dir = segmira_bench::SharedData() / folder;
    const std::vector<std::string> files = segmira_bench::DepthFiles(segmira_bench::SharedData(), {folder});
    if (files.empty())
    {
        state.SkipWithError(("real data not found: " + dir.string()).c_str());
        return;
    }
    std::vector<std::vector<short>> frames = segmira_bench::ImportFrames(files, w, w * 3 / 4);
    if (frames.empty())
    {
        state.SkipWithError(("no usable frame in " + dir.string()).c_str());
        return;
    }
    RunFrames(state, frames, w, w * 3 / 4, state.range(1) != 0);
}
BENCHMARK(BM_CreatePointsRecorded)
    ->ArgsProduct({{320, 640}, {0, 1}})
    ->ArgNames({"width", "compact"})
    ->Unit(benchmark::kMicrosecond);
} // namespace
