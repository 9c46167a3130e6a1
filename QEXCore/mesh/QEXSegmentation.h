// Convex segmentation of the image mesh, and the marking of the edges between its segments.
//
// In:  the triangle class (mesh triangles whose pEdge is a QEXEdge of a consistent triangulation,
//      flag QEX_TRIANGLE_INVALID on the unusable ones, N and lenN set), the detector's point map
//      (width * height pointers; every mesh vertex has its point, which gives its (u, v, d)), the
//      convexity threshold in (u, v, d) units and the per-frame pool.
// Out: iLabel of every valid triangle = index of its convex segment (0, 1, ... in creation order),
//      -1 on invalid ones; area2 of the valid triangles; pFace of the mesh half-edges of each
//      segment; the face class holds the hull faces of the last segment; flag QEX_EDGE_BOUNDARY on
//      both half-edges of every edge between two segments or between a segment and nothing.
//
// A segment grows from its seed triangle while every vertex it takes in lies, within the threshold,
// on the front side of one convex polyhedron (its hull) in (u, v, d). Hull faces are CQEX2DRegion2
// objects of the face class; their half-edges and support arrays come from the pool. A face with
// normal N and offset sees a point p when dist = offset - N.p < 0; it is a front face when N[2] < 0
// (its outer side points towards smaller disparity, away from the camera). All plane arithmetic is
// exact integer arithmetic (64-bit intermediates); only the normal cosine of the candidate choice and
// lenN use floating point.
//
// Nothing here takes memory from the heap: the work areas of a run come from the pool.
#pragma once

#include "mem/qexmem.h"
#include "mesh/qexmesh.h"
#include "object/qexobject.h"

// Face flag: removed from the hull.
constexpr unsigned QEX_FACE_REMOVED = 0x10;

// Candidate of the segment being grown: a mesh half-edge whose triangle belongs to the segment; the
// triangle across it (pTriangle of its twin) may join.
struct QEXCandidateNode
{
    QEXEdge* pEdge;
    QEXCandidateNode* pNext; // next in the candidate list (plain scan)
    double cosine;           // normal cosine of the two triangles (heap order)
    int iOrder;              // position in the candidate list: ties go to the smaller
};

// A face of the hull as the plane tests read it; the live faces are kept in one contiguous array.
struct QEXHullPlane
{
    int N[3];
    int offset;
    int lenN;
    CQEX2DRegion2* pFace; // the face object; null for a tentative face
};

// A mesh vertex as the plane tests read it: the (u, v, d) of its point.
struct QEXConvexVertex
{
    int u;
    int v;
    int d;
};

// Growable array whose storage comes from a pool; a grown array leaves its old storage behind.
template <class T> struct QEXPoolArray
{
    T* p = nullptr;
    int n = 0;
    int capacity = 0;
};

// Optional controls of SegmentConvex, for tests and measurements.
struct QEXConvexOptions
{
    // Choose candidates by a plain scan of the candidate list instead of the heap. Both give the
    // same choices (largest cosine, the earlier candidate among equals); the scan is quadratic in the
    // candidates of a segment.
    bool bScanCandidates = false;
    // Test every hull face with the scalar code even where the vector scan of the face planes
    // would run (the two make the same choices).
    bool bScalarPlaneScan = false;
    // Called after every triangle that a segment accepts (pTriangle, its index k), and once more with
    // a null triangle when segment k is complete (pFace assigned).
    void (*pfnObserve)(void* pContext, CQEX2DRegion2* pTriangle, int k) = nullptr;
    void* pContext = nullptr;
};

// Work areas of one run, all taken from the pool. Trivially destructible.
struct QEXConvexWork
{
    CQEXMem* pMem = nullptr;
    bool bScanCandidates = false;

