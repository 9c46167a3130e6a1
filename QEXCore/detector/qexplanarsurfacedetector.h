// The planar surface detector: the points of each depth frame, the settings and work areas of plane
// sampling, and the segmentation modes ("3D", REGION/EDGE, STRM) that Segment dispatches by flag bits.
//
// Planes are (a, b, c) of d = a*u + b*v + c in image-disparity space (column, row, disparity);
// residuals and thresholds are in disparity units. Pixels are addressed by v * width + u.
//
// Life cycle: construct; CreateParamList (parameter pool); the owner sets the links and reads the
// configuration file into paramList; Init; per frame CreatePoints, then Segment.
#pragma once

#include "camera/qexstereovision.h"
#include "config/qexmessages.h"
#include "config/qexparameterlist.h"
#include "mem/qexbuffer.h"
#include "mem/qexmchain.h"
#include "mem/qexmem.h"
#include "mem/qexqlistarray.h"
#include "mem/qexrecordarray.h"
#include "mesh/qexmerge.h"
#include "mesh/qexmesh.h"
#include "object/qexaimage.h"
#include "object/qexobject.h"

#include <climits>
#include <initializer_list>
#include <new>
#include <vector>

struct QEXMergeNode;

// Bits of the segmentation flags word (passed to Segment and on to every stage).
constexpr unsigned QEX_PSD_GROUND_PLANE = 0x1;       // consulted by no operation
constexpr unsigned QEX_PSD_SAMPLE_THINNING = 0x2;    // sample only points on the sampleStep grid
constexpr unsigned QEX_PSD_COMPONENTS = 0x4;         // "3D" in component mode (else label mode)
constexpr unsigned QEX_PSD_REFIT_LS = 0x100;         // least-squares refit of the best hypothesis
constexpr unsigned QEX_PSD_ADAPTIVE_SCORE = 0x10000; // adaptive consensus score, re-estimates inlierThr
constexpr unsigned QEX_PSD_BRIDGE_HOLES = 0x40000;   // hole bridging in the component search
constexpr unsigned QEX_PSD_MODE_3D = 0x100000;
constexpr unsigned QEX_PSD_MODE_REGION = 0x200000;   // "REGION" and "EDGE"
constexpr unsigned QEX_PSD_MODE_STRM = 0x400000;
constexpr unsigned QEX_PSD_STRM_PLANAR = 0x800000;
constexpr unsigned QEX_PSD_STRM_WER = 0x1000000;
constexpr unsigned QEX_PSD_CONVEX_MESH = 0x2000000;
constexpr unsigned QEX_PSD_NOISE = 0x4000000;   // STRM tolerance and merge cut as multiples of the noise
constexpr unsigned QEX_PSD_REFINE = 0x8000000;  // pixel refinement of the planar segments
constexpr unsigned QEX_PSD_INTERNAL_FLAGS = 0x10000000;  // configFlags replace the caller's flags
constexpr unsigned QEX_PSD_ALL_MODES = QEX_PSD_MODE_3D | QEX_PSD_MODE_REGION | QEX_PSD_MODE_STRM;

// The flags word of the main loop.
constexpr unsigned QEX_PSD_MAIN_LOOP_FLAGS = 0x156106;

// Border mark of labelTemplate (reads as -16843010 when signed).
constexpr int QEX_LABEL_BORDER = static_cast<int>(0xFEFEFEFEu);

// A point set of "3D" segmentation: the point pointers from ppBegin up to (not including) ppEnd of an
// array. Emptying a set sets ppEnd to ppBegin. Set lists are CQEXMChain chains of these records.
struct QEXPointSet
{
    QEXDepthPoint** ppBegin;
    QEXDepthPoint** ppEnd;
    int Size() const { return static_cast<int>(ppEnd - ppBegin); }
};

