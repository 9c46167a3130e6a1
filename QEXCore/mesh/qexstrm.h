// Tools of the adaptive (STRM) triangulation that later stages reuse: the scan area of a mesh
// triangle, the Delaunay edge flip and the collection of a triangle's points. The triangulation itself
// is CQEXPlanarSurfaceDetector::SegmentSTRM (mesh/qexstrm.cpp).
//
// Mesh conventions are those of mesh/qexmesh.h: pixel index iPix = v * width + u, u to the right and v
// downwards; a face (A, B, C) with first edge A->B is walked backwards as e = e->pNext->pTwin and runs
// A->B, C->A, B->C.
#pragma once

#include "mesh/qexmesh.h"

class CQEXPlanarSurfaceDetector;

// Scan area of the triangle whose first half-edge is pFirstEdge: the rows rowMin ... rowMax and, per
// row r of that range, the pixel indices pFirstPix[r] ... pLastPix[r] (both inclusive; an empty row
// has pFirstPix[r] > pLastPix[r]). Edges going down (on the right of a positively oriented face)
// give the last pixel of each of their rows rounded down; edges going up (on the left) give the first
// pixel rounded up; horizontal edges give nothing. So the area is exactly the pixels of the closed
// triangle. The arrays have one entry per image row; `width` is the image width. Linear in the height
// of the triangle.
void ScanTriangle(int width, int height, const QEXEdge* pFirstEdge, int* pFirstPix, int* pLastPix, int& rowMin,
                  int& rowMax);
// The same for the face (A, B, C) given by its vertices' pixel indices (v * width + u, inside the
// image), in the order the first half-edge A->B of a mesh face gives them.
void ScanTriangle(int width, int height, const int iVertexPix[3], int* pFirstPix, int* pLastPix, int& rowMin,
                  int& rowMax);

// Delaunay test and flip of the interior half-edge E = A->B whose triangle is T1 = (A, B, C) and whose
// twin's triangle is T2 = (A, D, B):
//
//            D                  D
//          /   \              / ^ \      T2 = (A, D, B)  becomes  (B, C, D)
//         A --E-> B   ==>    A  |  B     E = A->B        becomes  C->D (its twin D->C)
//          \   /              \ | /      T1 = (A, B, C)  becomes  (A, D, C)
//            C                  C
//
// The edge is legal when the angles at C and D add up to at most 180 degrees,
// cross(CA, CB) * dot(DB, DA) + dot(CA, CB) * cross(DB, DA) >= 0 (in doubles); then nothing changes
// and 0 is returned. Otherwise E and its twin move into the rings of C and D, T1 becomes (A, D, C)
// with pEdge C->A, T2 becomes (B, C, D) with pEdge C->D, and ppOut receives C->A, B->C, D->B, A->D
// (the four outer edges of the quadrilateral), then A->C, C->B, B->D, D->A; 1 is returned.
// Constant time.
int FlipEdge(QEXEdge* pEdge, QEXEdge* ppOut[8]);

// Writes the triangle's scan area into the detector's triangle map and gives every point of it the
// triangle (pTriangle); the points go, in row-major order, to ppOut, which has room for `capacity`
// pointers (the scan area's pixel count is enough). Sets the triangle's ppPts = ppOut, nPix and nPts
// and returns nPts. A pixel on an edge shared by two triangles keeps the later call's triangle.
// SegmentSTRM hands out the storage in class order, so the first triangle's ppPts is its start.
int CollectTrianglePoints(CQEXPlanarSurfaceDetector& detector, CQEX2DRegion2* pTriangle, QEXDepthPoint** ppOut,
                          int capacity);

// Gives the points the triangles that STRM left pending in a frame of compact records
// (detector.ppPendingTriangles): each point of the point map the last triangle in class order whose
// scan area holds its pixel, as the triangle map stood after the final collection. The triangle map
// is not read (later steps may have rewritten it) nor written. Nothing when none are pending; linear
// in the triangles' pixels.
void AssignPendingPointTriangles(CQEXPlanarSurfaceDetector& detector);

// Builds the triangulation's vertex list and vertex map that STRM left pending in a frame of compact
// records (detector.pPendingVertexEdges), from the flat records of the mesh: the same nodes in the
// same order as the final collection of a frame of whole records lists them, its nodes from the
// frame's pool. Nothing when none is pending; linear in the triangles.
void CompleteVertexList(CQEXPlanarSurfaceDetector& detector);

// The sides of triangle iTriangle of the detector's meshTable (its position in the class), read from
// the flat records the mesh was refined in, which stay until the next triangulation: for a step
// after the triangulation that walks the mesh by positions. Only while meshTable describes the
// class being walked.
void MeshTriangleSides(const CQEXPlanarSurfaceDetector& detector, int iTriangle, QEXMeshSides& sides);

// Asks for the records MeshTriangleSides reads at the given depth of its chain (0 to 3: each depth's
// records name the next one's, so a caller asks for depth k of a triangle some steps after depth
// k - 1).
void PrefetchMeshTriangleSides(const CQEXPlanarSurfaceDetector& detector, int iTriangle, int depth);

// The deviation scan of the triangulation runs eight pixels at a time where the processor has AVX2
// and the values provably fit in 32 bits, else one pixel at a time in 64 bits; both give the same
// mesh. Tests and benchmarks can switch the vector scan off (it is on by default).
void SetStrmVectorScan(bool bEnabled);
