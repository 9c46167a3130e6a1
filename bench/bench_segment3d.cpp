// "3D" segmentation with the main loop's flags (component mode, thinning, adaptive score, refit, hole
// bridging), and once in label mode, on 320 x 240 frames: the recorded Kinect and PrimeSense frames of ../shared/data through
// the import (skipped when absent), and the synthetic sample room made in code. Frames are taken in
// turn; inlierThr carries over from frame to frame as in the program. Only Segment3D is timed.
// Counters: median_ms and max_ms over the timed calls, segments (per frame), points (per frame),
// heap_allocs (per frame, after the first pass over the frames has grown the pools).
#include "alloc_counter.h"
#include "detector/qexplanarsurfacedetector.h"
#include "qeximport.h"
#include "qexsynth.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr int kWidth = 320;
constexpr int kHeight = 240;

struct SegmentRig
{
    SegmentRig()
    {
        left.Width = kWidth;
        left.Height = kHeight;
        left.RectifiedImage.width = kWidth;
        left.RectifiedImage.height = kHeight;
        stereo.LeftCamera = &left;
        stereo.RightCamera = &right;
        frameMem.Create(64 << 20);
        scratchMem.Create(64 << 20);
        detector.pStereoVision = &stereo;
        detector.pFrameMem = &frameMem;
        detector.pScratchMem = &scratchMem;
        detector.Init();
        segments.pMem = &frameMem;
        segments.Init();
    }
    CQEXCamera left;
    CQEXCamera right;
    CQEXStereoVision stereo;
    CQEXMem frameMem;
    CQEXMem scratchMem;
    CQEXPlanarSurfaceDetector detector;
    CQEXC2D segments;
};

void RunFrames(benchmark::State& state, std::vector<std::vector<short>>& frames, unsigned flags)
{
    if (frames.empty())
    {
        state.SkipWithError("no frame");
        return;
    }
    auto rig = std::make_unique<SegmentRig>();
    std::vector<QEXDepthImage> images;
    for (std::vector<short>& f : frames)
        images.push_back(QEXDepthImage{f.data(), kWidth, kHeight});

    auto runFrame = [&](std::size_t k) {
        rig->frameMem.Clear();
        rig->detector.CreatePoints(&images[k], nullptr, &rig->scratchMem, false);
    };
    // One untimed pass grows the pools to their working size.
    for (std::size_t k = 0; k < images.size(); ++k)
    {
        runFrame(k);
        rig->detector.Segment3D(&rig->segments, flags);
    }

    std::vector<double> ms;
    long segments = 0;
    long points = 0;
    std::uint64_t allocs = 0;
    std::size_t k = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        runFrame(k);
        points += rig->detector.nPoints;
        const std::uint64_t before = segmira_bench::HeapAllocations();
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        rig->detector.Segment3D(&rig->segments, flags);
        const auto t1 = std::chrono::steady_clock::now();

        state.PauseTiming();
        allocs += segmira_bench::HeapAllocations() - before;
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        segments += rig->segments.Chain.count;
        benchmark::DoNotOptimize(rig->segments.Chain.pFirst);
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

std::vector<std::string> RecordedFiles()
{
    const std::filesystem::path data = std::filesystem::path(SEGMIRA_SOURCE_DIR) / ".." / "shared" / "data";
    std::vector<std::string> files;
    for (const char* folder :
         {"kinect-oni/depth-png", "rgbd-formats/redwood/depth", "openni-frames/depth-png", "openni-frames/tiff"})
    {
        const std::filesystem::path dir = data / folder;
        if (!std::filesystem::is_directory(dir))
            continue;
        std::vector<std::string> inFolder;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".png" || entry.path().extension() == ".tiff")
                inFolder.push_back(entry.path().string());
        std::sort(inFolder.begin(), inFolder.end());
        files.insert(files.end(), inFolder.begin(), inFolder.end());
    }
    return files;
}

std::vector<std::vector<short>> RecordedFrames()
{
    std::vector<std::vector<short>> frames;
    for (const std::string& file : RecordedFiles())
    {
        std::vector<short> depth;
        int w = 0, h = 0;
        std::string error;
        if (ImportDepthFile(file, QEX_IMPORT_MILLIMETRES, false, depth, w, h, error) && w == kWidth && h == kHeight)
            frames.push_back(std::move(depth));
    }
    return frames;
}

void BM_Segment3DRecorded(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = RecordedFrames();
    if (frames.empty())
    {
        state.SkipWithError("real data not found beside the repository (../shared/data)");
        return;
    }
    RunFrames(state, frames, QEX_PSD_MAIN_LOOP_FLAGS);
}
BENCHMARK(BM_Segment3DRecorded)->Unit(benchmark::kMillisecond);

// The flags a configuration with "INTERNAL_FLAGS" and "3D" gives: label mode over all points, no
// thinning, the count score, no refit. For comparison; the main loop does not run it by default.
void BM_Segment3DRecordedLabelMode(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = RecordedFrames();
    if (frames.empty())
    {
        state.SkipWithError("real data not found beside the repository (../shared/data)");
        return;
    }
    RunFrames(state, frames, QEX_PSD_INTERNAL_FLAGS | QEX_PSD_MODE_3D);
}
BENCHMARK(BM_Segment3DRecordedLabelMode)->Unit(benchmark::kMillisecond);

void BM_Segment3DSynthetic(benchmark::State& state)
{
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    QEXSynthIntrinsics camera;
    std::vector<std::vector<short>> frames;
    for (int i = 0; i < 8; ++i)
    {
        QEXSynthFrame frame;
        scene.Render(camera, SamplePose(i, true), SampleSensor(), i, frame);
        frames.emplace_back(frame.depth.begin(), frame.depth.end());
    }
    RunFrames(state, frames, QEX_PSD_MAIN_LOOP_FLAGS);
}
BENCHMARK(BM_Segment3DSynthetic)->Unit(benchmark::kMillisecond);
} // namespace