// Moment sums of a point list in (u, v, d) (QEXDepthPoint::U): the inputs of a least-squares plane.
struct QEXPlaneMoments
{
    double suu = 0.0, suv = 0.0, su = 0.0, svv = 0.0, sv = 0.0, sud = 0.0, svd = 0.0, sd = 0.0;
};

class CQEXPlanarSurfaceDetector
{
  public:
    CQEXPlanarSurfaceDetector() = default;
    virtual ~CQEXPlanarSurfaceDetector() = default;
    CQEXPlanarSurfaceDetector(const CQEXPlanarSurfaceDetector&) = delete;
    CQEXPlanarSurfaceDetector& operator=(const CQEXPlanarSurfaceDetector&) = delete;

    // Makes pMem0 the parameter pool and registers the "PSD." keys.
    void CreateParamList(CQEXMem* pMem0);

    // Image size from the left camera of pStereoVision, neighbour offsets, the work areas of the
    // segmentation modes in `modes` (QEX_PSD_MODE_* bits; the point areas always) and labelTemplate;
    // the areas of the other modes stay empty, and Segment must then not select those modes. Areas of
    // a previous Init are released first. After the links are set and the configuration is read.
    void Init(unsigned modes = QEX_PSD_ALL_MODES);

    // The mode bit that Segment runs for the caller's `flags` under the present configuration: what an
    // owner whose configuration is fixed passes to Init.
    unsigned ModeFor(unsigned flags) const { return SelectMode(EffectiveFlags(flags)); }

    // The flags used are configFlags when they hold QEX_PSD_INTERNAL_FLAGS, else `flags`; then the
    // first mode they select, in the order "3D", REGION/EDGE, STRM, runs. pFourth: contour container.
    void Segment(CQEXClass* pSegments, CQEXClass* pSecond, CQEXClass* pThird, CQEXMem* pMem, unsigned flags,
                 CQEXClass* pFourth = nullptr);

    // The flags word Segment works with for the caller's `flags`.
    unsigned EffectiveFlags(unsigned flags) const
    {
        return (configFlags & QEX_PSD_INTERNAL_FLAGS) ? configFlags : flags;
    }

    // The mode bit (QEX_PSD_MODE_3D, _REGION or _STRM) that Segment runs for a flags word, 0 for none:
    // the first set one in this order.
    static unsigned SelectMode(unsigned flags)
    {
        for (unsigned mode : {QEX_PSD_MODE_3D, QEX_PSD_MODE_REGION, QEX_PSD_MODE_STRM})
            if (flags & mode)
                return mode;
        return 0;
    }

    // One point per valid pixel of the depth image into pointArray (row-major), pointMap and nPoints;
    // 3D position and colour pixel through pStereoVision's Kinect model when it has a DepthTable.
    // `triangulate` asks for the EDT-based triangulation of the valid pixels. With compact records
    // (CompactPointsWanted) only the fields of a compact record are written: see compactPoints.
    void CreatePoints(QEXDepthImage* pDepthImage, CQEXAImage* pImage, CQEXMem* pMem, bool triangulate);

    // True when the next CreatePoints makes compact records: "PSD.CompactPoints" is 1 and the
    // configuration fixes the mode to STRM (QEX_PSD_INTERNAL_FLAGS), whose steps read only those
    // fields. Any other mode gets whole records.
    bool CompactPointsWanted() const
    {
        return compactPoints != 0 && (configFlags & QEX_PSD_INTERNAL_FLAGS) &&
               SelectMode(configFlags) == QEX_PSD_MODE_STRM;
    }

    // Fills the fields that compact records leave out (P, iPixRGB and the defaults of the rest), as
    // CreatePoints writes them for whole records, and the triangles STRM left pending
    // (ppPendingTriangles) and the pending vertex list (pPendingVertexEdges); the fields a compact
    // record has, pTriangle included, stay. Nothing to do
    // when this frame's records are whole. One pass over the records: for a reader that needs whole
    // records after a compact CreatePoints.
    void CompletePoints();