    // Candidate storage: 3 + 2 * (valid triangles) nodes, reused from the start by every segment;
    // a segment never inserts more (three seed edges, at most two per accepted triangle).
    QEXCandidateNode* pNodes = nullptr;
    int nNodeCapacity = 0;
    int nNodesUsed = 0;
    QEXCandidateNode* pListFirst = nullptr; // plain scan: the list in insertion order
    QEXCandidateNode* pListLast = nullptr;
    QEXCandidateNode** ppHeap = nullptr; // heap: binary max-heap by (cosine, -iOrder)
    int nHeap = 0;

    // Per pixel (width * height entries): the (u, v, d) of the vertices of the valid triangles,
    // copied from their points once per run, so that the plane tests of a growing hull read a small
    // table instead of the large point records; the other entries are never written. Null: the
    // vertices are read from the point map.
    QEXConvexVertex* pVertices = nullptr;

    // Faces of the hull that have not been removed, in class order.
    QEXPoolArray<QEXHullPlane> faces;
    // The same planes as doubles, one array per field (N[0], N[1], N[2], offset, lenN), for the
    // vector visibility scan; entries from faces.n up to the next multiple of four
    // are zero. Only kept when bPlaneRows is set.
    QEXPoolArray<double> planeRows[5];
    bool bPlaneRows = false;
    QEXPoolArray<int> hits; // faces the vector scan finds visible

    // Scratch of AddConvexHullVertex.
    QEXPoolArray<int> visible;            // faces that see the new vertex: positions in `faces`
    QEXPoolArray<QEXEdge*> horizon;       // horizon edges in horizon order
    QEXPoolArray<QEXHullPlane> tentative; // the tentative faces, in horizon order
    QEXPoolArray<CQEX2DRegion2*> created; // their face objects once committed
    QEXPoolArray<int> assigned;           // per reassigned support entry: its tentative face
    QEXPoolArray<int> counts;             // per tentative face: entries assigned to it

    // Sets up the candidate storage for a class of nTriangles triangles.
    void Init(CQEXMem* pPool, int nTriangles, bool bScan);
    // Makes the non-removed faces of the face class, in class order, the hull's face list.
    void SyncFaces(CQEXClass* pFaces);
};

// Partitions the valid triangles of pTriangles into convex segments; returns their number. The face
// class is emptied before each segment. width * height is the size of the point map.
int SegmentConvex(CQEXClass* pTriangles, CQEXClass* pFaces, int thr, int width, int height,
                  QEXDepthPoint** ppPointMap, CQEXMem* pMem, const QEXConvexOptions* pOptions = nullptr);

// Grows segment k from the seed triangle (whose iLabel is -1). Work areas from SegmentConvex, or
// from QEXConvexWork::Init for a class of the mesh's size.
void GrowConvexSegment(CQEX2DRegion2* pSeed, int k, CQEXClass* pFaces, int thr, QEXDepthPoint** ppPointMap,
                       CQEXMem* pMem, QEXConvexWork* pWork, const QEXConvexOptions* pOptions = nullptr);

// Creates the two faces of the flat, double-sided initial hull of the seed triangle. The face whose
// normal has a non-positive d component (the front face for a triangle of the mesh) gets the
// triangle's three half-edges as its support list. Returns 0, or 1 (no face made) when the plane of
// the triangle does not fit the 32-bit face fields (coordinates far outside the image and disparity
// ranges of a sensor).
int InitConvexHull(CQEX2DRegion2* pSeed, CQEXClass* pFaces, QEXDepthPoint** ppPointMap, CQEXMem* pMem);

// Offers the origin of mesh half-edge pEdge to the hull: returns 1 when accepted (hull and support
// lists updated), 0 when rejected. pWork is optional: GrowConvexSegment passes its own, so that the
// face list need not be rebuilt from the class on every call.
int AddConvexHullVertex(CQEXClass* pFaces, QEXDepthPoint** ppPointMap, QEXEdge* pEdge, int thr, CQEXMem* pMem,
                        QEXConvexWork* pWork = nullptr);

// Sets QEX_EDGE_BOUNDARY on both half-edges of every edge of a valid triangle whose other side has no
// triangle, an invalid one, or one of another segment. Never clears the flag.
void MarkSegmentBoundaries(CQEXClass* pTriangles);
