// Records shared by point creation, the image triangulations and the mesh segmentations: the depth
// point, the half-edge, the refinement-queue entry, and the triangulation container.
//
// Coordinates: u = image column (to the right), v = image row (downwards), d = Kinect disparity;
// pixel index iPix = v * width + u. A mesh triangle is a CQEX2DRegion2 of the caller's triangle class
// using pEdge, nPix, nPts, ppPts, N, lenN, offset, area2 and iLabel (the refinement keeps its queue
// entries in its own records).
#pragma once

#include "mem/qexmptrchain.h"
#include "mem/qexqlistarray.h"
#include "object/qexobject.h"

#include <memory>

// One valid depth pixel of the current frame. 192 bytes on 64-byte boundaries: three whole cache
// lines per record, the fields the mesh stages read (pixel, disparity, U) in the first.
struct alignas(64) QEXDepthPoint
{
    CQEX2DRegion2* pTriangle = nullptr;  // triangle whose scan area holds the pixel; null until assigned
    int u = 0;
    int v = 0;
    int d = 0;        // disparity as read (signed 16-bit, widened)
    int iPix = 0;     // v * width + u
    int iPixRGB = 0;  // pixel of the colour image the point projects onto; 0 = none
    double U[3] = {0.0, 0.0, 0.0};  // u, v, d as reals: the coordinates planes are fitted in
    double P[3] = {0.0, 0.0, 0.0};  // X, Y, Z in the depth camera frame, millimetres
    double slope = 0.0;      // scratch of the robust line fit
    double weight = 0.0;     // scratch of the robust line fit
    double residual = 0.0;   // scratch of the consensus score
    int iList = 0;           // scratch: position in a caller's list
    int iSegment = -1;       // segment label; -1 = none
    int iAux1 = -1;
    unsigned char bAux = 0;
    int iAux3 = 0;
    int iAux2 = -1;
    CQEXMPtrChain objects;   // objects the point has been put into; empty and without a pool at first
    unsigned flags = 0;      // 0x40 and 0x400 belong to REGION/EDGE segmentation
};

// Bits of QEXEdge::flags.
constexpr unsigned QEX_EDGE_HORIZON = 0x1;   // transient mark of the convex segmentation
constexpr unsigned QEX_EDGE_BOUNDARY = 0x2;  // between two convex segments
constexpr unsigned QEX_EDGE_QUEUED = 0x8;    // waiting in the flip queue
constexpr unsigned QEX_EDGE_TRACED = 0x10;   // passed by contour tracing

// Bits of a mesh triangle's object flags.
constexpr unsigned QEX_TRIANGLE_INVALID = 0x10;  // not part of the usable mesh
constexpr unsigned QEX_TRIANGLE_RECHECK = 0x40;  // waiting for re-evaluation

// Half-edge of a planar triangulation whose vertices are pixels.
//
// The half-edges leaving one vertex form a ring through pNext/pPrev sorted by atan2(dv, du) (image
// axes, v down). pTriangle is the face between this edge and pNext. Faces have du1*dv2 - dv1*du2 > 0
// for consecutive edges in face order (clockwise on screen). Walking a face backwards:
//   e = e->pNext->pTwin   until back at the start edge.
//
//            C
//           ^ \          e = A->B, e->pNext = A->C, e->pTriangle = (A, B, C)
//   pNext  /   \         the face across e is e->pPrev->pTriangle == e->pTwin->pTriangle
//         A --e-> B
struct QEXEdge
{
    int iDest;               // destination pixel (EDT-based triangulation only)
    int iPix;                // origin pixel
    short iTwinSlot;         // position of the twin in the destination's edge block
    QEXEdge* pTwin;
    QEXEdge* pNext;          // next edge around the origin, increasing angle
    QEXEdge* pPrev;
    CQEX2DRegion2* pTriangle;  // face between this edge and pNext; null = outside
    unsigned flags;          // QEX_EDGE_*
    int du;                  // destination u minus origin u
    int dv;                  // destination v minus origin v
    int len;                 // floor(sqrt(du^2 + dv^2) + 0.5)
    CQEX2DRegion2* pFace;    // convex-segment face that supports the origin
};

// Entry of the refinement queue (a FIFO bucket of the detector's bucket queue).
struct QEXRefineNode
{
    int iTriangle;             // triangle to split (index into the detector's strmTriangles); -1 once outdated
    int iPix;                  // pixel to insert: the triangle's point of largest deviation, or -2
                               // while only that deviation is known (located when the entry is taken)
    int pendingE;              // the deviation, N2 times the disparity residual, when iPix is -2
    int iRow;                  // the row of that pixel when iPix is -2
    QEXRefineNode* pNextNode;  // next entry of the same bucket
};

// The adaptive triangulation refines its mesh in two flat arrays of the detector (strmEdges,
// strmTriangles), indices instead of pointers, and makes the half-edges and triangle objects from
// them once at the end: the refinement's insertions, flips and evaluations then walk 32- and 40-byte
// records instead of 72-byte half-edges and 168-byte objects. Index i of either array is the i-th
// record made, which is the order of the triangulation's edge list and of the triangle class.

// A half-edge of QEXEdge's conventions while the mesh is refined; -1 = none (iTriangle: outside).
struct QEXStrmEdge
{
    int iPix;        // origin pixel
    int du;          // destination u minus origin u
    int dv;          // destination v minus origin v
    int iTwin;
    int iNext;       // next edge around the origin, increasing angle
    int iPrev;
    int iTriangle;   // face between this edge and iNext
    unsigned flags;  // QEX_EDGE_QUEUED while in the flip queue
};