    // A new frame or a new mesh: what later steps read of the last mesh (the points' pending
    // triangles, its index table, the kept triangle map, the refined segments) describes it no longer.
    void ForgetMeshResults()
    {
        ppPendingTriangles = nullptr;
        nPendingTriangles = 0;
        pPendingVertexEdges = nullptr;
        pPendingVertexMem = nullptr;
        nPendingVertexTriangles = 0;
        meshTable = {};
        bTriangleMapKept = false;
        bPlanarRefined = false;
    }

    // Whether the label image, the kept disparities and the segment table are sized for the refined
    // segments 0 .. nSegments - 1 of a width x height frame (what the steps after the refit read).
    bool PlanarLabelsFit(int nSegments) const
    {
        const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        return n > 0 && nSegments >= 0 && planarLabels.size() == n && pointDisparity.size() >= n &&
               planarSegmentTable.size() > static_cast<std::size_t>(nSegments);
    }

    // The 3D position (millimetres, depth camera frame) of a point of this frame, the corner points
    // included, as its record's P holds it with whole records; from the pixel and the disparity for a
    // compact record, so that no record is written.
    void PointPosition(const QEXDepthPoint& point, double P[3]) const;

    // Sets up one whole record for pixel (u, v) with disparity d. The record is made anew in place
    // (its storage may never have held a point), so every field is written: the defaults of
    // QEXDepthPoint (no triangle, no segment, an empty object chain, P = 0, iPixRGB = 0 until
    // CreatePoints fills them), then the pixel, the disparity and U. Default- rather than
    // value-initialised: every member has its initialiser, and the zero fill before the constructor
    // that value-initialisation adds would write each record twice.
    static void MakePointRecord(QEXDepthPoint* pPoint, int u, int v, int d, int iPix)
    {
        pPoint = ::new (static_cast<void*>(pPoint)) QEXDepthPoint;
        SetPointPixel(pPoint, u, v, d, iPix);
    }

    // The fields of a compact record: no triangle, the pixel, the disparity and U. They lie in the
    // record's first cache line; the other two are not touched.
    static void SetPointPixel(QEXDepthPoint* pPoint, int u, int v, int d, int iPix)
    {
        pPoint->pTriangle = nullptr;
        pPoint->u = u;
        pPoint->v = v;
        pPoint->d = d;
        pPoint->iPix = iPix;
        pPoint->U[0] = u;
        pPoint->U[1] = v;
        pPoint->U[2] = d;
    }

    // Segmentation modes (each in its own source file).
    void Segment3D(CQEXClass* pSegments, unsigned flags);
    void SegmentRegions(CQEXClass* pRegions, CQEXClass* pSecond, CQEXClass* pThird, CQEXClass* pFourth,
                        unsigned flags);
    void SegmentSTRM(CQEXClass* pTriangles, CQEXClass* pSecond, CQEXClass* pThird, CQEXMem* pMem, unsigned flags);

    // Plane fitting and sampling over point lists; the plane goes into pPlane->Plane.
    bool PlaneThrough3Points(const QEXDepthPoint* p0, const QEXDepthPoint* p1, const QEXDepthPoint* p2,
                             CQEX2DRegion2* pPlane);
    void FitPlaneLS(QEXDepthPoint** ppPts, int n, CQEX2DRegion2* pPlane);
    // The least-squares plane of FitPlaneLS from the moment sums of its n points.
    static void FitPlaneMoments(const QEXPlaneMoments& m, int n, CQEX2DRegion2* pPlane);
    double PlaneConsensus(QEXDepthPoint** ppPts, int n, CQEX2DRegion2* pPlane, QEXDepthPoint** ppInliers,
                          int& nInliers, unsigned flags, double bestScore);
    int SamplePlane(CQEX2DRegion2* pPlane, QEXDepthPoint** ppCandidates, int n, unsigned flags);

