// Boundaries of the convex segments after STRM, found from the mesh's index records.
//
// In:  the triangle class after SegmentConvex (iLabel = convex segment, object flag
//      QEX_TRIANGLE_INVALID), the detector's meshTable with the collection's half-edge objects
//      (pEdges) and the sides of its triangles (MeshTriangleSides, or the sides the planar grouping
//      left in meshTable.pSides), a scratch pool.
// Out: QEX_EDGE_BOUNDARY on both half-edges of every edge of a valid triangle whose other side has no
//      triangle, an invalid one, or one of another segment: the flags MarkSegmentBoundaries sets.
#pragma once

#include "mem/qexmem.h"
#include "object/qexobject.h"

class CQEXPlanarSurfaceDetector;

// MarkSegmentBoundaries over a copy of the triangles' labels, one int each, and the index records:
// only the half-edges of boundary edges are read. Falls back to MarkSegmentBoundaries when the
// detector's meshTable does not describe pTriangles or has no half-edge objects, there is no scratch
// pool, or a valid triangle has the label INT_MIN (which stands for "no valid triangle" in the copy).
// Linear in the triangles; never clears the flag. Scratch: 5 bytes per triangle (41 without the
// grouping's sides), given back.
void MarkMeshSegmentBoundaries(const CQEXPlanarSurfaceDetector& detector, CQEXClass* pTriangles,
                               CQEXMem* pScratch);
