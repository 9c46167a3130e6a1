/*
 * Sets up a detector with its pools, cameras, depth source, active image and triangulation, and
 * supplies the depth frames that benchmarks feed to it. The BenchRig constructor wires the member
 * objects to each other by pointer; after that a frame passes through LoadDepth, BeginFrame and
 * SegmentSTRM, and its triangles stay in the active image until the next BeginFrame clears them.
 * DepthFiles and ImportFrames turn folders into frames of one size, while SyntheticFrames renders
 * them. Median and ThreadCpuMs serve the timing code.
 */
#include "bench_rig.h"

#include "qexsynth.h"

#include <algorithm>
#include <cstring>
#include <time.h>

namespace segmira_bench
{
BenchRig::BenchRig(const BenchRigOptions& options)
    : width(options.width), height(options.height), bImage(options.bImage)
{
    // A pool whose size is 0 is not created, and the wiring below passes a null pointer in its
    // place to the detector and the Kinect set-up.
    if (options.mem0Size > 0)
        mem0.Create(options.mem0Size);
    if (options.memSize > 0)
        mem.Create(options.memSize);
    if (options.mem2Size > 0)
        mem2.Create(options.mem2Size);

    left.SetImageSize(width, height);
    right.SetImageSize(width, height);
    // From here on the members store addresses of their siblings, so a copied rig would still
    // point into the one it came from; the deleted copy operations rule that out.
    stereo.LeftCamera = &left;
    stereo.RightCamera = &right;
    if (options.disparityRange > 0)
        stereo.DisparityRange = options.disparityRange;
    if (options.bKinect)
    {
        stereo.Method = QEX_SVS_WARP | QEX_KINECT;
        // Integer division gives 2 for a width of 320 and 1 for 640; the lower bound of 1 avoids
        // dividing by zero.
        stereo.KinectScale = 640 / std::max(1, width);
        stereo.pMem = options.memSize > 0 ? &mem : nullptr;
        stereo.pMem2 = options.mem2Size > 0 ? &mem2 : nullptr;
        // Only this result can make bOk false: a rig without the Kinect model reports true
        // although its depth acquisition was not initialised.
        bOk = stereo.Init() == 0;
    }

    if (bImage)
    {
        image.Mem = &mem;
        image.Mem2 = &mem2;
        image.pLeftCamera = &left;
        image.pRightCamera = &right;
        image.Init();
    }

    if (options.mem0Size > 0)
        detector.CreateParamList(&mem0);
    detector.pStereoVision = &stereo;
    detector.pAImage = bImage ? &image : nullptr;
    detector.pFrameMem = options.memSize > 0 ? &mem : nullptr;
    detector.pScratchMem = options.mem2Size > 0 ? &mem2 : nullptr;
    detector.Init();

    if (options.bTriangulation)
    {
        triangulation.width = width;
        triangulation.height = height;
        triangulation.Init();
        detector.pTriangulator = &triangulation;
    }
}

void BenchRig::LoadDepth(const std::vector<short>& depth)
{
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // A frame of another size is ignored without a message, so the depth image keeps what it held
    // before.
    if (stereo.DepthImage.pData && depth.size() == n)
        std::memcpy(stereo.DepthImage.pData, depth.data(), n * sizeof(short));
}

void BenchRig::BeginFrame(QEXDepthImage* pDepth)
{
    mem.Clear();
    if (bImage)
        image.Clear();
    detector.CreatePoints(pDepth, bImage ? &image : nullptr, &mem2, false);
}

void BenchRig::Triangulate(QEXDepthImage* pDepth)
{
    BeginFrame(pDepth);
    // The image's classes are passed whatever bImage says, but only a rig with bImage has
    // connected them to pools and initialised them.
    detector.SegmentSTRM(&image.RegionClass, &image.FaceClass, &image.SurfaceClass, &mem, QEX_PSD_MODE_STRM);
}

void BenchRig::Triangulate(const std::vector<short>& depth)
{
    LoadDepth(depth);
    Triangulate(&stereo.DepthImage);
}

int BenchRig::ValidTriangles() const
{
    int n = 0;
    // The negation yields 1 when the invalid bit is clear and 0 when it is set, so the sum counts
    // the remaining triangles.
    for (const QEXPtrChainElement* el = image.RegionClass.Chain.pFirst; el; el = el->pNext)
        n += !(static_cast<const CQEX2DRegion2*>(el->pRecord)->flags & QEX_TRIANGLE_INVALID);
    return n;
}

std::vector<std::string> DepthFiles(const std::filesystem::path& data, std::initializer_list<const char*> folders)
{
    std::vector<std::string> files;
    for (const char* folder : folders)
    {
        const std::filesystem::path dir = data / folder;
        if (!std::filesystem::is_directory(dir))
            continue;
        std::vector<std::string> inFolder;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".png" || entry.path().extension() == ".tiff")
                inFolder.push_back(entry.path().string());
        // Directory iteration has no defined order. Sorting each folder by itself keeps the frame
        // order repeatable without mixing the folders.
        std::sort(inFolder.begin(), inFolder.end());
        files.insert(files.end(), inFolder.begin(), inFolder.end());
    }
    return files;
}

std::vector<std::vector<short>> ImportFrames(const std::vector<std::string>& files, int width, int height,
                                             double unitsPerMetre)
{
    std::vector<std::vector<short>> frames;
    for (const std::string& file : files)
    {
        std::vector<short> depth;
        int w = 0;
        int h = 0;
        std::string error;
        // A width of 640 asks the import to keep the file's size, otherwise it halves it. The size
        // is checked after that step, so a 640 x 480 file passes as 320 x 240.
        if (ImportDepthFile(file, unitsPerMetre, width == 640, depth, w, h, error) && w == width && h == height)
            frames.push_back(std::move(depth));
    }
    return frames;
}

double ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<std::vector<short>> SyntheticFrames(int width, int count)
{
    CQEXSynthScene scene;
    BuildSampleScene(scene);
    // The default intrinsics are scaled as those of a 320-pixel-wide image: a width of 640 gives
    // 2.0 and doubles both focal lengths and the centre.
    const double s = width / 320.0;
    QEXSynthIntrinsics camera;
    camera.width = width;
    camera.height = width * 3 / 4;
    camera.fu *= s;
    camera.fv *= s;
    camera.uc *= s;
    camera.vc *= s;
    std::vector<std::vector<short>> frames;
    for (int i = 0; i < count; ++i)
    {
        QEXSynthFrame frame;
        scene.Render(camera, SamplePose(i, true), SampleSensor(), i, frame);
        frames.emplace_back(frame.depth.begin(), frame.depth.end());
    }
    return frames;
}
} // namespace segmira_bench
