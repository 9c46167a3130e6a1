#include "detector/qexplanarsurfacedetector.h"

#include "mem/qexpages.h"
#include "mesh/qexdelaunay.h"
#include "mesh/qexstrm.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdio>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
constexpr std::size_t kDepthTableSize = QEX_DEPTH_TABLE_SIZE;

// The Kinect model of one frame as CreatePoints applies it: Z = DepthTable[d],
// X = (u - uc) * (Z / fu), Y = (v - vc) * (Z / fv), the quotients per disparity taken from a table
// made once per frame (the same divisions); and the colour pixel through the depth-to-colour pose.
class CPointModel
{
  public:
    // The quotients go into pZOverFu and pZOverFv (QEX_DEPTH_TABLE_SIZE entries each), where they
    // stay for the frame.
    CPointModel(const CQEXStereoVision* sv, int width, int height, double* pZOverFu, double* pZOverFv)
        : depthTable(sv ? sv->DepthTable : nullptr), width(width), widthLimit(width), heightLimit(height),
          zOverFu(pZOverFu), zOverFv(pZOverFv)
    {
        if (!depthTable)
            return;
        for (int d = 0; d < QEX_DEPTH_TABLE_SIZE; ++d)
        {
            pZOverFu[d] = depthTable[d] / sv->fu;
            pZOverFv[d] = depthTable[d] / sv->fv;
        }
        uc = sv->uc;
        vc = sv->vc;
        bPose = sv->DepthToRGB != nullptr;
        if (!bPose)
            return;
        for (int r = 0; r < 3; ++r)
        {
            t[r] = sv->DepthToRGB->t[r];
            for (int c = 0; c < 3; ++c)
                R[r][c] = sv->DepthToRGB->R[r][c];
        }
        fuRGB = sv->fuRGB;
        fvRGB = sv->fvRGB;
        ucRGB = sv->ucRGB;
        vcRGB = sv->vcRGB;
    }

    // X, Y, Z (mm) of a disparity; false (P untouched) without depth for it. Negative disparities
    // (possible with a negative configured minimum) have none.
    static bool Position(const double* depthTable, double zOverFu, double zOverFv, double uc, double vc, int u,
                         int v, int d, double P[3])
    {
        if (!depthTable || d < 0 || d >= QEX_DEPTH_TABLE_SIZE)
            return false;
        P[0] = (u - uc) * zOverFu;
        P[1] = (v - vc) * zOverFv;
        P[2] = depthTable[d];
        return true;
    }

    // P and iPixRGB of a point record whose pixel and disparity are set and whose other fields hold
    // their defaults.
    void Place(QEXDepthPoint* pt) const
    {
        const int d = pt->d;
        if (!depthTable || d < 0 || d >= QEX_DEPTH_TABLE_SIZE)
            return;
        Position(depthTable, zOverFu[d], zOverFv[d], uc, vc, pt->u, pt->v, d, pt->P);
        if (!bPose)
            return;
        const double px = pt->P[0] - t[0], py = pt->P[1] - t[1], pz = pt->P[2] - t[2];
        const double qx = R[0][0] * px + R[0][1] * py + R[0][2] * pz;
        const double qy = R[1][0] * px + R[1][1] * py + R[1][2] * pz;
        const double qz = R[2][0] * px + R[2][1] * py + R[2][2] * pz;
        const double x = qx * fuRGB / qz + ucRGB;
        const double y = qy * fvRGB / qz + vcRGB;
        // trunc(x) > 0 and < width, without converting a value out of int range (or a NaN from
        // qz = 0): column 0 and row 0 count as no colour pixel.
        if (x >= 1.0 && x < widthLimit && y >= 1.0 && y < heightLimit)
            pt->iPixRGB = static_cast<int>(y) * width + static_cast<int>(x);
    }

  private:
    const double* depthTable;
    int width;
    double widthLimit;
    double heightLimit;
    const double* zOverFu;
    const double* zOverFv;
    double uc = 0.0, vc = 0.0;
    bool bPose = false;
    double R[3][3] = {};
    double t[3] = {};
    double fuRGB = 0.0, fvRGB = 0.0, ucRGB = 0.0, vcRGB = 0.0;
};

