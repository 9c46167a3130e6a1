/*
 * Supports tests of planar segmentation with small hand-built meshes, scene loaders and a coverage
 * measure. PlanarMesh ties a built mesh, a segment class and a detector to shared memory pools;
 * Build comes first, GivePoints can then adjust single triangles, Group runs the grouping, and the
 * query methods turn its pointers into triangle numbers. The loaders fill a PlaneScene with depth
 * and truth of equal size. CoverPlanes compares such truth with per-pixel segment labels like
 * those from PlanarLabelsOf.
 */
#include "planar_support.h"

#include "mesh/qexplanar.h"

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>

namespace segmira_test
{
// The segment class and the detector point into this object's own mesh.mem and scratch, so they
// are valid only as long as it stays in place. List index 9 is the one RangeOf reads.
PlanarMesh::PlanarMesh(int width, int height) : mesh(width, height)
{
    scratch.Create(1 << 20);
    segments.pMem = &mesh.mem;
    segments.pMemArray = &mesh.mem;
    segments.pMem2 = &scratch;
    segments.NumLists = 2;
    segments.ListIndex8 = 0;
    segments.ListIndex9 = 1;
    segments.Init();
    detector.width = width;
    detector.height = height;
    detector.pFrameMem = &mesh.mem;
    detector.pScratchMem = &scratch;
}

bool PlanarMesh::Build(const std::vector<MeshPoint>& points, const std::vector<MeshTriangle>& triangles,
                       std::string* error)
{
    if (!mesh.Build(points, triangles, error))
        return false;
    // Reached only after a successful build, so a failed one leaves the detector's maps as they
    // were. The triangle map starts with all entries null.
    detector.pointMap = mesh.pointMap;
    detector.triangleMap.assign(mesh.pointMap.size(), nullptr);
    return true;
}

// Gives a triangle n points without needing real pixels, by repeating its three corners: n = 5
// stores corners 0, 1, 2, 0, 1. The points thus stay on the triangle's plane. An nPix of 0 or less
// means fully filled; n = 5 with nPix = 10 means half filled.
void PlanarMesh::GivePoints(int iTriangle, int n, int nPix)
{
    CQEX2DRegion2* t = mesh.Triangle(iTriangle);
    QEXDepthPoint* vertices[3];
    const QEXEdge* e = t->pEdge;
    for (QEXDepthPoint*& p : vertices)
    {
        p = mesh.pointMap[static_cast<std::size_t>(e->iPix)];
        e = e->pNext->pTwin;
    }
    // The extra element keeps the request above zero when n is 0.
    t->ppPts = mesh.mem.New<QEXDepthPoint*>(static_cast<std::size_t>(n) + 1);
    for (int i = 0; i < n; ++i)
        t->ppPts[i] = vertices[i % 3];
    t->nPts = n;
    t->nPix = nPix > 0 ? nPix : n;
}

CQEX2DRegion2* PlanarMesh::SegmentOf(int iTriangle) const
{
    return static_cast<CQEX2DRegion2*>(mesh.Triangle(iTriangle)->GetAttribute(mesh.triangles.DataOffset7));
}

std::vector<CQEX2DRegion2*> PlanarMesh::Segments() const
{
    std::vector<CQEX2DRegion2*> out;
    for (const QEXPtrChainElement* el = segments.Chain.pFirst; el; el = el->pNext)
        out.push_back(static_cast<CQEX2DRegion2*>(el->pRecord));
    return out;
}

// Linear search; a pointer that is not in the mesh gives -1.
int PlanarMesh::IndexOf(const CQEX2DRegion2* pTriangle) const
{
    for (int i = 0; i < mesh.TriangleCount(); ++i)
        if (mesh.Triangle(i) == pTriangle)
            return i;
    return -1;
}

std::vector<int> PlanarMesh::RangeOf(const CQEX2DRegion2* pSegment) const
{
    std::vector<int> out;
    const QEXObjectRange range = ObjectRange(pSegment, segments.ListIndex9);
    // ppEnd is exclusive, and a null ppBegin gives an empty result. Entries that are not triangles
    // of this mesh appear as -1.
    for (void** pp = range.ppBegin; pp && pp < range.ppEnd; ++pp)
        out.push_back(IndexOf(static_cast<const CQEX2DRegion2*>(*pp)));
    return out;
}

int PlanarMesh::Group()
{
    return GroupPlanarTriangles(detector, &mesh.triangles, &segments, &mesh.mem);
}

// Finds for each truth plane the segment sharing the most pixels with it. Truth {1,1,1,2} against
// segments {5,5,-1,5} with minPixels 2 gives one entry: plane 1, 3 pixels, 2 of them covered by
// segment 5. Results come in ascending plane id, and one segment may serve several planes.
std::vector<PlaneCoverage> CoverPlanes(const std::vector<int>& truth, const std::vector<int>& segments,
                                       int minPixels)
{
    std::map<int, std::map<int, int>> overlap; // id -> segment -> pixels
    std::map<int, int> size;
    for (std::size_t p = 0; p < truth.size() && p < segments.size(); ++p)
    {
        // Truth values of 0 or less belong to no plane. A negative segment still counts towards
        // the plane's size, so unsegmented pixels lower its coverage.
        if (truth[p] <= 0)
            continue;
        ++size[truth[p]];
        if (segments[p] >= 0)
            ++overlap[truth[p]][segments[p]];
    }
    std::vector<PlaneCoverage> out;
    for (const auto& [id, n] : size)
    {
        if (n < minPixels)
            continue;
        PlaneCoverage c;
        c.id = id;
        c.nPixels = n;
        // The strict comparison keeps the lower segment number on a tie, as the map iterates in
        // ascending order. A plane without any overlap keeps the defaults of PlaneCoverage.
        for (const auto& [segment, m] : overlap[id])
            if (m > c.nCovered)
            {
                c.nCovered = m;
                c.iSegment = segment;
            }
        out.push_back(c);
    }
    return out;
}

std::vector<int> PlanarLabelsOf(const DetectorFixture& f)
{
    // Sized before its raw pointer is handed over; -1 is what CoverPlanes takes as no segment.
    std::vector<int> labels(f.detector.triangleMap.size(), -1);
    PlanarSegmentLabels(f.detector, f.image.RegionClass, f.image.SurfaceClass, labels.data());
    return labels;
}

namespace
{
// Widening to 32 bits before the shift matters: a byte would promote to int, and a value of 128 or
// more shifted by 24 would not fit. Bytes 0, 0, 2, 128 give 640.
std::uint32_t BigEndian32(const unsigned char* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

bool ReadFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = path + ": cannot be opened";
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}
} // namespace

// Returns the stored 8-bit values as they are and skips the colour map. out, w and h are written
// only after the checks have passed.
bool ReadSunRaster8(const std::string& path, std::vector<std::uint8_t>& out, int& w, int& h,
                    std::string& error)
{
    constexpr std::uint32_t kMagic = 0x59a66a95;
    constexpr std::size_t kHeader = 32;
    constexpr std::uint32_t kMaxSide = 8192;
    std::vector<unsigned char> bytes;
    if (!ReadFile(path, bytes, error))
        return false;
    // The length is tested first, so the header words can be read below.
    if (bytes.size() < kHeader || BigEndian32(bytes.data()) != kMagic)
    {
        error = path + ": not a Sun raster image";
        return false;
    }
    const std::uint32_t width = BigEndian32(&bytes[4]);
    const std::uint32_t height = BigEndian32(&bytes[8]);
    const std::uint32_t depth = BigEndian32(&bytes[12]);
    const std::uint32_t type = BigEndian32(&bytes[20]);
    const std::uint32_t mapLength = BigEndian32(&bytes[28]);
    if (depth != 8 || type > 1 || width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
    {
        error = path + ": only uncompressed 8-bit Sun rasters of at most 8192 x 8192 are read";
        return false;
    }
    // A width of 501 takes 502 bytes per row, 512 stays 512. The copy below takes only width bytes
    // and so drops the padding.
    const std::size_t rowBytes = (width + 1) / 2 * 2; // rows are padded to 16 bits
    if (mapLength > bytes.size() || bytes.size() - kHeader - mapLength < rowBytes * height)
    {
        error = path + ": truncated image data";
        return false;
    }
    w = static_cast<int>(width);
    h = static_cast<int>(height);
    out.resize(static_cast<std::size_t>(w) * h);
    const unsigned char* src = bytes.data() + kHeader + mapLength;
    for (int r = 0; r < h; ++r)
        std::copy(src + rowBytes * r, src + rowBytes * r + width,
                  out.begin() + static_cast<std::ptrdiff_t>(r) * w);
    return true;
}

// The scene is written only after both images are read and their sizes agree. imageIndex selects
// the calibration and must match the files.
bool LoadAbwScene(const std::string& rangePath, const std::string& truthPath, int imageIndex,
                  PlaneScene& scene, std::string& error)
{
    std::vector<std::uint8_t> range;
    std::vector<std::uint8_t> truth;
    int w = 0, h = 0, wt = 0, ht = 0;
    if (!ReadSunRaster8(rangePath, range, w, h, error) || !ReadSunRaster8(truthPath, truth, wt, ht, error))
        return false;
    if (w != wt || h != ht)
    {
        error = truthPath + ": size differs from " + rangePath;
        return false;
    }
    // Calibration of the two ABW recording sessions.
    const bool bFirst = imageIndex == 0 || imageIndex == 19 || imageIndex == 21 || imageIndex == 25 ||
                        imageIndex == 27 || imageIndex == 28 || imageIndex == 29;
    const double O = bFirst ? 785.410786 : 771.016866;
    const double S = bFirst ? 0.773545 : 0.791686;
    // Depth is made linear in the reciprocal of the calibrated range: 255 maps to 700 and 1 to
    // 1000. In the first session 128 maps to 824, not to the midpoint 850.
    auto q = [&](double v) { return 1.0 / (v / S + O); };
    const double qNear = q(255.0);
    const double qFar = q(1.0);
    scene.name = rangePath;
    scene.width = w;
    scene.height = h;
    scene.depth.resize(range.size());
    scene.truth.resize(range.size());
    for (std::size_t p = 0; p < range.size(); ++p)
    {
        // A range value of 0 gets truth 0, so CoverPlanes ignores the pixel, and depth 2047,
        // outside the 700 to 1000 span.
        scene.truth[p] = range[p] ? truth[p] : 0;
        scene.depth[p] =
            range[p] ? static_cast<short>(std::lround(700.0 + 300.0 * (q(range[p]) - qNear) / (qFar - qNear)))
                     : short{2047};
    }
    return true;
}

bool LoadNyuScene(const std::string& depthPath, const std::string& truthPath, PlaneScene& scene,
                  std::string& error)
{
    // The grayscale flag yields one 8-bit channel, which the at<std::uint8_t> calls below depend
    // on. imread reports failure through an empty matrix, not an exception.
    const cv::Mat depth = cv::imread(depthPath, cv::IMREAD_GRAYSCALE);
    const cv::Mat truth = cv::imread(truthPath, cv::IMREAD_GRAYSCALE);
    if (depth.empty() || truth.empty())
    {
        error = (depth.empty() ? depthPath : truthPath) + ": cannot be read as an 8-bit image";
        return false;
    }
    if (depth.size() != truth.size())
    {
        error = truthPath + ": size differs from " + depthPath;
        return false;
    }
    scene.name = depthPath;
    scene.width = depth.cols;
    scene.height = depth.rows;
    scene.depth.resize(static_cast<std::size_t>(depth.cols) * depth.rows);
    scene.truth.resize(scene.depth.size());
    for (int r = 0; r < depth.rows; ++r)
        for (int c = 0; c < depth.cols; ++c)
        {
            const std::size_t p = static_cast<std::size_t>(r) * depth.cols + c;
            const int value = depth.at<std::uint8_t>(r, c);
            // Values 1 to 255 become 999 down to 745; 0 is handled as in LoadAbwScene.
            scene.depth[p] = value ? static_cast<short>(1000 - value) : short{2047};
            scene.truth[p] = value ? truth.at<std::uint8_t>(r, c) : 0;
        }
    return true;
}
} // namespace segmira_test