// A mesh triangle while the mesh is refined.
struct QEXStrmTriangle
{
    QEXRefineNode* pQueueNode;  // its refinement-queue entry; null when none
    int iEdge;                  // first half-edge A->B of the face (A, B, C)
    int N[3];                   // integer normal in (u, v, d), N[2] >= 0
    int nPix;                   // pixels of its scan area at its last evaluation
    int nPts;                   // points among them
    unsigned flags;             // QEX_TRIANGLE_RECHECK while waiting for re-evaluation
};

// The sides of a triangle of the last final collection as an index record, for the steps after it
// that walk the mesh (the planar grouping): triangles are named by their positions in the class, so
// that a walk over the mesh reads 36-byte records instead of following pointers through 168-byte
// objects and 72-byte half-edges. Side s of a triangle is its s-th half-edge walking backwards from
// pEdge: A->B, C->A, B->C for the face (A, B, C), as in
//
//            C
//           / \        side 0 = A->B, side 1 = C->A, side 2 = B->C; the destination of side s is
//          /   \       the origin of side s + 2 (mod 3)
//         A --> B
struct QEXMeshSides
{
    int iPix[3];    // origin pixel of side s
    int iAcross[3]; // position of the triangle on the other side of side s; -1 for none (outside)
    int iEdge[3];   // flat index of the half-edge of side s (its object is meshTable.pEdges + iEdge[s])
};

// The triangles of a triangle class by position, made by the final collection in the frame pool; the
// sides of triangle k come from MeshTriangleSides (qexstrm.h). It describes pClass only while its
// triangles are those the collection made (the readers compare ppTriangle with the class's objects).
// pClass null: none.
struct QEXMeshTable
{
    const CQEXClass* pClass = nullptr;
    CQEX2DRegion2* const* ppTriangle = nullptr; // triangle k
    int nTriangles = 0;
    // The sides of every triangle, left in the frame pool by a step that read them all (the planar
    // grouping) for the steps after it; null: MeshTriangleSides.
    const QEXMeshSides* pSides = nullptr;
    // The collection's half-edge objects, at the positions of the refinement's flat records; null:
    // none.
    QEXEdge* pEdges = nullptr;

    // Whether the table may describe pTriangles: made for that class, with as many triangles and
    // the half-edge objects (the steps that use it check the triangles themselves on the way).
    bool MayDescribe(const CQEXClass* pTriangles) const
    {
        return pTriangles && pClass == pTriangles && nTriangles == pTriangles->Chain.count && nTriangles > 0 &&
               pEdges;
    }
};

// Wall-clock milliseconds of the steps of one STRM triangulation, for benchmarks: set-up (noise
// level, work disparities, corners, initial mesh), refinement (insertions, flips, evaluations) and
// the final collection (vertex list, point arrays, triangle map, validity); and the refinement's
// work, which unlike the times does not vary with the machine's load: the triangles it evaluated
// (each one scan of its area) and the pixels of those scans.
struct QEXStrmTimes
{
    double setup = 0.0;
    double refine = 0.0;
    double collect = 0.0;
    long evaluations = 0;
    long long scannedPixels = 0;
};

// Node of the triangulation's edge and vertex lists.
struct QEXEdgeNode
{
    QEXEdge* pEdge;
    QEXEdgeNode* pNext;
};

// The edges of one vertex of the EDT-based triangulation. Blocks lie one after the other in
// edgeBlocks; a block whose count is below 1 ends the storage.
struct QEXEdgeBlock
{
    short nEdges;
    QEXEdge edges[8];
};

// Inclusive pixel rectangle.
struct QEXRect
{
    int firstCol;
    int lastCol;
    int firstRow;
    int lastRow;
};

// Scratch record of the EDT-based triangulation.
struct QEXTriScratch
{
    int word[3];
};

// The detector's triangulation container, made once with the working image size. Its heap arrays
// are allocated by Init and released by the destructor (or a later Init).
class QEXTriangulation
{
  public:
    QEXTriangulation();
    virtual ~QEXTriangulation() = default;
    QEXTriangulation(const QEXTriangulation&) = delete;
    QEXTriangulation& operator=(const QEXTriangulation&) = delete;

    // Allocates ppVertex (width*height), edgeBlocks (width*height + 1, the last one ending the storage)
    // and scratch (2*width*height) for the width and height the owner has set. Empties the lists.
    void Init();

    // Empties the edge and vertex lists (the nodes stay in their pool).
    void ClearLists()
    {
        QListInit(edges);
        QListInit(vertices);
        nVertices = 0;
    }

    int width = 0;
    int height = 0;
    // Per pixel: the edge block of a vertex (QEXEdgeBlock*, EDT-based triangulation) or the node of
    // `vertices` of a vertex (QEXEdgeNode*, adaptive triangulation); null elsewhere.
    void** ppVertex = nullptr;
    QEXEdgeBlock* edgeBlocks = nullptr;
    QEXRect* pROI = nullptr;  // null = the whole image
    int nBlockEdges = 0;      // half-edges stored in edgeBlocks
    QEXQList<QEXEdgeNode> edges;     // every half-edge of the adaptive triangulation
    QEXQList<QEXEdgeNode> vertices;  // one half-edge leaving each vertex
    QEXEdgeNode* vertexNodes = nullptr;  // storage of the vertices nodes (from the frame pool)
    int nVertices = 0;
    QEXTriScratch* scratch = nullptr;
    // True while ppVertex is null at every pixel (so that clearing it again can be skipped): after Init
    // and after a mesh whose vertex list is pending (see CompleteVertexList in qexstrm.h). Every writer
    // of ppVertex sets it false.
    bool bVertexMapClear = true;

  private:
    std::unique_ptr<void*[]> vertexStore;
    std::unique_ptr<QEXEdgeBlock[]> blockStore;
    std::unique_ptr<QEXTriScratch[]> scratchStore;
};