// The fields of a compact record (SetPointPixel) as one whole cache line, stored past the caches
// where the processor has streaming stores: no step of a compact frame reads most records again soon,
// so the line is neither read before it is written nor left to push other data out of the caches.
// The rest of the line (iPixRGB, the padding after it and P[0]) is zeroed; compact records leave
// those fields unspecified.
void StreamPointPixel(QEXDepthPoint* p, int u, int v, int d, int iPix)
{
#if defined(__SSE2__)
    // The record is not standard-layout only through the chain member of its third line, so the
    // offsets of its first line are those of its declaration.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    static_assert(alignof(QEXDepthPoint) == 64 && offsetof(QEXDepthPoint, pTriangle) == 0 &&
                      offsetof(QEXDepthPoint, u) == 8 && offsetof(QEXDepthPoint, v) == 12 &&
                      offsetof(QEXDepthPoint, d) == 16 && offsetof(QEXDepthPoint, iPix) == 20 &&
                      offsetof(QEXDepthPoint, iPixRGB) == 24 && offsetof(QEXDepthPoint, U) == 32 &&
                      offsetof(QEXDepthPoint, P) == 56,
                  "the first cache line of a point record as StreamPointPixel writes it");
#pragma GCC diagnostic pop
    char* const line = reinterpret_cast<char*>(p);
    _mm_stream_si128(reinterpret_cast<__m128i*>(line), _mm_set_epi32(v, u, 0, 0));
    _mm_stream_si128(reinterpret_cast<__m128i*>(line + 16), _mm_set_epi32(0, 0, iPix, d));
    _mm_stream_pd(reinterpret_cast<double*>(line + 32), _mm_set_pd(v, u));
    _mm_stream_pd(reinterpret_cast<double*>(line + 48), _mm_set_pd(0.0, d));
#else
    CQEXPlanarSurfaceDetector::SetPointPixel(p, u, v, d, iPix);
#endif
}

// Orders the streaming stores of StreamPointPixel before any later store.
void EndPointStreaming()
{
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// make(record, u, v, d, iPix) for each pixel whose disparity d lies in [dMin, dMax], on consecutive
// records from pt on, entering each into the map; null in the map elsewhere. Returns the record after
// the last one made.
template <class Make>
QEXDepthPoint* WalkValidPixels(const short* src, int width, int height, int dMin, int dMax, QEXDepthPoint** map,
                               QEXDepthPoint* pt, Make make)
{
    for (int v = 0, iPix = 0; v < height; ++v)
    {
        for (int u = 0; u < width; ++u, ++iPix)
        {
            const int d = src[iPix];
            if (d < dMin || d > dMax)
            {
                map[iPix] = nullptr;
                continue;
            }
            make(pt, u, v, d, iPix);
            map[iPix] = pt++;
        }
    }
    return pt;
}
} // namespace

