// The hierarchical merging ("WER") of the shipped segmentation on 320 x 240 frames, timed on its own.
// Frames: the recorded Kinect and PrimeSense frames of ../shared/data through the import (skipped when
// absent), and the synthetic sample room made in code; taken in turn, after one untimed pass over all
// of them.
//
// Each iteration: untimed, the frame's points and SegmentSTRM with "NOISE" and the shipped least
// tolerance (the mesh the shipped segmentation merges), the merge cut scaled by the frame's noise as
// the shipped segmentation scales it; timed, BuildMergeTree, then ExtractMergeSegments and
// BuildSegmentPixelLists.
// Counters (milliseconds are medians over the iterations, wall clock): total_ms (both parts), tree_ms,
// tree_cpu_ms (the tree's thread CPU time), cut_ms, max_ms (largest total); leaves, merges, segments (per
// frame); heap_allocs (per frame, after the untimed pass has grown the pools); frame_kb (the frame pool's
// bytes the tree keeps for the frame) and scratch_kb (the scratch pool's bytes the tree writes and gives
// back), both medians in KiB. The scratch bytes are measured in the untimed pass, by filling the
// pool's free space before the tree: filling megabytes would leave the timed tree a cold cache that
// the frame's own steps do not leave it.
#include "alloc_counter.h"
#include "bench_rig.h"
#include "mesh/qexmerge.h"
#include "mesh/qexnoise.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
using segmira_bench::Median;
using segmira_bench::ThreadCpuMs;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr unsigned kMeshFlags = QEX_PSD_MODE_STRM | QEX_PSD_NOISE;
constexpr int kShippedMinUvdTol = 2;
// Byte the scratch pool's free space is filled with, to find how far the tree wrote into it.
constexpr unsigned char kUntouched = 0xA5;

constexpr segmira_bench::BenchRigOptions kRig{
    .width = kWidth, .height = kHeight, .bKinect = false, .disparityRange = 64};

struct QEXMergeSample
{
    double tree = 0.0;
    double cut = 0.0;
    double treeCpu = 0.0;
    int leaves = 0;
    int merges = 0;
    int segments = 0;
    double frameBytes = 0.0;
    double scratchBytes = 0.0;
};

// Bytes written into the free space of a pool's current block since the probe was made (up to the
// last byte that changed, counted from the free pointer then); 0 and nothing filled when not bOn.
class CFreeSpaceProbe
{
  public:
    CFreeSpaceProbe(CQEXMem& mem, bool bOn) : pStart(bOn ? mem.pFree : nullptr), pEnd(mem.pBlockEnd)
    {
        if (pStart && pEnd > pStart)
            std::memset(pStart, kUntouched, static_cast<std::size_t>(pEnd - pStart));
    }
    double Written() const
    {
        if (!pStart)
            return 0.0;
        const char* p = pEnd;
        while (p > pStart && static_cast<unsigned char>(p[-1]) == kUntouched)
            --p;
        return static_cast<double>(p - pStart);
    }

  private:
    char* pStart;
    char* pEnd;
};

