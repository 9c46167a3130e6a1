// The public library, as a user's loop calls it: Detector::Process on 16-bit millimetre frames,
// results (labels, planes) included.
//
// Frames: the real 640 x 480 millimetre PNGs of ../shared/data/kinect-oni (skipped when absent),
// given as they are (working size "Full", 640 x 480) or halved ("Half", 320 x 240); taken in turn,
// after one untimed pass over all of them.
//
// BM_ApiFrame (args: half 0/1, detectors, valid 0/1): `detectors` detectors in this one process (the
// others built and run once, as a process holding several would), the first one timed; with valid 1
// the frames have every pixel valid (each hole takes the nearest depth of its row), which makes a
// point record of every pixel: the memory of a frame with no hole.
// Counters: median_ms (Process), heap_allocs (heap allocations per timed frame, all detectors' pools
// grown), resident_mb (the process after the warm-up, all detectors), resident_per_detector_mb (the
// growth of the process from before the first detector was built, divided by their number). Only the
// first case of a run measures its own growth: later cases reuse the heap that the earlier cases'
// detectors gave back, so run each case alone (--benchmark_filter) for its memory.
#include "alloc_counter.h"
#include "bench_rig.h"

#include <segmira/segmira.h>

#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace
{
// Resident memory of the process in MiB (/proc/self/statm); -1 when unknown.
double ResidentMiB()
{
    std::FILE* pFile = std::fopen("/proc/self/statm", "r");
    if (!pFile)
        return -1.0;
    long pages = 0;
    long resident = 0;
    const int n = std::fscanf(pFile, "%ld %ld", &pages, &resident);
    std::fclose(pFile);
    return n == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20) : -1.0;
}

// The frame with every hole (0) given the depth of the nearest valid pixel to its left, else to its
// right; a row without depth takes 3 m.
cv::Mat Filled(const cv::Mat& frame)
{
    cv::Mat m = frame.clone();
    for (int v = 0; v < m.rows; ++v)
    {
        std::uint16_t* pRow = m.ptr<std::uint16_t>(v);
        std::uint16_t last = 0;
        for (int u = 0; u < m.cols; ++u)
            pRow[u] = pRow[u] ? (last = pRow[u]) : last;
        last = 0;
        for (int u = m.cols - 1; u >= 0; --u)
            pRow[u] = pRow[u] ? (last = pRow[u]) : last;
        if (!last)
            std::fill(pRow, pRow + m.cols, std::uint16_t{3000});
    }
    return m;
}

std::vector<cv::Mat> RealFrames()
{
    std::vector<cv::Mat> frames;
    for (const std::string& f : segmira_bench::DepthFiles(segmira_bench::SharedData(), {"kinect-oni/depth-png"}))
    {
        cv::Mat m = cv::imread(f, cv::IMREAD_ANYDEPTH);
        if (m.type() == CV_16UC1 && m.cols == 640 && m.rows == 480)
            frames.push_back(m);
    }
    return frames;
}

void BM_ApiFrame(benchmark::State& state)
{
    static const std::vector<cv::Mat> realFrames = RealFrames();
    static const std::vector<cv::Mat> filledFrames = [] {
        std::vector<cv::Mat> filled;
        for (const cv::Mat& f : realFrames)
            filled.push_back(Filled(f));
        return filled;
    }();
    const std::vector<cv::Mat>& frames = state.range(2) ? filledFrames : realFrames;
    if (frames.empty())
    {
        state.SkipWithError("real data not found: ../shared/data/kinect-oni/depth-png");
        return;
    }
    segmira::Settings settings;
    settings.workingSize = state.range(0) ? segmira::WorkingSize::Half : segmira::WorkingSize::Full;
    const int nDetectors = static_cast<int>(state.range(1));

    const double residentBefore = ResidentMiB();
    std::vector<segmira::Detector> detectors;
    for (int i = 0; i < nDetectors; ++i)
        detectors.emplace_back(settings);
    for (segmira::Detector& d : detectors)
        for (const cv::Mat& f : frames)
            d.Process(f.ptr<std::uint16_t>(0), f.cols, f.rows, static_cast<std::ptrdiff_t>(f.step));
    const double residentAfter = ResidentMiB();

    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(state.max_iterations));
    std::uint64_t allocs = 0;
    std::size_t i = 0;
    for (auto _ : state)
    {
        const cv::Mat& f = frames[i++ % frames.size()];
        const std::uint64_t before = segmira_bench::HeapAllocations();
        const auto start = std::chrono::steady_clock::now();
        const segmira::Result& r =
            detectors[0].Process(f.ptr<std::uint16_t>(0), f.cols, f.rows, static_cast<std::ptrdiff_t>(f.step));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        allocs += segmira_bench::HeapAllocations() - before;
        benchmark::DoNotOptimize(r.planes.data());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms.empty() ? 0.0 : ms[ms.size() / 2];
    state.counters["heap_allocs"] = ms.empty() ? 0.0 : static_cast<double>(allocs) / static_cast<double>(ms.size());
    state.counters["resident_mb"] = residentAfter;
    state.counters["resident_per_detector_mb"] = (residentAfter - residentBefore) / nDetectors;
}
BENCHMARK(BM_ApiFrame)
    ->Args({1, 1, 0})
    ->Args({1, 4, 0})
    ->Args({1, 1, 1})
    ->Args({0, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);
} // namespace
