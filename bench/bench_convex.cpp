// The mesh pipeline of one frame on recorded 320 x 240 depth frames (../shared/data, halved by the
// import; skipped when absent): points, STRM triangulation, then the convex segmentation of the mesh
// (SegmentConvex with "Segmentation.Convex.Thr" 7, MarkSegmentBoundaries).
//
// BM_ConvexSegmentation times only SegmentConvex + MarkSegmentBoundaries (manual time; points and
// STRM run untimed before each); BM_MeshPipeline times the whole frame. The frames are taken in turn,
// one per iteration, after one untimed pass over all of them has grown the pools.
// Counters: median_ms (median over the iterations), segments and triangles (valid mesh triangles)
// per frame, heap_allocs (heap allocations per frame during the timed part), pool_kb (per-frame pool
// bytes the convex segmentation takes, in KiB).
// Argument scan: 0 = candidates from the heap, 1 = plain scan of the candidate list (same choices).
#include "QEXSegmentation.h"
#include "alloc_counter.h"
#include "detector/qexplanarsurfacedetector.h"
#include "qeximport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kConvexThr = 7;

// The components of one frame, wired as the vision system wires them.
struct MeshRig
{
    MeshRig()
    {
        mem0.Create(1 << 20);
        mem.Create(150000000);
        mem2.Create(150000000);
        for (CQEXCamera* c : {&left, &right})
        {
            c->Width = kWidth;
            c->Height = kHeight;
            c->InputImage.width = kWidth;
            c->InputImage.height = kHeight;
            c->RectifiedImage.width = kWidth;
            c->RectifiedImage.height = kHeight;
        }
        stereo.Method = QEX_SVS_WARP | QEX_KINECT;
        stereo.KinectScale = 640 / kWidth;
        stereo.LeftCamera = &left;
        stereo.RightCamera = &right;
        stereo.pMem = &mem;
        stereo.pMem2 = &mem2;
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
        triangulation.width = kWidth;
        triangulation.height = kHeight;
        triangulation.Init();
        detector.pTriangulator = &triangulation;
    }

    // Step 1 to 5 of the frame loop up to the mesh: pools and image cleared, points, STRM.
    void Triangulate(std::vector<short>& depth)
    {
        std::copy(depth.begin(), depth.end(), stereo.DepthImage.pData);
        mem.Clear();
        image.Clear();
        detector.CreatePoints(&stereo.DepthImage, &image, &mem2, false);
        detector.SegmentSTRM(&image.RegionClass, &image.FaceClass, &image.SurfaceClass, &mem,
                             QEX_PSD_MODE_STRM);
    }

    int Convex(const QEXConvexOptions& options)
    {
        const int n = SegmentConvex(&image.RegionClass, &image.FaceClass, kConvexThr, kWidth, kHeight,
                                    detector.pointMap.data(), &mem, &options);
        MarkSegmentBoundaries(&image.RegionClass);
        return n;
    }