// One frame; with bProbe the scratch bytes are measured (see above).
QEXMergeSample RunFrame(segmira_bench::BenchRig& rig, QEXDepthImage* pDepth, bool bProbe)
{
    rig.mem2.Clear();
    rig.BeginFrame(pDepth);
    CQEXPlanarSurfaceDetector& d = rig.detector;
    d.SegmentSTRM(&rig.image.RegionClass, &rig.image.FaceClass, &rig.image.SurfaceClass, &rig.mem,
                  kMeshFlags);
    const CQEXNoiseScaledSettings scaled(d, true, d.noiseLevel);

    QEXMergeSample s;
    const CFreeSpaceProbe scratch(rig.mem2, bProbe);
    const char* const pFrameBefore = rig.mem.pFree;
    const double cpu0 = ThreadCpuMs();
    const Clock::time_point t0 = Clock::now();
    s.merges = BuildMergeTree(d, &rig.image.RegionClass, CopyMoments, SumMoments, PlaneCost);
    const Clock::time_point t1 = Clock::now();
    s.treeCpu = ThreadCpuMs() - cpu0;
    const char* const pFrameAfter = rig.mem.pFree;
    s.segments = ExtractMergeSegments(d, &rig.image.RegionClass, &rig.image.SurfaceClass);
    BuildSegmentPixelLists(d, &rig.image.RegionClass, &rig.image.SurfaceClass, &rig.mem);
    const Clock::time_point t2 = Clock::now();
    benchmark::DoNotOptimize(rig.image.SurfaceClass.Chain.pFirst);
    s.tree = std::chrono::duration<double, std::milli>(t1 - t0).count();
    s.cut = std::chrono::duration<double, std::milli>(t2 - t1).count();
    s.leaves = d.nNodes - d.nMergeNodes;
    // The tree's frame-pool records lie in one block unless the pool moved on (then 0: unknown).
    s.frameBytes = pFrameAfter >= pFrameBefore && pFrameAfter <= rig.mem.pBlockEnd
                       ? static_cast<double>(pFrameAfter - pFrameBefore)
                       : 0.0;
    s.scratchBytes = scratch.Written();
    return s;
}

void RunFrames(benchmark::State& state, std::vector<std::vector<short>>& frames)
{
    if (frames.empty())
    {
        state.SkipWithError("no frame");
        return;
    }
    auto rig = std::make_unique<segmira_bench::BenchRig>(kRig);
    rig->detector.noiseMinUvdTol = kShippedMinUvdTol;
    std::vector<QEXDepthImage> images;
    for (std::vector<short>& f : frames)
        images.push_back(QEXDepthImage{f.data(), kWidth, kHeight});
    std::vector<double> scratchOf;
    for (QEXDepthImage& image : images)
        scratchOf.push_back(RunFrame(*rig, &image, true).scratchBytes);

    std::vector<double> total, tree, treeCpu, cut, frameBytes, scratchBytes;
    long leaves = 0, merges = 0, segments = 0;
    std::uint64_t allocs = 0;
    std::size_t k = 0;
    for (auto _ : state)
    {
        const std::uint64_t before = segmira_bench::HeapAllocations();
        const QEXMergeSample s = RunFrame(*rig, &images[k], false);
        allocs += segmira_bench::HeapAllocations() - before;
        state.SetIterationTime((s.tree + s.cut) / 1000.0);
        total.push_back(s.tree + s.cut);
        tree.push_back(s.tree);
        treeCpu.push_back(s.treeCpu);
        cut.push_back(s.cut);
        frameBytes.push_back(s.frameBytes);
        scratchBytes.push_back(scratchOf[k]);
        leaves += s.leaves;
        merges += s.merges;
        segments += s.segments;
        k = (k + 1) % images.size();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["total_ms"] = Median(total);
    state.counters["max_ms"] = *std::max_element(total.begin(), total.end());
    state.counters["tree_ms"] = Median(tree);
    state.counters["tree_cpu_ms"] = Median(treeCpu);
    state.counters["cut_ms"] = Median(cut);
    state.counters["leaves"] = static_cast<double>(leaves) / n;
    state.counters["merges"] = static_cast<double>(merges) / n;
    state.counters["segments"] = static_cast<double>(segments) / n;
    state.counters["heap_allocs"] = static_cast<double>(allocs) / n;
    state.counters["frame_kb"] = Median(frameBytes) / 1024.0;
    state.counters["scratch_kb"] = Median(scratchBytes) / 1024.0;
    state.counters["frames"] = static_cast<double>(images.size());
}

void BM_MergeRecorded(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = segmira_bench::RecordedFrames(kWidth, kHeight);
    if (segmira_bench::SkipWithoutData(state, frames))
        return;
    RunFrames(state, frames);
}

void BM_MergeSynthetic(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = segmira_bench::SyntheticFrames(kWidth, 8);
    RunFrames(state, frames);
}

BENCHMARK(BM_MergeRecorded)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeSynthetic)->UseManualTime()->Unit(benchmark::kMillisecond);
} // namespace
