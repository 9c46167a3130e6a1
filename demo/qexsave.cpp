#include "qexsave.h"

#include "mesh/qexplanar.h"
#include "mesh/qexstrm.h"
#include "qexsegment3d_draw.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace
{
namespace fs = std::filesystem;

// The "3D" mode's plane scale (its planes are stored divided by it).
constexpr double kSegment3DPlaneScale = 16.0;

// Largest label of a 16-bit label image; segments from this index on cannot be written.
constexpr int kMaxLabel = 65535;

// Room of the PLY file's stdio buffer, bytes.
constexpr std::size_t kPlyBufferSize = 1 << 20;

// Jacobi sweeps of SymmetricEigen3; a 3 x 3 matrix converges in far fewer.
constexpr int kMaxJacobiSweeps = 50;

// Below this ratio of the middle to the largest eigenvalue the points lie on one line (or one
// point): no plane.
constexpr double kLineRatio = 1e-12;

// File name suffixes of a frame's files.
constexpr const char* kViewSuffix = "-view.png";
constexpr const char* kConvexSuffix = "-convex.png";
constexpr const char* kPlanesImageSuffix = "-planes.png";
constexpr const char* kPlanesCsvSuffix = "-planes.csv";
constexpr const char* kMeshSuffix = "-mesh.ply";
constexpr const char* kFramesFileName = "frames.csv";

// True for a name that a save run writes: "frames.csv", or five or more digits and a frame suffix.
bool IsResultName(const std::string& name)
{
    if (name == kFramesFileName)
        return true;
    std::size_t nDigits = 0;
    while (nDigits < name.size() && name[nDigits] >= '0' && name[nDigits] <= '9')
        ++nDigits;
    if (nDigits < 5)
        return false;
    const std::string rest = name.substr(nDigits);
    for (const char* suffix : {kViewSuffix, kConvexSuffix, kPlanesImageSuffix, kPlanesCsvSuffix, kMeshSuffix})
        if (rest == suffix)
            return true;
    return false;
}

// A CSV field: as it is, or quoted (quotes doubled) when it holds a comma, a quote or a line break.
void WriteCsvField(std::FILE* pFile, const char* text)
{
    if (!std::strpbrk(text, ",\"\r\n"))
    {
        std::fputs(text, pFile);
        return;
    }
    std::fputc('"', pFile);
    for (const char* p = text; *p; ++p)
    {
        if (*p == '"')
            std::fputc('"', pFile);
        std::fputc(*p, pFile);
    }
    std::fputc('"', pFile);
}

// Ends writing a file: flushes and closes it; 1 after a message when anything failed.
int CloseWritten(std::FILE* pFile, const std::string& fileName)
{
    const bool bWriteError = std::ferror(pFile) != 0;
    const int savedErrno = errno;
    const bool bCloseError = std::fclose(pFile) != 0;
    if (bWriteError || bCloseError)
    {
        std::fprintf(stderr, "Segmira: cannot write \"%s\": %s\n", fileName.c_str(),
                     std::strerror(bCloseError ? errno : savedErrno));
        return 1;
    }
    return 0;
}

std::FILE* OpenForWriting(const std::string& fileName)
{
    std::FILE* pFile = std::fopen(fileName.c_str(), "w");
    if (!pFile)
        std::fprintf(stderr, "Segmira: cannot write \"%s\": %s\n", fileName.c_str(), std::strerror(errno));
    return pFile;
}

// The three vertex pixels A, B, C of a mesh triangle whose first half-edge is A->B (its pNext A->C).
void TriangleVertices(const CQEX2DRegion2* t, int width, int pix[3])
{
    const QEXEdge* e0 = t->pEdge;
    pix[0] = e0->iPix;
    pix[1] = e0->iPix + e0->du + e0->dv * width;
    pix[2] = e0->iPix + e0->pNext->du + e0->pNext->dv * width;
}

bool IsMeshTriangle(const CQEXObject2* pObject)
{
    const CQEX2DRegion2* t = dynamic_cast<const CQEX2DRegion2*>(pObject);
    return t && t->pEdge && t->pEdge->pNext;
}

// The measured point of pixel iPix, or null. The point map also holds the adaptive triangulation's
// synthetic corner points, which hide the measured point of their pixel: that one is found in the
// point array (row-major, so ordered by pixel index).
const QEXDepthPoint* MeasuredPoint(const CQEXPlanarSurfaceDetector& detector, int iPix)
{
    const QEXDepthPoint* p = detector.pointMap[static_cast<std::size_t>(iPix)];
    const QEXDepthPoint* pBegin = detector.pointArray.data();
    const QEXDepthPoint* pEnd =
        pBegin + std::min<std::size_t>(static_cast<std::size_t>(std::max(detector.nPoints, 0)),
                                       detector.pointArray.size());
    if (!p || (p >= pBegin && p < pEnd))
        return p;
    const QEXDepthPoint* q =
        std::lower_bound(pBegin, pEnd, iPix, [](const QEXDepthPoint& a, int i) { return a.iPix < i; });
    return q != pEnd && q->iPix == iPix ? q : nullptr;
}
} // namespace

