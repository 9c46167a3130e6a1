// Hierarchical merging of the adaptive (STRM) mesh into planar segments.
//
// Every valid triangle starts as a leaf with the moments of its points in (u, v, d); the two adjacent
// regions whose union fits a plane best are merged first, over and over, until each connected group
// of valid triangles is one tree. A merge node records the cost at which it formed; the cost of a
// point set is ten times the standard deviation of its points across their best plane (disparity
// units, the smallest eigenvalue of their covariance), rounded, capped at the detector's maxCost. The
// tree is cut above every significant node, and each cut-off subtree becomes a segment.
//
//   leaves (triangle class order)        merge nodes (formation order)
//   [L0 L1 L2 ... L(t-1)]                [M0 M1 ... ]          pMergeNodes, nNodes in total
//
// Costs are small integers 0 ... maxCost, so the next merge comes from a bucket queue of the region
// adjacencies (QEXMergeEdge); an edge whose union cost does not change stays where it is.
//
// Storage: the nodes come from the frame pool (they stay for the frame). With CopyMoments, SumMoments
// and PlaneCost, BuildMergeTree runs the merging over index arrays: per current region one 96-byte
// sums record (a merge overwrites its first region's), per leaf 36 bytes of neighbours found by the
// walk, per edge 36 bytes, per adjacency entry 4, all from the detector's scratch pool and given back
// at its end (the frame pool serves when there is no scratch pool); the nodes keep no moments
// (pMoments null), and the costs are computed four at a time (PlaneCosts4). With other operations it
// runs on the pointer records below: the nodes' moments (frame pool) stay for the frame, the edges
// with their union moments, the adjacency entries and the buckets come from the scratch pool.
#pragma once

#include "camera/qexmath.h"
#include "mem/qexmem.h"
#include "mem/qexqlistarray.h"
#include "mesh/qexplanecost.h"
#include "object/qexobject.h"

class CQEXPlanarSurfaceDetector;
struct QEXMergeEdge;

// Bits of QEXMergeNode::flags.
constexpr unsigned QEX_MERGE_NEIGHBOUR = 0x1;   // transient: adjacent to the first half of a merge
constexpr unsigned QEX_MERGE_SIGNIFICANT = 0x2; // a root, or clearly better than its parent

// A node is significant when its parent's cost exceeds its own by more than this...
constexpr int QEX_MERGE_SIGNIFICANT_RISE = 2;
// ...and the parent's cost is above this (in tenths of a disparity unit of spread).
constexpr int QEX_MERGE_SIGNIFICANT_COST = 10;

// Entry of a node's adjacency list.
struct QEXMergeAdjacency
{
    QEXMergeEdge* pEdge;
    QEXMergeAdjacency* pNext;
};

// Node of the merge tree. A leaf has pChild1 = its triangle (CQEX2DRegion2*) and pChild2 = null.
struct QEXMergeNode
{
    unsigned flags;
    int nPts;                              // points under the node
    QEXMoments* pMoments;                  // moments of the node's points; null after BuildMergeTree with
                                           // the plane operations (see Storage above)
    QEXQList<QEXMergeAdjacency> adjacency; // edges to the current neighbour regions
    void* pChild1;                         // leaf: its triangle; merge node: first child
    QEXMergeNode* pChild2;                 // leaf: null; merge node: second child
    QEXMergeNode* pParent;                 // null for a root
    int cost;                              // leaf: cost of its points; merge node: bucket it formed at

    bool IsLeaf() const { return pChild2 == nullptr; }
    CQEX2DRegion2* Triangle() const { return static_cast<CQEX2DRegion2*>(pChild1); }
    QEXMergeNode* Child1() const { return static_cast<QEXMergeNode*>(pChild1); }
};

// Adjacency of two current regions, kept in the bucket of its union's cost.
struct QEXMergeEdge
{
    QEXMergeNode* pNode1; // null marks a dropped duplicate
    QEXMergeNode* pNode2;
    QEXMoments* pMoments;      // moments of the union
    QEXMergeEdge* pNextEdge;   // next edge of the same bucket
    QEXMergeEdge** ppPrevLink; // the link that points at this edge
    int bucket;                // -1 = in no bucket

    QEXMergeNode* Other(const QEXMergeNode* pNode) const { return pNode1 == pNode ? pNode2 : pNode1; }
};

using QEXMergeBucket = QEXQList<QEXMergeEdge>;

// The three operations the merging runs on.
using QEXCopyMomentsFn = void (*)(const QEXMoments& from, QEXMoments& to);
using QEXSumMomentsFn = void (*)(const QEXMoments& m1, const QEXMoments& m2, QEXMoments& sum);
using QEXPlaneCostFn = int (*)(const QEXMoments& m, int maxCost);

// to = from.
void CopyMoments(const QEXMoments& from, QEXMoments& to);
// AddMoments: the upper triangle summed, the lower one mirrored from it (sum may be m1 or m2).
void SumMoments(const QEXMoments& m1, const QEXMoments& m2, QEXMoments& sum);