    // Steps of "3D" segmentation over labelMap (qexsegment3d.cpp): the connected groups of the listed
    // points appended to a chain of QEXPointSet records (flag QEX_PSD_BRIDGE_HOLES bridges holes
    // first), the hole bridging itself, the reset of labelMap from labelTemplate, and one label for the
    // pixels of listed points.
    void ConnectedComponents(QEXDepthPoint** ppPts, int n, CQEXMChain* pSets, unsigned flags);
    void BridgeHoles(QEXDepthPoint** ppPts, int n);
    void ResetLabelMap();
    void SetPixelLabels(QEXDepthPoint** ppPts, int n, int label);

    // Configuration.
    unsigned configFlags = 0;
    CQEXMessages messages; // the warnings of Init and of every frame: stderr unless the owner collects
    CQEXParameterList paramList;

    // Sampling and consensus.
    int nIterations = 200;
    double inlierThr = 16.0;    // rewritten by the adaptive score; the value carries over to later frames
    double maxResidual = 80.0;  // floor(maxResidual + 0.5) histogram bins

    // "3D" segmentation.
    int sampleStep = 5;
    int minComponentSize = 1000;
    int minSegmentSize = 1000;
    unsigned maxHoleDist = 5;

    // Point records of STRM frames ("PSD.CompactPoints"). 1: CreatePoints writes only pTriangle, u, v,
    // d, iPix and U, which is all that the STRM steps (mesh, planar grouping, "WER", noise estimate,
    // refinement), the convex segmentation and the boundaries read from a point, in the first of a
    // record's three cache lines; P, iPixRGB and the scratch fields keep whatever the storage holds
    // until CompletePoints, and the frame's outputs take positions from PointPosition. 0 (the default
    // of a detector set up by hand): every field. The results are the same either way.
    int compactPoints = 0;
    bool bPointsCompact = false;  // this frame's records are compact
    // With compact records STRM leaves the points' pTriangle null, since no step of the frame reads
    // it: these are then the mesh's triangles in class order (frame pool), from whose scan areas
    // CompletePoints (or a later CollectTrianglePoints) gives the points the triangles a pass over the
    // triangle map after the final collection would. Null when nothing is pending.
    CQEX2DRegion2* const* ppPendingTriangles = nullptr;
    int nPendingTriangles = 0;
    // Likewise STRM leaves the triangulation's vertex list empty and its vertex map null with compact
    // records: these are then the frame's half-edges (frame pool, in the order of strmEdges), the pool
    // for the list's nodes and the number of triangles, from which CompleteVertexList (qexstrm.h)
    // lists the vertices as the final collection would. Null when nothing is pending.
    QEXEdge* pPendingVertexEdges = nullptr;
    CQEXMem* pPendingVertexMem = nullptr;
    int nPendingVertexTriangles = 0;
    // The STRM mesh of this frame as index records (qexmesh.h), made by its final collection; none
    // before it, and none once CreatePoints starts the next frame.
    QEXMeshTable meshTable;

    // Point construction: valid when (useMinDisparity ? minDisparity : 0) <= d <= maxDisparity.
    short minDisparity = 0;
    short maxDisparity = 2046;
    bool useMinDisparity = false;

    // STRM settings.
    int uvdTol = 4;                 // "PSD.STRM.uvdTol", disparity units
    int minTriangleFillPerc = 50;   // "PSD.STRM.MinTriangleFillPerc", percent
    int maxCost = 1000;             // largest plane-fit cost of hierarchical merging; not configurable
    // The cut of the merge tree ("PSD.WER.SignificantCost", "PSD.WER.SignificantRise"), tenths of a
    // disparity unit of spread: a node is significant when its parent's cost is above the cost and
    // exceeds its own by more than the rise.
    int mergeSignificantCost = QEX_MERGE_SIGNIFICANT_COST;
    int mergeSignificantRise = QEX_MERGE_SIGNIFICANT_RISE;