void QEXPointMoments::Add(const double x[3])
{
    if (n == 0)
        for (int i = 0; i < 3; ++i)
            ref[i] = x[i];
    const double dx = x[0] - ref[0];
    const double dy = x[1] - ref[1];
    const double dz = x[2] - ref[2];
    ++n;
    s[0] += dx;
    s[1] += dy;
    s[2] += dz;
    ss[0] += dx * dx;
    ss[1] += dx * dy;
    ss[2] += dx * dz;
    ss[3] += dy * dy;
    ss[4] += dy * dz;
    ss[5] += dz * dz;
}

void QEXPointMoments::MeanAndCovariance(double mean[3], double C[3][3]) const
{
    const double inv = 1.0 / n;
    const double m[3] = {s[0] * inv, s[1] * inv, s[2] * inv};
    C[0][0] = ss[0] * inv - m[0] * m[0];
    C[0][1] = C[1][0] = ss[1] * inv - m[0] * m[1];
    C[0][2] = C[2][0] = ss[2] * inv - m[0] * m[2];
    C[1][1] = ss[3] * inv - m[1] * m[1];
    C[1][2] = C[2][1] = ss[4] * inv - m[1] * m[2];
    C[2][2] = ss[5] * inv - m[2] * m[2];
    for (int i = 0; i < 3; ++i)
        mean[i] = ref[i] + m[i];
}

void SymmetricEigen3(const double A[3][3], double w[3], double V[3][3])
{
    double a[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
        {
            a[i][j] = A[i][j];
            V[i][j] = i == j ? 1.0 : 0.0;
        }
    for (int sweep = 0; sweep < kMaxJacobiSweeps; ++sweep)
    {
        const double off = std::fabs(a[0][1]) + std::fabs(a[0][2]) + std::fabs(a[1][2]);
        const double diag = std::fabs(a[0][0]) + std::fabs(a[1][1]) + std::fabs(a[2][2]);
        if (off == 0.0 || off <= 1e-300 || off < diag * 1e-17)
            break;
        for (int p = 0; p < 2; ++p)
            for (int q = p + 1; q < 3; ++q)
            {
                if (a[p][q] == 0.0)
                    continue;
                // Rotation in the (p, q) plane that zeroes a[p][q].
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                const double t =
                    (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double sn = t * c;
                for (int k = 0; k < 3; ++k)
                {
                    const double akp = a[k][p];
                    const double akq = a[k][q];
                    a[k][p] = c * akp - sn * akq;
                    a[k][q] = sn * akp + c * akq;
                }
                for (int k = 0; k < 3; ++k)
                {
                    const double apk = a[p][k];
                    const double aqk = a[q][k];
                    a[p][k] = c * apk - sn * aqk;
                    a[q][k] = sn * apk + c * aqk;
                }
                for (int k = 0; k < 3; ++k)
                {
                    const double vkp = V[k][p];
                    const double vkq = V[k][q];
                    V[k][p] = c * vkp - sn * vkq;
                    V[k][q] = sn * vkp + c * vkq;
                }
            }
    }
    // Ascending order, the vectors with their values.
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int i, int j) { return a[i][i] < a[j][j]; });
    double U[3][3];
    for (int k = 0; k < 3; ++k)
    {
        w[k] = a[order[k]][order[k]];
        for (int i = 0; i < 3; ++i)
            U[i][k] = V[i][order[k]];
    }
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            V[i][k] = U[i][k];
}