// Recomputes the union moments and cost c of edge pEdge and moves it to the tail of bucket c (an edge
// already in bucket c stays where it is). pMerged is the edge whose merge is being carried out, or
// null: when pEdge is pMerged's successor (the merge loop's cursor), pMerged's successor moves on to
// pEdge's. An edge that lands in a bucket c <= resumeBucket lowers resumeBucket to c - 1.
void UpdateMergeEdge(QEXMergeEdge* pEdge, QEXMergeEdge* pMerged, int maxCost, QEXSumMomentsFn sum,
                     QEXPlaneCostFn cost, QEXMergeBucket* pBuckets, int& resumeBucket);

// The merge loop over buckets firstBucket ... maxCost: each edge taken becomes the next merge node
// (from pFreeNode, its moments from pFreeMoments, both with room for every merge), whose cost is the
// bucket the edge was taken from; an edge that lands at or below the current bucket sends the loop
// back there once the current bucket is done. Returns the number of merge nodes made. Each merge
// walks the adjacency lists of its two regions.
int MergeRegions(QEXCopyMomentsFn copy, QEXSumMomentsFn sum, QEXPlaneCostFn cost, QEXMergeNode* pFreeNode,
                 QEXMoments* pFreeMoments, QEXMergeBucket* pBuckets, int firstBucket, int maxCost);

// Sets QEX_MERGE_SIGNIFICANT on every node without a parent and on every node whose parent's cost is
// above `cost` and exceeds its own by more than `rise` (BuildMergeTree passes the detector's
// mergeSignificantCost and mergeSignificantRise).
void MarkSignificantNodes(QEXMergeNode* pNodes, int nNodes, int cost = QEX_MERGE_SIGNIFICANT_COST,
                          int rise = QEX_MERGE_SIGNIFICANT_RISE);

// Builds the merge tree of the valid triangles of pTriangles into the detector's pMergeNodes, nNodes
// and nMergeNodes (and every valid triangle's pTreeNode, the kind-8 attribute), then marks the
// significant nodes. Every triangle gets pSegment = null, pPolygon = null and iLabel = -1 first, and
// an invalid one pTreeNode = null. Returns the number of merge nodes; does nothing and returns 0 when
// the triangle class lacks the pSegment or pTreeNode attribute.
int BuildMergeTree(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, QEXCopyMomentsFn copy,
                   QEXSumMomentsFn sum, QEXPlaneCostFn cost);

// Cuts the tree into segments of pSegments (emptied first): every root merge node and every
// significant node below it starts a segment of the leaves under it down to the next significant
// nodes; a significant leaf is a segment of its one triangle. Segments have nPts (sum over their
// triangles), Index and iLabel (0, 1, ... in the class) and their triangle range in list head
// ListIndex9 (a slice of one triangle array from the frame pool); their triangles get pSegment and
// iLabel = the position of the segment's node in the segment queue (a node whose children are all
// significant adds no triangle and takes no segment object). A triangle without a valid neighbour
// (a lone leaf) belongs to no segment. Returns the number of segments.
int ExtractMergeSegments(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXClass* pSegments);

// Pixel lists: every segment of pSegments gets piPix = its pixels (indices, row-major, from pMem) and
// nPix = their number. The triangle map entry of each pixel becomes its triangle's segment, or null
// when the triangle is invalid or in no segment; the map's entries before that are kept in the
// detector's keptTriangleMap (bTriangleMapKept; false when its size is not the map's, or when the map
// held anything but triangles of pTriangles and nulls). Two passes over the triangle map.
void BuildSegmentPixelLists(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXClass* pSegments,
                            CQEXMem* pMem);

// Rebuilds the point array of every valid triangle in the storage the triangulation handed out (from
// the first triangle's ppPts), which also sets the triangle map back to triangles.
void RecollectValidTrianglePoints(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles);

// Polygons of pFaces (emptied first): for every segment in class order, every valid unvisited
// triangle of its range starts a polygon that takes, breadth first, every valid unvisited triangle
// across a half-edge without QEX_EDGE_BOUNDARY. A polygon has the segment's N, lenN, Plane and offset,
// the sums of nPix and nPts, its triangles in visiting order (list head ListIndex8 of the face class),
// the segment as its kind-5 attribute, and pEdge = the first boundary half-edge met (null for none).
// Each segment's ListIndex8 holds the range of its polygons. Triangles get QEX_TRIANGLE_VISITED and
// pPolygon. Arrays from pMem. Returns the number of polygons.
int BuildPolygons(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXClass* pFaces,
                  CQEXClass* pSegments, CQEXMem* pMem);

// The whole merging step after the triangulation: BuildMergeTree with CopyMoments, SumMoments and
// PlaneCost; ExtractMergeSegments; BuildSegmentPixelLists; with QEX_PSD_CONVEX_MESH in flags,
// RecollectValidTrianglePoints and BuildPolygons. Returns the number of segments.
int MergePlanarSegments(CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles, CQEXClass* pFaces,
                        CQEXClass* pSegments, CQEXMem* pMem, unsigned flags);