    // Noise-relative settings ("PSD.Quality: NOISE"): per frame, uvdTol = max(noiseMinUvdTol, round(noiseUvdTol * n))
    // and the merge cut's cost and rise = max(1, round(10 * factor * n)) tenths, n = the frame's noise
    // level (mesh/qexnoise.h); the keys' own values are back in place after the frame.
    double noiseUvdTol = 1.0;       // "PSD.Noise.uvdTol", multiples of n
    int noiseMinUvdTol = 1;         // "PSD.Noise.MinUvdTol", disparity units: the least noise-relative uvdTol
    double noiseMergeCost = 2.0;    // "PSD.Noise.MergeCost", multiples of n
    double noiseMergeRise = 1.0;    // "PSD.Noise.MergeRise", multiples of n
    double noiseLevel = 0.0;        // the last estimate, disparity units

    // Pixel refinement ("PSD.Quality: REFINE", mesh/qexrefine.h).
    double refineTolerance = 4.0;   // "PSD.Refine.Tolerance", multiples of n (at least 1 disparity unit)
    int refineMinSize = 200;        // "PSD.Refine.MinSize", valid pixels
    int refineBand = 2;             // "PSD.Refine.Band", pixels on each side of a border
    int refineOutliers = 0;         // "PSD.Refine.Outliers": 1 = pixels off their plane are handed out too
    double refineJoin = 0.0;        // "PSD.Refine.Join", multiples of n; 0 = touching segments are never joined
    int refineSecondBand = 0;       // "PSD.Refine.SecondBand", pixels: band of a second growth after the joining; 0 = none
    int refineJoinReach = 0;        // "PSD.Refine.JoinReach", pixels: widest strip between two segments that are joined across it; 0 = touching only
    int refineSmall = 0;            // "PSD.Refine.Small", fewest pixels of a segment made of unlabelled pixels; 0 = none (mesh/qexsmallplanes.h)
    double refineSmallTolerance = 16.0; // "PSD.Refine.SmallTolerance", multiples of n (at least 1 disparity unit)
    int refineBorder = 0;           // "PSD.Refine.Border": passes of the border competition; 0 = none (mesh/qexborder.h)
    double refineBorderMargin = 1.0; // "PSD.Refine.BorderMargin": least gain of a move, in residuals over the segments' spreads
    double refineJoinSpread = 0.0;  // "PSD.Refine.JoinSpread": join limit in multiples of the parts' own RMS residual; 0 = none
    int refineAcross = 0;           // "PSD.Refine.Across": 1 = the growth measures residuals across the plane in (u, v, d)
    int refinePeel = 0;             // "PSD.Refine.Peel", fewest pixels of a plane peeled out of a segment; 0 = none (mesh/qexpeel.h)
    double refinePeelThreshold = 2.0; // "PSD.Refine.PeelThreshold": block mean residual of an off pixel, multiples of its segment's spread
    int refinePeelBlocks = 0;       // "PSD.Refine.PeelBlocks", side of the blocks (pixels) small planes are found in; below 2 = none (mesh/qexpeelblocks.h)
    double refineSpikes = 0.0;      // "PSD.Refine.Spikes": jump of a spike, multiples of the growth tolerance; 0 = none (mesh/qexspikes.h)

    // Stored settings that no operation reads.
    int minConvexSegmentSize = 5;
    int minSampleSize = 4;
    int maxSampleSize = 7;

    // Image geometry and the modes whose work areas exist, set by Init.
    unsigned preparedModes = 0;
    int width = 0;
    int height = 0;
    int neighbourOffset[8] = {};  // +1, +w, -1, -w, +w+1, +w-1, -w-1, -w+1; the first four: 4-neighbours

    // Links (not owned); set by the owner before Init, pTriangulator after it.
    CQEXStereoVision* pStereoVision = nullptr;
    CQEXAImage* pAImage = nullptr;
    CQEXMem* pFrameMem = nullptr;    // per-frame pool (segment point lists)
    CQEXMem* pScratchMem = nullptr;  // scratch pool of one Segment call
    CQEXTimer* pTimer = nullptr;
    QEXTriangulation* pTriangulator = nullptr;

