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
// on the front side of one convex polyhedron (its hull) in (u, v, d). A face with normal N and
// offset sees a point p when dist = offset - N.p < 0; it is a front face when N[2] < 0 (its outer
// side points towards smaller disparity, away from the camera). All plane arithmetic is exact
// integer arithmetic (64-bit intermediates); only the normal cosine of the candidate choice and lenN
// use floating point.
//
// The growth never touches the objects. At the start of a run the values it reads (vertex (u, v, d),
// triangle normals, the three half-edges of each triangle and the triangle across each) are gathered
// once into flat index-based arrays; the hull lives in reused flat arrays of faces, half-edges and
// support entries. At the end the objects are written from them: the labels, the pFace of the mesh
// half-edges (CQEX2DRegion2 faces of the face class with N, offset, lenN and their support list in
// ppPts / nPts; pEdge is null on the faces of every segment but the last), and the whole hull of the
// last segment as face objects and QEXEdge half-edges, removed faces included, in creation order.
// Hulls are grown without the removed faces (the live ones kept dense in the arrays); only the last
// segment, known once the seeds run out, is grown a second time with them, for its objects.
//
// Nothing here takes memory from the heap: the work areas of a run come from the pool.
#pragma once

#include "mem/qexmem.h"
#include "mesh/qexmesh.h"
#include "object/qexobject.h"

class CQEXPlanarSurfaceDetector;

// Face flag: removed from the hull.
constexpr unsigned QEX_FACE_REMOVED = 0x10;

// Half-edges of the compact mesh: triangle t owns 3 t, 3 t + 1 and 3 t + 2, in the order of
// pEdge, pEdge->pNext->pTwin, and so on (A->B, C->A, B->C).

// Candidate of the segment being grown: a half-edge of the compact mesh whose triangle belongs to the
// segment; the triangle across it may join. The plain scan keeps them in a list of nodes, the heap
// by value.
struct QEXCandidateNode
{
    int iEdge;
    int iOrder;              // position in the candidate list: ties go to the smaller
    QEXCandidateNode* pNext; // next in the candidate list
};

struct QEXHeapEntry
{
    unsigned long long key; // normal cosine of the two triangles, its bits ordered as integers
    int iOrder;    // insertion position: ties go to the smaller
    int iAcross;   // the twin of the candidate half-edge, on the triangle that may join
};

// A face of the hull as the plane tests read it; the live faces are kept in one contiguous array.
struct QEXHullPlane
{
    int N[3];
    int offset;
    int lenN;
    int iFace; // position in the hull's face array; -1 for a tentative face
};

// A vertex of the compact mesh: the (u, v, d) of its point and its pixel.
struct QEXConvexVertex
{
    int u;
    int v;
    int d;
    int iPix;
};

// The normal of a triangle of the compact mesh, as the candidate cosine reads it (only while the
// compact mesh is set up).
struct QEXConvexNormal
{
    double N[3];
    double lenN;
};

// A face of the hull. Faces are numbered in creation order within a segment, the order of the face
// class once they are written as objects.
struct QEXHullFace
{
    int N[3];
    int offset;
    int lenN;
    unsigned flags; // QEX_FACE_REMOVED
    int iEdges[3];  // its cycle: iEdges[c + 1] is the twin of iNext of iEdges[c]
    int iSupport;   // first support entry, -1 for none
    int nSupport;
    int iVisible;   // the vertex addition that last found it visible
};

// A vertex of the hull, numbered in the order it joined the hull within a segment: the (u, v, d)
// and pixel of its mesh vertex, and the horizon edge ending there that the vertex addition
// iHorizonStamp recorded (0: none yet).
struct QEXHullVertex
{
    int u;
    int v;
    int d;
    int iPix;
    int iHorizonStamp;
    int iHorizonByDest;
};

// A half-edge of the hull; pNext turns around the origin, as in the mesh.
struct QEXHullEdge
{
    int iVertex; // origin: a hull vertex
    int iTwin;
    int iNext;
    int iPrev;
    int iFace;      // face between this half-edge and iNext
    unsigned flags; // QEX_EDGE_HORIZON while a vertex is added
};

