// Point creation (one record per valid depth pixel with its 3D position and colour pixel) on whole
// frames at 320 x 240 and 640 x 480: the synthetic sample room made in code, and the recorded Kinect
// frames of ../shared/data/kinect-oni/depth-png through the import (skipped when absent).
// Counters: ns_per_pixel (time per pixel of the frame; the library prints it with an "s" suffix because
// it is an inverted rate), points (valid pixels per frame), heap_allocs (heap allocations per frame).
#include "alloc_counter.h"
#include "detector/qexplanarsurfacedetector.h"
#include "qeximport.h"
#include "qexsynth.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Depth acquisition with the Kinect model at the frame's size, and a detector on it.
struct PointRig
{
    PointRig(int w, int h)
    {
        left.Width = w;
        left.Height = h;
        left.RectifiedImage.width = w;
        left.RectifiedImage.height = h;
        stereo.LeftCamera = &left;
        stereo.RightCamera = &right;
        stereo.Method = QEX_SVS_WARP | QEX_KINECT;
        stereo.KinectScale = 640 / w;
        bOk = stereo.Init() == 0;
        detector.pStereoVision = &stereo;
        detector.Init();
    }
    CQEXCamera left;
    CQEXCamera right;
    CQEXStereoVision stereo;
    CQEXPlanarSurfaceDetector detector;
    bool bOk = false;
};

void RunFrames(benchmark::State& state, std::vector<std::vector<short>>& frames, int w, int h)
{
    auto rig = std::make_unique<PointRig>(w, h);
    if (!rig->bOk || frames.empty())
    {
        state.SkipWithError("no frame or no depth acquisition");
        return;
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
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    const double s = 320.0 / w;
    QEXSynthIntrinsics camera;
    camera.width = w;
    camera.height = h;
    camera.fu /= s;
    camera.fv /= s;
    camera.uc /= s;
    camera.vc /= s;
    std::vector<std::vector<short>> frames;
    for (int i = 0; i < 4; ++i)
    {
        QEXSynthFrame frame;
        scene.Render(camera, SamplePose(i, true), SampleSensor(), i, frame);
        frames.emplace_back(frame.depth.begin(), frame.depth.end());
    }
    RunFrames(state, frames, w, h);
}
BENCHMARK(BM_CreatePointsSynthetic)->Arg(320)->Arg(640)->ArgName("width")->Unit(benchmark::kMicrosecond);

void BM_CreatePointsRecorded(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    const std::filesystem::path dir =
        std::filesystem::path(SEGMIRA_SOURCE_DIR) / ".." / "shared" / "data" / "kinect-oni" / "depth-png";
    std::vector<std::string> files;
    if (std::filesystem::is_directory(dir))
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".png")
                files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    if (files.empty())
    {
        state.SkipWithError(("real data not found: " + dir.string()).c_str());
        return;
    }
    std::vector<std::vector<short>> frames;
    for (const std::string& file : files)
    {
        std::vector<short> depth;
        int fw = 0, fh = 0;
        std::string error;
        if (ImportDepthFile(file, QEX_IMPORT_MILLIMETRES, w == 640, depth, fw, fh, error) && fw == w)
            frames.push_back(std::move(depth));
    }
    if (frames.empty())
    {
        state.SkipWithError(("no usable frame in " + dir.string()).c_str());
        return;
    }
    RunFrames(state, frames, w, w * 3 / 4);
}
BENCHMARK(BM_CreatePointsRecorded)->Arg(320)->Arg(640)->ArgName("width")->Unit(benchmark::kMicrosecond);
} // namespace