    // Per-frame work areas, N = width * height, allocated by Init. The record arrays are not written
    // by Init: a frame makes the records it uses, and only their pages become resident.
    CQEXRecordArray<QEXDepthPoint> pointArray;  // room for N records, the first nPoints valid, row-major
    int nPoints = 0;
    std::size_t pointHugeBytes = 0;             // bytes of records on huge pages (qexpages.h)
    std::vector<QEXDepthPoint*> pointMap;   // per pixel: its point or null
    std::vector<short> pointDisparity;      // per pixel: the disparity CreatePoints read, which is the
                                            // d of the pixel's point where it has one; lets later
                                            // passes read disparities without the large records
    std::vector<double> depthOverFu;        // per disparity: DepthTable[d] / fu of the Kinect model,
    std::vector<double> depthOverFv;        // and / fv, made by CreatePoints for its frame
    QEXDepthPoint cornerPoints[4];          // synthetic corner points of the adaptive triangulation
    std::vector<int> labelMap;              // component labels
    std::vector<int> labelTemplate;         // QEX_LABEL_BORDER on the image frame, -1 inside
    std::vector<int> queue;                 // breadth-first queue of pixel indices
    int queueCount = 0;
    int queueHead = 0;
    std::vector<QEXDepthPoint*> pointList;  // scratch point list
    std::vector<QEXDepthPoint*> scoreList;  // points within the residual range of the adaptive score
    std::vector<int> histogram;             // residual histogram, one counter per bin

    // STRM work areas.
    CQEXQListArray<QEXRefineNode> refineQueue;   // DisparityRange buckets of refinement entries
    std::vector<int> rowFirst;                   // per row: first pixel index of a scan span
    std::vector<int> rowLast;                    // per row: last pixel index of a scan span
    CQEXRecordArray<QEXRefineNode> refineNodes;  // N queue entries, used from the start every frame
    // The mesh while it is refined (qexmesh.h), used from the start every frame: a triangulation of
    // at most N vertices has fewer than 2N triangles and 6N half-edges.
    CQEXRecordArray<QEXStrmEdge> strmEdges;          // 6N
    CQEXRecordArray<QEXStrmTriangle> strmTriangles;  // 2N
    std::vector<unsigned char> vertexMarks;      // per pixel: 1 = mesh vertex, 2 = in the vertex list
    std::vector<CQEX2DRegion2*> triangleMap;     // per pixel: triangle whose scan area holds it
    // The triangle map as the triangulation left it, kept by the hierarchical merging before its pixel
    // lists put the segments in the map's place (BuildSegmentPixelLists): the convex labels read it.
    std::vector<CQEX2DRegion2*> keptTriangleMap;
    bool bTriangleMapKept = false;               // keptTriangleMap holds the last merged frame's map
    // Kept from frame to frame by the adaptive triangulation (sized at its first frame).
    std::vector<short> strmDisparity;            // per pixel (and 16 beyond): point d (corners: their corner point's) or no point
    int strmNoPoint = INT_MIN;                   // strmDisparity's "no point", as its values widened to int compare
    std::vector<int> recheckList;                // triangles (strmTriangles) to re-evaluate after one insertion
    std::vector<int> flipQueue;                  // half-edges (strmEdges) waiting for the Delaunay test, first in first out
    QEXStrmTimes strmTimes;                      // the steps of the last frame's triangulation

    // Noise estimate and pixel refinement.
    std::vector<float> noiseBlocks;                  // one residual per 16 x 16 block
    std::vector<int> planarLabels;                   // per pixel: refined segment number, -1 for none
    CQEXRecordArray<CQEX2DRegion2*> planarSegmentTable;  // refined segment of each number (the frame's
                                                         // first entries)
    bool bPlanarRefined = false;                     // the two above hold this frame's segments

    // Hierarchical merging (frame pool records).
    QEXMergeNode* pMergeNodes = nullptr;
    int nNodes = 0;
    int nMergeNodes = 0;
};
