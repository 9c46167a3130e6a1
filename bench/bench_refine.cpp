// The steps the shipped configuration adds to a 320 x 240 frame: the noise estimate (before the
// triangulation) and the pixel refinement of the planar segments (after the merging), timed on their
// own. Frames: the recorded Kinect and PrimeSense frames of ../shared/data through the import
// (skipped when absent), and the synthetic sample room made in code; taken in turn.
//
// Each iteration: untimed, the frame's points and SegmentSTRM with "PLANAR", "WER", "NOISE" and the
// shipped keys (the shipped segmentation without the refinement); timed, EstimateDepthNoise and
// RefinePlanarSegments. Counters (milliseconds are medians over the iterations, wall clock): total_ms
// (both steps), noise_ms, and the refinement's labels_ms, spikes_ms (the spikes left out,
// "PSD.Refine.Spikes": BM_RefineRecordedSpikes adds it to the shipped keys), band_ms (with the planes' fit), grow_ms,
// join_ms, border_ms (the border competition), second_ms (the second band and growth), refit_ms,
// peel_ms (the planes peeled out of segments, "PSD.Refine.Peel": BM_RefineRecordedPeel adds it to the
// shipped keys; and those found in blocks, "PSD.Refine.PeelBlocks": BM_RefineRecordedPeelBlocks), small_ms (the small planes from unlabelled pixels), triangles_ms; max_ms (largest
// total); heap_allocs (per frame, both steps, after an untimed pass over the frames has grown the
// pools); segments_in and segments_out (planar segments before and after), noise (the median level).
#include "alloc_counter.h"
#include "bench_rig.h"
#include "config/qexshipped.h"
#include "mesh/qexnoise.h"
#include "mesh/qexrefine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr unsigned kFlags = QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR | QEX_PSD_STRM_WER | QEX_PSD_NOISE;

constexpr segmira_bench::BenchRigOptions kRig{
    .width = kWidth, .height = kHeight, .bKinect = false, .disparityRange = 64};

using segmira_bench::Median;

struct QEXStepSample
{
    double noise = 0.0;
    QEXRefineTimes refine;
    double total = 0.0;
};

// One frame: the untimed part, then the two steps; returns their times.
QEXStepSample RunFrame(segmira_bench::BenchRig& rig, QEXDepthImage* pDepth, int& nIn, int& nOut, double& level)
{
    rig.mem2.Clear();
    rig.BeginFrame(pDepth);
    rig.detector.SegmentSTRM(&rig.image.RegionClass, &rig.image.FaceClass, &rig.image.SurfaceClass, &rig.mem,
                             kFlags);
    nIn = rig.image.SurfaceClass.Chain.count;
    QEXStepSample s;
    Clock::time_point t0 = Clock::now();
    level = EstimateDepthNoise(rig.detector);
    const Clock::time_point t1 = Clock::now();
    nOut = RefinePlanarSegments(rig.detector, &rig.image.RegionClass, &rig.image.SurfaceClass, &rig.mem, level,
                                &s.refine);
    const Clock::time_point t2 = Clock::now();
    s.noise = std::chrono::duration<double, std::milli>(t1 - t0).count();
    s.total = std::chrono::duration<double, std::milli>(t2 - t0).count();
    return s;
}

