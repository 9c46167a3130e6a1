// The set-up the frame benchmarks share: a detector with the objects around it, wired as the vision
// system wires them, and the frames it is run on (recorded depth files of the shared data through the
// import, the synthetic sample room rendered in code).
//
//   segmira_bench::BenchRig rig({.width = 640, .height = 480, .mem2Size = 16 << 20});
//   const auto frames = segmira_bench::ImportFrames(segmira_bench::DepthFiles(
//       segmira_bench::SharedData(), {"kinect-oni/depth-png"}), 640, 480);
//   rig.Triangulate(frames[0]);   // pools and image cleared, points, STRM
//
// What a rig has is chosen by its options, so that each benchmark keeps exactly the set-up it measures
// with: the pool sizes, the Kinect model or none, registered parameters, active image, triangulation.
#pragma once

#include "detector/qexplanarsurfacedetector.h"
#include "mesh/qexmesh.h"
#include "object/qexaimage.h"
#include "qeximport.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace segmira_bench
{
struct BenchRigOptions
{
    int width = 320;
    int height = 240;
    // Kinect model (DepthTable, intrinsics at 640 / width, colour pose) and depth acquisition's own
    // depth image; without it the depth acquisition is left uninitialised and frames come from outside.
    bool bKinect = true;
    int disparityRange = 0;       // "StereoVision.DisparityRange"; 0 keeps the default
    int mem0Size = 1 << 20;       // block size of the parameter pool, bytes; 0: no pool, no parameters
    int memSize = 64 << 20;       // block size of the per-frame pool (Mem), bytes; 0: no pool
    int mem2Size = 64 << 20;      // block size of the scratch pool (Mem2), bytes; 0: no pool
    bool bImage = true;           // the active image with its classes, on Mem and Mem2
    bool bTriangulation = true;   // the triangulation container, linked to the detector
};

class BenchRig
{
  public:
    explicit BenchRig(const BenchRigOptions& options = {});
    BenchRig(const BenchRig&) = delete;
    BenchRig& operator=(const BenchRig&) = delete;

    int Width() const { return width; }
    int Height() const { return height; }

    // False when depth acquisition with the Kinect model could not be set up.
    bool Ok() const { return bOk; }

    // Copies a frame of the working size into depth acquisition's depth image (Kinect rigs only).
    void LoadDepth(const std::vector<short>& depth);

    // The start of a frame as the main loop does it: Mem cleared, the active image cleared (when the
    // rig has one), the frame's points created from `pDepth` with Mem2 as scratch, not triangulated.
    void BeginFrame(QEXDepthImage* pDepth);

    // BeginFrame, then SegmentSTRM on the active image's classes into Mem with QEX_PSD_MODE_STRM.
    void Triangulate(QEXDepthImage* pDepth);

    // LoadDepth, then Triangulate on depth acquisition's depth image.
    void Triangulate(const std::vector<short>& depth);

    // The triangles of the active image's RegionClass not marked QEX_TRIANGLE_INVALID.
    int ValidTriangles() const;

    CQEXMem mem0;
    CQEXMem mem;
    CQEXMem mem2;
    CQEXCamera left;
    CQEXCamera right;
    CQEXStereoVision stereo;
    CQEXAImage image;
    CQEXPlanarSurfaceDetector detector;
    QEXTriangulation triangulation;

  private:
    int width;
    int height;
    bool bImage;
    bool bOk = true;
};

#ifdef SEGMIRA_SOURCE_DIR
// The shared data beside the repository (../shared/data); may be absent.
inline std::filesystem::path SharedData()
{
    return std::filesystem::path(SEGMIRA_SOURCE_DIR) / ".." / "shared" / "data";
}
#endif

// The depth files (".png", ".tiff") of each folder under `data` that exists, sorted by name within a
// folder, folders in the order given; empty when none is found.
std::vector<std::string> DepthFiles(const std::filesystem::path& data, std::initializer_list<const char*> folders);

// The files that import as width x height frames (halved unless width is 640), in file order; files
// that cannot be read or have another size are left out.
std::vector<std::vector<short>> ImportFrames(const std::vector<std::string>& files, int width, int height,
                                             double unitsPerMetre = QEX_IMPORT_MILLIMETRES);

#ifdef SEGMIRA_SOURCE_DIR
// The recorded Kinect and PrimeSense frames of the shared data (kinect-oni, redwood, openni-frames)
// imported at width x height, in that order; empty when the data is absent.
inline std::vector<std::vector<short>> RecordedFrames(int width, int height)
{
    return ImportFrames(DepthFiles(SharedData(), {"kinect-oni/depth-png", "rgbd-formats/redwood/depth",
                                                  "openni-frames/depth-png", "openni-frames/tiff"}),
                        width, height);
}
#endif

// True, with the benchmark skipped and the reason given, when `frames` is empty because the shared
// data is absent.
inline bool SkipWithoutData(benchmark::State& state, const std::vector<std::vector<short>>& frames)
{
    if (!frames.empty())
        return false;
    state.SkipWithError("real data not found beside the repository (../shared/data)");
    return true;
}

// The middle value of `values` (the upper one of an even count); 0 for none.
double Median(std::vector<double> values);

// Processor time of the calling thread, milliseconds: on a shared machine it leaves out the time the
// thread waited for its core.
double ThreadCpuMs();

// `count` frames of the synthetic sample room (sample poses 0..count-1 with the sample sensor), seen by
// the sample camera scaled to `width` x 3/4 width.
std::vector<std::vector<short>> SyntheticFrames(int width, int count);
} // namespace segmira_bench