QEXPlaneFit3D FitPlane3D(const QEXPointMoments& m)
{
    QEXPlaneFit3D fit;
    if (m.n < 3)
        return fit;
    double mean[3];
    double C[3][3];
    m.MeanAndCovariance(mean, C);
    double w[3];
    double V[3][3];
    SymmetricEigen3(C, w, V);
    if (!(w[2] > 0.0) || w[1] <= w[2] * kLineRatio)
        return fit;
    double n[3] = {V[0][0], V[1][0], V[2][0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (double& x : n)
        x /= len;
    double dot = n[0] * mean[0] + n[1] * mean[1] + n[2] * mean[2];
    if (dot > 0.0)
    {
        for (double& x : n)
            x = -x;
        dot = -dot;
    }
    fit.bValid = true;
    for (int i = 0; i < 3; ++i)
        fit.n[i] = n[i];
    fit.dist = -dot;
    fit.rms = std::sqrt(std::max(w[0], 0.0));
    return fit;
}

bool FitDisparityPlane(const QEXPointMoments& m, double plane[3])
{
    if (m.n < 3)
        return false;
    double mean[3];
    double C[3][3];
    m.MeanAndCovariance(mean, C);
    // d - mean_d = a (u - mean_u) + b (v - mean_v): the 2 x 2 normal equations.
    const double det = C[0][0] * C[1][1] - C[0][1] * C[0][1];
    if (!(det > kLineRatio * C[0][0] * C[1][1]) || !(det > 0.0))
        return false;
    const double a = (C[0][2] * C[1][1] - C[1][2] * C[0][1]) / det;
    const double b = (C[1][2] * C[0][0] - C[0][2] * C[0][1]) / det;
    plane[0] = a;
    plane[1] = b;
    plane[2] = mean[2] - a * mean[0] - b * mean[1];
    return true;
}

void UndoSegment3DPlane(const double stored[3], const CQEXStereoVision& stereoVision, double plane[3])
{
    double K = stereoVision.MinDisparity;
    if (stereoVision.LeftCamera && stereoVision.RightCamera)
        K -= stereoVision.LeftCamera->uc - stereoVision.RightCamera->uc;
    plane[0] = kSegment3DPlaneScale * stored[0];
    plane[1] = kSegment3DPlaneScale * stored[1];
    plane[2] = kSegment3DPlaneScale * (stored[2] - K);
}

CQEXSaver::~CQEXSaver()
{
    if (pFramesFile)
        std::fclose(pFramesFile);
}

int CQEXSaver::Open(const std::string& dir, bool bForce, int w, int h)
{
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (fs::exists(status) && !fs::is_directory(status))
    {
        std::fprintf(stderr, "Segmira: the save folder \"%s\" exists and is not a folder\n", dir.c_str());
        return 1;
    }
    if (!fs::exists(status))
    {
        fs::create_directories(dir, ec);
        if (ec)
        {
            std::fprintf(stderr, "Segmira: cannot create the save folder \"%s\": %s\n", dir.c_str(),
                         ec.message().c_str());
            return 1;
        }
    }
    // Results of an earlier run: refused, or with bForce removed, so that the folder holds this run's
    // frames only (a shorter run would otherwise leave the earlier run's later frames beside its own).
    std::vector<fs::path> earlier;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    {
        std::error_code ecType;
        if (!IsResultName(it->path().filename().string()) || it->is_directory(ecType))
            continue;
        if (!bForce)
        {
            std::fprintf(stderr,
                         "Segmira: the save folder \"%s\" already holds results (\"%s\"); use --force to "
                         "overwrite them\n",
                         dir.c_str(), it->path().string().c_str());
            return 1;
        }
        earlier.push_back(it->path());
    }
    if (ec)
    {
        std::fprintf(stderr, "Segmira: cannot read the save folder \"%s\": %s\n", dir.c_str(),
                     ec.message().c_str());
        return 1;
    }
    for (const fs::path& path : earlier)
    {
        fs::remove(path, ec);
        if (ec)
        {
            std::fprintf(stderr, "Segmira: cannot remove the earlier result \"%s\": %s\n",
                         path.string().c_str(), ec.message().c_str());
            return 1;
        }
    }
    folder = dir;
    const std::string framesName = (fs::path(dir) / kFramesFileName).string();
    pFramesFile = OpenForWriting(framesName);
    if (!pFramesFile)
        return 1;
    std::fputs("frame,source,points,triangles,valid_triangles,convex_segments,planar_segments,segments3d,ms,"
               "wall_ms\n",
               pFramesFile);
    if (std::fflush(pFramesFile) != 0 || std::ferror(pFramesFile))
    {
        std::fprintf(stderr, "Segmira: cannot write \"%s\": %s\n", framesName.c_str(), std::strerror(errno));
        return 1;
    }

    width = w;
    height = h;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    convexLabels = cv::Mat::zeros(h, w, CV_16UC1);
    planeLabels = cv::Mat::zeros(h, w, CV_16UC1);
    pixelTriangle.assign(n, nullptr);
    rowFirst.assign(static_cast<std::size_t>(h), 0);
    rowLast.assign(static_cast<std::size_t>(h), 0);
    vertexIndex.assign(n, -1);
    vertexPix.reserve(n);
    ioBuffer.resize(kPlyBufferSize);
    return 0;
}

int CQEXSaver::Close()
{
    if (!pFramesFile)
        return 0;
    std::FILE* pFile = pFramesFile;
    pFramesFile = nullptr;
    return CloseWritten(pFile, (fs::path(folder) / kFramesFileName).string());
}

std::string CQEXSaver::FileName(long frame, const char* suffix) const
{
    char name[64];
    std::snprintf(name, sizeof name, "%05ld%s", frame, suffix);
    return (fs::path(folder) / name).string();
}

int CQEXSaver::WriteFramesRow(const QEXFrameStats& stats)
{
    std::fprintf(pFramesFile, "%ld,", stats.frame);
    WriteCsvField(pFramesFile, stats.source ? stats.source : "");
    std::fprintf(pFramesFile, ",%d,%d,%d,%d,%d,%d,%.3f,%.3f\n", stats.points, stats.triangles, stats.valid,
                 stats.convex, stats.planar, stats.segments3d, stats.ms, stats.wallMs);
    // Row by row, so that an interrupted run leaves whole rows.
    if (std::fflush(pFramesFile) != 0 || std::ferror(pFramesFile))
    {
        std::fprintf(stderr, "Segmira: cannot write \"%s\": %s\n",
                     (fs::path(folder) / kFramesFileName).string().c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

int CQEXSaver::WriteImage(const std::string& fileName, const cv::Mat& image) const
{
    bool bOk = false;
    try
    {
        bOk = !image.empty() && cv::imwrite(fileName, image);
    }
    catch (const cv::Exception& e)
    {
        std::fprintf(stderr, "Segmira: cannot write \"%s\": %s\n", fileName.c_str(), e.what());
        return 1;
    }
    if (!bOk)
    {
        std::fprintf(stderr, "Segmira: cannot write \"%s\"%s\n", fileName.c_str(),
                     image.empty() ? ": no image" : "");
        return 1;
    }
    return 0;
}

const CQEX2DRegion2* const* CQEXSaver::RasteriseTriangles(CQEXClass& triangles)
{
    std::fill(pixelTriangle.begin(), pixelTriangle.end(), nullptr);
    for (QEXPtrChainElement* e = triangles.Chain.pFirst; e; e = e->pNext)
    {
        const CQEXObject2* pObject = static_cast<const CQEXObject2*>(e->pRecord);
        if (!IsMeshTriangle(pObject))
            continue;
        const CQEX2DRegion2* t = static_cast<const CQEX2DRegion2*>(pObject);
        int rowMin = 0;
        int rowMax = -1;
        ScanTriangle(width, height, t->pEdge, rowFirst.data(), rowLast.data(), rowMin, rowMax);
        rowMin = std::max(rowMin, 0);
        rowMax = std::min(rowMax, height - 1);
        for (int r = rowMin; r <= rowMax; ++r)
        {
            const int first = std::max(rowFirst[static_cast<std::size_t>(r)], r * width);
            const int last = std::min(rowLast[static_cast<std::size_t>(r)], r * width + width - 1);
            for (int p = first; p <= last; ++p)
                pixelTriangle[static_cast<std::size_t>(p)] = t;
        }
    }
    return pixelTriangle.data();
}

void CQEXSaver::MakeConvexLabels(CQEXPCSVS& VS, int mode)
{
    convexLabels.setTo(0);
    if (mode != QEX_FRAME_STRM)
        return;
    const CQEXPlanarSurfaceDetector& detector = VS.Detector;
    CQEXClass& triangles = VS.AImage.RegionClass;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (detector.triangleMap.size() != n)
        return;
    // After hierarchical merging without the convex-mesh step the map holds the planar segments; the
    // triangles' own scan areas then give the pixels' triangles.
    bool bMapHoldsTriangles = true;
    for (const CQEX2DRegion2* t : detector.triangleMap)
        if (t && t->pClass != &triangles)
        {
            bMapHoldsTriangles = false;
            break;
        }
    const CQEX2DRegion2* const* map =
        bMapHoldsTriangles ? detector.triangleMap.data() : RasteriseTriangles(triangles);
    std::uint16_t* pLabels = convexLabels.ptr<std::uint16_t>(0);
    for (std::size_t p = 0; p < n; ++p)
    {
        const CQEX2DRegion2* t = map[p];
        if (t && !(t->flags & QEX_TRIANGLE_INVALID) && t->iLabel >= 0 && t->iLabel < kMaxLabel)
            pLabels[p] = static_cast<std::uint16_t>(t->iLabel + 1);
    }
}

int CQEXSaver::MakePlanarSegments(CQEXPCSVS& VS, int mode)
{
    segments.clear();
    planeLabels.setTo(0);
    const CQEXPlanarSurfaceDetector& detector = VS.Detector;
    CQEXAImage& image = VS.AImage;
    const int nPixels = width * height;
    std::uint16_t* pLabels = planeLabels.ptr<std::uint16_t>(0);
    auto label = [&](int iPix, int index)
    {
        if (iPix >= 0 && iPix < nPixels && index < kMaxLabel)
            pLabels[iPix] = static_cast<std::uint16_t>(index + 1);
    };

    switch (mode)
    {
    case QEX_FRAME_STRM:
    {
        for (QEXPtrChainElement* e = image.SurfaceClass.Chain.pFirst; e; e = e->pNext)
        {
            QEXSavedSegment s;
            s.pSegment = static_cast<const CQEX2DRegion2*>(e->pRecord);
            segments.push_back(s);
        }
        if (detector.triangleMap.size() != static_cast<std::size_t>(nPixels))
            break;
        const int nSegments = static_cast<int>(segments.size());
        for (int p = 0; p < nPixels; ++p)
        {
            const CQEX2DRegion2* s = PlanarSegmentAt(detector, image.RegionClass, image.SurfaceClass, p);
            if (!s)
                continue;
            // Both groupings number their segments 0, 1, ... in class order.
            assert(s->iLabel >= 0 && s->iLabel < nSegments && segments[s->iLabel].pSegment == s);
            if (s->iLabel >= 0 && s->iLabel < nSegments &&
                segments[static_cast<std::size_t>(s->iLabel)].pSegment == s)
                label(p, s->iLabel);
        }
        break;
    }
    case QEX_FRAME_3D:
    {
        for (QEXPtrChainElement* e = image.RegionClass.Chain.pFirst; e; e = e->pNext)
        {
            const CQEXObject2* pObject = static_cast<const CQEXObject2*>(e->pRecord);
            if (!IsSegment3D(pObject))
                continue;
            QEXSavedSegment s;
            s.pSegment = static_cast<const CQEX2DRegion2*>(pObject);
            const int index = static_cast<int>(segments.size());
            for (int i = 0; i < s.pSegment->nPts; ++i)
                if (const QEXDepthPoint* p = s.pSegment->ppPts[i])
                    label(p->iPix, index);
            segments.push_back(s);
        }
        break;
    }
    case QEX_FRAME_REGION:
    {
        const int listIndex = image.SurfaceClass.ListIndex8;
        for (QEXPtrChainElement* e = image.SurfaceClass.Chain.pFirst; e; e = e->pNext)
        {
            QEXSavedSegment s;
            s.pSegment = static_cast<const CQEX2DRegion2*>(e->pRecord);
            const int index = static_cast<int>(segments.size());
            const QEXObjectRange members = ObjectRange(s.pSegment, listIndex);
            for (void** pp = members.ppBegin; pp && pp < members.ppEnd; ++pp)
            {
                const CQEX2DRegion2* r = static_cast<const CQEX2DRegion2*>(*pp);
                if (!r || !r->piPix)
                    continue;
                for (int i = 0; i < r->nPix; ++i)
                    label(r->piPix[i], index);
            }
            segments.push_back(s);
        }
        break;
    }
    default:
        break;
    }
    if (static_cast<int>(segments.size()) >= kMaxLabel)
        std::fprintf(
            stderr,
            "Segmira: %zu planar segments; those from index %d on are not in the 16-bit label image\n",
            segments.size(), kMaxLabel);

    // Pixels, points and sums of every segment from its labelled pixels.
    const bool bKinect = VS.StereoVision.DepthTable != nullptr;
    const bool bPointMap = detector.pointMap.size() == static_cast<std::size_t>(nPixels);
    for (int p = 0; p < nPixels; ++p)
    {
        const int L = pLabels[p];
        if (L == 0)
            continue;
        QEXSavedSegment& s = segments[static_cast<std::size_t>(L - 1)];
        ++s.nPix;
        const QEXDepthPoint* pPoint = bPointMap ? MeasuredPoint(detector, p) : nullptr;
        if (!pPoint)
            continue;
        ++s.nPts;
        s.momentsU.Add(pPoint->U);
        if (bKinect)
            s.momentsP.Add(pPoint->P);
    }
    for (QEXSavedSegment& s : segments)
    {
        const double* stored = s.pSegment->Plane;
        const bool bStored = stored[0] != 0.0 || stored[1] != 0.0 || stored[2] != 0.0;
        if (bStored && mode == QEX_FRAME_3D)
        {
            UndoSegment3DPlane(stored, VS.StereoVision, s.plane);
            s.bPlane = true;
        }
        else if (bStored)
        {
            for (int i = 0; i < 3; ++i)
                s.plane[i] = stored[i];
            s.bPlane = true;
        }
        else
        {
            // Hierarchical merging keeps no plane with its segments.
            s.bPlane = FitDisparityPlane(s.momentsU, s.plane);
        }
        if (bKinect)
            s.fit = FitPlane3D(s.momentsP);
    }
    return static_cast<int>(segments.size());
}

int CQEXSaver::WritePlanesCsv(const std::string& fileName) const
{
    std::FILE* pFile = OpenForWriting(fileName);
    if (!pFile)
        return 1;
    std::fputs("index,pixels,points,a,b,c,nx,ny,nz,distance_mm,rms_mm\n", pFile);
    int index = 0;
    for (const QEXSavedSegment& s : segments)
    {
        std::fprintf(pFile, "%d,%d,%d,", index++, s.nPix, s.nPts);
        if (s.bPlane)
            std::fprintf(pFile, "%.9g,%.9g,%.9g,", s.plane[0], s.plane[1], s.plane[2]);
        else
            std::fputs(",,,", pFile);
        if (s.fit.bValid)
            std::fprintf(pFile, "%.6f,%.6f,%.6f,%.3f,%.3f\n", s.fit.n[0], s.fit.n[1], s.fit.n[2], s.fit.dist,
                         s.fit.rms);
        else
            std::fputs(",,,,\n", pFile);
    }
    return CloseWritten(pFile, fileName);
}

int CQEXSaver::WriteMeshPly(const std::string& fileName, CQEXPCSVS& VS, long frame)
{
    const CQEXPlanarSurfaceDetector& detector = VS.Detector;
    CQEXClass& triangles = VS.AImage.RegionClass;
    const CQEXClass& surfaces = VS.AImage.SurfaceClass;
    const int nPixels = width * height;
    const int nSegments = static_cast<int>(segments.size());

    // Vertices in the order the triangles first name them.
    vertexPix.clear();
    int nFaces = 0;
    for (QEXPtrChainElement* e = triangles.Chain.pFirst; e; e = e->pNext)
    {
        const CQEXObject2* pObject = static_cast<const CQEXObject2*>(e->pRecord);
        if (!IsMeshTriangle(pObject))
            continue;
        int pix[3];
        TriangleVertices(static_cast<const CQEX2DRegion2*>(pObject), width, pix);
        if (pix[0] < 0 || pix[0] >= nPixels || pix[1] < 0 || pix[1] >= nPixels || pix[2] < 0 ||
            pix[2] >= nPixels)
            continue;
        for (int k = 0; k < 3; ++k)
        {
            int& index = vertexIndex[static_cast<std::size_t>(pix[k])];
            if (index < 0)
            {
                index = static_cast<int>(vertexPix.size());
                vertexPix.push_back(pix[k]);
            }
        }
        ++nFaces;
    }

    std::FILE* pFile = std::fopen(fileName.c_str(), "w");
    if (!pFile)
    {
        std::fprintf(stderr, "Segmira: cannot write \"%s\": %s\n", fileName.c_str(), std::strerror(errno));
        for (int p : vertexPix)
            vertexIndex[static_cast<std::size_t>(p)] = -1;
        return 1;
    }
    std::setvbuf(pFile, ioBuffer.data(), _IOFBF, ioBuffer.size());
    const bool bKinect = VS.StereoVision.DepthTable != nullptr;
    std::fprintf(pFile,
                 "ply\n"
                 "format ascii 1.0\n"
                 "comment segmira frame %05ld\n"
                 "comment u v d: image column, row and disparity; x y z: mm, depth camera frame%s\n"
                 "comment faces face the camera; valid 0/1, convex and planar: segment index, -1 none\n"
                 "element vertex %zu\n"
                 "property int u\n"
                 "property int v\n"
                 "property int d\n"
                 "property float x\n"
                 "property float y\n"
                 "property float z\n"
                 "element face %d\n"
                 "property list uchar int vertex_indices\n"
                 "property uchar valid\n"
                 "property int convex\n"
                 "property int planar\n"
                 "end_header\n",
                 frame, bKinect ? "" : " (0: no depth table)", vertexPix.size(), nFaces);
    const short* pDepth = VS.StereoVision.DepthImage.pData;
    const bool bPointMap = detector.pointMap.size() == static_cast<std::size_t>(nPixels);
    for (int p : vertexPix)
    {
        const QEXDepthPoint* pPoint = bPointMap ? detector.pointMap[static_cast<std::size_t>(p)] : nullptr;
        if (pPoint)
        {
            const double* P = bKinect ? pPoint->P : nullptr;
            std::fprintf(pFile, "%d %d %d %.3f %.3f %.3f\n", pPoint->u, pPoint->v, pPoint->d, P ? P[0] : 0.0,
                         P ? P[1] : 0.0, P ? P[2] : 0.0);
        }
        else
        {
            // Every mesh vertex has its point; this keeps the file whole should one not.
            std::fprintf(pFile, "%d %d %d 0 0 0\n", p % width, p / width, pDepth ? pDepth[p] : QEX_NO_DEPTH);
        }
    }
    for (QEXPtrChainElement* e = triangles.Chain.pFirst; e; e = e->pNext)
    {
        const CQEXObject2* pObject = static_cast<const CQEXObject2*>(e->pRecord);
        if (!IsMeshTriangle(pObject))
            continue;
        const CQEX2DRegion2* t = static_cast<const CQEX2DRegion2*>(pObject);
        int pix[3];
        TriangleVertices(t, width, pix);
        if (pix[0] < 0 || pix[0] >= nPixels || pix[1] < 0 || pix[1] >= nPixels || pix[2] < 0 ||
            pix[2] >= nPixels)
            continue;
        const bool bValid = !(t->flags & QEX_TRIANGLE_INVALID);
        const int convex = bValid && t->iLabel >= 0 ? t->iLabel : -1;
        int planar = -1;
        if (triangles.DataOffset7 >= 0 && t->pData)
        {
            const CQEX2DRegion2* s =
                static_cast<const CQEX2DRegion2*>(t->GetAttribute(triangles.DataOffset7));
            if (s && s->pClass == &surfaces && s->iLabel >= 0 && s->iLabel < nSegments)
                planar = s->iLabel;
        }
        // A, C, B: the right-hand normal then points towards the camera (the mesh's A->B, A->C turn
        // clockwise on screen, which with y down is a normal along +z, away from the camera).
        std::fprintf(pFile, "3 %d %d %d %d %d %d\n", vertexIndex[static_cast<std::size_t>(pix[0])],
                     vertexIndex[static_cast<std::size_t>(pix[2])],
                     vertexIndex[static_cast<std::size_t>(pix[1])], bValid ? 1 : 0, convex, planar);
    }
    for (int p : vertexPix)
        vertexIndex[static_cast<std::size_t>(p)] = -1;
    return CloseWritten(pFile, fileName);
}

int CQEXSaver::SaveFrame(CQEXPCSVS& VS, const cv::Mat& view, const QEXFrameStats& stats)
{
    if (!pFramesFile || VS.AImage.Width != width || VS.AImage.Height != height)
    {
        std::fprintf(stderr, "Segmira: the save folder \"%s\" was not prepared for this frame\n",
                     folder.c_str());
        return 1;
    }
    if (WriteFramesRow(stats))
        return 1;
    if (WriteImage(FileName(stats.frame, kViewSuffix), view))
        return 1;
    MakeConvexLabels(VS, stats.mode);
    if (WriteImage(FileName(stats.frame, kConvexSuffix), convexLabels))
        return 1;
    MakePlanarSegments(VS, stats.mode);
    if (WriteImage(FileName(stats.frame, kPlanesImageSuffix), planeLabels))
        return 1;
    if (WritePlanesCsv(FileName(stats.frame, kPlanesCsvSuffix)))
        return 1;
    if (stats.mode == QEX_FRAME_STRM && stats.triangles > 0)
        return WriteMeshPly(FileName(stats.frame, kMeshSuffix), VS, stats.frame);
    return 0;
}