// An entry of a face's support list: a mesh half-edge standing for its origin, with the (u, v, d)
// of that vertex.
struct QEXSupportEntry
{
    int u;
    int v;
    int d;
    int iMeshEdge; // compact mesh half-edge
    int iNext;     // next entry of the same face, -1 at the end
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
    // Test every hull face, make the tentative faces' planes, and choose the new face of every
    // support entry with the scalar code even where the vector code would run (the two make the same
    // planes and choices).
    bool bScalarPlaneScan = false;
    // Called after every triangle that a segment accepts (pTriangle, its index k), and once more with
    // a null triangle when segment k is complete (pFace assigned). With an observer the labels are
    // written as they are given and the face class holds the hull at every call.
    void (*pfnObserve)(void* pContext, CQEX2DRegion2* pTriangle, int k) = nullptr;
    void* pContext = nullptr;
};

// Work areas of one run, all taken from the pool. Trivially destructible.
struct QEXConvexWork
{
    CQEXMem* pMem = nullptr;
    bool bScanCandidates = false;

    // The compact mesh: nTriangles valid triangles in class order.
    int nTriangles = 0;
    CQEX2DRegion2** ppTriangles = nullptr;
    int* piLabel = nullptr;              // per triangle: its segment, -1 while unreached
    int* piOrigin = nullptr;             // per half-edge: its origin vertex
    int* piTwin = nullptr;               // per half-edge: its twin, -1 when no valid triangle lies across
    // Per half-edge with a twin: the normal cosine of its two triangles (the same from either side),
    // its bits ordered as integers; a cosine that is not a number counts as -inf.
    unsigned long long* pCosineKeys = nullptr;
    QEXEdge** ppMeshEdges = nullptr;     // per half-edge: the mesh half-edge
    // Per half-edge: the face its pFace gets, or null to leave it, recorded as each segment is
    // finished and written to the objects in one pass at the end; null to write them at once.
    CQEX2DRegion2** ppFaceOfEdge = nullptr;
    QEXConvexVertex* pVertices = nullptr;
    int nVertices = 0;
    bool bVerticesInRange = false; // every vertex within the coordinate range of the face fields
    long long maxCoordinate = 0;   // the largest |u|, |v| or |d| of a vertex
    int* piStamp = nullptr;        // per vertex: the last segment whose support lists hold it
    int* piFaceOf = nullptr;       // per vertex: the face that supports it last in that segment
    QEXPoolArray<int> members;     // the triangles of the segment being grown, in acceptance order

    // Candidate storage: 3 + 2 * (valid triangles) nodes or heap entries, reused from the start by
    // every segment; a segment never inserts more (three seed edges, at most two per accepted
    // triangle).
    QEXCandidateNode* pNodes = nullptr;
    int nNodeCapacity = 0;
    int nNodesUsed = 0;
    QEXCandidateNode* pListFirst = nullptr; // plain scan: the list in insertion order
    QEXCandidateNode* pListLast = nullptr;
    QEXHeapEntry* pHeap = nullptr; // heap: binary max-heap by (cosine key, -iOrder)
    int nHeap = 0;

    // The hull of the segment being grown, emptied (not released) for the next one.
    QEXPoolArray<QEXHullVertex> hullVertices; // removed ones included
    // Whether each point of the hull has one vertex number (its half-edges share it), so that the
    // horizon order may find an edge by the vertex it ends at.
    bool bOneNumberPerPoint = true;
    QEXPoolArray<QEXHullFace> hullFaces;
    QEXPoolArray<QEXHullEdge> hullEdges;
    QEXPoolArray<QEXSupportEntry> support;
    int iVisibleStamp = 0; // vertex additions so far
    int nLiveSupport = 0;  // support entries of the live faces
    // bHistory: every face and half-edge stays where it was made, removed ones included, as the
    // objects of a whole hull need them; else the live hull is moved into the spare arrays (and the
    // two swapped) whenever the removed part outgrows it.
    bool bHistory = true;
    QEXPoolArray<QEXHullFace> spareFaces;
    QEXPoolArray<QEXHullEdge> spareEdges;
    QEXPoolArray<QEXSupportEntry> spareSupport;
    QEXPoolArray<int> remap; // scratch of the move: old position -> new
    int iSeedEdges[3] = {-1, -1, -1}; // mesh half-edges of the seed: the first three hull half-edges