// extra: configuration lines loaded after the shipped ones.
void RunFrames(benchmark::State& state, std::vector<std::vector<short>>& frames, const char* extra = "")
{
    if (frames.empty())
    {
        state.SkipWithError("no frame");
        return;
    }
    auto rig = std::make_unique<segmira_bench::BenchRig>(kRig);
    // The shipped keys (tolerances, minimum size, joining); the flags are kFlags.
    rig->detector.paramList.LoadText(QEX_SHIPPED_SEGMENTATION);
    rig->detector.paramList.LoadText(extra);
    std::vector<QEXDepthImage> images;
    for (std::vector<short>& f : frames)
        images.push_back(QEXDepthImage{f.data(), kWidth, kHeight});
    int nIn = 0, nOut = 0;
    double level = 0.0;
    for (QEXDepthImage& image : images)
        RunFrame(*rig, &image, nIn, nOut, level);

    std::vector<double> total, noise, labels, spikes, band, grow, join, border, second, refit, peel, small, tris, levels;
    long segmentsIn = 0, segmentsOut = 0;
    std::uint64_t allocs = 0;
    std::size_t k = 0;
    for (auto _ : state)
    {
        const std::uint64_t before = segmira_bench::HeapAllocations();
        const QEXStepSample s = RunFrame(*rig, &images[k], nIn, nOut, level);
        // The untimed part allocates nothing either once the pools have grown; counted with it.
        allocs += segmira_bench::HeapAllocations() - before;
        state.SetIterationTime(s.total / 1000.0);
        total.push_back(s.total);
        noise.push_back(s.noise);
        labels.push_back(s.refine.labels);
        spikes.push_back(s.refine.spikes);
        band.push_back(s.refine.band);
        grow.push_back(s.refine.grow);
        join.push_back(s.refine.join);
        border.push_back(s.refine.border);
        second.push_back(s.refine.second);
        refit.push_back(s.refine.refit);
        peel.push_back(s.refine.peel);
        small.push_back(s.refine.small);
        tris.push_back(s.refine.triangles);
        levels.push_back(level);
        segmentsIn += nIn;
        segmentsOut += nOut;
        k = (k + 1) % images.size();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["total_ms"] = Median(total);
    state.counters["max_ms"] = *std::max_element(total.begin(), total.end());
    state.counters["noise_ms"] = Median(noise);
    state.counters["labels_ms"] = Median(labels);
    state.counters["spikes_ms"] = Median(spikes);
    state.counters["band_ms"] = Median(band);
    state.counters["grow_ms"] = Median(grow);
    state.counters["join_ms"] = Median(join);
    state.counters["border_ms"] = Median(border);
    state.counters["second_ms"] = Median(second);
    state.counters["refit_ms"] = Median(refit);
    state.counters["peel_ms"] = Median(peel);
    state.counters["small_ms"] = Median(small);
    state.counters["triangles_ms"] = Median(tris);
    state.counters["heap_allocs"] = static_cast<double>(allocs) / n;
    state.counters["segments_in"] = static_cast<double>(segmentsIn) / n;
    state.counters["segments_out"] = static_cast<double>(segmentsOut) / n;
    state.counters["noise"] = Median(levels);
    state.counters["frames"] = static_cast<double>(images.size());
}

void BM_RefineRecorded(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = segmira_bench::RecordedFrames(kWidth, kHeight);
    if (segmira_bench::SkipWithoutData(state, frames))
        return;
    RunFrames(state, frames);
}

void BM_RefineRecordedPeel(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = segmira_bench::RecordedFrames(kWidth, kHeight);
    if (segmira_bench::SkipWithoutData(state, frames))
        return;
    RunFrames(state, frames, "PSD.Refine.Peel: 30\n");
}

void BM_RefineRecordedPeelBlocks(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = segmira_bench::RecordedFrames(kWidth, kHeight);
    if (segmira_bench::SkipWithoutData(state, frames))
        return;
    RunFrames(state, frames, "PSD.Refine.PeelBlocks: 4\n");
}

void BM_RefineRecordedSpikes(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = segmira_bench::RecordedFrames(kWidth, kHeight);
    if (segmira_bench::SkipWithoutData(state, frames))
        return;
    RunFrames(state, frames, "PSD.Refine.Spikes: 8\n");
}

void BM_RefineSynthetic(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = segmira_bench::SyntheticFrames(kWidth, 8);
    RunFrames(state, frames);
}

BENCHMARK(BM_RefineRecorded)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefineRecordedPeel)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefineRecordedPeelBlocks)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefineRecordedSpikes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefineSynthetic)->UseManualTime()->Unit(benchmark::kMillisecond);
} // namespace