void CQEXPlanarSurfaceDetector::CreateParamList(CQEXMem* pMem0)
{
    paramList.pMem = pMem0;
    paramList.Init();

    QEXParameter* p = paramList.AddParam("PSD.SegmentationType", QEX_PARAM_FLAGS, &configFlags);
    paramList.AddOption(p, "3D", static_cast<int>(QEX_PSD_MODE_3D));
    paramList.AddOption(p, "REGION", static_cast<int>(QEX_PSD_MODE_REGION));
    paramList.AddOption(p, "EDGE", static_cast<int>(QEX_PSD_MODE_REGION));
    paramList.AddOption(p, "STRM", static_cast<int>(QEX_PSD_MODE_STRM));
    paramList.AddOption(p, "WER", static_cast<int>(QEX_PSD_STRM_WER));
    paramList.AddOption(p, "PLANAR", static_cast<int>(QEX_PSD_STRM_PLANAR));

    p = paramList.AddParam("PSD.Configuration", QEX_PARAM_FLAGS, &configFlags);
    paramList.AddOption(p, "INTERNAL_FLAGS", static_cast<int>(QEX_PSD_INTERNAL_FLAGS));

    p = paramList.AddParam("PSD.GroundPlaneDetection", QEX_PARAM_FLAGS, &configFlags);
    paramList.AddOption(p, "1", static_cast<int>(QEX_PSD_GROUND_PLANE));

    paramList.AddParam("PSD.STRM.uvdTol", QEX_PARAM_INT, &uvdTol);
    paramList.AddParam("PSD.STRM.MinTriangleFillPerc", QEX_PARAM_INT, &minTriangleFillPerc);
    paramList.AddParam("PSD.MinConvexSegmentSize", QEX_PARAM_INT, &minConvexSegmentSize);
    paramList.AddParam("PSD.Sample.minSampleSize", QEX_PARAM_INT, &minSampleSize);
    paramList.AddParam("PSD.Sample.maxSampleSize", QEX_PARAM_INT, &maxSampleSize);

    p = paramList.AddParam("PSD.ConvexMesh", QEX_PARAM_FLAGS, &configFlags);
    paramList.AddOption(p, "yes", static_cast<int>(QEX_PSD_CONVEX_MESH));

    p = paramList.AddParam("PSD.Quality", QEX_PARAM_FLAGS, &configFlags);
    paramList.AddOption(p, "NOISE", static_cast<int>(QEX_PSD_NOISE));
    paramList.AddOption(p, "REFINE", static_cast<int>(QEX_PSD_REFINE));
    paramList.AddParam("PSD.WER.SignificantCost", QEX_PARAM_INT, &mergeSignificantCost);
    paramList.AddParam("PSD.WER.SignificantRise", QEX_PARAM_INT, &mergeSignificantRise);
    paramList.AddParam("PSD.Noise.uvdTol", QEX_PARAM_REAL, &noiseUvdTol);
    paramList.AddParam("PSD.Noise.MinUvdTol", QEX_PARAM_INT, &noiseMinUvdTol);
    paramList.AddParam("PSD.Noise.MergeCost", QEX_PARAM_REAL, &noiseMergeCost);
    paramList.AddParam("PSD.Noise.MergeRise", QEX_PARAM_REAL, &noiseMergeRise);
    paramList.AddParam("PSD.Refine.Tolerance", QEX_PARAM_REAL, &refineTolerance);
    paramList.AddParam("PSD.Refine.MinSize", QEX_PARAM_INT, &refineMinSize);
    paramList.AddParam("PSD.Refine.Band", QEX_PARAM_INT, &refineBand);
    paramList.AddParam("PSD.Refine.Outliers", QEX_PARAM_INT, &refineOutliers);
    paramList.AddParam("PSD.Refine.Join", QEX_PARAM_REAL, &refineJoin);
    paramList.AddParam("PSD.Refine.SecondBand", QEX_PARAM_INT, &refineSecondBand);
    paramList.AddParam("PSD.Refine.JoinReach", QEX_PARAM_INT, &refineJoinReach);
    paramList.AddParam("PSD.Refine.Small", QEX_PARAM_INT, &refineSmall);
    paramList.AddParam("PSD.Refine.SmallTolerance", QEX_PARAM_REAL, &refineSmallTolerance);
    paramList.AddParam("PSD.CompactPoints", QEX_PARAM_INT, &compactPoints);
    paramList.AddParam("PSD.Refine.Border", QEX_PARAM_INT, &refineBorder);
    paramList.AddParam("PSD.Refine.BorderMargin", QEX_PARAM_REAL, &refineBorderMargin);
    paramList.AddParam("PSD.Refine.Peel", QEX_PARAM_INT, &refinePeel);
    paramList.AddParam("PSD.Refine.PeelThreshold", QEX_PARAM_REAL, &refinePeelThreshold);
    paramList.AddParam("PSD.Refine.PeelBlocks", QEX_PARAM_INT, &refinePeelBlocks);
    paramList.AddParam("PSD.Refine.Across", QEX_PARAM_INT, &refineAcross);
    paramList.AddParam("PSD.Refine.JoinSpread", QEX_PARAM_REAL, &refineJoinSpread);
    paramList.AddParam("PSD.Refine.Spikes", QEX_PARAM_REAL, &refineSpikes);
}