    int ValidTriangles() const
    {
        int n = 0;
        for (const QEXPtrChainElement* e = image.RegionClass.Chain.pFirst; e; e = e->pNext)
            n += !(static_cast<const CQEX2DRegion2*>(e->pRecord)->flags & QEX_TRIANGLE_INVALID);
        return n;
    }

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

// The recorded frames at 320 x 240, read once.
const std::vector<std::vector<short>>& Frames()
{
    static std::vector<std::vector<short>> frames = []
    {
        const std::filesystem::path data =
            std::filesystem::path(SEGMIRA_SOURCE_DIR) / ".." / "shared" / "data";
        std::vector<std::pair<std::string, double>> files;
        for (const char* folder :
             {"kinect-oni/depth-png", "rgbd-formats/redwood/depth", "openni-frames/depth-png"})
            if (std::filesystem::is_directory(data / folder))
                for (const auto& entry : std::filesystem::directory_iterator(data / folder))
                    if (entry.path().extension() == ".png")
                        files.push_back({entry.path().string(), QEX_IMPORT_MILLIMETRES});
        std::sort(files.begin(), files.end());
        if (std::filesystem::exists(data / "rgbd-formats/formats/TUM_depth.png"))
            files.push_back({(data / "rgbd-formats/formats/TUM_depth.png").string(), 5000.0});
        std::vector<std::vector<short>> out;
        for (const auto& [file, units] : files)
        {
            std::vector<short> depth;
            int w = 0, h = 0;
            std::string error;
            if (ImportDepthFile(file, units, false, depth, w, h, error) && w == kWidth && h == kHeight)
                out.push_back(std::move(depth));
        }
        return out;
    }();
    return frames;
}

double Median(std::vector<double>& values)
{
    if (values.empty())
        return 0.0;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

void Report(benchmark::State& state, std::vector<double>& times, double segments, double triangles,
            std::uint64_t allocs)
{
    const double iterations = static_cast<double>(state.iterations());
    state.counters["median_ms"] = Median(times);
    state.counters["segments"] = segments / iterations;
    state.counters["triangles"] = triangles / iterations;
    state.counters["heap_allocs"] = static_cast<double>(allocs) / iterations;
}

void BM_ConvexSegmentation(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = Frames();
    auto rig = std::make_unique<MeshRig>();
    if (!rig->bOk || frames.empty())
    {
        state.SkipWithError("real data not found under ../shared/data, or no depth acquisition");
        return;
    }
    QEXConvexOptions options;
    options.bScanCandidates = state.range(0) != 0;
    for (std::vector<short>& frame : frames)
    {
        rig->Triangulate(frame);
        rig->Convex(options);
    }

    std::vector<double> times;
    times.reserve(1 << 16);
    double segments = 0.0;
    double triangles = 0.0;
    std::uint64_t allocs = 0;
    double poolBytes = 0.0;
    std::size_t k = 0;
    for (auto _ : state)
    {
        rig->Triangulate(frames[k]);
        triangles += rig->ValidTriangles();
        const char* pPoolBefore = rig->mem.pFree;
        const std::uint64_t before = segmira_bench::HeapAllocations();
        const auto start = std::chrono::steady_clock::now();
        const int n = rig->Convex(options);
        const auto stop = std::chrono::steady_clock::now();
        allocs += segmira_bench::HeapAllocations() - before;
        poolBytes += static_cast<double>(rig->mem.pFree - pPoolBefore);
        const double seconds = std::chrono::duration<double>(stop - start).count();
        state.SetIterationTime(seconds);
        if (times.size() < times.capacity())
            times.push_back(seconds * 1e3);
        segments += n;
        k = (k + 1) % frames.size();
    }
    Report(state, times, segments, triangles, allocs);
    state.counters["pool_kb"] = poolBytes / 1024.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConvexSegmentation)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("scan")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_MeshPipeline(benchmark::State& state)
{
    std::vector<std::vector<short>> frames = Frames();
    auto rig = std::make_unique<MeshRig>();
    if (!rig->bOk || frames.empty())
    {
        state.SkipWithError("real data not found under ../shared/data, or no depth acquisition");
        return;
    }
    const QEXConvexOptions options;
    for (std::vector<short>& frame : frames)
    {
        rig->Triangulate(frame);
        rig->Convex(options);
    }

    std::vector<double> times;
    times.reserve(1 << 16);
    double segments = 0.0;
    double triangles = 0.0;
    std::uint64_t allocs = 0;
    std::size_t k = 0;
    for (auto _ : state)
    {
        const std::uint64_t before = segmira_bench::HeapAllocations();
        const auto start = std::chrono::steady_clock::now();
        rig->Triangulate(frames[k]);
        const int n = rig->Convex(options);
        const auto stop = std::chrono::steady_clock::now();
        allocs += segmira_bench::HeapAllocations() - before;
        if (times.size() < times.capacity())
            times.push_back(std::chrono::duration<double>(stop - start).count() * 1e3);
        triangles += rig->ValidTriangles();
        segments += n;
        k = (k + 1) % frames.size();
    }
    Report(state, times, segments, triangles, allocs);
}
BENCHMARK(BM_MeshPipeline)->Unit(benchmark::kMillisecond);
} // namespace
