// Planar segments of the STRM mesh on 320 x 240 frames: the region growing ("PLANAR") and the
// hierarchical merging ("PLANAR" with "WER", with and without "PSD.ConvexMesh"), timed on their own
// after the triangulation of each frame. Frames: the recorded Kinect and PrimeSense frames of
// ../shared/data through the import (skipped when absent), and the synthetic sample room made in code;
// taken in turn. Counters: median_ms and max_ms over the timed calls, segments and triangles (per
// frame), heap_allocs (per timed call, after an untimed pass over the frames has grown the pools).
#include "alloc_counter.h"
#include "camera/qexcamera.h"
#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexmerge.h"
#include "mesh/qexplanar.h"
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

// The objects one frame of STRM needs, wired as the vision system wires them.
struct PlanarRig
{
    PlanarRig()
    {
        for (CQEXCamera* c : {&left, &right})
        {
            c->Width = kWidth;
            c->Height = kHeight;
            c->RectifiedImage.width = kWidth;
            c->RectifiedImage.height = kHeight;
        }
        stereo.LeftCamera = &left;
        stereo.RightCamera = &right;
        stereo.DisparityRange = 64;
        mem0.Create(1 << 20);
        frameMem.Create(64 << 20);
        scratchMem.Create(64 << 20);
        image.Mem = &frameMem;
        image.Mem2 = &scratchMem;
        image.pLeftCamera = &left;
        image.pRightCamera = &right;
        image.Init();
        detector.CreateParamList(&mem0);
        detector.pStereoVision = &stereo;
        detector.pAImage = &image;
        detector.pFrameMem = &frameMem;
        detector.pScratchMem = &scratchMem;
        detector.Init();
        triangulation.width = kWidth;
        triangulation.height = kHeight;
        triangulation.Init();
        detector.pTriangulator = &triangulation;
    }

    // One frame up to the end of the triangulation.
    void Triangulate(QEXDepthImage* pDepth)
    {
        frameMem.Clear();
        scratchMem.Clear();
        image.Clear();
        detector.CreatePoints(pDepth, &image, &scratchMem, false);
        detector.SegmentSTRM(&image.RegionClass, &image.FaceClass, &image.SurfaceClass, &frameMem,
                             QEX_PSD_MODE_STRM);
    }

    // The planar step SegmentSTRM runs after the triangulation for these flags.
    int Planar(unsigned flags)
    {
        if (flags & QEX_PSD_STRM_WER)
            return MergePlanarSegments(detector, &image.RegionClass, &image.FaceClass, &image.SurfaceClass,
                                       &frameMem, flags);
        return GroupPlanarTriangles(detector, &image.RegionClass, &image.SurfaceClass, &frameMem);
    }

    CQEXCamera left;
    CQEXCamera right;
    CQEXStereoVision stereo;
    CQEXMem mem0;
    CQEXMem frameMem;
    CQEXMem scratchMem;
    CQEXAImage image;
    CQEXPlanarSurfaceDetector detector;
    QEXTriangulation triangulation;
};

void RunFrames(benchmark::State& state, std::vector<std::vector<short>>& frames, unsigned flags)
{
    if (frames.empty())
    {
        state.SkipWithError("no frame");
        return;
    }
    auto rig = std::make_unique<PlanarRig>();
    std::vector<QEXDepthImage> images;
    for (std::vector<short>& f : frames)
        images.push_back(QEXDepthImage{f.data(), kWidth, kHeight});

    // One untimed pass grows the pools to their working size.
    for (QEXDepthImage& image : images)
    {
        rig->Triangulate(&image);
        rig->Planar(flags);
    }

    std::vector<double> ms;
    long segments = 0;
    long triangles = 0;
    std::uint64_t allocs = 0;
    std::size_t k = 0;
    for (auto _ : state)
    {
        rig->Triangulate(&images[k]);
        triangles += rig->image.RegionClass.Chain.count;
        const std::uint64_t before = segmira_bench::HeapAllocations();
        const auto t0 = std::chrono::steady_clock::now();
        const int n = rig->Planar(flags);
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

std::vector<std::vector<short>> RecordedFrames()
{
    const std::filesystem::path data = std::filesystem::path(SEGMIRA_SOURCE_DIR) / ".." / "shared" / "data";
    std::vector<std::vector<short>> frames;
    for (const char* folder : {"kinect-oni/depth-png", "rgbd-formats/redwood/depth",
                               "openni-frames/depth-png", "openni-frames/tiff"})
    {
        const std::filesystem::path dir = data / folder;
        if (!std::filesystem::is_directory(dir))
            continue;
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".png" || entry.path().extension() == ".tiff")
                files.push_back(entry.path().string());
        std::sort(files.begin(), files.end());
        for (const std::string& file : files)
        {
            std::vector<short> depth;
            int w = 0, h = 0;
            std::string error;
            if (ImportDepthFile(file, QEX_IMPORT_MILLIMETRES, false, depth, w, h, error) && w == kWidth &&
                h == kHeight)
                frames.push_back(std::move(depth));
        }
    }
    return frames;
}

std::vector<std::vector<short>> SyntheticFrames()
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
    return frames;
}

void Recorded(benchmark::State& state, unsigned flags)
{
    std::vector<std::vector<short>> frames = RecordedFrames();
    if (frames.empty())
    {
        state.SkipWithError("real data not found beside the repository (../shared/data)");
        return;
    }
    RunFrames(state, frames, flags);
}

constexpr unsigned kPlanar = QEX_PSD_MODE_STRM | QEX_PSD_STRM_PLANAR;
constexpr unsigned kMerge = kPlanar | QEX_PSD_STRM_WER;
constexpr unsigned kMergePolygons = kMerge | QEX_PSD_CONVEX_MESH;

void BM_PlanarGroupingRecorded(benchmark::State& state)
{
    Recorded(state, kPlanar);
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
    std::vector<std::vector<short>> frames = SyntheticFrames();
    RunFrames(state, frames, kPlanar);
}
void BM_MergingSynthetic(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = SyntheticFrames();
    RunFrames(state, frames, kMerge);
}
BENCHMARK(BM_PlanarGroupingRecorded)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergingRecorded)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergingPolygonsRecorded)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanarGroupingSynthetic)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergingSynthetic)->UseManualTime()->Unit(benchmark::kMillisecond);
} // namespace