void CQEXPlanarSurfaceDetector::Init(unsigned modes)
{
    const CQEXCamera* pLeft = pStereoVision ? pStereoVision->LeftCamera : nullptr;
    width = pLeft ? pLeft->RectifiedImage.width : 0;
    height = pLeft ? pLeft->RectifiedImage.height : 0;
    if (!IsSaneImageSize(width, height))
    {
        messages.Report("Segmira: planar surface detector: unusable working image size %d x %d; "
                        "no depth point will be made\n",
                        width, height);
        width = 0;
        height = 0;
    }
    preparedModes = modes & QEX_PSD_ALL_MODES;

    const int w = width;
    const int offsets[8] = {1, w, -1, -w, w + 1, w - 1, -w - 1, -w + 1};
    for (int i = 0; i < 8; ++i)
        neighbourOffset[i] = offsets[i];

    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const bool b3D = (modes & QEX_PSD_MODE_3D) != 0;
    // The consensus score of plane sampling serves "3D" and REGION/EDGE.
    const bool bSampling = (modes & (QEX_PSD_MODE_3D | QEX_PSD_MODE_REGION)) != 0;
    const bool bSTRM = (modes & QEX_PSD_MODE_STRM) != 0;
    // The size of an area for a mode that was not asked for.
    const auto sized = [n](bool bUsed) { return bUsed ? n : std::size_t{0}; };

    // Each area is replaced as a whole, which releases what a previous Init made.
    pointArray.Allocate(n);
    nPoints = 0;
    pointMap.assign(n, nullptr);
    pointDisparity.assign(n, QEX_NO_DEPTH);
    depthOverFu.assign(QEX_DEPTH_TABLE_SIZE, 0.0);
    depthOverFv.assign(QEX_DEPTH_TABLE_SIZE, 0.0);
    scoreList = std::vector<QEXDepthPoint*>(sized(bSampling), nullptr);
    pointList = std::vector<QEXDepthPoint*>(sized(b3D), nullptr);
    labelMap = std::vector<int>(sized(b3D), -1);
    queue = std::vector<int>(sized(b3D), 0);
    queueCount = 0;
    queueHead = 0;
    const double bins = std::floor(maxResidual + 0.5);
    histogram = std::vector<int>(bSampling && bins > 0.0 ? static_cast<std::size_t>(bins) : 0u, 0);

    // Border mark on the outer frame, -1 inside.
    labelTemplate = std::vector<int>(sized(b3D), QEX_LABEL_BORDER);
    if (b3D)
        for (int v = 1; v < height - 1; ++v)
            for (int u = 1; u < width - 1; ++u)
                labelTemplate[static_cast<std::size_t>(v) * w + u] = -1;

    const int disparityRange = pStereoVision ? pStereoVision->DisparityRange : 0;
    refineQueue.Init(nullptr, bSTRM ? (disparityRange > 0 ? disparityRange : 1) : 0);
    rowFirst = std::vector<int>(bSTRM ? static_cast<std::size_t>(height) : 0u, 0);
    rowLast = std::vector<int>(bSTRM ? static_cast<std::size_t>(height) : 0u, 0);
    refineNodes.Allocate(sized(bSTRM));
    strmEdges.Allocate(6 * sized(bSTRM));
    strmTriangles.Allocate(2 * sized(bSTRM));
    vertexMarks = std::vector<unsigned char>(sized(bSTRM), 0);
    triangleMap = std::vector<CQEX2DRegion2*>(sized(bSTRM), nullptr);
    keptTriangleMap = std::vector<CQEX2DRegion2*>(sized(bSTRM), nullptr);
    bTriangleMapKept = false;
    const std::size_t nBlocks = static_cast<std::size_t>((width + 15) / 16) * static_cast<std::size_t>((height + 15) / 16);
    noiseBlocks = std::vector<float>(bSTRM ? nBlocks : 0u, 0.0f);
    planarLabels = std::vector<int>(sized(bSTRM), -1);
    planarSegmentTable.Allocate(sized(bSTRM));
    bPlanarRefined = false;

    // The areas every STRM frame walks, on huge pages where the system offers them; the point
    // records as the frames fill them (CreatePoints).
    pointHugeBytes = 0;
    QEXAdviseHugePages(pointMap);
    QEXAdviseHugePages(triangleMap);
    QEXAdviseHugePages(keptTriangleMap);
}

void CQEXPlanarSurfaceDetector::Segment(CQEXClass* pSegments, CQEXClass* pSecond, CQEXClass* pThird, CQEXMem* pMem,
                                        unsigned flags, CQEXClass* pFourth)
{
    const unsigned used = EffectiveFlags(flags);
    const unsigned mode = SelectMode(used);
    assert((mode & ~preparedModes) == 0 && "Segment selects a mode whose work areas Init did not make");
    // "3D" and REGION/EDGE use every field of the records (a caller's flags can select them only
    // when CompactPointsWanted did not hold, but a direct call may).
    if (mode != QEX_PSD_MODE_STRM)
        CompletePoints();
    switch (mode)
    {
    case QEX_PSD_MODE_3D: Segment3D(pSegments, used); break;
    case QEX_PSD_MODE_REGION: SegmentRegions(pSegments, pSecond, pThird, pFourth, used); break;
    case QEX_PSD_MODE_STRM: SegmentSTRM(pSegments, pSecond, pThird, pMem, used); break;
    default: break;
    }
}

