// Point creation plus the STRM adaptive triangulation per frame, at 320 x 240 and 640 x 480: the
// synthetic sample room made in code (sensor noise, shadows and dropouts of the sample), and the
// recorded frames of ../shared/data (kinect-oni, redwood, openni-frames; skipped when absent), one
// frame per iteration, in turn. Every frame is run once before timing, so the pools have grown.
// Counters: median_ms (median time of one frame), triangles and valid (per frame), vertices,
// heap_allocs (heap allocations per frame), frames (distinct frames cycled through).
#include "alloc_counter.h"
#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexmesh.h"
#include "mesh/qexstrm.h"
#include "object/qexaimage.h"
#include "qeximport.h"
#include "qexsynth.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{
// The vision system's objects around the detector, for one working size.
struct StrmRig
{
    StrmRig(int w, int h) : width(w), height(h)
    {
        mem0.Create(1 << 20);
        mem.Create(64 << 20);
        mem2.Create(16 << 20);
        for (CQEXCamera* c : {&left, &right})
        {
            c->Width = w;
            c->Height = h;
            c->RectifiedImage.width = w;
            c->RectifiedImage.height = h;
        }
        stereo.LeftCamera = &left;
        stereo.RightCamera = &right;
        stereo.Method = QEX_SVS_WARP | QEX_KINECT;
        stereo.KinectScale = 640 / w;
        bOk = stereo.Init() == 0;
        image.Mem = &mem;
        image.Mem2 = &mem2;
        image.pLeftCamera = &left;
        image.pRightCamera = &right;
        image.Init();
        detector.CreateParamList(&mem0);
        detector.pStereoVision = &stereo;
        detector.pAImage = &image;
        detector.pFrameMem = &mem;
        detector.pScratchMem = &mem2;
        detector.Init();
        triangulation.width = w;
        triangulation.height = h;
        triangulation.Init();
        detector.pTriangulator = &triangulation;
    }

    // One frame as the main loop runs it up to the segmentation.
    void Frame(const std::vector<short>& depth)
    {
        std::memcpy(stereo.DepthImage.pData, depth.data(), depth.size() * sizeof(short));
        mem.Clear();
        image.Clear();
        detector.CreatePoints(&stereo.DepthImage, &image, &mem2, false);
        detector.SegmentSTRM(&image.RegionClass, &image.FaceClass, &image.SurfaceClass, &mem, QEX_PSD_MODE_STRM);
    }

    int width;
    int height;
    CQEXMem mem0;
    CQEXMem mem;
    CQEXMem mem2;
    CQEXCamera left;
    CQEXCamera right;
    CQEXStereoVision stereo;
    CQEXAImage image;
    CQEXPlanarSurfaceDetector detector;
    QEXTriangulation triangulation;
    bool bOk = false;
};

int CountValid(const CQEXClass& triangles)
{
    int n = 0;
    for (const QEXPtrChainElement* el = triangles.Chain.pFirst; el; el = el->pNext)
        if (!(static_cast<const CQEX2DRegion2*>(el->pRecord)->flags & QEX_TRIANGLE_INVALID))
            ++n;
    return n;
}

void RunFrames(benchmark::State& state, const std::vector<std::vector<short>>& frames, int w, int h)
{
    auto rig = std::make_unique<StrmRig>(w, h);
    if (!rig->bOk || frames.empty())
    {
        state.SkipWithError("no frame or no depth acquisition");
        return;
    }
    for (const std::vector<short>& f : frames)
        rig->Frame(f);

    std::vector<double> times;
    times.reserve(1 << 16);  // the timings themselves are not to count as the frames' allocations
    long triangles = 0;
    long valid = 0;
    long vertices = 0;
    std::size_t k = 0;
    const std::uint64_t allocsBefore = segmira_bench::HeapAllocations();
    for (auto _ : state)
    {
        const auto t0 = std::chrono::steady_clock::now();
        rig->Frame(frames[k]);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::ClobberMemory();
        state.PauseTiming();
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        triangles += rig->image.RegionClass.Chain.count;
        valid += CountValid(rig->image.RegionClass);
        vertices += rig->triangulation.nVertices;
        k = (k + 1) % frames.size();
        state.ResumeTiming();
    }
    const std::uint64_t allocs = segmira_bench::HeapAllocations() - allocsBefore;
    const double iterations = static_cast<double>(state.iterations());
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    state.counters["median_ms"] = times.empty() ? 0.0 : times[times.size() / 2];
    state.counters["triangles"] = static_cast<double>(triangles) / iterations;
    state.counters["valid"] = static_cast<double>(valid) / iterations;
    state.counters["vertices"] = static_cast<double>(vertices) / iterations;
    state.counters["heap_allocs"] = static_cast<double>(allocs) / iterations;
    state.counters["frames"] = static_cast<double>(frames.size());
}

