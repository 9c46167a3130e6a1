// Delaunay graph of seed pixels read off the discrete Voronoi diagram that the distance transform
// leaves in its image: two vertices are joined when their regions touch (4-neighbourhood).
//
// In:  a distance-transform image after CQEXEDT::Run; its vertices are the cells with squared distance
//      0 (the seeds and the zero frame that InitImage leaves outside its region).
// Out: the triangulation's ppVertex, edgeBlocks and nBlockEdges. Faces are not built.
//
// Edge storage, packed in vertex order (row-major):
//
//   | n0 | e e e ... (n0 edges) | n1 | e e ... | ... | 0 |
//
// each block a 16-bit count in a QEXEdgeBlock header followed by that many QEXEdge records, ended by a
// block whose count is 0. ppVertex of a vertex points to its block, null elsewhere; a vertex that got no
// edge has no block. A vertex's edges are sorted by angle from its first edge, in the sense in which
// atan2(dv, du) grows (clockwise on screen, rows down), and linked into a ring by pNext / pPrev. pTwin
// and iTwinSlot (slot of the twin in the destination's block) link the two halves of an edge.
#pragma once

#include "config/qexmessages.h"
#include "mesh/qexedt.h"
#include "mesh/qexmesh.h"
#include "object/qexaimage.h"

#include <cstddef>
#include <cstdio>

// The edge list file of the triangulation option of point creation: an ordinary file name in the
// working directory.
inline constexpr const char* QEX_DELAUNAY_FILE_NAME = "C:\\QEX\\ExpRez\\delaunay.dat";

// Bytes from a block's header to its first edge.
inline constexpr std::size_t QEX_BLOCK_EDGE_OFFSET = offsetof(QEXEdgeBlock, edges);

// The edges of a packed block (more than the eight of the header type may follow).
inline QEXEdge* QEXBlockEdges(QEXEdgeBlock* pBlock)
{
    return reinterpret_cast<QEXEdge*>(reinterpret_cast<char*>(pBlock) + QEX_BLOCK_EDGE_OFFSET);
}
inline const QEXEdge* QEXBlockEdges(const QEXEdgeBlock* pBlock)
{
    return reinterpret_cast<const QEXEdge*>(reinterpret_cast<const char*>(pBlock) + QEX_BLOCK_EDGE_OFFSET);
}

// The block stored directly after `pBlock`.
inline QEXEdgeBlock* QEXNextBlock(QEXEdgeBlock* pBlock)
{
    return reinterpret_cast<QEXEdgeBlock*>(reinterpret_cast<char*>(QEXBlockEdges(pBlock)) +
                                           sizeof(QEXEdge) * static_cast<std::size_t>(pBlock->nEdges));
}
inline const QEXEdgeBlock* QEXNextBlock(const QEXEdgeBlock* pBlock)
{
    return reinterpret_cast<const QEXEdgeBlock*>(reinterpret_cast<const char*>(QEXBlockEdges(pBlock)) +
                                                 sizeof(QEXEdge) * static_cast<std::size_t>(pBlock->nEdges));
}

// Bytes of edgeBlocks that Init of the triangulation provides for its width and height.
std::size_t QEXEdgeStorageBytes(const QEXTriangulation& tri);

// The edge block of pixel i, or null when i is outside the image, has no block, or ppVertex does not
// point into edgeBlocks (for instance after the adaptive triangulation, which keeps list nodes there).
const QEXEdgeBlock* QEXVertexBlock(const QEXTriangulation& tri, long i);
QEXEdgeBlock* QEXVertexBlock(QEXTriangulation& tri, long i);

// Builds the graph of the image's Voronoi regions inside tri.pROI (or the whole image). The image must
// have the triangulation's size. Returns 0 when built; 1 when the edge storage (or the work list of
// region boundaries) ran full: the graph then holds the vertices before the one that did not fit, and
// a message says so through pMessages (null: on stderr); -1 (empty graph) when the sizes differ or the
// triangulation has no storage. `storageBytes` limits the bytes of edgeBlocks used (never more than the
// triangulation has).
int BuildFromEDT(QEXTriangulation& tri, const QEXEDTImage& image);
int BuildFromEDT(QEXTriangulation& tri, const QEXEDTImage& image, std::size_t storageBytes,
                 CQEXMessages* pMessages = nullptr);

// Writes every edge whose flags meet the mask (255 = all) once, from its smaller pixel index, as
// "u\tv\tuDest\tvDest\n". Returns the number of lines written.
int WriteEdges(const QEXTriangulation& tri, std::FILE* pFile, unsigned mask);

// 1 when, at every vertex, the twin of the first edge sits at its iTwinSlot and names slot 0, and the
// edges follow in strictly increasing angle from the first one; else 0.
int CheckOrder(const QEXTriangulation& tri);

// The triangulation option of point creation: the cells of the points' pixels in the active image's
// distance-transform image are the seeds (in point order); the transform (a copy of image.EDT without
// a distance limit, its buckets and output list from `pool`), BuildFromEDT into `tri`, the edge list
// into `pFileName` (skipped when the file cannot be opened), CheckOrder; then `pool` is cleared.
// Nothing is done, with a message, when the image or the triangulation do not have the same size.
// Messages go through pMessages (null: stderr).
void TriangulateDepthPoints(const QEXDepthPoint* pPoints, int nPoints, CQEXAImage& image, QEXTriangulation& tri,
                            CQEXMem& pool, const char* pFileName = QEX_DELAUNAY_FILE_NAME,
                            CQEXMessages* pMessages = nullptr);