void CQEXPlanarSurfaceDetector::CreatePoints(QEXDepthImage* pDepthImage, CQEXAImage* pImage, CQEXMem* pMem,
                                             bool triangulate)
{
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    nPoints = 0;
    bPointsCompact = false;
    ForgetMeshResults();
    QEXDepthPoint** const map = pointMap.data();

    // A frame of another size than the working image yields no points.
    if (!pDepthImage || !pDepthImage->pData || pDepthImage->width != width || pDepthImage->height != height ||
        pointArray.size() < n || pointDisparity.size() < n ||
        depthOverFu.size() < kDepthTableSize || depthOverFv.size() < kDepthTableSize)
    {
        for (std::size_t i = 0; i < pointMap.size(); ++i)
            map[i] = nullptr;
        return;
    }

    const int dMin = useMinDisparity ? minDisparity : 0;
    const int dMax = maxDisparity;
    QEXDepthPoint* pt = pointArray.data();
    const short* src = pDepthImage->pData;
    std::copy(src, src + n, pointDisparity.begin());
    const CPointModel model(pStereoVision, width, height, depthOverFu.data(), depthOverFv.data());
    bPointsCompact = CompactPointsWanted();
    if (bPointsCompact)
    {
        pt = WalkValidPixels(src, width, height, dMin, dMax, map, pt,
                             [](QEXDepthPoint* p, int u, int v, int d, int iPix) { StreamPointPixel(p, u, v, d, iPix); });
        EndPointStreaming();
    }
    else
    {
        pt = WalkValidPixels(src, width, height, dMin, dMax, map, pt,
                             [&](QEXDepthPoint* p, int u, int v, int d, int iPix)
                             {
                                 MakePointRecord(p, u, v, d, iPix);
                                 model.Place(p);
                             });
    }
    nPoints = static_cast<int>(pt - pointArray.data());
    QEXAdviseFilledHugePages(pointArray.data(), static_cast<std::size_t>(nPoints) * sizeof(QEXDepthPoint),
                             pointHugeBytes);

    // The points' pixels, in the order they were made, seed the EDT-based triangulation.
    if (triangulate)
    {
        if (pImage && pMem && pTriangulator)
            TriangulateDepthPoints(pointArray.data(), nPoints, *pImage, *pTriangulator, *pMem,
                                   QEX_DELAUNAY_FILE_NAME, &messages);
        else
            messages.Report("Segmira: triangulation of the depth points skipped: no active image, scratch "
                            "pool or triangulation\n");
    }
}

void CQEXPlanarSurfaceDetector::CompletePoints()
{
    if (!bPointsCompact)
        return;
    const CPointModel model(pStereoVision, width, height, depthOverFu.data(), depthOverFv.data());
    QEXDepthPoint* pt = pointArray.data();
    for (int i = 0; i < nPoints; ++i, ++pt)
    {
        CQEX2DRegion2* const pTriangle = pt->pTriangle;
        const int u = pt->u, v = pt->v, d = pt->d, iPix = pt->iPix;
        // The map is left alone: STRM may have put a corner point in place of a pixel's own.
        MakePointRecord(pt, u, v, d, iPix);
        pt->pTriangle = pTriangle;
        model.Place(pt);
    }
    AssignPendingPointTriangles(*this);
    CompleteVertexList(*this);
    bPointsCompact = false;
}

void CQEXPlanarSurfaceDetector::PointPosition(const QEXDepthPoint& point, double P[3]) const
{
    const QEXDepthPoint* pBegin = pointArray.data();
    const bool bCompactRecord = bPointsCompact && &point >= pBegin && &point < pBegin + nPoints;
    P[0] = bCompactRecord ? 0.0 : point.P[0];
    P[1] = bCompactRecord ? 0.0 : point.P[1];
    P[2] = bCompactRecord ? 0.0 : point.P[2];
    if (!bCompactRecord || !pStereoVision)
        return;
    // The quotients CreatePoints put in the tables for this frame.
    const int d = point.d;
    if (d >= 0 && d < QEX_DEPTH_TABLE_SIZE)
        CPointModel::Position(pStereoVision->DepthTable, depthOverFu[static_cast<std::size_t>(d)],
                              depthOverFv[static_cast<std::size_t>(d)], pStereoVision->uc, pStereoVision->vc,
                              point.u, point.v, d, P);
}