std::vector<std::vector<short>> SyntheticFrames(int w)
{
    const int h = w * 3 / 4;
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    const double s = w / 320.0;
    QEXSynthIntrinsics camera;
    camera.width = w;
    camera.height = h;
    camera.fu *= s;
    camera.fv *= s;
    camera.uc *= s;
    camera.vc *= s;
    std::vector<std::vector<short>> frames;
    for (int i = 0; i < 6; ++i)
    {
        QEXSynthFrame frame;
        scene.Render(camera, SamplePose(i, true), SampleSensor(), i, frame);
        frames.emplace_back(frame.depth.begin(), frame.depth.end());
    }
    return frames;
}

std::vector<std::vector<short>> RecordedFrames(const char* folder, int w, std::string& error)
{
    const std::filesystem::path dir = std::filesystem::path(SEGMIRA_SOURCE_DIR) / ".." / "shared" / "data" / folder;
    std::vector<std::string> files;
    if (std::filesystem::is_directory(dir))
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".png")
                files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    std::vector<std::vector<short>> frames;
    for (const std::string& file : files)
    {
        std::vector<short> depth;
        int fw = 0, fh = 0;
        std::string message;
        if (ImportDepthFile(file, QEX_IMPORT_MILLIMETRES, w == 640, depth, fw, fh, message) && fw == w &&
            fh == w * 3 / 4)
            frames.push_back(std::move(depth));
    }
    if (frames.empty())
        error = "real data not found: " + dir.string();
    return frames;
}

void BM_StrmSynthetic(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    RunFrames(state, SyntheticFrames(w), w, w * 3 / 4);
}
BENCHMARK(BM_StrmSynthetic)->Arg(320)->Arg(640)->ArgName("width")->Unit(benchmark::kMillisecond);

template <const char* Folder> void BM_StrmRecorded(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    std::string error;
    const std::vector<std::vector<short>> frames = RecordedFrames(Folder, w, error);
    if (frames.empty())
    {
        state.SkipWithError(error.c_str());
        return;
    }
    RunFrames(state, frames, w, w * 3 / 4);
}

// The same frames with the vector scan of the triangulation switched off (one pixel at a time).
void BM_StrmRecordedScalarScan(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    std::string error;
    const std::vector<std::vector<short>> frames = RecordedFrames("kinect-oni/depth-png", w, error);
    if (frames.empty())
    {
        state.SkipWithError(error.c_str());
        return;
    }
    SetStrmVectorScan(false);
    RunFrames(state, frames, w, w * 3 / 4);
    SetStrmVectorScan(true);
}
BENCHMARK(BM_StrmRecordedScalarScan)->Arg(320)->Arg(640)->ArgName("width")->Unit(benchmark::kMillisecond);

constexpr char kKinectOni[] = "kinect-oni/depth-png";
constexpr char kRedwood[] = "rgbd-formats/redwood/depth";
constexpr char kOpenni[] = "openni-frames/depth-png";
BENCHMARK_TEMPLATE(BM_StrmRecorded, kKinectOni)->Arg(320)->Arg(640)->ArgName("width")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_StrmRecorded, kRedwood)->Arg(320)->Arg(640)->ArgName("width")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_StrmRecorded, kOpenni)->Arg(320)->Arg(640)->ArgName("width")->Unit(benchmark::kMillisecond);
} // namespace