    // Faces of the hull that have not been removed, in creation order, with holes (iFace -1) where
    // faces have been removed since the list was last closed up.
    QEXPoolArray<QEXHullPlane> faces;
    int nLiveFaces = 0;
    // The same planes as doubles, one array per field (N[0], N[1], N[2], offset, lenN, 1 / lenN),
    // for the vector visibility scan; entries from faces.n up to the next multiple of four are zero.
    // Only kept when bPlaneRows is set.
    QEXPoolArray<double> planeRows[6];
    bool bPlaneRows = false;

    // Scratch of a vertex addition.
    QEXPoolArray<int> visible;            // faces that see the new vertex: positions in `faces`
    QEXPoolArray<int> marked;             // horizon half-edges in the order they are found
    QEXPoolArray<int> horizon;            // horizon half-edges in horizon order
    QEXPoolArray<QEXHullPlane> tentative; // the tentative faces, in horizon order
    QEXPoolArray<int> fronts;             // the tentative front faces: positions in `tentative`
    QEXPoolArray<QEXSupportEntry> entries; // the visible faces' support entries, in list order
    QEXPoolArray<int> assigned;           // per reassigned support entry: its tentative face
    QEXPoolArray<int> counts;             // per tentative face: entries assigned to it
    QEXPoolArray<double> frontRows;       // the vector choice's tentative front faces as doubles

    // The objects written for the hull: per face and per half-edge, null until written.
    QEXPoolArray<CQEX2DRegion2*> faceObjects;
    QEXPoolArray<QEXEdge*> edgeObjects;
};

// Partitions the valid triangles of pTriangles into convex segments; returns their number. The face
// class is emptied before each segment. width * height is the size of the point map. Each work
// array is one pool request: the per-triangle ones, and the last segment's whole hull (some 100 bytes
// per triangle of that segment) must fit a block of the pool.
int SegmentConvex(CQEXClass* pTriangles, CQEXClass* pFaces, int thr, int width, int height,
                  QEXDepthPoint** ppPointMap, CQEXMem* pMem, const QEXConvexOptions* pOptions = nullptr);

// SegmentConvex with the detector's working size and point map, the same results. When the detector's
// meshTable describes pTriangles (the class holds the triangles of its last final collection, in
// order), the compact mesh is read from the collection's index records (the sides in
// meshTable.pSides, or from the flat records) instead of following the half-edges and the triangles
// across: the objects are then only read in class order for their validity and normals. Other meshes,
// and a collection's whose triangles' first half-edges have changed since, are read from the objects.
int SegmentConvex(const CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXClass* pFaces, int thr,
                  CQEXMem* pMem, const QEXConvexOptions* pOptions = nullptr);

// Grows segment k in the compact data from seed triangle iSeed (unreached); the labels and the hull
// stay in pWork until FinishConvexSegment writes them. Work areas set up by SegmentConvex.
void GrowConvexSegment(int iSeed, int k, CQEXClass* pFaces, int thr, QEXConvexWork* pWork,
                       const QEXConvexOptions* pOptions = nullptr);

// Points every half-edge of segment k leaving a supported vertex at its supporting face. bWholeHull:
// every face and half-edge of the hull becomes an object of pFaces (else only the faces that support
// a vertex, without half-edges).
void FinishConvexSegment(int k, CQEXClass* pFaces, bool bWholeHull, QEXConvexWork* pWork);

// Creates the two faces of the flat, double-sided initial hull of the seed triangle. The face whose
// normal has a non-positive d component (the front face for a triangle of the mesh) gets the
// triangle's three half-edges as its support list. Returns 0, or 1 (no face made) when the plane of
// the triangle does not fit the 32-bit face fields (coordinates far outside the image and disparity
// ranges of a sensor).
int InitConvexHull(CQEX2DRegion2* pSeed, CQEXClass* pFaces, QEXDepthPoint** ppPointMap, CQEXMem* pMem);

// Offers the origin of mesh half-edge pEdge to the hull held as objects in pFaces: returns 1 when
// accepted (hull and support lists updated), 0 when rejected. Reads the hull into work arrays and
// writes it back (n log n in its size); the segmentation itself works on its arrays throughout.
int AddConvexHullVertex(CQEXClass* pFaces, QEXDepthPoint** ppPointMap, QEXEdge* pEdge, int thr, CQEXMem* pMem);

// Sets QEX_EDGE_BOUNDARY on both half-edges of every edge of a valid triangle whose other side has no
// triangle, an invalid one, or one of another segment. Never clears the flag.
void MarkSegmentBoundaries(CQEXClass* pTriangles);
